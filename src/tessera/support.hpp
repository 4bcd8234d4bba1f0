// Small helpers shared by the server and the client.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common.hpp"

namespace tessera {

void log_line(nb::handle text);          // one line on standard output
void write_stderr_line(nb::handle text); // one line on standard error, flushed
std::string_view utf8(nb::handle text);  // a str's UTF-8 (raises on surrogates)
nb::str text_of(nb::handle object);      // str(object)
std::string error_text(nb::python_error& error);
bool is_awaitable(nb::handle object);
[[noreturn]] void reraise(nb::handle exception);

// Runs an awaitable from code that is not asynchronous: on the running loop
// if there is one, else on a new loop made for this call.
nb::object await_in_sync(nb::object awaitable);

// HandlerType: Callable[[HttpRequest], HttpResponse | Awaitable[HttpResponse]].
nb::object handler_type();

// Command lines: the configuration directory (--config, else
// RNS_CONFIG_PATH, else none) and the stack started without taking over
// Ctrl-C, so an interrupt stops the program in order instead of exiting at once.
nb::object config_dir(nb::handle option);
nb::object start_stack_keeping_sigint(nb::handle config_dir, bool verbose);

// Runs main() on a new event loop; Ctrl-C ends it with status 0.
int run_cli(const std::function<nb::object()>& main);

}  // namespace tessera

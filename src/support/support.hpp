// Small helpers shared by the layers above: logging, text, errors, waits, loops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common.hpp"

namespace tessera {

// One log line through the `logging` logger `logger` at `level`, written
// by tessera's log writer thread: never waits, whatever thread calls (with
// the GIL held). By default the lines at INFO and above appear on standard
// output. A line the logger would not emit is dropped at once; callers whose
// text costs something to make ask log_enabled() first. See log.cpp.
constexpr int kLogDebug = 10, kLogInfo = 20;
void log_line(nb::handle text, const char* logger = "tessera.server", int level = kLogInfo);
bool log_enabled(const char* logger = "tessera.server", int level = kLogInfo);
// Sets up the "tessera" logger's default output and tessera._flush_log.
void init_logging(nb::module_& package);

void write_stderr_line(nb::handle text); // one line on standard error, flushed
std::string_view utf8(nb::handle text);  // a str's UTF-8 (raises on surrogates)
nb::str text_of(nb::handle object);      // str(object)
std::string error_text(nb::python_error& error);
bool is_awaitable(nb::handle object);
// `text` made safe inside HTML text and quoted attribute values.
std::string html_escaped(std::string_view text);
[[noreturn]] void reraise(nb::handle exception);

// Waits on `cv` (with `lock` held) until `ready()` or `seconds` have passed,
// the GIL released meanwhile. Returns ready(). `ready` must not touch Python.
template <typename Ready>
bool wait_without_gil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double seconds,
                      Ready ready) {
    // Clamped so a huge time-out cannot overflow the clock.
    double bounded = seconds > 0 ? (seconds < 1e7 ? seconds : 1e7) : 0;
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(bounded));
    nb::gil_scoped_release release;
    return cv.wait_until(lock, until, ready);
}

// Raises `type` with `message`, recording `cause` (when valid) as its cause.
[[noreturn]] void raise_with_cause(nb::handle type, const std::string& message, nb::handle cause = nb::handle());

// Runs any awaitable to its result from code that is not asynchronous, on
// a new event loop made for this call (asyncio.run); its errors pass
// unchanged. On a thread whose event loop is running it raises RuntimeError
// instead: waiting there would block that loop.
nb::object await_in_sync(nb::object awaitable);

// An event loop of tessera's, running for the rest of the process on a
// thread of its own (started on first use), for the servers' handlers when
// the loop a server was started on is gone. GIL held.
nb::object tessera_loop();

// HandlerType: Callable[[HttpRequest], HttpResponse | Awaitable[HttpResponse]].
nb::object handler_type();

}  // namespace tessera

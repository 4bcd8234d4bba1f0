// What the three command lines share (cli.cpp, proxy_cli.cpp).
#pragma once

#include <functional>
#include <string>

#include "support/common.hpp"

namespace tessera {

// The argument parsers: cli_parsers.py, embedded at build time, as a module.
nb::object cli_parsers();

// Ends the command line with one "Error: ..." line on standard error and
// `status` (2 for usage, 1 for failures): raises SystemExit.
[[noreturn]] void cli_exit(const nb::handle& message, int status);

// Loads the identity file (creating it when missing) through `load`, before
// anything else needs it: a path that cannot be read or written, or a file
// that is no identity, ends the command line with one line and status 2.
nb::object cli_identity(const std::string& path, const std::function<nb::object()>& load);

// Starts the stack with --config (else RNS_CONFIG_PATH) and -v, keeping
// Ctrl-C; a configuration directory that cannot be made or read ends the
// command line with one line and status 1.
nb::object cli_stack(nb::handle args);

// Command lines: the configuration directory (--config, else
// RNS_CONFIG_PATH, else none) and the stack started without taking over
// Ctrl-C, so an interrupt stops the program in order instead of exiting at
// once; SIGTERM then stops it as Ctrl-C does. A stack that cannot start
// (an interface port held by another program) ends the program with one
// "Error: ..." line, status 1.
nb::object config_dir(nb::handle option);
nb::object start_stack_keeping_sigint(nb::handle config_dir, bool verbose);

// Runs main() on a new event loop; Ctrl-C ends it with status 0.
int run_cli(const std::function<nb::object()>& main);

// The command lines' entries: main and _cli of tessera.server and
// tessera.client (cli.cpp), _cli of tessera.proxy (proxy_cli.cpp).
void init_server_cli(nb::module_& m);
void init_client_cli(nb::module_& m);
void init_proxy(nb::module_& m);

}  // namespace tessera

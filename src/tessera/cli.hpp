// What the three command lines share (cli.cpp, gateway/proxy_cli.cpp).
#pragma once

#include <string>

#include "common.hpp"

namespace tessera {

// The argument parsers: cli_parsers.py, embedded at build time, as a module.
nb::object cli_parsers();

// Ends the command line with one "Error: ..." line on standard error and
// `status` (2 for usage, 1 for failures): raises SystemExit.
[[noreturn]] void cli_exit(const nb::handle& message, int status);

// Loads the identity file (creating it when missing) through `load`, before
// anything else needs it: a path that cannot be read or written, or a file
// that is no identity, ends the command line with one line and status 2.
nb::object cli_identity(const std::string& path, const nb::object& load);

// Starts the stack with --config (else RNS_CONFIG_PATH) and -v, keeping
// Ctrl-C; a configuration directory that cannot be made or read ends the
// command line with one line and status 1.
nb::object cli_stack(nb::handle args);

// tessera-server --directory: a default handler answering GET and HEAD with
// the files under `root` (files.cpp).
nb::object directory_handler(const std::string& root);

}  // namespace tessera

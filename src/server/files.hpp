// Files answered the way web servers answer them: serve_file, and the
// handler of tessera-server --directory. The plan is in files.cpp.
#pragma once

#include <string>

#include "support/common.hpp"

namespace tessera {

// tessera-server --directory: a default handler answering GET and HEAD with
// the files under `root`.
nb::object directory_handler(const std::string& root);

// tessera.server.serve_file.
void init_files(nb::module_& m);

}  // namespace tessera

// Python code of tessera's own, kept in .py files beside the C++ that runs
// it and embedded at build time (CMakeLists.txt, tessera_embed): the
// generated "embedded/<name>_py.hpp" holds the bytes of <name>.py of the
// same folder, as tessera::embedded::<name>_py.
#pragma once

#include <cstddef>

#include <nanobind/nanobind.h>

namespace tessera::rns {

// Runs an embedded file in `scope` (a dict), named `filename` in
// tracebacks. GIL held.
template <std::size_t N>
void run_embedded(const unsigned char (&source)[N], const char* filename, nanobind::handle scope) {
    namespace nb = nanobind;
    nb::module_ builtins = nb::module_::import_("builtins");
    nb::object code = builtins.attr("compile")(nb::bytes(source, N), filename, "exec");
    builtins.attr("exec")(code, scope);
}

}  // namespace tessera::rns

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

// The scope of an embedded file run once: the first call (scope still null)
// makes the dict, names it `name` (a module name for what it defines) and
// runs the file in it; the dict is kept for the interpreter's lifetime.
// GIL held, which is what makes the first run happen once.
template <std::size_t N>
nanobind::dict& run_once(nanobind::dict*& scope, const unsigned char (&source)[N], const char* filename,
                         const char* name = nullptr) {
    if (!scope) {
        scope = new nanobind::dict();
        if (name) (*scope)["__name__"] = name;
        run_embedded(source, filename, *scope);
    }
    return *scope;
}

}  // namespace tessera::rns

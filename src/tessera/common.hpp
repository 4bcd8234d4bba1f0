// Shared declarations of the Python surface.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

namespace nb = nanobind;

namespace tessera {

// Each submodule is filled by its own file.
void init_compat(nb::module_& m);
void init_types(nb::module_& m);
void init_async(nb::module_& package);
void init_reticulum(nb::module_& package);
void init_server(nb::module_& m);
void init_client(nb::module_& m);

// The `override` marker of tessera._compat, applied to the methods that override.
nb::object override_marker();

}  // namespace tessera

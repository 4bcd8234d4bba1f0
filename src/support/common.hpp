// The Python-support layer: what every layer above the Reticulum layer
// shares (the front ends server/, client/, asgi/, gateway/ and the module/
// on top), and nothing of theirs. Here: nanobind's names, the awaitable
// (awaitable.hpp), the message objects of tessera.types and their
// conversion to and from core messages (types.hpp, message_objects.hpp),
// bodies sent in pieces (bodies.hpp), serve_forever and `async with` of the
// servers (serving.hpp), logging and small helpers (support.hpp).
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

namespace nb = nanobind;

namespace tessera {

// The parts of the package this layer fills, each in its own file.
void init_compat(nb::module_& m);      // tessera._compat
void init_types(nb::module_& m);       // tessera.types
void init_async(nb::module_& package); // the awaitable's types

// The `override` marker of tessera._compat, applied to the methods that override.
nb::object override_marker();

}  // namespace tessera

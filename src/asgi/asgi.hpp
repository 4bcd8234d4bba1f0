// tessera.asgi: ASGI 3 and WSGI applications served over Reticulum. See asgi.cpp.
#pragma once

#include "support/common.hpp"

namespace tessera {

// Fills the tessera.asgi module (AsgiServer, serve).
void init_asgi(nb::module_& m);

// The application an import string ("module:attribute") names, called when
// `factory` is set; for the command line.
nb::object import_app(const std::string& spec, bool factory);

}  // namespace tessera

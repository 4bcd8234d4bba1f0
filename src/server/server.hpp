// tessera.server: HttpServer and what its handlers use. The plan is in server.cpp.
#pragma once

#include "support/common.hpp"

namespace tessera {

// Fills the tessera.server module (HttpServer, serve_file, Peer,
// current_peer, RequestStream, ...).
void init_server(nb::module_& m);

}  // namespace tessera

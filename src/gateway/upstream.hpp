// A server's requests forwarded to an HTTP/1.1 server over TCP: the
// handler behind `tessera-server PORT --upstream http://HOST:PORT`. The plan
// is in upstream.cpp.
#pragma once

#include "support/common.hpp"

namespace tessera::gateway {

// tessera.server.Upstream and the type of the answers' bodies.
void init_upstream(nb::module_& server_module);

}  // namespace tessera::gateway

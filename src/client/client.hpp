// tessera.client: HttpClient and TransportError. The plan is in client.cpp.
#pragma once

#include "support/common.hpp"

namespace tessera {

// Fills the tessera.client module.
void init_client(nb::module_& m);

}  // namespace tessera

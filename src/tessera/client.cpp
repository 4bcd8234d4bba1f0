#include "common.hpp"

namespace tessera {
void init_client(nb::module_& m) {
    struct HttpClient {};
    nb::class_<HttpClient>(m, "HttpClient");
}
}  // namespace tessera

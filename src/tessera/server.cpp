#include "common.hpp"

namespace tessera {
void init_server(nb::module_& m) {
    struct HttpServer {};
    nb::class_<HttpServer>(m, "HttpServer");
}
}  // namespace tessera

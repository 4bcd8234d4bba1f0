#include "types.hpp"

namespace tessera {
void init_types(nb::module_& m) {
    struct HttpRequest {};
    struct HttpResponse {};
    nb::class_<HttpRequest>(m, "HttpRequest");
    nb::class_<HttpResponse>(m, "HttpResponse");
}
}  // namespace tessera

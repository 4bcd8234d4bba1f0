// RequestCallbacks and ResponseCallbacks: records of parser events in the
// shape of llhttp's callbacks (kept for programs written against them;
// tessera's own parsing does not use them).
//
// Plan. Each holder is a fixed set of Python objects that its on_* methods
// replace or append to. Threads: any, with the GIL held; no locks. Worst
// case: a holder that ends up holding itself (traversed for the collector).
#include <array>
#include <utility>

#include "message_objects.hpp"

namespace tessera::messages {

using namespace nb::literals;

namespace {

// The `fields` and `names` arrays run in step. Entry i of `names` is the Python name of the member
// at entry i of `fields`, so a new member has to be added to both arrays at the same position.
struct RequestCallbacks {
    nb::object method, url, version, headers, body_chunks;
    static constexpr std::array fields{&RequestCallbacks::method, &RequestCallbacks::url,
                                       &RequestCallbacks::version, &RequestCallbacks::headers,
                                       &RequestCallbacks::body_chunks};
    static constexpr std::array names{"method", "url", "version", "headers", "body_chunks"};
};

struct ResponseCallbacks {
    nb::object version, status, reason, headers, body_chunks;
    static constexpr std::array fields{&ResponseCallbacks::version, &ResponseCallbacks::status,
                                       &ResponseCallbacks::reason, &ResponseCallbacks::headers,
                                       &ResponseCallbacks::body_chunks};
    static constexpr std::array names{"version", "status", "reason", "headers", "body_chunks"};
};

}  // namespace

void bind_callback_holders(nb::module_& m) {
    // The slots from `record_slots` let the cyclic collector reach the holder's objects. That
    // matters for a holder that ends up holding itself, for instance one appended to its own
    // `body_chunks`.
    nb::class_<RequestCallbacks> request(m, "RequestCallbacks", "Callback handler for request parsing.",
                                         nb::type_slots(record_slots<RequestCallbacks>));
    // Every argument accepts None and stores it as given. `on_header` assigns by key, so a
    // repeated header name keeps only its last value. `on_body` appends chunks in arrival order,
    // and `on_message_begin` records nothing.
    request
        .def("__init__",
             [](RequestCallbacks* self) {
                 // The new object is built in place in the storage nanobind hands to `__init__`.
                 // Each holder gets its own dict and list, so headers or chunks recorded on one
                 // holder never show up on another. The method and url start as empty bytes, and
                 // the version starts as `b"HTTP/1.1"`.
                 new (self) RequestCallbacks{nb::bytes(""), nb::bytes(""), nb::bytes("HTTP/1.1"), nb::dict(),
                                             nb::list()};
             })
        .def("on_message_begin", [](RequestCallbacks&) {})
        .def("on_url", [](RequestCallbacks& self, nb::object url) { self.url = std::move(url); }, "url"_a.none())
        .def("on_header",
             [](RequestCallbacks& self, nb::handle name, nb::handle value) { self.headers[name] = value; },
             "name"_a.none(), "value"_a.none())
        .def("on_body", [](RequestCallbacks& self, nb::handle body) { self.body_chunks.attr("append")(body); },
             "body"_a.none())
        .def("on_method", [](RequestCallbacks& self, nb::object method) { self.method = std::move(method); },
             "method"_a.none())
        .def("on_version", [](RequestCallbacks& self, nb::object version) { self.version = std::move(version); },
             "version"_a.none());

    // The response holder follows the same pattern, with a status and a reason in place of a
    // method and a url.
    nb::class_<ResponseCallbacks> response(m, "ResponseCallbacks", "Callback handler for response parsing.",
                                           nb::type_slots(record_slots<ResponseCallbacks>));
    response
        .def("__init__",
             [](ResponseCallbacks* self) {
                 // The status starts as int 0 until `on_status_code` is called. That method
                 // converts its argument with `PyNumber_Long`, so 200, 200.0 and "200" are all
                 // stored as the int 200.
                 new (self) ResponseCallbacks{nb::bytes("HTTP/1.1"), nb::int_(0), nb::bytes(""), nb::dict(),
                                              nb::list()};
             })
        .def("on_message_begin", [](ResponseCallbacks&) {})
        .def("on_header",
             [](ResponseCallbacks& self, nb::handle name, nb::handle value) { self.headers[name] = value; },
             "name"_a.none(), "value"_a.none())
        .def("on_body", [](ResponseCallbacks& self, nb::handle body) { self.body_chunks.attr("append")(body); },
             "body"_a.none())
        .def("on_version", [](ResponseCallbacks& self, nb::object version) { self.version = std::move(version); },
             "version"_a.none())
        .def("on_status_code",
             [](ResponseCallbacks& self, nb::handle code) { self.status = nb::steal(check(PyNumber_Long(code.ptr()))); },
             "status_code"_a.none())
        .def("on_reason_phrase", [](ResponseCallbacks& self, nb::object reason) { self.reason = std::move(reason); },
             "reason"_a.none());
}

}  // namespace tessera::messages

// HttpRequest and HttpResponse: fixed fields of any value, equality, text
// form, header_items(), and the cyclic garbage collection the records need.
//
// Plan. Fields are plain getset descriptors over the record (as slots would
// be); assigning `headers` forgets the fields kept from a parse, so
// header_items() then follows the new mapping. Equality and repr read a copy
// of the record. Threads: any, with the GIL held; no locks. Worst case: a
// header mapping that holds the message itself (a cycle, traversed).
#include <utility>

#include "message_objects.hpp"

namespace tessera::messages {

using namespace nb::literals;

namespace {

// "body_len=N"; for a body without a length (one produced in pieces:
// a generator, a file, a request stream) "body=<its type>".
nb::object body_field(nb::handle body) {
    // The length starts at zero, so a None body, or an empty or false one, gives "body_len=0".
    Py_ssize_t n = 0;
    // An exact bytes object gives its size directly, with no Python code run: b"abc" gives
    // "body_len=3".
    if (PyBytes_CheckExact(body.ptr())) {
        n = PyBytes_GET_SIZE(body.ptr());
    } else if (!body.is_none()) {
        // Truth is asked before length, so a body that is false counts as length 0 without its
        // size being asked; an error raised by its truth test propagates.
        int truth = PyObject_IsTrue(body.ptr());
        if (truth < 0) raise_current();
        // For an object with no length, such as a generator, PyObject_Size returns -1 with a
        // TypeError set, which leads to the type-name form below.
        if (truth) n = PyObject_Size(body.ptr());
        if (n < 0) {
            // Only a TypeError means "has no length"; any other error, such as one raised inside a
            // __len__, propagates.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise_current();
            PyErr_Clear();
            return nb::str("body=<{}>").format(body.type().attr("__name__"));
        }
    }
    return nb::steal(check(PyUnicode_FromFormat("body_len=%zd", n)));
}

template <class T>
nb::object equal(const T& self, nb::handle other, PyObject* type) {
    // The exact type must match, so any other object gets NotImplemented and Python then tries the
    // reflected comparison or falls back to identity.
    if (Py_TYPE(other.ptr()) != reinterpret_cast<PyTypeObject*>(type)) return nb::borrow(Py_NotImplemented);
    const T& o = *nb::inst_ptr<T>(other);
    // Fields are compared in the order T::fields lists them, and the first unequal pair stops the
    // walk with False.
    for (auto field : T::fields) {
        nb::object a = self.*field, b = o.*field;  // held: an __eq__ may assign to either message
        int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
        // An error raised by a field's own __eq__ propagates instead of counting as unequal.
        if (eq < 0) raise_current();
        if (!eq) return nb::borrow(Py_False);
    }
    return nb::borrow(Py_True);
}

template <class T>
nb::list items_of(const T& self) {
    nb::object headers = self.headers, received = self.received;  // held, as for equality
    return header_items(headers, received);
}

template <class T>
void decorate_overrides(nb::class_<T>& cls) {
    // Each of __repr__ and __eq__ is replaced by what the marker callable returns for it, so this
    // must run after both are defined.
    nb::object marker = override_marker();
    for (const char* name : {"__repr__", "__eq__"}) cls.attr(name) = marker(cls.attr(name));
}

template <class T>
void seal(nb::class_<T>& cls) {
    nb::list slots;
    // The slot names come from T::names, the same fields the getset descriptors expose.
    for (const char* name : T::names) slots.append(name);
    cls.attr("__slots__") = nb::tuple(slots);
    cls.attr("__final__") = true;
    cls.attr("__hash__") = nb::none();  // equality without a hash: unhashable
}

// Shared by HttpRequest.header_items and HttpResponse.header_items.
constexpr const char* kHeaderItemsDoc =
    "The header fields as (name, value) pairs, in order.\n\n"
    "For a parsed message: every field received (names lower-cased), repeated\n"
    "names and each Set-Cookie field included, then any chunked trailer fields.\n"
    "Otherwise: the fields `headers` stands for (a list or tuple value is one\n"
    "field per item).";

// Attached only to HttpResponse.parse; HttpRequest.parse has no docstring.
constexpr const char* kResponseParseDoc =
    "Parse an HTTP/1.1 response from raw bytes.\n\n"
    "Args:\n    data: Raw HTTP response bytes\n\n"
    "Returns:\n    HttpResponse object\n\n"
    "Raises:\n    HttpParserError: If response is malformed";

}  // namespace

void bind_request(nb::module_& m) {
    // is_final forbids subclasses, so the exact-type test in equal covers every instance; the
    // extra type slots come from record_slots<Request>.
    nb::class_<Request> request(m, "HttpRequest", "Represents an HTTP/1.1 request.", nb::is_final(),
                                nb::type_slots(record_slots<Request>));
    request
        .def(
            "__init__",
            [](Request* self, nb::object method, nb::object path, nb::object version, nb::object headers,
               nb::object body) {
                // The record is built in place in the instance's storage; a None headers argument
                // gets a new empty dict on each call, so no two requests share a default mapping.
                new (self) Request{std::move(method), std::move(path), std::move(version),
                                   headers.is_none() ? nb::dict() : std::move(headers), std::move(body)};
            },
            "method"_a.none(), "path"_a.none(), "version"_a.none() = "HTTP/1.1", "headers"_a.none() = nb::none(),
            "body"_a.none() = nb::none(),
            nb::sig("def __init__(self, method: str, path: str, version: str = 'HTTP/1.1', "
                    "headers: dict[str, str] | None = None, body: bytes | None = None) -> None"))
        .def("__bytes__", [](const Request& self) { return request_bytes(self); })
        .def("__repr__",
             [](const Request self) {  // a copy, as for the byte form
                 // Method, path and version use repr (%R) and the body part is inserted as text
                 // (%U), e.g. HttpRequest(method='GET', path='/', version='HTTP/1.1', body_len=0).
                 return nb::steal(check(PyUnicode_FromFormat(
                     "HttpRequest(method=%R, path=%R, version=%R, %U)", self.method.ptr(), self.path.ptr(),
                     self.version.ptr(), body_field(self.body).ptr())));
             },
             nb::sig("def __repr__(self) -> str"))
        .def("__eq__", [](const Request& self, nb::handle other) { return equal(self, other, g_request_type); },
             "other"_a.none(), nb::sig("def __eq__(self, other: object, /) -> bool"))
        .def("header_items", &items_of<Request>, nb::sig("def header_items(self) -> list[tuple[str, str]]"),
             kHeaderItemsDoc)
        .def_static("parse", [](nb::handle data) { return parse_message(http::Kind::request, data); },
                    "data"_a.none(), nb::sig("def parse(data: bytes) -> HttpRequest"));
    // Sealing and marking run after every def, because decorate_overrides reads the __repr__ and
    // __eq__ attributes defined above.
    seal(request);
    decorate_overrides(request);
    // The type is kept so that __eq__ can test for exactly this type.
    g_request_type = keep(request);
}

void bind_response(nb::module_& m) {
    nb::class_<Response> response(m, "HttpResponse", "Represents an HTTP/1.1 response.", nb::is_final(),
                                  nb::type_slots(record_slots<Response>));
    response
        .def(
            "__init__",
            [](Response* self, nb::object status, nb::object reason, nb::object version, nb::object headers,
               nb::object body) {
                // Only a None reason is filled from reason_for(status); an explicit empty string
                // is kept as given.
                nb::object phrase = reason.is_none() ? reason_for(status) : std::move(reason);
                // The aggregate follows Response's member order (version, status, reason, …),
                // which differs from the argument order of __init__.
                new (self) Response{std::move(version), std::move(status), std::move(phrase),
                                    headers.is_none() ? nb::dict() : std::move(headers), std::move(body)};
            },
            "status"_a.none(), "reason"_a.none() = nb::none(), "version"_a.none() = "HTTP/1.1",
            "headers"_a.none() = nb::none(), "body"_a.none() = nb::none(),
            nb::sig("def __init__(self, status: int, reason: str | None = None, version: str = 'HTTP/1.1', "
                    "headers: dict[str, str] | None = None, body: bytes | None = None) -> None"))
        .def("__bytes__", [](const Response& self) { return response_bytes(self); })
        .def("__repr__",
             [](const Response self) {  // a copy, as for the byte form
                 // The status is shown with str (%S) but the reason with repr, so an int status
                 // appears unquoted: HttpResponse(status=200, reason='OK', version='HTTP/1.1',
                 // body_len=0).
                 return nb::steal(check(PyUnicode_FromFormat(
                     "HttpResponse(status=%S, reason=%R, version=%R, %U)", self.status.ptr(),
                     self.reason.ptr(), self.version.ptr(), body_field(self.body).ptr())));
             },
             nb::sig("def __repr__(self) -> str"))
        .def("__eq__", [](const Response& self, nb::handle other) { return equal(self, other, g_response_type); },
             "other"_a.none(), nb::sig("def __eq__(self, other: object, /) -> bool"))
        .def("header_items", &items_of<Response>, nb::sig("def header_items(self) -> list[tuple[str, str]]"),
             kHeaderItemsDoc)
        .def_static("parse", [](nb::handle data) { return parse_message(http::Kind::response, data); },
                    "data"_a.none(), nb::sig("def parse(data: bytes) -> HttpResponse"), kResponseParseDoc);
    seal(response);
    decorate_overrides(response);
    // Kept so that HttpResponse.__eq__ can test for exactly this type.
    g_response_type = keep(response);
}

}  // namespace tessera::messages

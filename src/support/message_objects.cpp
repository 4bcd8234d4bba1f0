// HttpRequest and HttpResponse: fixed fields of any value, equality, text
// form, header_items(), and the cyclic garbage collection the records need;
// what is read from the fields: a request's path and query (from its
// target), an answer's text, json() and raise_for_status().
//
// Plan. Fields are plain getset descriptors over the record (as slots would
// be); assigning `headers` forgets the fields kept from a parse, so
// header_items() then follows the new mapping. Equality and repr read a copy
// of the record. Threads: any, with the GIL held; no locks. Worst case: a
// header mapping that holds the message itself (a cycle, traversed).
#include <string>
#include <string_view>
#include <utility>

#include "message_objects.hpp"
#include "support.hpp"
#include "types.hpp"

namespace tessera::messages {

using namespace nb::literals;

namespace {

// "body_len=N"; for a body without a length (one produced in pieces:
// a generator, a file, a request stream) "body=<its type>".
nb::object body_field(nb::handle body) {
    // A body that is exactly bytes reports its own size. None keeps n at 0. Any other object is
    // asked for its truth value first, so a falsy body such as an empty list reports 0 without
    // len() being called. For example, b"abc" gives "body_len=3" and None gives "body_len=0".
    Py_ssize_t n = 0;
    if (PyBytes_CheckExact(body.ptr())) {
        n = PyBytes_GET_SIZE(body.ptr());
    } else if (!body.is_none()) {
        int truth = PyObject_IsTrue(body.ptr());
        if (truth < 0) raise_current();
        if (truth) n = PyObject_Size(body.ptr());
        // n only goes negative when PyObject_Size failed.
        if (n < 0) {
            // Only a TypeError means the body has no length, as with a generator or a file. Any
            // other failure from len() propagates instead of being hidden in the repr.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise_current();
            PyErr_Clear();
            return nb::str("body=<{}>").format(body.type().attr("__name__"));
        }
    }
    return nb::steal(check(PyUnicode_FromFormat("body_len=%zd", n)));
}

template <class T>
nb::object equal(const T& self, nb::handle other, PyObject* type) {
    // The check is for the exact type, not a subclass. Returning NotImplemented lets Python try
    // the other operand's __eq__ and then fall back to identity.
    if (Py_TYPE(other.ptr()) != reinterpret_cast<PyTypeObject*>(type)) return nb::borrow(Py_NotImplemented);
    const T& o = *nb::inst_ptr<T>(other);
    // Fields are compared in the order T::fields lists them, and the first unequal pair ends the
    // loop. An exception raised by a field's own __eq__ propagates.
    for (auto field : T::fields) {
        nb::object a = self.*field, b = o.*field;  // held: an __eq__ may assign to either message
        int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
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
    nb::object marker = override_marker();
    // __repr__ and __eq__ are each passed through the object override_marker returns, and the
    // result is stored back under the same name. This runs after seal in both bind functions.
    for (const char* name : {"__repr__", "__eq__"}) cls.attr(name) = marker(cls.attr(name));
}

template <class T>
void seal(nb::class_<T>& cls) {
    nb::list slots;
    // The slot names come from T::names, so __slots__ names exactly the record's fields.
    for (const char* name : T::names) slots.append(name);
    cls.attr("__slots__") = nb::tuple(slots);
    cls.attr("__final__") = true;
    cls.attr("__hash__") = nb::none();  // equality without a hash: unhashable
}

constexpr const char* kHeaderItemsDoc =
    "The header fields as (name, value) pairs, in order.\n\n"
    "For a parsed message: every field received (names lower-cased), repeated\n"
    "names and each Set-Cookie field included, then any chunked trailer fields.\n"
    "Otherwise: the fields `headers` stands for (a list or tuple value is one\n"
    "field per item).";

constexpr const char* kRequestInitDoc =
    "A request. `target` is what the request line carries: the path and any query\n"
    "(\"/items?id=4\"), written as given; `path` and `query` are read from it.\n"
    "A `headers` mapping is kept as it is given (by reference); a received request has a\n"
    "Headers. `path=` is accepted in place of `target=`.";

constexpr const char* kJsonDoc =
    "The body parsed as JSON (json.loads, which takes `kwargs`): the bytes as they are (UTF-8,\n"
    "-16 or -32), or `text` when Content-Type names a charset. Raises json.JSONDecodeError\n"
    "(a ValueError) when the body is not JSON.";

constexpr const char* kRaiseForStatusDoc =
    "Raise HttpStatusError (carrying this response) when the status is 4xx or 5xx;\n"
    "else return the response, so that calls chain:\n\n"
    "    data = (await client.get(\"/items/4\")).raise_for_status().json()";

// Both globals are set once by bind_request, which must run before any request path is unquoted or
// any response's json() is called.
PyObject* g_unquote = nullptr;  // urllib.parse.unquote
PyObject* g_json_loads = nullptr;

// A getter's body: Python errors, and any C++ one, become the getter's error.
template <class F>
PyObject* guarded(F&& body) {
    try {
        // release() hands the new reference to CPython as the getter's result, so the guard does
        // not drop it.
        return body().release().ptr();
    } catch (nb::python_error& e) {
        // restore() makes the caught exception current again, and the nullptr returned below
        // reports it through the getter protocol.
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// Where the target's path ends: at its first '?', else at its end.
// TypeError for a target that is not text.
Py_ssize_t path_end(PyObject* target) {
    if (!PyUnicode_Check(target)) {
        PyErr_Format(PyExc_TypeError, "the request's target is not text but %.200s", Py_TYPE(target)->tp_name);
        raise_current();
    }
    const Py_ssize_t n = PyUnicode_GET_LENGTH(target);
    // The final argument 1 searches forward. The result is -1 when there is no '?' and -2 on
    // error. For "/items?id=4" q is 6 and the path is "/items"; for "/items" the whole length, 6,
    // is returned.
    const Py_ssize_t q = PyUnicode_FindChar(target, '?', 0, n, 1);
    if (q == -2) raise_current();
    return q < 0 ? n : q;
}

// The charset parameter of the message's Content-Type, lower case; empty when none.
std::string charset_of(const Response& r) {
    // Only the first Content-Type field is looked at. Whether or not it carries a charset, its
    // answer is final, and later Content-Type fields are never read.
    for (nb::handle item : header_items(r.headers, r.received)) {
        nb::handle name = item[0], value = item[1];
        // Pairs whose name or value is not a str are skipped rather than raising.
        if (!nb::isinstance<nb::str>(name) || !nb::isinstance<nb::str>(value)) continue;
        if (!http::iequals(utf8(name), "content-type")) continue;
        std::string_view params = utf8(value);
        // Each pass drops everything up to and including the next ';' and takes the text up to the
        // following ';' as one parameter. For "text/html; Charset=\"UTF-8\"", the parameter is
        // trimmed to Charset="UTF-8", matched case-insensitively, unquoted and lower-cased to
        // "utf-8".
        for (std::size_t semi = params.find(';'); semi != std::string_view::npos; semi = params.find(';')) {
            params.remove_prefix(semi + 1);
            std::string_view param = params.substr(0, params.find(';'));
            while (!param.empty() && (param.front() == ' ' || param.front() == '\t')) param.remove_prefix(1);
            while (!param.empty() && (param.back() == ' ' || param.back() == '\t')) param.remove_suffix(1);
            if (param.size() < 8 || !http::iequals(param.substr(0, 8), "charset=")) continue;
            param.remove_prefix(8);
            if (param.size() >= 2 && param.front() == '"' && param.back() == '"') param = param.substr(1, param.size() - 2);
            std::string charset(param);
            for (char& c : charset) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            return charset;
        }
        // A Content-Type without a charset parameter also gives an empty result.
        return {};
    }
    return {};
}

// The body's bytes, given to `use` as a view (none for no body). TypeError
// for a body produced in pieces.
template <class F>
nb::object with_body_bytes(nb::handle body, F&& use) {
    // With no body, `use` sees an empty view, so text becomes "" and json() parses empty bytes.
    if (body.is_none()) return use(std::string_view());
    // PyBytes_Check also accepts bytes subclasses, which are read directly without a buffer
    // request.
    if (PyBytes_Check(body.ptr())) {
        return use(std::string_view(PyBytes_AS_STRING(body.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(body.ptr()))));
    }
    if (!PyObject_CheckBuffer(body.ptr())) {
        PyErr_Format(PyExc_TypeError, "the body is %.200s, not bytes: it is produced in pieces",
                     Py_TYPE(body.ptr())->tp_name);
        raise_current();
    }
    Py_buffer view;
    // Other buffer objects, such as bytearray or memoryview, are read as one contiguous block. The
    // view stays valid only while `use` runs.
    if (PyObject_GetBuffer(body.ptr(), &view, PyBUF_SIMPLE) < 0) raise_current();
    struct Release {
        Py_buffer* v;
        // The guard releases the buffer whether `use` returns or throws.
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    return use(std::string_view(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len)));
}

nb::object decode(std::string_view data, const std::string& charset) {
    const auto size = static_cast<Py_ssize_t>(data.size());
    if (!charset.empty()) {
        // An unknown charset, or a codec that is not a text encoding, raises LookupError.
        if (PyObject* text = PyUnicode_Decode(data.data(), size, charset.c_str(), "replace")) return nb::steal(text);
        // A LookupError falls back to UTF-8 below; any other decoding error propagates.
        if (!PyErr_ExceptionMatches(PyExc_LookupError)) raise_current();
        PyErr_Clear();
    }
    return nb::steal(check(PyUnicode_DecodeUTF8(data.data(), size, "replace")));
}

nb::object response_text(const Response& r) {
    std::string charset = charset_of(r);
    return with_body_bytes(r.body, [&](std::string_view data) { return decode(data, charset); });
}

// Taking self by value keeps every field referenced while json.loads runs Python code that could
// reassign them.
nb::object response_json(const Response self, nb::kwargs kwargs) {  // a copy, as for the byte form
    nb::object loads = nb::borrow(g_json_loads);
    // A declared charset routes the body through text decoding. Otherwise the raw bytes go to
    // json.loads, which detects UTF-8, -16 or -32 by itself.
    if (!charset_of(self).empty()) return loads(response_text(self), **kwargs);
    return with_body_bytes(self.body, [&](std::string_view data) {
        return loads(nb::bytes(data.data(), data.size()), **kwargs);
    });
}

nb::object raise_for_status(nb::handle self) {
    // The copy keeps status and reason alive through int() and the error constructor, both of
    // which run Python code.
    const Response r = *nb::inst_ptr<Response>(self);
    // The status goes through int() conversion, so a value that converts to an integer is checked
    // by that integer.
    nb::object code = nb::steal(check(PyNumber_Long(r.status.ptr())));
    int overflow = 0;
    long status = PyLong_AsLongAndOverflow(code.ptr(), &overflow);
    if (status == -1 && PyErr_Occurred()) raise_current();
    // A status too large for a long, or one outside 400–599, returns the same response object so
    // calls can chain.
    if (overflow || status < 400 || status >= 600) return nb::borrow(self);
    // For example, status 404 with reason "Not Found" gives "Client error: 404 Not Found", and 503
    // gives "Server error: …".
    nb::str message = nb::str("{} error: {} {}").format(status < 500 ? "Client" : "Server", code, r.reason);
    // The error is built from the message and the response itself, then set as the current
    // exception and thrown as a C++ python_error.
    nb::object error = nb::steal(check(PyObject_CallFunctionObjArgs(g_status_error, message.ptr(), self.ptr(), nullptr)));
    PyErr_SetObject(g_status_error, error.ptr());
    raise_current();
}

constexpr const char* kResponseParseDoc =
    "Parse an HTTP/1.1 response from raw bytes.\n\n"
    "Args:\n    data: Raw HTTP response bytes\n\n"
    "Returns:\n    HttpResponse object\n\n"
    "Raises:\n    HttpParserError: If response is malformed";

}  // namespace

PyObject* get_request_path(PyObject* self, void*) {
    Request* r = ready_instance<Request>(self);
    if (!r) return nullptr;
    // The getter may call urllib.parse.unquote, which can run code that reassigns target, so a
    // reference is taken first.
    nb::object target = r->target;  // held: the getter runs Python code
    return guarded([&] { return request_path(target); });
}

PyObject* get_request_query(PyObject* self, void*) {
    Request* r = ready_instance<Request>(self);
    if (!r) return nullptr;
    nb::object target = r->target;
    return guarded([&] {
        // The query is everything after the first '?', with no unquoting. For "/items?id=4", end
        // is 6 and the substring is 7..11, which is "id=4". Without a '?', end equals n and the
        // result is "".
        const Py_ssize_t end = path_end(target.ptr()), n = PyUnicode_GET_LENGTH(target.ptr());
        return nb::steal(check(PyUnicode_Substring(target.ptr(), end < n ? end + 1 : n, n)));
    });
}

PyObject* get_response_text(PyObject* self, void*) {
    Response* r = ready_instance<Response>(self);
    if (!r) return nullptr;
    // The whole record is copied for the same reason as in json(): charset lookup and decoding can
    // run Python code against the live fields.
    const Response copy = *r;
    return guarded([&] { return response_text(copy); });
}

void bind_request(nb::module_& m) {
    g_unquote = keep(nb::module_::import_("urllib.parse").attr("unquote"));
    g_json_loads = keep(nb::module_::import_("json").attr("loads"));
    nb::class_<Request> request(m, "HttpRequest", "Represents an HTTP/1.1 request.", nb::is_final(),
                                nb::type_slots(record_slots<Request>));
    auto init = [](Request* self, nb::object method, nb::object target, nb::object version, nb::object headers,
                   nb::object body) {
        // Placement new builds the record in the instance storage. A None headers argument gets a
        // fresh dict per instance, so instances never share a default mapping.
        new (self) Request{std::move(method), std::move(target), std::move(version),
                           headers.is_none() ? nb::dict() : std::move(headers), std::move(body)};
    };
    request
        .def("__init__", init, "method"_a.none(), "target"_a.none(), "version"_a.none() = "HTTP/1.1",
             "headers"_a.none() = nb::none(), "body"_a.none() = nb::none(),
             nb::sig("def __init__(self, method: str, target: str, version: str = 'HTTP/1.1', "
                     "headers: collections.abc.Mapping[str, str] | None = None, body: bytes | None = None) -> None"),
             kRequestInitDoc)
        // The keyword the target had before requests had a path of their own.
        .def("__init__", init, "method"_a.none(), nb::kw_only(), "path"_a.none(), "version"_a.none() = "HTTP/1.1",
             "headers"_a.none() = nb::none(), "body"_a.none() = nb::none(),
             nb::sig("def __init__(self, method: str, *, path: str, version: str = 'HTTP/1.1', "
                     "headers: collections.abc.Mapping[str, str] | None = None, body: bytes | None = None) -> None"))
        .def("__bytes__", [](const Request& self) { return request_bytes(self); })
        .def("__repr__",
             [](const Request self) {  // a copy, as for the byte form
                 return nb::steal(check(PyUnicode_FromFormat(
                     "HttpRequest(method=%R, target=%R, version=%R, %U)", self.method.ptr(), self.target.ptr(),
                     self.version.ptr(), body_field(self.body).ptr())));
             },
             nb::sig("def __repr__(self) -> str"))
        .def("__eq__", [](const Request& self, nb::handle other) { return equal(self, other, g_request_type); },
             "other"_a.none(), nb::sig("def __eq__(self, other: object, /) -> bool"))
        .def("header_items", &items_of<Request>, nb::sig("def header_items(self) -> list[tuple[str, str]]"),
             kHeaderItemsDoc)
        .def_static("parse", [](nb::handle data) { return parse_message(http::Kind::request, data); },
                    "data"_a.none(), nb::sig("def parse(data: bytes) -> HttpRequest"));
    // seal and decorate_overrides run only after every method is defined, since they read and
    // replace attributes already on the class.
    seal(request);
    decorate_overrides(request);
    // equal() compares against this stored type, so HttpRequest.__eq__ depends on bind_request
    // having finished.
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
                // With no reason given, the phrase is looked up from the status through
                // reason_for.
                nb::object phrase = reason.is_none() ? reason_for(status) : std::move(reason);
                // The record's field order is version, status, reason, headers, body, which
                // differs from the constructor's parameter order.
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
                 return nb::steal(check(PyUnicode_FromFormat(
                     "HttpResponse(status=%S, reason=%R, version=%R, %U)", self.status.ptr(),
                     self.reason.ptr(), self.version.ptr(), body_field(self.body).ptr())));
             },
             nb::sig("def __repr__(self) -> str"))
        .def("__eq__", [](const Response& self, nb::handle other) { return equal(self, other, g_response_type); },
             "other"_a.none(), nb::sig("def __eq__(self, other: object, /) -> bool"))
        .def("header_items", &items_of<Response>, nb::sig("def header_items(self) -> list[tuple[str, str]]"),
             kHeaderItemsDoc)
        .def("json", &response_json, "kwargs"_a, nb::sig("def json(self, **kwargs: typing.Any) -> typing.Any"),
             kJsonDoc)
        .def("raise_for_status", &raise_for_status, nb::sig("def raise_for_status(self) -> HttpResponse"),
             kRaiseForStatusDoc)
        .def_static("parse", [](nb::handle data) { return parse_message(http::Kind::response, data); },
                    "data"_a.none(), nb::sig("def parse(data: bytes) -> HttpResponse"), kResponseParseDoc);
    seal(response);
    decorate_overrides(response);
    // HttpResponse.__eq__ reads this stored type, just as requests use g_request_type.
    g_response_type = keep(response);
}

}  // namespace tessera::messages

namespace tessera {

nb::object request_path(nb::handle target) {
    using namespace messages;
    const Py_ssize_t end = path_end(target.ptr());
    // When the target has no '?', the target object itself is reused instead of copying a
    // substring.
    nb::object raw = end == PyUnicode_GET_LENGTH(target.ptr()) ? nb::borrow(target)
                                                               : nb::steal(check(PyUnicode_Substring(target.ptr(), 0, end)));
    // unquote is called only when a '%' appears, so most paths are returned without any Python
    // call. For example, "/a%20b?x=1" becomes "/a b", while "/a+b" keeps its '+' because
    // urllib.parse.unquote does not turn '+' into a space.
    const Py_ssize_t percent = PyUnicode_FindChar(raw.ptr(), '%', 0, PyUnicode_GET_LENGTH(raw.ptr()), 1);
    if (percent == -2) raise_current();
    if (percent < 0) return raw;
    return nb::steal(check(PyObject_CallOneArg(g_unquote, raw.ptr())));
}

}  // namespace tessera

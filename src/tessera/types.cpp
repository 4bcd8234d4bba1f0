// tessera.types: the message records, their byte form, parsing and the message errors.
#include "types.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <vector>

#include "http/message.hpp"

namespace tessera {

using namespace nb::literals;

namespace {

// ---------------------------------------------------------------------------
// Records. Every field holds any Python object; the header mapping is kept
// by reference.

struct Request {
    // Each field is any Python object, so nothing here checks its type; the serializers convert
    // with str() and bytes() only when writing.
    nb::object method, path, version, headers, body;
    // The member-pointer list drives traverse, clear and equal, so a new field must be added here
    // or GC will not see it and equality will ignore it; the order is also the order in which
    // equality compares fields.
    static constexpr std::array fields{&Request::method, &Request::path, &Request::version, &Request::headers,
                                       &Request::body};
};

// The field order matches the HttpResponse constructor only loosely: version comes first here,
// while the constructor takes status first.
struct Response {
    nb::object version, status, reason, headers, body;
    static constexpr std::array fields{&Response::version, &Response::status, &Response::reason,
                                       &Response::headers, &Response::body};
};

// State filled by the on_* callbacks; nothing in this file parses into it, and it is separate from
// the Request record.
struct RequestCallbacks {
    nb::object method, url, version, headers, body_chunks;
    static constexpr std::array fields{&RequestCallbacks::method, &RequestCallbacks::url,
                                       &RequestCallbacks::version, &RequestCallbacks::headers,
                                       &RequestCallbacks::body_chunks};
};

struct ResponseCallbacks {
    nb::object version, status, reason, headers, body_chunks;
    static constexpr std::array fields{&ResponseCallbacks::version, &ResponseCallbacks::status,
                                       &ResponseCallbacks::reason, &ResponseCallbacks::headers,
                                       &ResponseCallbacks::body_chunks};
};

// The records hold arbitrary objects (a header mapping may even hold the
// message itself), so they take part in cyclic garbage collection.
template <class T>
int traverse(PyObject* self, visitproc visit, void* arg) {
    // Instances of a heap type hold a reference to their type, so the type must be visited as
    // well.
    Py_VISIT(Py_TYPE(self));
    // Before placement-new has run, or when construction failed, the fields are raw memory and
    // must not be read.
    if (!nb::inst_ready(self)) return 0;
    T* t = nb::inst_ptr<T>(self);
    // Visiting every field lets the collector find cycles such as a header dict that holds the
    // record itself.
    for (auto field : T::fields) Py_VISIT((t->*field).ptr());
    return 0;
}

template <class T>
int clear(PyObject* self) {
    // The same readiness check as traverse: clearing unconstructed fields would assign into
    // garbage.
    if (!nb::inst_ready(self)) return 0;
    T* t = nb::inst_ptr<T>(self);
    for (auto field : T::fields) t->*field = nb::none();  // None, not NULL: a getter may still run
    return 0;
}

// Handed to nb::type_slots for each record class; the {0, nullptr} entry ends the slot list.
template <class T>
PyType_Slot gc_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(traverse<T>)},
    {Py_tp_clear, reinterpret_cast<void*>(clear<T>)},
    {0, nullptr},
};

// Objects made once and kept for the interpreter's lifetime (never released:
// static destructors would run after the interpreter is gone).
PyObject* g_request_type = nullptr;
PyObject* g_response_type = nullptr;
PyObject* g_parser_error = nullptr;
PyObject* g_llhttp_error = nullptr;
PyObject* g_http11 = nullptr;  // "HTTP/1.1"
// Reason strings for statuses 0 to 599, built on first use by reason_object; any status outside
// that range shares slot 0.
PyObject* g_reason_cache[600] = {};

// Adds one reference and returns the raw pointer; that reference is never dropped, which is what
// keeps the global alive.
PyObject* keep(nb::handle h) { return h.inc_ref().ptr(); }

// Turns the Python error already set by a failed C API call into a C++ exception that nanobind
// reports to the caller.
[[noreturn]] void raise_current() { throw nb::python_error(); }

// A null result from the C API means an exception is pending, so it is raised at once.
PyObject* check(PyObject* o) {
    if (!o) raise_current();
    return o;
}

// For example, 404 builds its str from http::reason_text(404) once and afterwards returns the
// cached object; 700 or -1 recurses once into slot 0, which is in range, so the recursion always
// ends.
nb::object reason_object(long status) {
    if (status >= 0 && status < static_cast<long>(std::size(g_reason_cache))) {
        PyObject*& slot = g_reason_cache[status];
        if (!slot) {
            std::string_view text = http::reason_text(status);
            slot = check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        }
        return nb::borrow(slot);
    }
    return reason_object(0);  // "Unknown"
}

nb::object reason_for(nb::handle status) {
    // A non-int status such as the str "404" gets the slot-0 reason; bool is an int subclass, so
    // True is treated as 1.
    if (!PyLong_Check(status.ptr())) return reason_object(0);
    int overflow = 0;
    // A value too large for long sets overflow and returns -1 without an error; such a value is
    // mapped to slot 0.
    long code = PyLong_AsLongAndOverflow(status.ptr(), &overflow);
    // -1 is a legitimate code, so only a pending error marks a real failure.
    if (code == -1 && PyErr_Occurred()) raise_current();
    return reason_object(overflow ? 0 : code);
}

// ---------------------------------------------------------------------------
// Byte form.

// Contiguous storage that lives on the stack for the usual few entries.
template <class T, std::size_t N>
class SmallVec {
public:
    // Values stay in the inline array until N are stored; the next push copies all of them to the
    // vector and appends there, so with N = 24 the 25th header moves storage. A pointer from
    // data() is therefore only valid until the next push_back.
    void push_back(const T& v) {
        if (heap_.empty() && size_ < N) {
            local_[size_++] = v;
            return;
        }
        if (heap_.empty()) heap_.assign(local_, local_ + size_);
        heap_.push_back(v);
        ++size_;
    }
    T* data() { return heap_.empty() ? local_ : heap_.data(); }
    std::size_t size() const { return size_; }

private:
    // Elements are default-constructed, so T must be default-constructible and cheap to copy.
    T local_[N];
    std::vector<T> heap_;
    std::size_t size_ = 0;
};

// References held while views point into the objects' UTF-8 buffers.
class Refs {
public:
    Refs() = default;
    Refs(const Refs&) = delete;
    Refs& operator=(const Refs&) = delete;
    // References are dropped when the Refs goes out of scope, including during exception
    // unwinding; every string_view taken from an object it holds must be dead by then.
    ~Refs() {
        PyObject** p = refs_.data();
        for (std::size_t i = 0; i < refs_.size(); ++i) Py_DECREF(p[i]);
    }
    // Takes over a new reference from a C API result; check raises first, so null is never stored.
    PyObject* own(PyObject* o) {
        refs_.push_back(check(o));
        return o;
    }
    // Turns a borrowed reference into one the Refs owns, so the object outlives any change to its
    // container.
    PyObject* hold(PyObject* o) {
        Py_INCREF(o);
        refs_.push_back(o);
        return o;
    }

private:
    // 48 inline entries cover a name and a value for each of the 24 inline headers without
    // touching the heap.
    SmallVec<PyObject*, 48> refs_;
};

// The UTF-8 buffer is cached inside the str object, so the view stays valid exactly as long as
// that str is alive.
std::string_view str_view(PyObject* s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);  // strict: lone surrogates raise UnicodeEncodeError
    if (!p) raise_current();
    return {p, static_cast<std::size_t>(n)};
}

// The UTF-8 of a value's text form, and the str object it lives in.
struct Text {
    PyObject* str;
    std::string_view utf8;
};

Text text_of(PyObject* value, Refs& refs) {
    // An exact str is used as it is and must be kept alive by the caller; anything else, str
    // subclasses included, goes through str(), and Refs owns the result.
    PyObject* s = PyUnicode_CheckExact(value) ? value : refs.own(PyObject_Str(value));
    return {s, str_view(s)};
}

bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// The core compares "Transfer-Encoding" values ASCII-insensitively. A value
// whose Unicode lower case is "chunked" without being ASCII (the Kelvin sign
// lower-cases to "k") is handed over as the word itself.
std::string_view transfer_coding_value(const Text& name, const Text& value) {
    // The name is compared byte for byte, so only the exact spelling "Transfer-Encoding" gets the
    // Unicode check; ASCII values such as "CHUNKED" pass through unchanged for the core to
    // compare.
    if (name.utf8 != "Transfer-Encoding" || is_ascii(value.utf8)) return value.utf8;
    nb::object lower = nb::steal(check(PyObject_CallMethod(value.str, "lower", nullptr)));
    // The type check is needed because lower() on a str subclass may return something that is not
    // a str.
    if (PyUnicode_Check(lower.ptr()) && PyUnicode_CompareWithASCIIString(lower.ptr(), "chunked") == 0) {
        // A string literal has static storage, so this view needs no entry in Refs.
        return "chunked";
    }
    return value.utf8;
}

// Both the name and the value become text with str(), so an int value 5 is written as "5".
void add_header(PyObject* name, PyObject* value, Refs& refs, SmallVec<http::HeaderView, 24>& out) {
    Text n = text_of(name, refs);
    Text v = text_of(value, refs);
    out.push_back({n.utf8, transfer_coding_value(n, v)});
}

void collect_headers(PyObject* headers, Refs& refs, SmallVec<http::HeaderView, 24>& out) {
    // The exact-dict fast path reads borrowed entries with PyDict_Next; other mappings go through
    // items().
    if (PyDict_CheckExact(headers)) {
        Py_ssize_t pos = 0;
        PyObject *name, *value;
        while (PyDict_Next(headers, &pos, &name, &value)) {
            // Held, since a __str__ of some other entry could change the dict.
            add_header(refs.hold(name), refs.hold(value), refs, out);
        }
        return;
    }
    // Any object with items() works, as long as each item has exactly two elements: ("Host", "a")
    // is accepted, while ("Host",) raises ValueError.
    nb::object items = nb::steal(check(PyObject_CallMethod(headers, "items", nullptr)));
    nb::object it = nb::steal(check(PyObject_GetIter(items.ptr())));
    while (PyObject* item = PyIter_Next(it.ptr())) {
        // The item is owned so that the elements borrowed from the fast sequence below stay alive
        // while their views are in use.
        refs.own(item);
        PyObject* pair = refs.own(PySequence_Fast(item, "header items must be pairs"));
        if (PySequence_Fast_GET_SIZE(pair) != 2) {
            PyErr_SetString(PyExc_ValueError, "header items must be pairs");
            raise_current();
        }
        add_header(PySequence_Fast_GET_ITEM(pair, 0), PySequence_Fast_GET_ITEM(pair, 1), refs, out);
    }
    // PyIter_Next returns null both at the end and on error, so a pending error is what tells them
    // apart.
    if (PyErr_Occurred()) raise_current();
}

// None means no body (nullopt), which differs from b"", an empty body. Non-bytes values go through
// bytes(), and Refs owns the result.
std::optional<std::string_view> body_view(PyObject* body, Refs& refs) {
    if (body == Py_None) return std::nullopt;
    PyObject* b = PyBytes_CheckExact(body) ? body : refs.own(PyObject_Bytes(body));
    return std::string_view{PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b))};
}

// Two passes: the exact size is computed, an uninitialised bytes object of that size is allocated,
// and serialize_into fills it in place. The two http functions must therefore agree on the length.
nb::bytes write_message(const http::MessageView& view) {
    std::size_t size = http::serialized_size(view);
    PyObject* out = check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    http::serialize_into(view, PyBytes_AS_STRING(out));
    return nb::steal<nb::bytes>(out);
}

// Refs is declared first, so it is destroyed last and the views in headers and view stay valid
// until write_message has copied them into the result.
nb::bytes request_bytes(const Request& r) {
    Refs refs;
    SmallVec<http::HeaderView, 24> headers;
    http::MessageView view;
    view.first = text_of(r.method.ptr(), refs).utf8;
    view.second = text_of(r.path.ptr(), refs).utf8;
    view.third = text_of(r.version.ptr(), refs).utf8;
    collect_headers(r.headers.ptr(), refs, headers);
    view.headers = {headers.data(), headers.size()};
    view.body = body_view(r.body.ptr(), refs);
    return write_message(view);
}

nb::bytes response_bytes(const Response& r) {
    Refs refs;
    SmallVec<http::HeaderView, 24> headers;
    http::MessageView view;
    // 24 characters hold any long long, which has at most 19 digits plus a sign.
    char digits[24];
    view.first = text_of(r.version.ptr(), refs).utf8;
    // Starting at 1 sends any status that is not an exact int to the text path below.
    int overflow = 1;
    long long code = 0;
    // Only exact ints are formatted here; True goes through str() and is written as "True", and an
    // int too big for long long also takes the str() path.
    if (PyLong_CheckExact(r.status.ptr())) code = PyLong_AsLongLongAndOverflow(r.status.ptr(), &overflow);
    if (!overflow) {
        // For example, 404 is written into the buffer as the three characters "404".
        view.second = {digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, code).ptr - digits)};
    } else {
        view.second = text_of(r.status.ptr(), refs).utf8;
    }
    view.third = text_of(r.reason.ptr(), refs).utf8;
    collect_headers(r.headers.ptr(), refs, headers);
    view.headers = {headers.data(), headers.size()};
    view.body = body_view(r.body.ptr(), refs);
    return write_message(view);
}

// ---------------------------------------------------------------------------
// Text form and equality.

Py_ssize_t body_len(nb::handle body) {
    if (body.is_none()) return 0;
    if (PyBytes_CheckExact(body.ptr())) return PyBytes_GET_SIZE(body.ptr());
    int truth = PyObject_IsTrue(body.ptr());
    if (truth < 0) raise_current();
    if (!truth) return 0;
    Py_ssize_t n = PyObject_Size(body.ptr());
    if (n < 0) raise_current();
    return n;
}

template <class T>
nb::object equal(const T& self, nb::handle other, PyObject* type) {
    // Only the exact registered type compares; returning NotImplemented for anything else lets
    // Python try the reflected operation and then fall back to identity.
    if (Py_TYPE(other.ptr()) != reinterpret_cast<PyTypeObject*>(type)) return nb::borrow(Py_NotImplemented);
    const T& o = *nb::inst_ptr<T>(other);
    for (auto field : T::fields) {
        // Fields are compared in the order of the fields list and the loop stops at the first
        // mismatch, so two requests with different methods never compare their headers.
        int eq = PyObject_RichCompareBool((self.*field).ptr(), (o.*field).ptr(), Py_EQ);
        if (eq < 0) raise_current();
        if (!eq) return nb::borrow(Py_False);
    }
    return nb::borrow(Py_True);
}

// ---------------------------------------------------------------------------
// Parsing.

[[noreturn]] void raise_incomplete(http::Kind kind) {
    // Raised for empty input and for messages that parsed without a method or a status.
    PyErr_SetString(g_parser_error, kind == http::Kind::request ? "Incomplete request" : "Incomplete response");
    raise_current();
}

// Strict UTF-8 decoding: invalid bytes in a parsed field raise UnicodeDecodeError instead of being
// replaced.
nb::object str_from(std::string_view s) {
    return nb::steal(check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr)));
}

nb::object version_from(const http::Message& m) {
    // A missing version and 1.1 both return the shared cached str; 1.0, for example, is built as
    // "HTTP/1.0".
    if (!m.version_seen || (m.major == 1 && m.minor == 1)) return nb::borrow(g_http11);
    char buf[16] = "HTTP/";
    char* p = std::to_chars(buf + 5, buf + sizeof buf, m.major).ptr;
    *p++ = '.';
    p = std::to_chars(p, buf + sizeof buf, m.minor).ptr;
    return str_from({buf, static_cast<std::size_t>(p - buf)});
}

// Names lower-cased; a later duplicate replaces the value and keeps the first place.
nb::object headers_from(const http::Message& m) {
    nb::object dict = nb::steal(check(PyDict_New()));
    std::string lowered;
    // ASCII names are lowered byte by byte, so "Content-Type" becomes "content-type"; any other
    // name goes through str.lower, which applies full Unicode case mapping.
    for (const auto& [name, value] : m.headers) {
        nb::object key;
        if (is_ascii(name)) {
            lowered.assign(name);
            for (char& c : lowered)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            key = str_from(lowered);
        } else {
            key = nb::steal(check(PyObject_CallMethod(str_from(name).ptr(), "lower", nullptr)));
        }
        nb::object val = str_from(value);
        if (PyDict_SetItem(dict.ptr(), key.ptr(), val.ptr()) < 0) raise_current();
    }
    return dict;
}

// None for no body, which differs from b"" for a body of zero length.
nb::object body_from(const http::Message& m) {
    if (!m.body) return nb::none();
    return nb::steal(check(PyBytes_FromStringAndSize(m.body->data(), static_cast<Py_ssize_t>(m.body->size()))));
}

// The instance is allocated uninitialised, the record is moved in with placement-new, and only
// then is it marked ready, so traverse and clear never see unconstructed fields.
template <class T>
nb::object new_instance(PyObject* type, T&& value) {
    nb::object obj = nb::inst_alloc(type);
    new (nb::inst_ptr<T>(obj)) T(std::move(value));
    nb::inst_mark_ready(obj);
    return obj;
}

// The bytes of a parse argument: bytes itself, or any buffer.
class Input {
public:
    // None leaves an empty view. Exact bytes are read directly; anything else must support the
    // buffer protocol as one contiguous block (for example bytearray or memoryview), or TypeError
    // is raised.
    explicit Input(nb::handle data) {
        if (data.is_none()) return;
        if (PyBytes_CheckExact(data.ptr())) {
            view_ = {PyBytes_AS_STRING(data.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()))};
            return;
        }
        if (PyObject_GetBuffer(data.ptr(), &buffer_, PyBUF_SIMPLE) < 0) raise_current();
        held_ = true;
        view_ = {static_cast<const char*>(buffer_.buf), static_cast<std::size_t>(buffer_.len)};
    }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    // While the buffer is held, an exporter such as bytearray cannot be resized, so it is released
    // as soon as this object is destroyed.
    ~Input() {
        if (held_) PyBuffer_Release(&buffer_);
    }
    std::string_view view() const { return view_; }

private:
    Py_buffer buffer_{};
    bool held_ = false;
    std::string_view view_;
};

// The inner scope releases the input buffer as soon as http::parse returns, before any Python
// object is created.
nb::object parse_message(http::Kind kind, nb::handle data) {
    http::ParseResult result;
    {
        Input input(data);
        result = http::parse(kind, input.view());
    }
    // Empty input gives "Incomplete request" or "Incomplete response"; other failures go to
    // raise_parser_error, and a parse with no method or no status is rejected later by the record
    // builders.
    if (result.empty_input) raise_incomplete(kind);
    if (result.error.failure != http::Failure::none) raise_parser_error(result.error);
    return kind == http::Kind::request ? request_from_message(result.message)
                                       : response_from_message(result.message);
}

// ---------------------------------------------------------------------------
// Binding helpers.

template <class T>
void decorate_overrides(nb::class_<T>& cls) {
    nb::object marker = override_marker();
    // Each of __repr__ and __eq__ is replaced with the result of calling the marker object on the
    // bound function.
    for (const char* name : {"__repr__", "__eq__"}) cls.attr(name) = marker(cls.attr(name));
}

template <class T>
void seal(nb::class_<T>& cls, std::initializer_list<const char*> names) {
    nb::list slots;
    for (const char* name : names) slots.append(name);
    cls.attr("__slots__") = nb::tuple(slots);
    cls.attr("__final__") = true;
    cls.attr("__hash__") = nb::none();  // equality without a hash: unhashable
}

constexpr const char* kEncodeChunkedDoc =
    "Encode body using chunked transfer encoding.\n\n"
    "Args:\n    body: Body bytes to encode\n\n"
    "Returns:\n    Chunked encoded body bytes";

constexpr const char* kResponseParseDoc =
    "Parse an HTTP/1.1 response from raw bytes.\n\n"
    "Args:\n    data: Raw HTTP response bytes\n\n"
    "Returns:\n    HttpResponse object\n\n"
    "Raises:\n    HttpParserError: If response is malformed";

// Creates a new exception class derived directly from Exception, without an extra class dict.
nb::object new_error(const char* name, const char* doc) {
    return nb::steal(check(PyErr_NewExceptionWithDoc(name, doc, PyExc_Exception, nullptr)));
}

}  // namespace

// ---------------------------------------------------------------------------
// What the server and client use.

nb::object request_from_message(const http::Message& m) {
    // A parse that never reached the method is treated as incomplete, not as an empty method.
    if (!m.method_seen) raise_incomplete(http::Kind::request);
    Request r;
    r.method = str_from(m.method);
    // An empty URL becomes "/".
    r.path = m.url.empty() ? nb::str("/") : str_from(m.url);
    r.version = version_from(m);
    r.headers = headers_from(m);
    r.body = body_from(m);
    return new_instance(g_request_type, std::move(r));
}

nb::object response_from_message(const http::Message& m) {
    // Status 0 means no status line was parsed.
    if (m.status == 0) raise_incomplete(http::Kind::response);
    Response r;
    r.version = version_from(m);
    r.status = nb::int_(m.status);
    // A reason present in the message is kept as sent, even when empty; otherwise the cached
    // default is used, e.g. 404 gets the text for 404.
    r.reason = m.reason_seen ? str_from(m.reason) : reason_object(m.status);
    r.headers = headers_from(m);
    r.body = body_from(m);
    return new_instance(g_response_type, std::move(r));
}

// Exact record types use the serializers above; anything else, subclasses included, goes through
// bytes().
nb::bytes message_bytes(nb::handle message) {
    PyTypeObject* type = Py_TYPE(message.ptr());
    if (type == reinterpret_cast<PyTypeObject*>(g_request_type)) return request_bytes(*nb::inst_ptr<Request>(message));
    if (type == reinterpret_cast<PyTypeObject*>(g_response_type)) {
        return response_bytes(*nb::inst_ptr<Response>(message));
    }
    return nb::steal<nb::bytes>(check(PyObject_Bytes(message.ptr())));
}

// For example, make_response(404, nullopt) gives HTTP/1.1, the int 404, the cached reason, an
// empty dict and body None.
nb::object make_response(int status, std::optional<std::string_view> body) {
    Response r;
    r.version = nb::borrow(g_http11);
    r.status = nb::int_(status);
    r.reason = reason_object(status);
    r.headers = nb::dict();
    r.body = body ? nb::object(nb::bytes(body->data(), body->size())) : nb::none();
    return new_instance(g_response_type, std::move(r));
}

// The version is always HTTP/1.1; None headers become a new dict, and the body is stored as given,
// None included.
nb::object make_request(nb::handle method, nb::handle path, nb::handle headers, nb::handle body) {
    Request r;
    r.method = nb::borrow(method);
    r.path = nb::borrow(path);
    r.version = nb::borrow(g_http11);
    r.headers = headers.is_none() ? nb::dict() : nb::borrow(headers);
    r.body = nb::borrow(body);
    return new_instance(g_request_type, std::move(r));
}

// The HttpParserError instance carries the reason text; only for Failure::parse is an _LlhttpError
// with name and reason attached as its cause.
void raise_parser_error(const http::Error& error) {
    nb::object message = str_from(error.reason);
    nb::object exc = nb::steal(check(PyObject_CallOneArg(g_parser_error, message.ptr())));
    if (error.failure == http::Failure::parse) {
        nb::object cause = nb::steal(check(PyObject_CallOneArg(g_llhttp_error, message.ptr())));
        cause.attr("name") = str_from(error.name);
        cause.attr("reason") = message;
        // PyException_SetCause takes over the reference, hence the release.
        PyException_SetCause(exc.ptr(), cause.release().ptr());  // also suppresses the context
    }
    // The instance is set as the pending error and then rethrown as a C++ exception.
    PyErr_SetObject(g_parser_error, exc.ptr());
    raise_current();
}

nb::handle http_parser_error_type() { return g_parser_error; }

bool is_response(nb::handle object) {
    return Py_TYPE(object.ptr()) == reinterpret_cast<PyTypeObject*>(g_response_type);
}

// Every global is filled here, so the builders, serializers and parse functions above may run only
// after this has run.
void init_types(nb::module_& m) {
    g_http11 = keep(nb::str("HTTP/1.1"));

    nb::object parser_error =
        new_error("tessera.types.HttpParserError", "Exception raised for HTTP parsing errors.");
    g_parser_error = keep(parser_error);
    m.attr("HttpParserError") = parser_error;
    m.attr("HttpSerializerError") =
        new_error("tessera.types.HttpSerializerError", "Exception raised for HTTP serialization errors.");

    nb::class_<RequestCallbacks>(m, "RequestCallbacks", "Callback handler for request parsing.",
                                 nb::type_slots(gc_slots<RequestCallbacks>))
        .def("__init__",
             [](RequestCallbacks* self) {
                 // Before any callback runs, method, URL and version default to bytes, headers to
                 // an empty dict and body_chunks to an empty list.
                 new (self) RequestCallbacks{nb::bytes(""), nb::bytes(""), nb::bytes("HTTP/1.1"), nb::dict(),
                                             nb::list()};
             })
        .def_rw("method", &RequestCallbacks::method)
        .def_rw("url", &RequestCallbacks::url)
        .def_rw("version", &RequestCallbacks::version)
        .def_rw("headers", &RequestCallbacks::headers)
        .def_rw("body_chunks", &RequestCallbacks::body_chunks)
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

    // on_header stores names as given, so a repeated name overwrites the earlier value;
    // on_status_code converts with int(), so "404" becomes 404 and input that is not a number
    // raises.
    nb::class_<ResponseCallbacks>(m, "ResponseCallbacks", "Callback handler for response parsing.",
                                  nb::type_slots(gc_slots<ResponseCallbacks>))
        .def("__init__",
             [](ResponseCallbacks* self) {
                 // The status starts as the int 0 and the reason as empty bytes.
                 new (self) ResponseCallbacks{nb::bytes("HTTP/1.1"), nb::int_(0), nb::bytes(""), nb::dict(),
                                              nb::list()};
             })
        .def_rw("version", &ResponseCallbacks::version)
        .def_rw("status", &ResponseCallbacks::status)
        .def_rw("reason", &ResponseCallbacks::reason)
        .def_rw("headers", &ResponseCallbacks::headers)
        .def_rw("body_chunks", &ResponseCallbacks::body_chunks)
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

    m.def(
        "encode_chunked",
        [](nb::handle body) {
            // Input accepts None as an empty body. The output is sized first and filled in place,
            // just as write_message does it.
            Input input(body);
            std::string_view data = input.view();
            PyObject* out = check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(http::chunked_size(data))));
            http::encode_chunked_into(data, PyBytes_AS_STRING(out));
            return nb::steal<nb::bytes>(out);
        },
        "body"_a, kEncodeChunkedDoc);

    nb::class_<Request> request(m, "HttpRequest", "Represents an HTTP/1.1 request.", nb::is_final(),
                                nb::type_slots(gc_slots<Request>));
    request
        .def(
            "__init__",
            [](Request* self, nb::object method, nb::object path, nb::object version, nb::object headers,
               nb::object body) {
                // None headers become a new dict for each instance, so instances never share one
                // mapping.
                new (self) Request{std::move(method), std::move(path), std::move(version),
                                   headers.is_none() ? nb::dict() : std::move(headers), std::move(body)};
            },
            "method"_a.none(), "path"_a.none(), "version"_a.none() = "HTTP/1.1", "headers"_a.none() = nb::none(),
            "body"_a.none() = nb::none())
        .def_rw("method", &Request::method)
        .def_rw("path", &Request::path)
        .def_rw("version", &Request::version)
        .def_rw("headers", &Request::headers)
        .def_rw("body", &Request::body)
        .def("__bytes__", [](const Request& self) { return request_bytes(self); })
        .def("__repr__",
             [](const Request& self) {
                 // body_len may call the body's __bool__ and len(), so repr can raise for unusual
                 // bodies.
                 return nb::steal(check(PyUnicode_FromFormat(
                     "HttpRequest(method=%R, path=%R, version=%R, body_len=%zd)", self.method.ptr(), self.path.ptr(),
                     self.version.ptr(), body_len(self.body))));
             })
        .def("__eq__", [](const Request& self, nb::handle other) { return equal(self, other, g_request_type); },
             "other"_a.none())
        .def_static("parse", [](nb::handle data) { return parse_message(http::Kind::request, data); },
                    "data"_a.none());
    // Sealing must happen before the type is stored, so every later instance has the final class
    // attributes.
    seal(request, {"method", "path", "version", "headers", "body"});
    decorate_overrides(request);
    // The stored pointer is what equal, message_bytes and new_instance compare against and build
    // from.
    g_request_type = keep(request);

    m.def("reason_text", [](nb::handle status) { return reason_for(status); }, "status"_a.none(),
          "Return default reason phrase for status code.");

    nb::class_<Response> response(m, "HttpResponse", "Represents an HTTP/1.1 response.", nb::is_final(),
                                  nb::type_slots(gc_slots<Response>));
    response
        .def(
            "__init__",
            [](Response* self, nb::object status, nb::object reason, nb::object version, nb::object headers,
               nb::object body) {
                // A None reason is derived from the status: HttpResponse(404) gets the cached text
                // for 404, while HttpResponse("404") gets the slot-0 text because the status is
                // not an int.
                nb::object phrase = reason.is_none() ? reason_for(status) : std::move(reason);
                new (self) Response{std::move(version), std::move(status), std::move(phrase),
                                    headers.is_none() ? nb::dict() : std::move(headers), std::move(body)};
            },
            "status"_a.none(), "reason"_a.none() = nb::none(), "version"_a.none() = "HTTP/1.1",
            "headers"_a.none() = nb::none(), "body"_a.none() = nb::none())
        .def_rw("version", &Response::version)
        .def_rw("status", &Response::status)
        .def_rw("reason", &Response::reason)
        .def_rw("headers", &Response::headers)
        .def_rw("body", &Response::body)
        .def("__bytes__", [](const Response& self) { return response_bytes(self); })
        .def("__repr__",
             [](const Response& self) {
                 // %S shows str(status), so 404 appears without quotes, while the other fields use
                 // repr.
                 return nb::steal(check(PyUnicode_FromFormat(
                     "HttpResponse(status=%S, reason=%R, version=%R, body_len=%zd)", self.status.ptr(),
                     self.reason.ptr(), self.version.ptr(), body_len(self.body))));
             })
        .def("__eq__", [](const Response& self, nb::handle other) { return equal(self, other, g_response_type); },
             "other"_a.none())
        .def_static("parse", [](nb::handle data) { return parse_message(http::Kind::response, data); },
                    "data"_a.none(), kResponseParseDoc);
    seal(response, {"version", "status", "reason", "headers", "body"});
    decorate_overrides(response);
    g_response_type = keep(response);

    // Created last, but read only by raise_parser_error when a parse fails; it is exported as
    // _LlhttpError.
    g_llhttp_error = keep(new_error("tessera.types._LlhttpError",
                                    "llhttp's own report of a parse error: its error name and reason text."));
    m.attr("_LlhttpError") = nb::handle(g_llhttp_error);
}

}  // namespace tessera

// Conversion between the core's messages and the Python message objects:
// the byte form of an HttpRequest / HttpResponse (through http::serialize),
// and objects built from what the parser read.
//
// Plan. Writing: the record's fields become UTF-8 views (held alive by a
// store that owns the objects they point into) and the core writes them; the
// core's SerializeError becomes HttpSerializerError, and nothing is written.
// Reading: names lower-cased, values strict UTF-8; a repeated name is
// combined into one mapping value (", " between values, in order), except
// Set-Cookie, whose mapping value is the last one; trailer fields only add
// names the header section lacks. When the mapping cannot show every field
// received, the fields are also kept as a list on the message.
// Threads: any, with the GIL held; no locks. Worst cases: the common message
// (no repeated name) takes no step beyond one dict insertion per field;
// a value's __str__ may change the message, hence the copies of records.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "message_objects.hpp"
#include "support.hpp"
#include "types.hpp"

namespace tessera {

using namespace messages;
using namespace nb::literals;

namespace messages {

PyObject* g_request_type = nullptr;
PyObject* g_response_type = nullptr;
PyObject* g_parser_error = nullptr;
PyObject* g_serializer_error = nullptr;
PyObject* g_llhttp_error = nullptr;
PyObject* g_http11 = nullptr;
PyObject* g_status_error = nullptr;

namespace {

PyObject* g_reason_cache[600] = {};

}  // namespace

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
    if (!PyLong_Check(status.ptr())) return reason_object(0);
    int overflow = 0;
    long code = PyLong_AsLongAndOverflow(status.ptr(), &overflow);
    if (code == -1 && PyErr_Occurred()) raise_current();
    return reason_object(overflow ? 0 : code);
}

nb::list header_items(nb::handle headers, nb::handle received) {
    if (!received.is_none()) return nb::list(received);  // a copy: the caller may change it
    nb::list out;
    for_each_field(headers.ptr(), [&](PyObject* name, PyObject* value) {
        out.append(nb::make_tuple(nb::handle(name), nb::handle(value)));
    });
    return out;
}

}  // namespace messages

namespace {

// ---------------------------------------------------------------------------
// Byte form.

// Contiguous storage that lives on the stack for the usual few entries.
template <class T, std::size_t N>
class SmallVec {
public:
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
    T local_[N];
    std::vector<T> heap_;
    std::size_t size_ = 0;
};

}  // namespace

// What the views of a message point into: references to the objects whose
// UTF-8 they show, the header list and the status digits.
struct ViewStore {
    ViewStore() = default;
    ViewStore(const ViewStore&) = delete;
    ViewStore& operator=(const ViewStore&) = delete;
    ~ViewStore() {
        PyObject** p = refs.data();
        for (std::size_t i = 0; i < refs.size(); ++i) Py_DECREF(p[i]);
    }
    PyObject* own(PyObject* o) {
        refs.push_back(check(o));
        return o;
    }
    PyObject* hold(PyObject* o) {
        Py_INCREF(o);
        refs.push_back(o);
        return o;
    }

    SmallVec<PyObject*, 48> refs;
    nb::object record;  // MessageParts: a copy of the message whose fields the views show
    SmallVec<http::HeaderView, 24> headers;
    char digits[24];
    http::MessageView view;
};

namespace {

std::string_view str_view(PyObject* s) {
    if (PyUnicode_IS_COMPACT_ASCII(s)) {  // the usual text: its bytes are its UTF-8
        return {static_cast<const char*>(PyUnicode_DATA(s)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(s))};
    }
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

Text text_of(PyObject* value, ViewStore& store) {
    PyObject* s = PyUnicode_CheckExact(value) ? value : store.own(PyObject_Str(value));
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
    if (!http::iequals(name.utf8, "transfer-encoding") || is_ascii(value.utf8)) return value.utf8;
    nb::object lower = nb::steal(check(PyObject_CallMethod(value.str, "lower", nullptr)));
    if (PyUnicode_Check(lower.ptr()) && PyUnicode_CompareWithASCIIString(lower.ptr(), "chunked") == 0) {
        return "chunked";
    }
    return value.utf8;
}

// A dict of exact str names and values: reading their UTF-8 runs no Python
// code, so none of them can go away while the views are taken.
bool plain_fields(PyObject* headers) {
    if (!plain_dict(headers)) return false;
    Py_ssize_t pos = 0;
    PyObject *name, *value;
    while (PyDict_Next(headers, &pos, &name, &value)) {
        if (!PyUnicode_CheckExact(name) || !PyUnicode_CheckExact(value)) return false;
    }
    return true;
}

// `hold`: Python code may run (and change the mapping) before the views
// are written, so every object they show is held. Otherwise a plain
// mapping's objects are only borrowed.
void collect_headers(PyObject* headers, ViewStore& store, bool hold) {
    if (!hold && plain_fields(headers)) {
        Py_ssize_t pos = 0;
        PyObject *name, *value;
        while (PyDict_Next(headers, &pos, &name, &value)) {
            const Text n{name, str_view(name)}, v{value, str_view(value)};
            store.headers.push_back({n.utf8, transfer_coding_value(n, v)});
        }
        return;
    }
    for_each_field(headers, [&](PyObject* name, PyObject* value) {
        Text n = text_of(store.hold(name), store);
        Text v = text_of(store.hold(value), store);
        store.headers.push_back({n.utf8, transfer_coding_value(n, v)});
    });
}

std::optional<std::string_view> body_view(PyObject* body, ViewStore& store) {
    if (body == Py_None) return std::nullopt;
    PyObject* b = PyBytes_CheckExact(body) ? body : store.own(PyObject_Bytes(body));
    return std::string_view{PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b))};
}

// A body whose bytes are read without running Python code.
bool plain_body(PyObject* body) { return body == Py_None || PyBytes_CheckExact(body); }

// `lasting`: the views outlive the call that takes them, which writes
// them otherwise before any Python code runs again.
// The caller holds a copy of the record: its fields stay alive even if the
// __str__ of some value assigns to the message while the views are in use.
void fill_view(const Request& r, ViewStore& store, bool lasting) {
    http::MessageView& view = store.view;
    view.first = text_of(r.method.ptr(), store).utf8;
    view.second = text_of(r.target.ptr(), store).utf8;
    view.third = text_of(r.version.ptr(), store).utf8;
    collect_headers(r.headers.ptr(), store, lasting || !plain_body(r.body.ptr()));
    view.headers = {store.headers.data(), store.headers.size()};
    view.body = body_view(r.body.ptr(), store);
}

void fill_view(const Response& r, ViewStore& store, bool lasting) {
    http::MessageView& view = store.view;
    view.response = true;
    view.first = text_of(r.version.ptr(), store).utf8;
    int overflow = 1;
    long long code = 0;
    if (PyLong_CheckExact(r.status.ptr())) code = PyLong_AsLongLongAndOverflow(r.status.ptr(), &overflow);
    if (!overflow) {
        char* end = std::to_chars(store.digits, store.digits + sizeof store.digits, code).ptr;
        view.second = {store.digits, static_cast<std::size_t>(end - store.digits)};
    } else {
        view.second = text_of(r.status.ptr(), store).utf8;
    }
    view.third = text_of(r.reason.ptr(), store).utf8;
    collect_headers(r.headers.ptr(), store, lasting || !plain_body(r.body.ptr()));
    view.headers = {store.headers.data(), store.headers.size()};
    view.body = body_view(r.body.ptr(), store);
}

nb::bytes write_message(const http::MessageView& view) {
    try {
        const http::PreparedMessage prepared(view);  // checked and framed once for both passes
        PyObject* out = check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(prepared.size())));
        nb::bytes result = nb::steal<nb::bytes>(out);
        prepared.write(PyBytes_AS_STRING(out));
        return result;
    } catch (const http::SerializeError& e) {
        raise_serializer_error(e);
    }
}

// ---------------------------------------------------------------------------
// Parsing.

[[noreturn]] void raise_incomplete(http::Kind kind) {
    PyErr_SetString(g_parser_error, kind == http::Kind::request ? "Incomplete request" : "Incomplete response");
    raise_current();
}

nb::object str_from(std::string_view s) {
    return nb::steal(check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr)));
}

template <class M>
nb::object version_from(const M& m) {
    if (!m.version_seen || (m.major == 1 && m.minor == 1)) return nb::borrow(g_http11);
    // Any other version is rare: no need to spare the allocation.
    return str_from("HTTP/" + std::to_string(m.major) + "." + std::to_string(m.minor));
}

// The extension is built for size (-Os), which leaves even small helpers
// out of line; the few on the path of every parsed field name are inlined
// by hand.
#define TESSERA_INLINE [[gnu::always_inline]] inline

// ASCII capitals among eight bytes to lower case, every other byte as it is.
TESSERA_INLINE std::uint64_t lower_word(std::uint64_t w) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    const std::uint64_t low7 = w & (0x7F * kOnes);
    const std::uint64_t at_least_a = low7 + (0x80 - 'A') * kOnes;  // high bit: byte >= 'A'
    const std::uint64_t past_z = low7 + (0x7F - 'Z') * kOnes;      // high bit: byte > 'Z'
    const std::uint64_t capital = at_least_a & ~past_z & ~w & (0x80 * kOnes);
    return w | (capital >> 2);  // 0x80 of a capital's byte becomes its 0x20
}

TESSERA_INLINE std::uint64_t load8(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

TESSERA_INLINE std::uint64_t load4(const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

// Up to 32 bytes as four words, unused ones zero: w0..w2 the first 24 bytes
// as far as the text goes beyond the last word, w3 the last eight (which
// may overlap w0..w2), or the whole text when shorter, put together from
// overlapping loads.
struct Words {
    std::uint64_t w0, w1, w2, w3;

    // (Built from scalars: for size, a zeroed struct becomes a slow string store.)
    TESSERA_INLINE static Words of(const char* p, std::size_t n) {
        std::uint64_t w0 = 0, w1 = 0, w2 = 0, w3 = 0;
        if (n >= 8) {
            w0 = load8(p);
            if (n > 16) w1 = load8(p + 8);
            if (n > 24) w2 = load8(p + 16);
            w3 = load8(p + n - 8);
        } else if (n >= 4) {
            w3 = load4(p) | load4(p + n - 4) << 8 * (n - 4);
        } else if (n) {
            w3 = std::uint64_t(static_cast<unsigned char>(p[0])) |
                 std::uint64_t(static_cast<unsigned char>(p[n / 2])) << 8 * (n / 2) |
                 std::uint64_t(static_cast<unsigned char>(p[n - 1])) << 8 * (n - 1);
        }
        return {w0, w1, w2, w3};
    }
};

// Field names, lower-cased, as str objects kept in a small direct-mapped
// cache: a parsed message shares the object of a name seen before instead of
// making and hashing a new one. Bounded whatever a peer sends: ASCII names
// up to 32 bytes, 256 slots, a newer name taking over its slot. Names are
// lower-cased and compared a word at a time.
class NameCache {
public:
    // The name's str (borrowed: valid until the next call), or null for a
    // name the cache does not take.
    PyObject* get(std::string_view name) {
        const std::size_t n = name.size();
        if (n > 32) return nullptr;
        Words w = Words::of(name.data(), n);
        if ((w.w0 | w.w1 | w.w2 | w.w3) & 0x8080808080808080) return nullptr;
        w = {lower_word(w.w0), lower_word(w.w1), lower_word(w.w2), lower_word(w.w3)};
        PyObject*& slot = slots_[((w.w0 ^ (w.w3 << 1) ^ n) * 0x9E3779B97F4A7C15) >> 56];
        if (!slot || !holds(slot, w, n)) {
            PyObject* str = check(PyUnicode_New(static_cast<Py_ssize_t>(n), 127));
            char* text = ascii_text(str);
            for (std::size_t i = 0; i < n; ++i) {
                const char c = name[i];
                text[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            }
            Py_XSETREF(slot, str);
        }
        return slot;
    }

private:
    // Every slot holds a compact ASCII str, its text right after the header.
    TESSERA_INLINE static char* ascii_text(PyObject* str) {
        return reinterpret_cast<char*>(reinterpret_cast<PyASCIIObject*>(str) + 1);
    }
    TESSERA_INLINE static bool holds(PyObject* str, const Words& w, std::size_t n) {
        if (static_cast<std::size_t>(reinterpret_cast<PyASCIIObject*>(str)->length) != n) return false;
        const Words s = Words::of(ascii_text(str), n);
        return ((s.w0 ^ w.w0) | (s.w1 ^ w.w1) | (s.w2 ^ w.w2) | (s.w3 ^ w.w3)) == 0;
    }

    PyObject* slots_[256] = {};  // kept for the interpreter's lifetime
};

NameCache g_names;

// A field name lower-cased, as a str (shared for names seen before).
nb::object name_key(std::string_view name) {
    if (PyObject* cached = g_names.get(name)) return nb::borrow(cached);
    if (!is_ascii(name)) return nb::steal(check(PyObject_CallMethod(str_from(name).ptr(), "lower", nullptr)));
    std::string lowered(name);
    for (char& c : lowered) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return str_from(lowered);
}

// A repeated field: its value joins the one in the mapping, except for
// Set-Cookie (whose values cannot be joined), where the last one stays.
void combine(PyObject* dict, PyObject* key, PyObject* present, PyObject* value) {
    nb::object merged;
    if (PyUnicode_CompareWithASCIIString(key, "set-cookie") == 0) {
        merged = nb::borrow(value);
    } else {
        merged = nb::steal(check(PyUnicode_FromFormat("%U, %U", present, value)));
    }
    if (PyDict_SetItem(dict, key, merged.ptr()) < 0) raise_current();
}

// Fields: the parser's (name, value) pairs, as copies (http::Message) or
// views (http::MessageRef).
template <class Fields>
void add_fields(PyObject* dict, const Fields& fields, bool& lossy) {
    for (const auto& [name, value] : fields) {
        PyObject* key = g_names.get(name);  // borrowed from the cache
        nb::object uncached;
        if (!key) key = (uncached = name_key(name)).ptr();
        nb::object val = str_from(value);
        PyObject* present = PyDict_SetDefault(dict, key, val.ptr());  // borrowed
        if (!present) raise_current();
        if (present != val.ptr()) {
            lossy = true;
            combine(dict, key, present, val.ptr());
        }
    }
}

template <class M>
nb::object received_list(const M& m) {
    nb::list out;
    for (const auto* fields : {&m.headers, &m.trailers}) {
        for (const auto& [name, value] : *fields) out.append(nb::make_tuple(name_key(name), str_from(value)));
    }
    return out;
}

struct HeaderObjects {
    nb::object headers;
    nb::object received;  // None when headers shows every field
};

template <class M>
HeaderObjects headers_from(const M& m) {
    nb::object dict = new_headers(static_cast<Py_ssize_t>(m.headers.size()));
    bool lossy = false;
    add_fields(dict.ptr(), m.headers, lossy);
    if (!m.trailers.empty()) {
        // Trailer fields never replace fields of the header section.
        nb::object section = nb::steal(check(PyDict_Copy(dict.ptr())));
        nb::object trailers = nb::steal(check(PyDict_New()));
        add_fields(trailers.ptr(), m.trailers, lossy);
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(trailers.ptr(), &pos, &key, &value)) {
            int in_section = PyDict_Contains(section.ptr(), key);
            if (in_section < 0) raise_current();
            if (in_section) {
                lossy = true;
            } else if (PyDict_SetItem(dict.ptr(), key, value) < 0) {
                raise_current();
            }
        }
    }
    return {dict, lossy ? received_list(m) : nb::none()};
}

// llhttp names methods from a fixed table; the common ones are made once.
nb::object method_object(std::string_view method) {
    static constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "PATCH"};
    static PyObject* objects[std::size(kMethods)] = {};  // kept for the interpreter's lifetime
    for (std::size_t i = 0; i < std::size(kMethods); ++i) {
        if (method != kMethods[i]) continue;
        if (!objects[i]) objects[i] = check(PyUnicode_FromStringAndSize(method.data(), static_cast<Py_ssize_t>(method.size())));
        return nb::borrow(objects[i]);
    }
    return str_from(method);
}

nb::object body_from(const http::Message& m) {
    if (!m.body) return nb::none();
    return nb::steal(check(PyBytes_FromStringAndSize(m.body->data(), static_cast<Py_ssize_t>(m.body->size()))));
}

// The body's pieces copied once, straight into the bytes object.
nb::object body_from(const http::MessageRef& m) {
    if (!m.has_body) return nb::none();
    if (m.body.size() == 1) {
        return nb::steal(check(PyBytes_FromStringAndSize(m.body[0].data(), static_cast<Py_ssize_t>(m.body[0].size()))));
    }
    PyObject* out = check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(m.body_size())));
    char* p = PyBytes_AS_STRING(out);
    for (std::string_view piece : m.body) {
        if (!piece.empty()) std::memcpy(p, piece.data(), piece.size());
        p += piece.size();
    }
    return nb::steal(out);
}

template <class M>
nb::object request_from(const M& m) {
    if (!m.method_seen) raise_incomplete(http::Kind::request);
    Request r;
    r.method = method_object(m.method);
    r.target = m.url.empty() ? nb::str("/") : str_from(m.url);
    r.version = version_from(m);
    HeaderObjects headers = headers_from(m);
    r.headers = std::move(headers.headers);
    r.received = std::move(headers.received);
    r.body = body_from(m);
    return new_instance(g_request_type, std::move(r));
}

template <class M>
nb::object response_from(const M& m) {
    if (m.status == 0) raise_incomplete(http::Kind::response);
    Response r;
    r.version = version_from(m);
    r.status = nb::int_(m.status);
    // The usual phrase shares the object of the default one.
    r.reason = !m.reason_seen || m.reason == http::reason_text(m.status) ? reason_object(m.status) : str_from(m.reason);
    HeaderObjects headers = headers_from(m);
    r.headers = std::move(headers.headers);
    r.received = std::move(headers.received);
    r.body = body_from(m);
    return new_instance(g_response_type, std::move(r));
}

// The bytes of a parse argument: bytes itself, or any buffer.
class Input {
public:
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
    ~Input() {
        if (held_) PyBuffer_Release(&buffer_);
    }
    std::string_view view() const { return view_; }

private:
    Py_buffer buffer_{};
    bool held_ = false;
    std::string_view view_;
};

constexpr const char* kEncodeChunkedDoc =
    "Encode body using chunked transfer encoding.\n\n"
    "Args:\n    body: Body bytes to encode\n\n"
    "Returns:\n    Chunked encoded body bytes";

}  // namespace

namespace messages {

nb::bytes request_bytes(const Request r) {
    ViewStore store;
    fill_view(r, store, false);
    return write_message(store.view);
}

nb::bytes response_bytes(const Response r) {
    ViewStore store;
    fill_view(r, store, false);
    return write_message(store.view);
}

nb::object parse_message(http::Kind kind, nb::handle data) {
    // The views of a parse, kept from call to call so their vectors keep
    // their room; the GIL guards it. Building the objects runs no Python
    // code, so no other parse starts while it is in use (a local one serves
    // if one did).
    static http::MessageRef scratch;
    static bool scratch_busy = false;
    http::MessageRef local;
    http::MessageRef& m = scratch_busy ? local : scratch;
    struct Busy {
        bool& flag;
        bool was;
        ~Busy() { flag = was; }
    } busy{scratch_busy, scratch_busy};
    scratch_busy = true;

    Input input(data);  // the views point into it: held until the objects are built
    if (input.view().empty()) raise_incomplete(kind);
    const http::Error error = http::parse_in_place(kind, input.view(), m);
    if (error.failure != http::Failure::none) raise_parser_error(error);
    return kind == http::Kind::request ? request_from(m) : response_from(m);
}

void bind_encode_chunked(nb::module_& m) {
    m.def(
        "encode_chunked",
        [](nb::handle body) {
            Input input(body);
            std::string_view data = input.view();
            PyObject* out = check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(http::chunked_size(data))));
            http::encode_chunked_into(data, PyBytes_AS_STRING(out));
            return nb::steal<nb::bytes>(out);
        },
        "body"_a, nb::sig("def encode_chunked(body: bytes) -> bytes"), kEncodeChunkedDoc);
}

}  // namespace messages

// ---------------------------------------------------------------------------
// What the server and client use.

MessageParts::MessageParts(nb::handle message) : store_(std::make_unique<ViewStore>()) {
    PyTypeObject* type = Py_TYPE(message.ptr());
    if (type == reinterpret_cast<PyTypeObject*>(g_request_type)) {
        store_->record = new_instance(g_request_type, Request(*nb::inst_ptr<Request>(message)));
        fill_view(*nb::inst_ptr<Request>(store_->record), *store_, true);
    } else if (type == reinterpret_cast<PyTypeObject*>(g_response_type)) {
        store_->record = new_instance(g_response_type, Response(*nb::inst_ptr<Response>(message)));
        fill_view(*nb::inst_ptr<Response>(store_->record), *store_, true);
    } else {
        PyErr_Format(PyExc_TypeError, "expected an HttpRequest or HttpResponse, not %.200s", type->tp_name);
        raise_current();
    }
}

MessageParts::~MessageParts() = default;

const http::MessageView& MessageParts::view() const { return store_->view; }

RequestHead request_head(nb::handle request) {
    nb::object method, target, items;
    if (Py_TYPE(request.ptr()) == reinterpret_cast<PyTypeObject*>(g_request_type)) {
        const Request& r = *nb::inst_ptr<Request>(request);
        method = r.method;
        target = r.target;
        items = header_items(r.headers, r.received);  // holds what it shows: str() below may run Python
    } else {
        method = request.attr("method");
        target = request.attr("target");
        items = nb::list(request.attr("header_items")());
    }
    auto text = [](nb::handle value) { return std::string(utf8(tessera::text_of(value))); };
    RequestHead head{text(method), text(target), {}};
    for (nb::handle item : items) head.fields.emplace_back(text(item[0]), text(item[1]));
    return head;
}

nb::object request_from_message(const http::Message& m) { return request_from(m); }

nb::object response_from_message(const http::Message& m) { return response_from(m); }

nb::bytes message_bytes(nb::handle message) {
    PyTypeObject* type = Py_TYPE(message.ptr());
    if (type == reinterpret_cast<PyTypeObject*>(g_request_type)) return request_bytes(*nb::inst_ptr<Request>(message));
    if (type == reinterpret_cast<PyTypeObject*>(g_response_type)) {
        return response_bytes(*nb::inst_ptr<Response>(message));
    }
    return nb::steal<nb::bytes>(check(PyObject_Bytes(message.ptr())));
}

nb::object make_response(int status, std::optional<std::string_view> body) {
    Response r;
    r.version = nb::borrow(g_http11);
    r.status = nb::int_(status);
    r.reason = reason_object(status);
    r.headers = nb::dict();
    r.body = body ? nb::object(nb::bytes(body->data(), body->size())) : nb::none();
    return new_instance(g_response_type, std::move(r));
}

nb::object make_request(nb::handle method, nb::handle target, nb::handle headers, nb::handle body) {
    Request r;
    r.method = nb::borrow(method);
    r.target = nb::borrow(target);
    r.version = nb::borrow(g_http11);
    r.headers = headers.is_none() ? nb::dict() : nb::borrow(headers);
    r.body = nb::borrow(body);
    return new_instance(g_request_type, std::move(r));
}

void raise_parser_error(const http::Error& error) {
    nb::object message = str_from(error.reason);
    nb::object exc = nb::steal(check(PyObject_CallOneArg(g_parser_error, message.ptr())));
    if (error.failure == http::Failure::parse) {
        nb::object cause = nb::steal(check(PyObject_CallOneArg(g_llhttp_error, message.ptr())));
        cause.attr("name") = str_from(error.name);
        cause.attr("reason") = message;
        PyException_SetCause(exc.ptr(), cause.release().ptr());  // also suppresses the context
    }
    PyErr_SetObject(g_parser_error, exc.ptr());
    raise_current();
}

void raise_serializer_error(const http::SerializeError& error) {
    PyErr_SetString(g_serializer_error, error.what());
    raise_current();
}

nb::handle http_parser_error_type() { return g_parser_error; }
nb::handle http_serializer_error_type() { return g_serializer_error; }

bool is_response(nb::handle object) {
    return Py_TYPE(object.ptr()) == reinterpret_cast<PyTypeObject*>(g_response_type);
}

}  // namespace tessera

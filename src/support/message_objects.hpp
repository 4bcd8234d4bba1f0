// The records behind HttpRequest and HttpResponse, shared by the files of
// tessera.types (message_objects.cpp binds them, message_convert.cpp turns
// them into core messages and back, types.cpp builds the module).
//
// Plan. A record is a fixed set of Python objects, one per field, any value
// allowed, with read-only attributes worked out from the fields each time
// they are read (`derived`: nothing of them is kept, so they follow the
// fields); `received` (not a field: equality, repr and __slots__ never see
// it) keeps the header fields of a parsed message when the `headers` mapping
// cannot show them all (repeated names, set-aside trailer fields). Everything
// here runs with the GIL held, on whatever thread calls in; no locks.
// Worst case: a value's __str__ or __eq__ that assigns to the message while
// it is read; readers therefore work on a copy of the record.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "common.hpp"
#include "http/message.hpp"
#include "http/parser.hpp"

namespace tessera::messages {

// Read-only attributes worked out from the fields (message_objects.cpp).
PyObject* get_request_path(PyObject* self, void*);
PyObject* get_request_query(PyObject* self, void*);
PyObject* get_response_text(PyObject* self, void*);

struct Request {
    nb::object method, target, version, headers, body;
    nb::object received = nb::none();  // list of (name, value) tuples, or None: derived from headers
    static constexpr std::array fields{&Request::method, &Request::target, &Request::version, &Request::headers,
                                       &Request::body};
    static constexpr std::array names{"method", "target", "version", "headers", "body"};
    static constexpr std::size_t headers_index = 3;
    static constexpr std::array<PyGetSetDef, 2> derived{{
        {"path", &get_request_path, nullptr,
         "The target's path, without its query, percent-decoded (as an ASGI scope's path): what\n"
         "routes match. Read-only: assign `target` to change it.",
         nullptr},
        {"query", &get_request_query, nullptr,
         "The target's query: the text after the first '?', as sent (not decoded); '' when there is\n"
         "none. Read-only: assign `target` to change it.",
         nullptr},
    }};
};

struct Response {
    nb::object version, status, reason, headers, body;
    nb::object received = nb::none();
    static constexpr std::array fields{&Response::version, &Response::status, &Response::reason,
                                       &Response::headers, &Response::body};
    static constexpr std::array names{"version", "status", "reason", "headers", "body"};
    static constexpr std::size_t headers_index = 3;
    static constexpr std::array<PyGetSetDef, 1> derived{{
        {"text", &get_response_text, nullptr,
         "The body as text, decoded by the charset of Content-Type, else as UTF-8 (bytes that do\n"
         "not decode become U+FFFD); '' without a body.",
         nullptr},
    }};
};

// Objects made once and kept for the interpreter's lifetime (never released:
// static destructors would run after the interpreter is gone).
extern PyObject* g_request_type;
extern PyObject* g_response_type;
extern PyObject* g_parser_error;
extern PyObject* g_serializer_error;
extern PyObject* g_llhttp_error;
extern PyObject* g_http11;  // "HTTP/1.1"
extern PyObject* g_headers_type;  // tessera.types.Headers
extern PyObject* g_status_error;  // tessera.types.HttpStatusError

inline PyObject* keep(nb::handle h) { return h.inc_ref().ptr(); }
[[noreturn]] inline void raise_current() { throw nb::python_error(); }
inline PyObject* check(PyObject* o) {
    if (!o) raise_current();
    return o;
}

template <class T>
nb::object new_instance(PyObject* type, T&& value) {
    nb::object obj = nb::inst_alloc(type);
    new (nb::inst_ptr<T>(obj)) T(std::move(value));
    nb::inst_mark_ready(obj);
    return obj;
}

// A header mapping whose entries can be walked with PyDict_Next: a dict,
// or a Headers, which changes nothing of how a dict is read.
inline bool plain_dict(PyObject* o) {
    return PyDict_CheckExact(o) || Py_TYPE(o) == reinterpret_cast<PyTypeObject*>(g_headers_type);
}

// A new, empty Headers with room for `size` entries.
nb::object new_headers(Py_ssize_t size);

// The default phrase of a status (an int object or anything else), shared objects.
nb::object reason_object(long status);
nb::object reason_for(nb::handle status);

// Calls f(name, value) for every field line a header mapping stands for, in
// order: a list or tuple value is one line per item. The references are
// borrowed: f takes its own before it runs any Python code (a __str__ of
// some entry could change the mapping).
template <class F>
void for_each_field(PyObject* headers, F&& f);

// header_items() of a record: `received` when set, else derived from headers.
nb::list header_items(nb::handle headers, nb::handle received);

// The byte form of a record (raises HttpSerializerError when the core
// refuses it), and its parse.
nb::bytes request_bytes(const Request r);
nb::bytes response_bytes(const Response r);
nb::object parse_message(http::Kind kind, nb::handle data);

// Bindings, called by init_types in the order the module lists them.
void bind_callback_holders(nb::module_& m);
void bind_headers(nb::module_& m);
void bind_encode_chunked(nb::module_& m);
void bind_request(nb::module_& m);
void bind_response(nb::module_& m);

// ---------------------------------------------------------------------------
// Record machinery (T: a struct with `fields` and `names`, and optionally
// `received` and `headers_index`). Fields are plain getset descriptors, as
// slots would be: reading one is a C call instead of a trip through a bound
// function.

template <class T>
T* ready_instance(PyObject* self) {
    if (nb::inst_ready(self)) return nb::inst_ptr<T>(self);
    PyErr_Format(PyExc_TypeError, "%s instance is not initialized", Py_TYPE(self)->tp_name);
    return nullptr;
}

template <class T, std::size_t I>
PyObject* get_field(PyObject* self, void*) {
    T* t = ready_instance<T>(self);
    return t ? Py_NewRef((t->*T::fields[I]).ptr()) : nullptr;
}

template <class T, std::size_t I>
int set_field(PyObject* self, PyObject* value, void*) {
    if (!value) {
        PyErr_Format(PyExc_AttributeError, "cannot delete field '%s'", T::names[I]);
        return -1;
    }
    T* t = ready_instance<T>(self);
    if (!t) return -1;
    t->*T::fields[I] = nb::borrow(value);
    if constexpr (requires { T::headers_index; }) {
        if (I == T::headers_index) t->received = nb::none();  // header_items() follows the new mapping
    }
    return 0;
}

template <class T>
constexpr std::size_t derived_count() {
    if constexpr (requires { T::derived; }) return T::derived.size();
    else return 0;
}

// The fields, then any read-only attributes derived from them (T::derived).
template <class T, std::size_t... I>
constexpr std::array<PyGetSetDef, sizeof...(I) + derived_count<T>() + 1> make_getset(std::index_sequence<I...>) {
    std::array<PyGetSetDef, sizeof...(I) + derived_count<T>() + 1> out{
        {{T::names[I], &get_field<T, I>, &set_field<T, I>, nullptr, nullptr}...}};
    if constexpr (derived_count<T>() > 0) {
        for (std::size_t i = 0; i < T::derived.size(); ++i) out[sizeof...(I) + i] = T::derived[i];
    }
    return out;
}

template <class T>
std::array getset_table = make_getset<T>(std::make_index_sequence<T::fields.size()>{});

// Records hold arbitrary objects (a header mapping may even hold the
// message itself), so they take part in cyclic garbage collection.
template <class T>
int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    T* t = nb::inst_ptr<T>(self);
    for (auto field : T::fields) Py_VISIT((t->*field).ptr());
    if constexpr (requires { t->received; }) Py_VISIT(t->received.ptr());
    return 0;
}

template <class T>
int clear(PyObject* self) {
    if (!nb::inst_ready(self)) return 0;
    T* t = nb::inst_ptr<T>(self);
    for (auto field : T::fields) t->*field = nb::none();  // None, not NULL: a getter may still run
    if constexpr (requires { t->received; }) t->received = nb::none();
    return 0;
}

template <class T>
PyType_Slot record_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(traverse<T>)},
    {Py_tp_clear, reinterpret_cast<void*>(clear<T>)},
    {Py_tp_getset, getset_table<T>.data()},
    {0, nullptr},
};

// ---------------------------------------------------------------------------

template <class F>
void for_each_field(PyObject* headers, F&& f) {
    auto one = [&](PyObject* name, PyObject* value) {
        if (PyList_Check(value) || PyTuple_Check(value)) {
            nb::object items = nb::steal(check(PySequence_Fast(value, "")));  // held: f may change the list
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i) {
                f(name, PySequence_Fast_GET_ITEM(items.ptr(), i));
            }
        } else {
            f(name, value);
        }
    };
    if (plain_dict(headers)) {
        Py_ssize_t pos = 0;
        PyObject *name, *value;
        while (PyDict_Next(headers, &pos, &name, &value)) one(name, value);
        return;
    }
    nb::object items = nb::steal(check(PyObject_CallMethod(headers, "items", nullptr)));
    nb::object it = nb::steal(check(PyObject_GetIter(items.ptr())));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        nb::object pair = nb::steal(check(PySequence_Fast(item.ptr(), "header items must be pairs")));
        if (PySequence_Fast_GET_SIZE(pair.ptr()) != 2) {
            PyErr_SetString(PyExc_ValueError, "header items must be pairs");
            raise_current();
        }
        one(PySequence_Fast_GET_ITEM(pair.ptr(), 0), PySequence_Fast_GET_ITEM(pair.ptr(), 1));
    }
    if (PyErr_Occurred()) raise_current();
}

}  // namespace tessera::messages

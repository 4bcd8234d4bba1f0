// tessera.types.Headers: the header mapping of a received message, a dict
// whose keys are field names in lower case that also finds them by any
// spelling: headers["Content-Type"], headers.get("content-type") and
// "CONTENT-TYPE" in headers see the same field.
//
// Plan. A subclass of dict made in C, so that everything a dict does (its
// iteration, equality with plain dicts, the C API the byte form uses) stays
// the dict's own. What takes a key lower-cases a str key that has capitals
// (the Unicode lower case, as the parser lower-cases names that are not
// ASCII) and goes on as dict does: reading with the key as given first, so a
// lookup by the lower-case name costs what a dict's does (__getitem__ is the
// dict's own; only a miss reaches __missing__); writing (item assignment,
// update, setdefault, the constructor, |=) with the lower-case key, so the
// keys stay lower case. Keys that are not str are taken as they are.
// Threads: any, with the GIL held; no locks. Worst case: a key whose
// __eq__ or __hash__ runs Python code, as for any dict.
#include "message_objects.hpp"

namespace tessera::messages {

PyObject* g_headers_type = nullptr;

namespace {

// The key as it is stored: a new reference.
PyObject* lower_key(PyObject* key) {
    if (!PyUnicode_Check(key)) return Py_NewRef(key);
    if (PyUnicode_IS_COMPACT_ASCII(key)) {
        const char* text = static_cast<const char*>(PyUnicode_DATA(key));
        const Py_ssize_t n = PyUnicode_GET_LENGTH(key);
        Py_ssize_t first = 0;
        while (first < n && !(text[first] >= 'A' && text[first] <= 'Z')) ++first;
        if (first == n) return PyUnicode_CheckExact(key) ? Py_NewRef(key) : PyUnicode_FromStringAndSize(text, n);
        PyObject* out = PyUnicode_New(n, 127);
        if (!out) return nullptr;
        char* dest = static_cast<char*>(PyUnicode_DATA(out));
        for (Py_ssize_t i = 0; i < n; ++i) {
            const char c = text[i];
            dest[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        return out;
    }
    return PyObject_CallMethod(key, "lower", nullptr);
}

// The value stored under `key` in any spelling (borrowed), or null with no
// error set when there is none.
PyObject* find(PyObject* self, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(self, key);
    if (value || PyErr_Occurred()) return value;
    PyObject* lower = lower_key(key);
    if (!lower) return nullptr;
    if (lower != key) value = PyDict_GetItemWithError(self, lower);
    Py_DECREF(lower);
    return value;
}

// True when a method takes `nargs` arguments (one, or two with a default);
// else TypeError.
bool one_or_two(const char* name, Py_ssize_t nargs) {
    if (nargs == 1 || nargs == 2) return true;
    PyErr_Format(PyExc_TypeError, "%s expected 1 or 2 arguments, got %zd", name, nargs);
    return false;
}

PyObject* raise_key_error(PyObject* key) {
    PyObject* args = PyTuple_Pack(1, key);
    if (args) {
        PyErr_SetObject(PyExc_KeyError, args);
        Py_DECREF(args);
    }
    return nullptr;
}

// Sets every pair of `source` (a mapping, or an iterable of pairs, as dict()
// takes them) and of `kwargs` with its key lower-cased.
int merge(PyObject* self, PyObject* source, PyObject* kwargs) {
    PyObject* given = PyDict_New();  // the pairs as dict() reads them: the same rules and errors
    if (!given) return -1;
    int status = 0;
    if (source) {
        status = PyDict_Check(source) || PyObject_HasAttrString(source, "keys") ? PyDict_Merge(given, source, 1)
                                                                              : PyDict_MergeFromSeq2(given, source, 1);
    }
    if (status == 0 && kwargs) status = PyDict_Merge(given, kwargs, 1);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (status == 0 && PyDict_Next(given, &pos, &key, &value)) {
        PyObject* lower = lower_key(key);
        status = lower ? PyDict_SetItem(self, lower, value) : -1;
        Py_XDECREF(lower);
    }
    Py_DECREF(given);
    return status;
}

int headers_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* source = nullptr;
    if (!PyArg_UnpackTuple(args, "Headers", 0, 1, &source)) return -1;
    return merge(self, source, kwargs);
}

PyObject* headers_update(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* source = nullptr;
    if (!PyArg_UnpackTuple(args, "update", 0, 1, &source)) return nullptr;
    if (merge(self, source, kwargs) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* headers_missing(PyObject* self, PyObject* key) {
    PyObject* lower = lower_key(key);
    if (!lower) return nullptr;
    PyObject* value = lower != key ? PyDict_GetItemWithError(self, lower) : nullptr;
    Py_DECREF(lower);
    if (value) return Py_NewRef(value);
    return PyErr_Occurred() ? nullptr : raise_key_error(key);
}

PyObject* headers_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (!one_or_two("get", nargs)) return nullptr;
    PyObject* value = find(self, args[0]);
    if (value) return Py_NewRef(value);
    if (PyErr_Occurred()) return nullptr;
    return Py_NewRef(nargs > 1 ? args[1] : Py_None);
}

PyObject* headers_pop(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (!one_or_two("pop", nargs)) return nullptr;
    PyObject* lower = lower_key(args[0]);
    if (!lower) return nullptr;
    PyObject* value = PyDict_GetItemWithError(self, lower);
    if (value) {
        Py_INCREF(value);
        if (PyDict_DelItem(self, lower) < 0) Py_CLEAR(value);
    } else if (!PyErr_Occurred()) {
        value = nargs > 1 ? Py_NewRef(args[1]) : raise_key_error(args[0]);
    }
    Py_DECREF(lower);
    return value;
}

PyObject* headers_setdefault(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (!one_or_two("setdefault", nargs)) return nullptr;
    PyObject* lower = lower_key(args[0]);
    if (!lower) return nullptr;
    PyObject* value = PyDict_SetDefault(self, lower, nargs > 1 ? args[1] : Py_None);
    Py_DECREF(lower);
    return Py_XNewRef(value);
}

PyObject* headers_copy(PyObject* self, PyObject*) {
    PyObject* out = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    if (out && PyDict_Update(out, self) < 0) Py_CLEAR(out);  // keys lower case already
    return out;
}

int headers_contains(PyObject* self, PyObject* key) {
    if (find(self, key)) return 1;
    return PyErr_Occurred() ? -1 : 0;
}

int headers_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
    PyObject* lower = lower_key(key);
    if (!lower) return -1;
    int status = value ? PyDict_SetItem(self, lower, value) : PyDict_DelItem(self, lower);
    if (status < 0 && !value && PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        raise_key_error(key);
    }
    Py_DECREF(lower);
    return status;
}

// headers | other: a Headers. other | headers is the other's own (a dict for a dict).
PyObject* headers_or(PyObject* a, PyObject* b) {
    if (!PyObject_TypeCheck(a, reinterpret_cast<PyTypeObject*>(g_headers_type)) || !PyDict_Check(b)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    PyObject* out = headers_copy(a, nullptr);
    if (out && merge(out, b, nullptr) < 0) Py_CLEAR(out);
    return out;
}

PyObject* headers_ior(PyObject* self, PyObject* other) {
    if (merge(self, other, nullptr) < 0) return nullptr;
    return Py_NewRef(self);
}

PyMethodDef headers_methods[] = {
    {"__missing__", reinterpret_cast<PyCFunction>(headers_missing), METH_O, nullptr},
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(headers_get)), METH_FASTCALL,
     "Return the value of the field named `key` (any case) if there is one, else `default`."},
    {"pop", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(headers_pop)), METH_FASTCALL,
     "Remove the field named `key` (any case) and return its value; `default`, or KeyError, when there is none."},
    {"setdefault", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(headers_setdefault)), METH_FASTCALL,
     "Return the value of the field named `key` (any case), first setting it to `default` when there is none."},
    {"update", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(headers_update)),
     METH_VARARGS | METH_KEYWORDS, "Set the fields of a mapping or of (name, value) pairs, names lower-cased."},
    {"copy", reinterpret_cast<PyCFunction>(headers_copy), METH_NOARGS, "A shallow copy, a Headers."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kDoc =
    "Header fields of a received message: a dict whose keys are the field names in lower case,\n"
    "that also finds a field by any spelling of its name.\n\n"
    "``headers[\"Content-Type\"]``, ``headers.get(\"content-type\")`` and ``\"CONTENT-TYPE\" in headers``\n"
    "all see the field ``content-type``. Names set (``headers[name] = value``, ``update``,\n"
    "``setdefault``, the constructor) are lower-cased, so the keys stay lower case; ``pop`` and\n"
    "``del`` take any spelling too. Iteration, ``len``, equality and ``items()`` are the dict's.\n\n"
    "Example::\n\n"
    "    Headers({\"Content-Type\": \"text/plain\"}) == {\"content-type\": \"text/plain\"}   # True";

PyType_Slot headers_slots[] = {
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_tp_init, reinterpret_cast<void*>(headers_init)},
    {Py_tp_methods, headers_methods},
    {Py_sq_contains, reinterpret_cast<void*>(headers_contains)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(headers_ass_subscript)},
    {Py_nb_or, reinterpret_cast<void*>(headers_or)},
    {Py_nb_inplace_or, reinterpret_cast<void*>(headers_ior)},
    {0, nullptr},
};

PyType_Spec headers_spec = {
    "tessera.types.Headers", 0, 0, Py_TPFLAGS_DEFAULT, headers_slots,  // the dict's GC support is inherited
};

}  // namespace

void bind_headers(nb::module_& m) {
    nb::object bases = nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyDict_Type)));
    nb::object type = nb::steal(check(PyType_FromSpecWithBases(&headers_spec, bases.ptr())));
    g_headers_type = keep(type);
    m.attr("Headers") = type;
}

nb::object new_headers(Py_ssize_t size) {
    // A Headers adds nothing to a dict's layout or state (what assigning
    // __class__ between two such types takes for granted), so a dict made
    // for `size` entries at once becomes one by its type alone: cheaper than
    // calling the type, and never resized while the fields go in.
    PyObject* dict = check(_PyDict_NewPresized(size));
    Py_INCREF(g_headers_type);  // the instance's reference to its heap type, released by its dealloc
    Py_SET_TYPE(dict, reinterpret_cast<PyTypeObject*>(g_headers_type));
    return nb::steal(dict);
}

}  // namespace tessera::messages

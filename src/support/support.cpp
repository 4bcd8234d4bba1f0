// Small helpers of the Python-support layer; see support.hpp.
#include "support.hpp"

#include <unistd.h>

#include "awaitable.hpp"
#include "reticulum/threads.hpp"

namespace tessera {

// Looks up sys.stderr on every call, so a replaced stream is followed; flushing after each line
// makes it appear at once.
void write_stderr_line(nb::handle text) {
    nb::object err = nb::module_::import_("sys").attr("stderr");
    err.attr("write")(nb::str(text) + nb::str("\n"));
    err.attr("flush")();
}

// The view points into the UTF-8 buffer that the str object caches, so it stays valid only while
// `text` lives; a str with lone surrogates cannot be encoded and raises.
std::string_view utf8(nb::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw nb::python_error();
    return {data, static_cast<std::size_t>(size)};
}

// A NULL result means str() raised; the new reference is stolen into the returned object.
nb::str text_of(nb::handle object) {
    PyObject* text = PyObject_Str(object.ptr());
    if (!text) throw nb::python_error();
    return nb::steal<nb::str>(text);
}

std::string error_text(nb::python_error& error) { return nb::cast<std::string>(text_of(error.value())); }

// Looks on the type, as `await` does, so an `__await__` set on the instance alone does not count.
bool is_awaitable(nb::handle object) { return nb::hasattr(object.type(), "__await__"); }

// Sets the exception as the current error under its own type; nb::python_error then fetches it
// from there.
void reraise(nb::handle exception) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    throw nb::python_error();
}

// With an invalid or None `cause`, the error is raised with neither __cause__ nor __context__ set;
// each setter steals a reference, hence one new reference per call.
void raise_with_cause(nb::handle type, const std::string& message, nb::handle cause) {
    nb::object error = nb::borrow(type)(message);
    if (cause.is_valid() && !cause.is_none()) {
        PyException_SetCause(error.ptr(), nb::borrow(cause).release().ptr());
        PyException_SetContext(error.ptr(), nb::borrow(cause).release().ptr());
    }
    reraise(error);
}

nb::object await_in_sync(nb::object awaitable) {
    nb::module_ asyncio = nb::module_::import_("asyncio");
    // None means no loop runs on this thread, so blocking here stalls nothing.
    if (!asyncio.attr("_get_running_loop")().is_none()) {
        throw nb::builtin_exception(nb::exception_type::runtime_error,
                                    "await_in_sync() cannot run an awaitable on a thread whose event loop is "
                                    "running (it would block that loop): await it instead");
    }
    // asyncio.run takes coroutines only; any other awaitable is awaited by one.
    if (!nb::cast<bool>(asyncio.attr("iscoroutine")(awaitable))) {
        nb::handle given = awaitable;
        // The coroutine made here awaits the given object and finishes with its result.
        awaitable = make_async([given] { return Step::await(nb::borrow(given), [](nb::object result) {
                                   return Step::done(std::move(result));
                               }); },
                               {awaitable});
    }
    // asyncio.run makes a fresh loop, runs the awaitable to its end and closes that loop.
    return asyncio.attr("run")(awaitable);
}

nb::object tessera_loop() {
    // Kept for the process's lifetime, like its thread; guarded by the GIL.
    // A forked child, which has none of the parent's threads, makes its own.
    static PyObject* loop = nullptr;
    static pid_t made_in = 0;
    // After fork, getpid() differs from `made_in`, so the child starts its own loop and thread;
    // the parent's pointer is overwritten.
    if (!loop || made_in != ::getpid()) {
        nb::object made = nb::module_::import_("asyncio").attr("new_event_loop")();
        nb::object run = made.attr("run_forever");
        rns::start_thread("tessera event loop", nb::handle(run));
        loop = made.release().ptr();
        made_in = ::getpid();
    }
    return nb::borrow(loop);
}

// Callable needs its parameters as a list, hence `params`; the result type is Union[HttpResponse,
// Awaitable[HttpResponse]].
nb::object handler_type() {
    nb::module_ abc = nb::module_::import_("collections.abc");
    nb::module_ types = nb::module_::import_("tessera.types");
    nb::object response = types.attr("HttpResponse");
    nb::list params;
    params.append(types.attr("HttpRequest"));
    nb::object result = nb::module_::import_("typing").attr("Union")[nb::make_tuple(response, abc.attr("Awaitable")[response])];
    return abc.attr("Callable")[nb::make_tuple(params, result)];
}

// Escaping both quote kinds lets the result sit in single- or double-quoted attributes; "a<b"
// becomes "a&lt;b".
std::string html_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace tessera

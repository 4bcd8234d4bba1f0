/*
 * Implements the awaitable behind make_async: an Operation drives a chain of C++ Steps through
 * Python's coroutine protocol. The first send runs the start function. Each awaiting Step's
 * iterator is kept in sub_, and send or throw is forwarded into it. Values it yields go back to
 * the event loop unchanged. When it finishes, the step's Next runs and the loop continues, until a
 * Step without Next ends the operation with StopIteration carrying its value.
 */
#include "awaitable.hpp"

#include <optional>

namespace tessera {
namespace {

// Raises an already-made exception instance, with its own type, as the pending Python error.
[[noreturn]] void raise_object(nb::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

// The value is wrapped in a StopIteration instance first, so a tuple value arrives as
// StopIteration.value unchanged instead of being taken as constructor arguments.
[[noreturn]] void raise_stop_iteration(nb::handle value) {
    PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value.ptr());
    if (!exc) throw nb::python_error();
    PyErr_SetObject(PyExc_StopIteration, exc);
    Py_DECREF(exc);
    throw nb::python_error();
}

// Turns the arguments of `throw(typ[, val[, tb]])` into one exception object.
nb::object normalize_exception(nb::handle typ, nb::handle val, nb::handle tb) {
    nb::object exc;
    // An instance passed as typ is used as is, and so is a val that is already a typ. Otherwise
    // typ is called; for example, throw(ValueError, 'x') builds ValueError('x').
    if (PyExceptionInstance_Check(typ.ptr())) {
        exc = nb::borrow(typ);
    } else if (!val.is_none() && PyObject_IsInstance(val.ptr(), typ.ptr()) == 1) {
        exc = nb::borrow(val);
    } else {
        exc = val.is_none() ? typ() : typ(val);
    }
    if (!tb.is_none()) PyException_SetTraceback(exc.ptr(), tb.ptr());
    return exc;
}

class Operation {
public:
    explicit Operation(std::function<Step()> start) : start_(std::move(start)) {}

    // An empty handle tells resume there is nothing to raise.
    nb::object send(nb::handle value) { return resume(value, nb::handle()); }

    nb::object throw_(nb::handle typ, nb::handle val, nb::handle tb) {
        nb::object exc = normalize_exception(typ, val, tb);
        return resume(nb::none(), exc);
    }

    // Marks the operation done first, so later send or throw calls fail instead of resuming.
    // Pending step callbacks are dropped without being run.
    void close() {
        if (done_) return;
        done_ = true;
        nb::object sub = std::move(sub_);
        next_ = nullptr;
        on_error_ = nullptr;
        if (sub.is_valid() && nb::hasattr(sub, "close")) sub.attr("close")();
    }

private:
    // Advance the body: pass `value` (or raise `exc`) into what it awaits,
    // then run steps until one yields to the event loop or the body ends.
    nb::object resume(nb::handle value, nb::handle exc) {
        // Once the operation is done, a throw re-raises the thrown exception and a send reports
        // reuse.
        if (done_) {
            if (exc.is_valid()) raise_object(exc);
            throw nb::builtin_exception(nb::exception_type::runtime_error,
                                        "cannot reuse already awaited operation");
        }
        std::optional<Step> step;
        std::optional<nb::python_error> error;
        if (!started_) {
            started_ = true;
            // An exception thrown before the first send ends the operation without ever running
            // start_.
            if (exc.is_valid()) {
                done_ = true;
                raise_object(exc);
            }
            step = guarded([&] { return start_(); });
        } else {
            step = forward(value, exc, error);
        }
        // Each pass either hands an awaited failure to on_error_ or installs the next awaitable
        // and primes it. The loop returns only when something yielded; it leaves any other way by
        // raising.
        for (;;) {
            if (error) {
                // The awaited object failed: its step's error handler decides.
                OnError handler = std::move(on_error_);
                next_ = nullptr;
                if (!handler) {
                    done_ = true;
                    throw std::move(*error);
                }
                step = guarded([&] { return handler(*error); });
                error.reset();
            }
            if (!step) return std::move(yielded_);
            if (!step->next) {
                done_ = true;
                raise_stop_iteration(step->value);
            }
            next_ = std::move(step->next);
            on_error_ = std::move(step->on_error);
            nb::object awaited = std::move(step->value);
            step.reset();
            try {
                // An object without __await__ is iterated directly. A failing __await__ call goes
                // to the step's error handler.
                sub_ = nb::hasattr(awaited, "__await__") ? awaited.attr("__await__")() : awaited;
            } catch (nb::python_error& e) {
                error.emplace(std::move(e));
                continue;
            }
            step = forward(nb::none(), nb::handle(), error);
            if (!step && !error) return std::move(yielded_);
        }
    }

    // Sends into the awaited iterator. Returns the next step when it finished,
    // nothing when it yielded (kept in yielded_) or failed (kept in `error`).
    std::optional<Step> forward(nb::handle value, nb::handle exc, std::optional<nb::python_error>& error) {
        nb::object result;
        try {
            if (exc.is_valid()) {
                // An iterator without a throw method gets the exception raised here, and the catch
                // below treats it as the iterator's own failure.
                if (!nb::hasattr(sub_, "throw")) raise_object(exc);
                yielded_ = sub_.attr("throw")(exc);
                return std::nullopt;
            }
            PyObject* out = nullptr;
            PySendResult r = PyIter_Send(sub_.ptr(), value.ptr(), &out);
            if (r == PYGEN_ERROR) throw nb::python_error();
            if (r == PYGEN_NEXT) {
                yielded_ = nb::steal(out);
                return std::nullopt;
            }
            result = nb::steal(out);
        } catch (nb::python_error& e) {
            // A StopIteration from throw, or from an iterator that raises it, carries the awaited
            // result.
            if (e.matches(PyExc_StopIteration)) {
                result = e.value().attr("value");
            } else {
                sub_ = nb::object();
                error.emplace(std::move(e));
                return std::nullopt;
            }
        }
        sub_ = nb::object();
        // next_ is moved out so it runs once. on_error_ is cleared because the await is over.
        Next next = std::move(next_);
        on_error_ = nullptr;
        return guarded([&] { return next(result); });
    }

    template <typename F>
    Step guarded(F&& f) {
        try {
            return f();
        } catch (...) {
            done_ = true;
            sub_ = nb::object();
            next_ = nullptr;
            on_error_ = nullptr;
            throw;
        }
    }

    std::function<Step()> start_;
    bool started_ = false;
    bool done_ = false;
    nb::object sub_;
    nb::object yielded_;
    Next next_;
    OnError on_error_;
};

}  // namespace

nb::object make_async(std::function<Step()> start) {
    return nb::cast(Operation(std::move(start)), nb::rv_policy::move);
}

// A single send(None): an operation that finishes at once raises StopIteration carrying the
// result.
nb::object run_without_loop(nb::handle awaitable) {
    try {
        awaitable.attr("send")(nb::none());
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_StopIteration)) return e.value().attr("value");
        throw;
    }
    // A suspended operation is closed before the error, which releases what it awaited.
    awaitable.attr("close")();
    throw nb::builtin_exception(nb::exception_type::runtime_error, "operation suspended without an event loop");
}

void init_async(nb::module_& package) {
    // __await__ and __iter__ return the object itself, and __next__ is send(None).
    nb::class_<Operation>(package, "_Operation", "An asynchronous operation of tessera.")
        .def("send", &Operation::send, nb::arg("value").none())
        .def("throw", &Operation::throw_, nb::arg("typ"), nb::arg("val").none() = nb::none(),
             nb::arg("tb").none() = nb::none())
        .def("close", &Operation::close)
        .def("__await__", [](nb::handle self) { return nb::borrow(self); })
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", [](Operation& op) { return op.send(nb::none()); });
}

}  // namespace tessera

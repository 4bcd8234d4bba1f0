// The awaitable type (_Operation), the callable that holds what it uses
// (_Function), Signal and the helper threads.
//
// Plan. An _Operation runs its C++ steps on whatever thread resumes it (the
// event loop's, or the caller's without a loop); it is never shared between
// threads. A Signal is set from any thread with the GIL held: with a loop it
// schedules the resolution of its asyncio Future on the loop thread
// (call_soon_threadsafe), without one it wakes a condition variable that
// the awaiting thread waits on with the GIL released. Locks: a Signal's
// mutex only, held for a flag, never while calling Python.
// Worst cases: a signal set after its awaiter was cancelled (the Future is
// done: nothing happens), or after the loop closed (the call fails, and is
// ignored); a helper thread still running at exit (a daemon thread).
// Cycles: the operation shows what it holds (the awaited object, what it
// yielded, the objects it keeps for its steps) to the cyclic collector, so
// an operation caught in a cycle with its task or its future is freed, and
// so is one that a handler keeps, with the server it was made by; the same
// for a _Function and what it keeps.
#include "awaitable.hpp"

#include <chrono>
#include <optional>
#include <string>

#include "reticulum/stream.hpp"

#include "reticulum/threads.hpp"

namespace tessera {
namespace {

[[noreturn]] void raise_object(nb::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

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
    Operation(std::function<Step()> start, std::vector<nb::object> keep)
        : start_(std::move(start)), keep_(std::move(keep)) {}

    int traverse(visitproc visit, void* arg) {
        Py_VISIT(sub_.ptr());
        Py_VISIT(yielded_.ptr());
        for (nb::object& kept : keep_) Py_VISIT(kept.ptr());
        return 0;
    }

    // Breaks a cycle: the steps go first (they use what is kept), then
    // every reference held.
    void clear() {
        done_ = true;
        start_ = nullptr;
        next_ = nullptr;
        on_error_ = nullptr;
        nb::object sub = std::move(sub_), yielded = std::move(yielded_);
        std::vector<nb::object> keep = std::move(keep_);
    }

    nb::object send(nb::handle value) { return resume(value, nb::handle()); }

    nb::object throw_(nb::handle typ, nb::handle val, nb::handle tb) {
        nb::object exc = normalize_exception(typ, val, tb);
        return resume(nb::none(), exc);
    }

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
        if (done_) {
            if (exc.is_valid()) raise_object(exc);
            throw nb::builtin_exception(nb::exception_type::runtime_error,
                                        "cannot reuse already awaited operation");
        }
        std::optional<Step> step;
        std::optional<nb::python_error> error;
        if (!started_) {
            started_ = true;
            if (exc.is_valid()) {
                done_ = true;
                raise_object(exc);
            }
            step = guarded([&] { return start_(); });
        } else {
            step = forward(value, exc, error);
        }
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
            if (e.matches(PyExc_StopIteration)) {
                result = e.value().attr("value");
            } else {
                sub_ = nb::object();
                error.emplace(std::move(e));
                return std::nullopt;
            }
        }
        sub_ = nb::object();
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
    std::vector<nb::object> keep_;
    bool started_ = false;
    bool done_ = false;
    nb::object sub_;
    nb::object yielded_;
    Next next_;
    OnError on_error_;
};

class Function {
public:
    Function(std::function<nb::object(nb::handle)> body, std::vector<nb::object> keep, std::string name)
        : body_(std::move(body)), keep_(std::move(keep)), name_(std::move(name)) {}

    const std::string& name() const { return name_; }

    nb::object call(nb::handle arg) {
        if (!body_) throw nb::builtin_exception(nb::exception_type::runtime_error, "function cleared");
        return body_(arg);
    }

    int traverse(visitproc visit, void* arg) {
        for (nb::object& kept : keep_) Py_VISIT(kept.ptr());
        return 0;
    }

    // The body first: it uses what is kept.
    void clear() {
        body_ = nullptr;
        std::vector<nb::object> keep = std::move(keep_);
    }

private:
    std::function<nb::object(nb::handle)> body_;
    std::vector<nb::object> keep_;
    std::string name_;
};

// Resolves an asyncio Future on its loop's thread unless it is done
// already (cancelled, or timed out).
nb::handle resolver(bool value) {
    static PyObject* resolvers[2] = {nullptr, nullptr};
    PyObject*& slot = resolvers[value ? 1 : 0];
    if (!slot) {
        slot = nb::cpp_function([value](nb::handle future) {
                   if (!nb::cast<bool>(future.attr("done")())) future.attr("set_result")(nb::bool_(value));
               }).release().ptr();
    }
    return slot;
}

struct Outcome {
    nb::object value, error;
};

}  // namespace

nb::object make_async(std::function<Step()> start, std::vector<nb::object> keep) {
    return nb::cast(Operation(std::move(start), std::move(keep)), nb::rv_policy::move);
}

nb::object make_function(std::function<nb::object(nb::handle)> body, std::vector<nb::object> keep,
                         std::string name) {
    return nb::cast(Function(std::move(body), std::move(keep), std::move(name)), nb::rv_policy::move);
}

void rethrow(nb::python_error& error) {
    error.restore();
    throw nb::python_error();
}

std::shared_ptr<Signal> Signal::make() {
    auto signal = std::make_shared<Signal>();
    nb::object loop = nb::module_::import_("asyncio").attr("_get_running_loop")();
    if (!loop.is_none()) {
        signal->future_ = loop.attr("create_future")();
        signal->loop_ = std::move(loop);
    }
    return signal;
}

void Signal::set() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (set_) return;
        set_ = true;
        cv_.notify_all();
    }
    if (!loop_.is_valid()) return;
    try {
        loop_.attr("call_soon_threadsafe")(resolver(true), future_);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;  // the loop is closed: nobody waits
    }
}

nb::object Signal::wait(double seconds) {
    if (!loop_.is_valid()) {
        std::shared_ptr<Signal> self = shared_from_this();
        return make_async([self, seconds]() {
            std::unique_lock<std::mutex> lock(self->mutex_);
            bool got;
            {
                rns::ReleasedGil release;
                auto ready = [&] { return self->set_; };
                if (seconds < 0) {
                    self->cv_.wait(lock, ready);
                    got = true;
                } else {
                    double bounded = seconds < 1e7 ? seconds : 1e7;
                    got = self->cv_.wait_for(lock, std::chrono::duration<double>(bounded), ready);
                }
            }
            return Step::done(nb::bool_(got));
        });
    }
    nb::object timer = nb::none();
    if (seconds >= 0) timer = loop_.attr("call_later")(seconds, resolver(false), future_);
    nb::handle future = future_, t = timer;
    auto cancel = [t] {
        if (!t.is_none()) t.attr("cancel")();
    };
    return make_async(
        [future, cancel]() {
            return Step::await(
                nb::borrow(future),
                [cancel](nb::object got) {
                    cancel();
                    return Step::done(got);
                },
                [cancel](nb::python_error& error) -> Step {
                    cancel();
                    rethrow(error);
                });
        },
        {future_, timer});
}

void spawn(std::function<void()> work) { rns::start_thread("tessera helper", std::move(work)); }

nb::object off_loop(std::function<nb::object()> work) {
    std::shared_ptr<Signal> signal = Signal::make();
    auto outcome = std::make_shared<Outcome>();
    spawn([signal, outcome, work = std::move(work)]() {
        try {
            outcome->value = work();
        } catch (nb::python_error& e) {
            outcome->error = nb::borrow(e.value());
        } catch (const std::exception& e) {
            outcome->error = nb::module_::import_("builtins").attr("RuntimeError")(e.what());
        }
        signal->set();
    });
    nb::object waited = signal->wait(-1);
    nb::handle w = waited;
    return make_async(
        [w, outcome]() {
            return Step::await(nb::borrow(w), [outcome](nb::object) {
                if (outcome->error.is_valid()) raise_object(outcome->error);
                return Step::done(outcome->value);
            });
        },
        {waited});
}

nb::object run_without_loop(nb::handle awaitable) {
    try {
        awaitable.attr("send")(nb::none());
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_StopIteration)) return e.value().attr("value");
        throw;
    }
    awaitable.attr("close")();
    throw nb::builtin_exception(nb::exception_type::runtime_error, "operation suspended without an event loop");
}

void init_async(nb::module_& package) {
    nb::class_<Operation>(package, "_Operation", "An asynchronous operation of tessera.",
                          nb::type_slots(gc_slots<Operation>))
        .def("send", &Operation::send, nb::arg("value").none())
        .def("throw", &Operation::throw_, nb::arg("typ"), nb::arg("val").none() = nb::none(),
             nb::arg("tb").none() = nb::none())
        .def("close", &Operation::close)
        .def("__await__", [](nb::handle self) { return nb::borrow(self); })
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", [](Operation& op) { return op.send(nb::none()); });
    nb::class_<Function>(package, "_Function", "A callable of tessera's, such as a decorator.",
                         nb::type_slots(gc_slots<Function>))
        .def("__call__", &Function::call, nb::arg("arg").none())
        // As a function's: the type's own __name__ is the class's, so an instance finds none.
        .def("__getattr__", [](Function& f, std::string_view attr) {
            if (attr != "__name__") throw nb::attribute_error(std::string(attr).c_str());
            return f.name();
        });
}

}  // namespace tessera

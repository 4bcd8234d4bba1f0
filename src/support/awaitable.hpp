// One awaitable type for every asynchronous operation of the package (and a
// callable that holds what it uses the same way, for decorators). Its
// body is a chain of C++ steps; a step either finishes with a value or awaits
// another awaitable (an asyncio Future, a coroutine, another operation) and
// names the step that takes its result.
//
// Waits on other threads (the stack's callbacks, a sender thread) reach a
// step through a Signal: set from any thread, awaited on the loop thread.
// With an event loop running the awaiting task is suspended (the setting
// thread hands the wake-up to the loop with call_soon_threadsafe); without
// one the calling thread blocks, the GIL released.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common.hpp"

namespace tessera {

struct Step;
using Next = std::function<Step(nb::object result)>;
using OnError = std::function<Step(nb::python_error& error)>;

struct Step {
    nb::object value;  // the result, or the awaitable to await
    Next next;         // empty: `value` is the result
    OnError on_error;  // errors of the awaited object; empty: they propagate

    static Step done(nb::object value = nb::none()) { return Step{std::move(value), {}, {}}; }
    static Step await(nb::object awaitable, Next next, OnError on_error = {}) {
        return Step{std::move(awaitable), std::move(next), std::move(on_error)};
    }
};

// A new awaitable whose body starts with `start` when it is first resumed.
// It speaks the coroutine protocol (send, throw, close, __await__), so asyncio
// takes it wherever it takes a coroutine. `keep` are objects the body uses:
// the operation holds them and shows them to the cyclic garbage collector,
// so its closures may capture them as plain handles (what a closure holds
// as nb::object the collector cannot see).
nb::object make_async(std::function<Step()> start, std::vector<nb::object> keep = {});

// A callable of one argument that runs `body`, such as a decorator, called
// `name`. It holds `keep` and shows it to the cyclic garbage collector (as
// an operation does), so `body` may capture those objects as plain handles.
nb::object make_function(std::function<nb::object(nb::handle)> body, std::vector<nb::object> keep,
                         std::string name);

// Type slots (nb::type_slots(gc_slots<T>)) that show the objects a bound
// C++ type T holds to the cyclic garbage collector: T has
// `int traverse(visitproc, void*)` (Py_VISIT on each) and `void clear()`.
template <class T>
int traverse_slot(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    return nb::inst_ptr<T>(self)->traverse(visit, arg);
}

template <class T>
int clear_slot(PyObject* self) {
    if (nb::inst_ready(self)) nb::inst_ptr<T>(self)->clear();
    return 0;
}

template <class T>
inline PyType_Slot gc_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_slot<T>)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_slot<T>)},
    {0, nullptr},
};

// Runs an operation that cannot suspend (its steps await nothing that
// yields) to its result on the calling thread, without an event loop.
// Errors propagate; a suspension raises RuntimeError.
nb::object run_without_loop(nb::handle awaitable);

// Raises `error` again from a step's error handler.
[[noreturn]] void rethrow(nb::python_error& error);

// A one-shot wake-up for a step, set from any thread.
class Signal : public std::enable_shared_from_this<Signal> {
public:
    // Made on the thread that will await it, bound to its running event
    // loop if there is one.
    static std::shared_ptr<Signal> make();

    // Any thread, GIL held; never blocks. Later calls do nothing, and so
    // does a call once the loop is closed.
    void set();

    // An awaitable that finishes with True once set, or False after
    // `seconds` (negative: no time limit). With a loop it suspends the
    // awaiting task; without one it blocks, the GIL released.
    nb::object wait(double seconds);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
    nb::object loop_, future_;  // unset without a running loop
};

// Starts `work` on a daemon thread of its own (so that a wait nobody needs
// any more does not hold up the interpreter's exit). It runs with the GIL;
// what escapes it is reported as unraisable, so `work` reports its own.
void spawn(std::function<void()> work);

// `work` run by spawn(); the awaitable finishes with its result or error.
nb::object off_loop(std::function<nb::object()> work);

}  // namespace tessera

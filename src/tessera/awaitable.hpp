// One awaitable type for every asynchronous operation of the package. Its
// body is a chain of C++ steps; a step either finishes with a value or awaits
// another awaitable and names the step that takes its result.
#pragma once

#include <functional>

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
// takes it wherever it takes a coroutine.
nb::object make_async(std::function<Step()> start);

// Runs an operation that cannot suspend (its steps await nothing that
// yields) to its result on the calling thread, without an event loop.
// Errors propagate; a suspension raises RuntimeError.
nb::object run_without_loop(nb::handle awaitable);

}  // namespace tessera

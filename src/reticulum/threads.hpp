// tessera's own threads: how they start, the exit rule they keep, the
// timer, and the pool of workers that runs what may wait (handlers, writes)
// for every link of the process.
//
// Plan.
//   - start_thread() is the one way a thread of tessera's starts: a daemon
//     Python thread (so the interpreter knows it and it never holds up the
//     exit), named, that reports what escapes it as unraisable
//     (run_reporting, the one place that does). Its waits release the GIL
//     through ReleasedGil (below), which parks the thread rather than take
//     the GIL back while the interpreter ends. Every thread of tessera's
//     starts so: the timer, the workers, the announcers, the log writer,
//     tessera's event loop, the client's sender threads, the proxy's I/O and
//     job threads. The one exception is the link stream's bz2 pool
//     (stream.cpp): plain C++ threads that only compress and wait on a C++
//     condition, never touching Python.
//   - Timer runs short jobs at given times on one thread of the process
//     (started on first use): time-outs, polls, held proofs. A job runs with
//     the GIL and must not wait: it does its part or hands it to the workers.
//   - Workers is a pool shared by every server of the process. Threads start
//     as work comes and end after 5 idle seconds. Up to 4 run at once
//     without question; a worker whose job has run for 100 ms counts as
//     waiting (a slow handler, a window on a slow link, an upstream), and
//     while jobs queue with fewer than 4 workers free to take them, more
//     threads start (the timer looks again every 100 ms while jobs queue),
//     up to 64 in all. So a burst of short jobs is served by a handful of
//     threads, and jobs that wait do not hold up the rest, whatever the
//     number of links. Jobs run in the order posted (order within a link is
//     its owner's: the server answers one request of a link at a time).
//
// Threads and locks: each of Timer and Workers has one mutex, a leaf, taken
// with the GIL held (lock_releasing_gil never needed: its holders run no
// Python and never wait while holding it) or released (the waiting threads).
// A thread is started with the GIL held and no lock held (Thread.start()
// waits for the new thread, which needs the GIL to begin).
//
// Worst cases: jobs that all wait for ever hold 64 threads, and later jobs
// queue (their links wait; the time-outs still run on the timer); a job that
// raises is reported as unraisable and the worker goes on.
#pragma once

#include <cxxabi.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <utility>

#include <nanobind/nanobind.h>

namespace tessera::rns {

namespace nb = nanobind;

// Exit parking. Python 3.12 and 3.13 end a daemon thread that takes the
// GIL once the interpreter finalizes by a forced unwind (pthread_exit),
// which C++ frames (noexcept destructors, nanobind's catch-all) turn into
// std::terminate or a crash. A thread running tessera's C++ code parks
// instead: it sleeps until the process ends, as Python 3.14 has every such
// thread do. The main thread is never ended, and never parks.

// Sleeps until the process ends.
[[noreturn]] void park();
// Takes the GIL back (PyEval_RestoreThread) on a thread that let it go:
// once the interpreter finalizes, or should it end the thread meanwhile, the
// thread parks instead (not the main thread, which is never ended).
void restore_gil(PyThreadState* state);
// Notes the interpreter's main thread (with the GIL, at import), which never parks.
void remember_main_thread();

// Runs `body` (the body of a thread, or of a callback a stack thread runs):
// should a Python call in it end the thread as above (a call that let the
// GIL go and took it back after finalization began), the thread parks here
// rather than unwind into the frames that called it.
template <class Body>
decltype(auto) parking_at_exit(Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (abi::__forced_unwind&) {
        park();
    }
}

// nb::gil_scoped_release for a wait on a thread that may still run as the
// interpreter ends: the GIL is taken back by restore_gil() (parking once
// the interpreter finalizes). A thread that parks keeps what it holds, so
// use it only where no lock the main thread may wait for is held.
class ReleasedGil {
public:
    ReleasedGil() : state_(PyEval_SaveThread()) {}
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;
    ~ReleasedGil() { restore_gil(state_); }

private:
    PyThreadState* state_;
};

// Locks `mutex` for a thread that holds the GIL. Uncontended it never drops
// the GIL (a drop can hand the GIL to another thread for a whole switch
// interval); contended, it waits with the GIL released, since the holder
// may need the GIL to finish.
std::unique_lock<std::mutex> lock_releasing_gil(std::mutex& mutex);

// Runs `work` (GIL held) and reports a Python error or a C++ exception that
// escapes it as unraisable, under `what`: for work no caller waits on.
void run_reporting(const std::function<void()>& work, const char* what);

// Starts `body` on a daemon thread named `name` (GIL held). `body` runs with
// the GIL, as by run_reporting() under "tessera: `name`".
void start_thread(const char* name, std::function<void()> body);
// The same with a Python callable, for a thread that waits in Python code
// (an event loop's): no C++ frame lies under it when the interpreter ends.
void start_thread(const char* name, nb::handle target);

using Clock = std::chrono::steady_clock;

// Runs `job` at `when` (or soon after) on the timer's thread, with the GIL.
// GIL held. The job must not wait.
void run_at(Clock::time_point when, std::function<void()> job);

// Runs `job` soon on one of the pool's workers, with the GIL (GIL held).
void run_on_worker(std::function<void()> job);

}  // namespace tessera::rns

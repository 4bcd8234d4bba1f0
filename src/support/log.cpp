// The server's log lines: handed over by whatever thread makes them (the
// stack's threads included) to one writer thread of tessera's own, which
// emits them through the `logging` module.
//
// Plan. log_line() runs with the GIL held and never waits: a line its
// logger would not emit (logging's isEnabledFor, so levels, disable() and
// a logger's `disabled` all count) is dropped at once; else it puts
// (logger name, level, text) on a queue.SimpleQueue, whose put is C code
// that takes no lock a thread blocked on output could hold. When kLimit
// items wait already, the line is dropped and counted; the next line that
// fits is preceded by a warning saying how many were dropped (the writer
// gives that warning itself when it has emptied the queue).
// The writer is a thread of tessera's (rns::start_thread) running a few
// lines of Python (log.py): a daemon thread is ended wherever it waits once
// the interpreter exits, and no C++ frame may be on its stack then. It waits on the queue and on output
// with the GIL released, as any Python code does. An atexit handler waits
// (2 s at most) for the lines queued before it, so a stopping server's last
// lines still come out. The writer starts with the first line of a process
// (again in a forked child).
// Default output: the "tessera" logger writes each line to sys.stdout as it
// is at that moment (as print did), level INFO, not propagated; an
// application changes any of it with logging (levels, handlers, propagate).
// Locks: none of tessera's; logging's handler locks are taken by the writer
// only. Worst cases: standard output blocked for good (lines dropped and
// counted, the stack never waits, exit waits 2 s); a handler that raises
// (the line is lost, the writer goes on).
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support.hpp"
#include "embedded/log_py.hpp"
#include "reticulum/embedded.hpp"
#include "reticulum/threads.hpp"

namespace tessera {
namespace {

constexpr Py_ssize_t kLimit = 1024;  // lines waiting for the writer
constexpr int kWarning = 30;


// Made once, kept for the interpreter's lifetime; touched with the GIL held only.
struct State {
    PyObject* code = nullptr;     // the namespace of log.py
    PyObject* queue = nullptr;    // this process's queue, once the writer runs
    pid_t pid = 0;                // the process the writer runs in
    Py_ssize_t dropped = 0;
    PyObject* dropped_from = nullptr;  // logger name of the last line dropped (borrowed from `loggers`)
    bool at_exit = false;
    struct Logger {
        std::string name;
        PyObject* text;    // the name as a str
        PyObject* logger;  // logging.getLogger(name)
    };
    std::vector<Logger> loggers;  // the few tessera logs to, looked up once
    PyObject* is_enabled_for = nullptr;  // "isEnabledFor", interned
} g_log;

nb::object code(const char* name) { return nb::borrow(PyDict_GetItemString(g_log.code, name)); }

const State::Logger& logger_of(const char* name) {
    for (const State::Logger& known : g_log.loggers)
        if (std::strcmp(known.name.c_str(), name) == 0) return known;
    nb::object logger = nb::module_::import_("logging").attr("getLogger")(name);
    g_log.loggers.push_back({name, nb::str(name).release().ptr(), logger.release().ptr()});
    return g_log.loggers.back();
}

// The warning item for the lines dropped since the last one, or None; the
// count starts again.
nb::object take_dropped() {
    if (!g_log.dropped) return nb::none();
    nb::str text = nb::str("{} log lines dropped: output could not keep up").format(g_log.dropped);
    g_log.dropped = 0;
    return nb::make_tuple(nb::handle(g_log.dropped_from), kWarning, text);
}

void put(nb::handle item) { nb::handle(g_log.queue).attr("put")(item); }

bool flush(double timeout) {
    if (!g_log.queue || g_log.pid != ::getpid()) return true;
    if (g_log.dropped) put(take_dropped());
    return nb::cast<bool>(code("flush")(nb::handle(g_log.queue).attr("put"), timeout));
}

void start_writer() {
    nb::object queue = nb::module_::import_("queue").attr("SimpleQueue")();
    // The writer calls take_dropped when it has emptied the queue: a short
    // C++ call that never lets go of the GIL, so the thread never waits in it.
    nb::object write = nb::module_::import_("functools").attr("partial")(code("write"), queue,
                                                                         nb::cpp_function(&take_dropped));
    rns::start_thread("tessera log writer", write);
    if (g_log.queue) Py_DECREF(g_log.queue);  // a parent's, after a fork
    g_log.queue = queue.release().ptr();
    g_log.pid = ::getpid();
    g_log.dropped = 0;
    if (!g_log.at_exit) {
        nb::module_::import_("atexit").attr("register")(nb::cpp_function([] { flush(2.0); }));
        g_log.at_exit = true;
    }
}

}  // namespace

bool log_enabled(const char* logger, int level) {
    try {
        nb::object on = nb::steal(PyObject_CallMethodOneArg(logger_of(logger).logger, g_log.is_enabled_for,
                                                            nb::int_(level).ptr()));
        if (!on.is_valid()) throw nb::python_error();
        return PyObject_IsTrue(on.ptr()) == 1;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;  // as for a line that cannot be handed over
    }
}

void log_line(nb::handle text, const char* logger, int level) {
    try {
        if (!log_enabled(logger, level)) return;
        if (g_log.pid != ::getpid()) start_writer();
        Py_ssize_t waiting = nb::cast<Py_ssize_t>(nb::handle(g_log.queue).attr("qsize")());
        nb::handle name = logger_of(logger).text;
        if (waiting + (g_log.dropped ? 1 : 0) >= kLimit) {
            ++g_log.dropped;
            g_log.dropped_from = name.ptr();
            return;
        }
        if (g_log.dropped) put(take_dropped());
        put(nb::make_tuple(name, level, text));
    } catch (nb::python_error& e) {
        // A line that cannot be handed over (the interpreter shutting down)
        // must not stop the server answering.
        if (!e.matches(PyExc_Exception)) throw;
    }
}

void init_logging(nb::module_& package) {
    nb::dict ns;
    rns::run_embedded(embedded::log_py, "tessera/log.py", ns);
    g_log.code = ns.release().ptr();
    g_log.is_enabled_for = PyUnicode_InternFromString("isEnabledFor");
    code("configure")();
    package.def("_log_line", [](nb::handle text, const std::string& logger) { log_line(text, logger.c_str()); },
                nb::arg("text"), nb::arg("logger") = "tessera.server",
                "Log `text` at INFO through the logger named `logger`, as the server logs its lines.");
    package.def("_flush_log", &flush, nb::arg("timeout") = 5.0,
                "Wait (at most `timeout` seconds) until the log lines made so far are written; "
                "False if they were not.");
}

}  // namespace tessera

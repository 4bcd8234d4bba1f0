// The server's log lines: handed over by whatever thread makes them (the
// stack's threads included) to one writer thread of tessera's own, which
// emits them through the `logging` module.
//
// Plan. log_line() runs with the GIL held and never waits: it puts
// (logger name, level, text) on a queue.SimpleQueue, whose put is C code
// that takes no lock a thread blocked on output could hold. When kLimit
// items wait already, the line is dropped and counted; the next line that
// fits is preceded by a warning saying how many were dropped (the writer
// gives that warning itself when it has emptied the queue).
// The writer is a daemon threading.Thread running a few lines of Python:
// a daemon thread is ended wherever it waits once the interpreter exits, and
// no C++ frame may be on its stack then. It waits on the queue and on output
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

#include <utility>
#include <vector>

#include "support.hpp"

namespace tessera {
namespace {

constexpr Py_ssize_t kLimit = 1024;  // lines waiting for the writer
constexpr int kInfo = 20, kWarning = 30;

constexpr const char* kSource = R"(
import logging, sys, threading

class StdoutHandler(logging.StreamHandler):
    """Writes to sys.stdout as it is at each line, as print does."""

    @property
    def stream(self):
        return sys.stdout

    @stream.setter
    def stream(self, value):
        pass

    def handleError(self, record):
        pass  # output that cannot be written (closed, its reader gone) is dropped


def configure():
    logger = logging.getLogger("tessera")
    if not logger.handlers and logger.level == logging.NOTSET:
        logger.addHandler(StdoutHandler())
        logger.setLevel(logging.INFO)
        logger.propagate = False


def emit(item):
    # Items: (logger name, level, text), or an Event set once what came before it is out.
    try:
        if type(item) is tuple:
            logging.getLogger(item[0]).log(item[1], item[2])
        else:
            item.set()
    except Exception:
        pass


def write(queue, dropped):
    while True:
        emit(queue.get())
        if queue.empty() and (notice := dropped()) is not None:
            emit(notice)


def flush(put, timeout):
    done = threading.Event()
    put(done)
    return done.wait(timeout)
)";

// Made once, kept for the interpreter's lifetime; touched with the GIL held only.
struct State {
    PyObject* code = nullptr;     // the namespace of kSource
    PyObject* queue = nullptr;    // this process's queue, once the writer runs
    pid_t pid = 0;                // the process the writer runs in
    Py_ssize_t dropped = 0;
    PyObject* dropped_from = nullptr;  // logger name of the last line dropped (borrowed from `names`)
    bool at_exit = false;
    std::vector<std::pair<const char*, PyObject*>> names;  // logger name texts
} g_log;

nb::object code(const char* name) { return nb::borrow(PyDict_GetItemString(g_log.code, name)); }

nb::handle logger_name(const char* name) {
    for (auto& [key, text] : g_log.names)
        if (key == name) return text;
    g_log.names.emplace_back(name, nb::str(name).release().ptr());
    return g_log.names.back().second;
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
    nb::object thread = nb::module_::import_("threading").attr("Thread")(
        nb::arg("target") = code("write"), nb::arg("args") = nb::make_tuple(queue, nb::cpp_function(&take_dropped)),
        nb::arg("name") = "tessera log writer", nb::arg("daemon") = true);
    thread.attr("start")();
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

void log_line(nb::handle text, const char* logger) {
    try {
        if (g_log.pid != ::getpid()) start_writer();
        Py_ssize_t waiting = nb::cast<Py_ssize_t>(nb::handle(g_log.queue).attr("qsize")());
        nb::handle name = logger_name(logger);
        if (waiting + (g_log.dropped ? 1 : 0) >= kLimit) {
            ++g_log.dropped;
            g_log.dropped_from = name.ptr();
            return;
        }
        if (g_log.dropped) put(take_dropped());
        put(nb::make_tuple(name, kInfo, text));
    } catch (nb::python_error& e) {
        // A line that cannot be handed over (the interpreter shutting down)
        // must not stop the server answering.
        if (!e.matches(PyExc_Exception)) throw;
    }
}

void init_logging(nb::module_& package) {
    nb::dict ns;
    nb::module_ builtins = nb::module_::import_("builtins");
    builtins.attr("exec")(builtins.attr("compile")(kSource, "<tessera log>", "exec"), ns);
    g_log.code = ns.release().ptr();
    code("configure")();
    package.def("_flush_log", &flush, nb::arg("timeout") = 5.0,
                "Wait (at most `timeout` seconds) until the log lines made so far are written; "
                "False if they were not.");
}

}  // namespace tessera

// A request's way from its arrival to its answer. The plan is in exchange.hpp.
#include <chrono>
#include <cstdio>

#include "exchange.hpp"
#include "uploads.hpp"
#include "reticulum/stack.hpp"
#include "reticulum/threads.hpp"
#include "support/support.hpp"
#include "support/types.hpp"

namespace tessera {

namespace {

// The access log: one line per answer, once it is sent.
constexpr const char* kAccessLogger = "tessera.access";

// On the loop: the task's answer or error, handed to a worker.
void settle_task(const TaskDone& done, nb::handle task) {
    nb::object error = nb::none();
    if (nb::cast<bool>(task.attr("cancelled")())) {
        error = nb::module_::import_("asyncio").attr("CancelledError")("the handler's task was cancelled");
    } else {
        error = task.attr("exception")();
    }
    nb::object result = error.is_none() ? task.attr("result")() : nb::none();
    rns::run_on_worker([done, result, error] { done(result, error); });
}

// On the loop: starts the handler's task (its first step at once) and
// has its outcome answered by a worker.
void start_task(Host& host, nb::handle awaitable, const TaskDone& done) {
    nb::module_ asyncio = nb::module_::import_("asyncio");
    nb::object loop = asyncio.attr("get_running_loop")();
    nb::object task;
    try {
        if (nb::cast<bool>(asyncio.attr("iscoroutine")(awaitable))) {
            // In a copy of `context`, the one this runs in.
            task = asyncio.attr("Task")(awaitable, nb::arg("loop") = loop, nb::arg("eager_start") = true);
        } else {
            task = asyncio.attr("ensure_future")(awaitable, nb::arg("loop") = loop);
        }
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object error = nb::borrow(e.value());
        rns::run_on_worker([done, error] { done(nb::none(), error); });
        return;
    }
    if (nb::cast<bool>(task.attr("done")())) {
        settle_task(done, task);
        return;
    }
    host.tasks().attr("add")(task);  // the loop keeps only weak references
    nb::object server = host.python();
    task.attr("add_done_callback")(nb::cpp_function([server, &host, done](nb::handle finished) {
        host.tasks().attr("discard")(finished);
        settle_task(done, finished);
    }));
}

}  // namespace

nb::str class_name(nb::handle value) { return nb::borrow<nb::str>(value.type().attr("__name__")); }

nb::object respond(Host& host, nb::handle link, const http::Message& message, const std::shared_ptr<Upload>& upload) {
    nb::object request;
    try {
        request = request_from_message(message);
        if (upload) request.attr("body") = request_stream(upload);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return make_response(400, error_text(e));
    }
    try {
        return host.handle_request(link, request);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return handler_failed(link, e.value());
    }
}

void await_on_loop(Host& host, nb::object awaitable, nb::object context, TaskDone done) {
    nb::object server = host.python();
    nb::object start = nb::cpp_function([server, &host, awaitable, done]() { start_task(host, awaitable, done); });
    nb::object loop = host.handler_loop();
    try {
        loop.attr("call_soon_threadsafe")(start, nb::arg("context") = context);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        // Closed meanwhile: the process's own loop takes it.
        tessera_loop().attr("call_soon_threadsafe")(start, nb::arg("context") = context);
    }
}

nb::object failed(nb::handle link, nb::handle log_text, const std::string& text) {
    log_line(nb::str("{} Error: {}").format(rns::link_text(link), log_text));
    return make_response(500, text);
}

nb::object handler_failed(nb::handle link, nb::handle error) {
    return failed(link, nb::str("{}: {}").format(class_name(error), error), nb::cast<std::string>(text_of(error)));
}

nb::object checked_answer(nb::handle link, nb::handle result) {
    nb::object response = nb::borrow(result);
    if (!is_response(response)) {
        nb::str what = nb::str("handler returned {}, not HttpResponse").format(class_name(response));
        response = failed(link, what, nb::cast<std::string>(what));
    }
    return response;
}

// "<link> GET /path?query 200 1234 5.2ms identity=<hash>": the request
// ("- -" for what was rejected unread), the answer's status, its body
// bytes sent and the time from the request's arrival to its answer's
// end; the identity when the peer identified on its link. Nothing is
// worked out while the access logger is off.
void log_access(nb::handle link, const Item& item, const Sent& sent) {
    if (!log_enabled(kAccessLogger)) return;
    try {
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - item.started).count();
        char numbers[64];
        std::snprintf(numbers, sizeof numbers, "%llu %.1fms", static_cast<unsigned long long>(sent.body), ms);
        const bool known = item.kind == Item::Kind::request;
        PyObject* text = PyUnicode_FromFormat(
            "%U %s %s %S %s", rns::link_text(link).ptr(), known ? item.message.method.c_str() : "-",
            known ? item.message.url.c_str() : "-", sent.status.ptr(), numbers);
        if (!text) throw nb::python_error();
        nb::str line = nb::steal<nb::str>(text);
        nb::object identity = rns::remote_identity_hash(link);
        if (!identity.is_none()) line = nb::str("{} identity={}").format(line, identity);
        log_line(line, kAccessLogger);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;  // a line that cannot be made is left out
    }
}

}  // namespace tessera

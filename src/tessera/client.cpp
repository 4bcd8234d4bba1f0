// tessera.client: HttpClient, TransportError and the client command line.
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "awaitable.hpp"
#include "http/parser.hpp"
#include "reticulum/identity.hpp"
#include "reticulum/stack.hpp"
#include "support.hpp"
#include "types.hpp"

namespace tessera {
namespace {

// The head limit given to every response reader; max_response_size is passed as the reader's other
// limit.
constexpr std::size_t kMaxResponseHeaderBytes = 64 * 1024;

PyObject* g_transport_error = nullptr;  // tessera.client.TransportError, kept for the process

// Raises TransportError with the message, chained to cause when one is given.
[[noreturn]] void transport_error(const std::string& message, nb::handle cause = nb::handle()) {
    raise_with_cause(g_transport_error, message, cause);
}

// An error inside PyObject_IsInstance (a result of -1) counts as not a transport error.
bool is_transport_error(nb::handle error) { return PyObject_IsInstance(error.ptr(), g_transport_error) == 1; }

// What ended a request's wait other than its response.
enum class Fault { none, read_failed, too_large, parse, ended };

// One link and what lives as long as it: its buffer, the reader that
// assembles responses from the buffer's notifications, and the slots through
// which the stack's threads hand a response to the waiting request. The
// mutex is only ever waited for with the GIL released (lock_releasing_gil).
struct Connection {
    explicit Connection(std::size_t max_response)
        : reader(http::Kind::response, {kMaxResponseHeaderBytes, max_response}) {}

    std::mutex mutex;
    std::condition_variable cv;
    bool established = false;
    bool closed = false;
    std::shared_ptr<rns::Buffer> buffer;  // made once the link is up, reused for every request
    http::StreamReader reader;
    bool awaiting = false;  // a request is on the wire and its answer not yet taken
    // When set, feed also copies every received byte into raw for _send_request.
    bool keep_raw = false;
    std::optional<http::Message> response;
    std::string raw;  // the response's bytes, when keep_raw
    // Set by the reader threads when a wait ends without a response; exchange reads it and reset
    // it before each request.
    Fault fault = Fault::none;
    http::Error parse_error;
    nb::object cause;  // the error of a failed read

    // Called by the stack on a fresh thread per notification; two may run at
    // once, so reading and feeding happen under the mutex, in order.
    void on_ready(long ready) {
        nb::object link;  // set when the link must go: its stream is out of step
        {
            std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(mutex);
            // Notifications after a close, or before connect has stored the buffer, are ignored.
            if (closed || !buffer) return;
            bool at_end = false;
            nb::object data;
            nb::object error;
            try {
                data = buffer->read(ready, &at_end);
            } catch (nb::python_error& e) {
                // Only Exception subclasses become a read failure; others, such as
                // KeyboardInterrupt, propagate.
                if (!e.matches(PyExc_Exception)) throw;
                error = nb::borrow(e.value());
            } catch (const std::exception& e) {
                error = nb::module_::import_("builtins").attr("RuntimeError")(e.what());
            }
            if (error.is_valid()) {
                // A read error during a wait fails that request. Outside a wait nobody can be
                // told, so the link is torn down instead.
                if (awaiting && !response && fault == Fault::none) {
                    fault = Fault::read_failed;
                    cause = error;
                    cv.notify_all();
                    return;
                }
                link = buffer->link();
            }
            if (!data.is_none()) {
                nb::bytes bytes(data);
                // Bytes reach the parser only while a request waits with neither a response nor a
                // fault. Bytes arriving after a full response was parsed, for example, tear the
                // link down.
                if (awaiting && !response && fault == Fault::none) {
                    feed({bytes.c_str(), bytes.size()});
                } else if (bytes.size() > 0) {
                    link = buffer->link();  // bytes nobody asked for: a late or surplus answer
                }
            }
            // The end of the stream during a wait fails it with Fault::ended; at any other time
            // the link is torn down.
            if (at_end && !link.is_valid()) {
                if (awaiting && !response && fault == Fault::none) {
                    fault = Fault::ended;
                    cv.notify_all();
                } else {
                    link = buffer->link();
                }
            }
        }
        // Teardown happens after the lock is released, because it can call on_closed, which takes
        // the same mutex.
        if (link.is_valid()) rns::teardown(link);
    }

    // Runs with the mutex held. Only the first complete message becomes the response; later
    // messages in the same chunk are discarded.
    void feed(std::string_view chunk) {
        if (keep_raw) raw.append(chunk);
        std::vector<http::Message> messages;
        bool ok = reader.feed(chunk, messages);
        if (!messages.empty()) {
            response = std::move(messages.front());
            cv.notify_all();
            return;
        }
        // Any reader failure other than a parse error is reported as a response too large.
        if (!ok) {
            const http::Error& error = reader.error();
            if (error.failure == http::Failure::parse) {
                fault = Fault::parse;
                parse_error = error;
            } else {
                fault = Fault::too_large;
            }
            cv.notify_all();
        }
    }

    // Wakes connect, which waits for either established or closed.
    void on_established() {
        std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(mutex);
        established = true;
        cv.notify_all();
    }

    // The link is gone: wake whoever waits and let go of the buffer, which
    // (through the reader's callback) refers back to this object.
    void on_closed() {
        // Declared before the lock so the Buffer is destroyed only after the mutex is released.
        std::shared_ptr<rns::Buffer> dropped;
        std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(mutex);
        closed = true;
        dropped = std::move(buffer);
        cv.notify_all();
        lock.unlock();
    }

    bool is_closed() {
        std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(mutex);
        return closed;
    }
};

using ConnectionPtr = std::shared_ptr<Connection>;

// The byte form starts with the method: a HEAD's answer carries no body.
bool is_head(std::string_view data) {
    // Matches the letters HEAD in any case, followed by a space. Clearing bit 0x20 upper-cases
    // letters: 'head /x' matches, while 'HEADER' and 'GET /' do not.
    if (data.size() < 5 || data[4] != ' ') return false;
    for (std::size_t i = 0; i < 4; ++i) {
        if ((data[i] & ~0x20) != "HEAD"[i]) return false;
    }
    return true;
}

// A blocking HTTP client over one link at a time. Its async methods do their blocking work on the
// thread that first resumes them.
class HttpClient {
public:
    HttpClient(nb::object destination_hash, long port, nb::object identity_path, double connect_timeout,
               double request_timeout, double read_timeout, std::size_t max_response_size)
        : port_(port),
          identity_path_(rns::identity_path_or_default(identity_path)),
          connect_timeout_(connect_timeout),
          request_timeout_(request_timeout),
          read_timeout_(read_timeout),
          max_response_size_(max_response_size) {
        // A str is read as hex text through bytes.fromhex; any other object is stored as given.
        if (nb::isinstance<nb::str>(destination_hash)) {
            destination_hash_ = nb::module_::import_("builtins").attr("bytes").attr("fromhex")(destination_hash);
        } else {
            destination_hash_ = std::move(destination_hash);
        }
    }


    // The link while it lasts; None once closed from either side.
    nb::object link() const {
        // Also None after the connection saw a close from the remote side, even while link_ is
        // still set.
        if (link_.is_none() || !conn_ || conn_->is_closed()) return nb::none();
        return link_;
    }

    // Cached after the first call. The callback records an identity the loader creates, so
    // identity_ is set even if loading later fails.
    nb::object load_or_create_identity() {
        if (!identity_.is_none()) return identity_;
        nb::object identity =
            rns::load_or_create_identity(identity_path_, [this](nb::handle created) { identity_ = nb::borrow(created); });
        identity_ = identity;
        return identity;
    }

    // Any earlier link is torn down first. The path is requested and, unless already known,
    // awaited for up to connect_timeout seconds. The link is then opened and awaited with the same
    // timeout, and only after that is the buffer attached.
    void connect(nb::handle self) {
        drop_link();
        self.attr("_load_or_create_identity")();
        rns::request_path(destination_hash_);
        if (!rns::has_path(destination_hash_) && !rns::await_path(destination_hash_, connect_timeout_))
            transport_error("Timeout waiting for path to server");
        nb::object server_identity = rns::recall_identity(destination_hash_);
        if (server_identity.is_none()) transport_error("Could not recall server identity");
        nb::object destination = rns::outbound_destination(server_identity, port_);

        auto conn = std::make_shared<Connection>(max_response_size_);
        // The callbacks hold the Connection by shared_ptr, so it stays alive while the stack can
        // still call them, even after the client lets go of it.
        nb::object established = nb::cpp_function([conn](nb::handle) { conn->on_established(); });
        nb::object link = rns::open_link(destination, established);
        link_ = link;
        conn_ = conn;
        rns::set_link_closed_callback(link, nb::cpp_function([conn](nb::handle) { conn->on_closed(); }));

        bool up;
        {
            std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(conn->mutex);
            // A link that ends before it is up never answered: a time-out too.
            up = wait_without_gil(conn->cv, lock, connect_timeout_, [&] { return conn->established || conn->closed; }) &&
                 !conn->closed;
        }
        // Both a timed-out wait and a link that closed before coming up end here.
        if (!up) {
            drop_link();
            transport_error("Connection timeout");
        }
        nb::object ready = nb::cpp_function([conn](long count) { conn->on_ready(count); }, nb::arg("ready"));
        auto buffer = std::make_shared<rns::Buffer>(link, 1, 0, ready);
        bool closed;
        {
            // The buffer is published only if the link is still up. A close in between fails
            // connect with "Connection closed".
            std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(conn->mutex);
            closed = conn->closed;
            if (!closed) conn->buffer = buffer;
        }
        if (closed) {
            drop_link();
            transport_error("Connection closed");
        }
    }

    // Tears the link down (if any) and forgets it.
    void drop_link() {
        // link_ and conn_ are cleared before teardown, so anything running during teardown already
        // sees the client disconnected.
        nb::object link = std::move(link_);
        link_ = nb::none();
        ConnectionPtr conn = std::move(conn_);
        if (!link.is_valid() || link.is_none()) return;
        rns::teardown(link);  // may call on_closed before it returns: no lock held here
        // on_closed is also called directly, so waiters wake whether or not the stack calls back.
        // A second call repeats the same state change.
        if (conn) conn->on_closed();
    }

    // One request on the wire and its response taken off it. `raw`, when
    // given, receives the response's bytes as they arrived.
    http::Message exchange(std::string_view data, std::string* raw) {
        // The connection is prepared under the lock, the request is written outside it, and the
        // call then waits up to request_timeout seconds for on_ready to set either a response or a
        // fault.
        if (link().is_none()) transport_error("Not connected");
        ConnectionPtr conn = conn_;
        std::shared_ptr<rns::Buffer> buffer;
        {
            std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(conn->mutex);
            if (conn->closed || !conn->buffer) {
                lock.unlock();
                drop_link();
                transport_error("Connection closed");
            }
            // One exchange at a time per client: a second one would take the
            // first one's answer.
            if (conn->awaiting) {
                throw nb::builtin_exception(nb::exception_type::runtime_error,
                                            "another request is in progress on this client");
            }
            buffer = conn->buffer;
            // Per-request state is reset under the lock before awaiting is set, so notifications
            // always see a fresh reader and empty slots.
            conn->reader.reset();
            if (is_head(data)) conn->reader.expect_no_body();
            conn->response.reset();
            conn->raw.clear();
            conn->keep_raw = raw != nullptr;
            conn->fault = Fault::none;
            conn->awaiting = true;
        }
        try {
            buffer->write_all(data.data(), data.size());
        } catch (nb::python_error& e) {
            // Clearing awaiting stops late bytes from reaching the parser.
            settle(*conn);
            // A ConnectionError or a closed link becomes TransportError. Other write errors
            // propagate unchanged after the link is dropped.
            bool gone = e.matches(PyExc_ConnectionError) || conn->is_closed() || rns::link_closed(buffer->link());
            drop_link();  // a request cut short leaves the stream out of step
            if (gone) transport_error("Connection closed");
            throw;
        }

        std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(conn->mutex);
        // Closing the link also ends the wait, so a link lost mid-request does not sit out the
        // full timeout.
        bool answered = wait_without_gil(conn->cv, lock, request_timeout_, [&] {
            return conn->response || conn->fault != Fault::none || conn->closed;
        });
        // Results are moved out and the slots cleared while the lock is still held.
        conn->awaiting = false;
        std::optional<http::Message> response = std::move(conn->response);
        conn->response.reset();
        Fault fault = conn->fault;
        http::Error parse_error = conn->parse_error;
        nb::object cause = std::move(conn->cause);
        conn->cause = nb::object();
        if (raw) raw->swap(conn->raw);
        lock.unlock();

        // A response wins even if the wait also ended for another reason.
        if (response) return std::move(*response);
        // Whatever else ended the wait leaves the stream out of step: the
        // link goes, so nothing of this exchange can reach the next request.
        drop_link();
        // A timeout is reported ahead of any recorded fault.
        if (!answered) transport_error("Request timeout");
        switch (fault) {
        case Fault::read_failed:
            transport_error("Request failed: " + nb::cast<std::string>(text_of(cause)), cause);
        case Fault::too_large:
            transport_error("Response too large");
        case Fault::parse:
            raise_parser_error(parse_error);
        case Fault::ended:
            transport_error("No response received");
        case Fault::none:
            break;
        }
        // Reached when only the link closing ended the wait.
        transport_error("Connection closed");
    }

    static void settle(Connection& conn) {
        std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(conn.mutex);
        conn.awaiting = false;
    }

    nb::object destination_hash_;
    long port_;
    std::string identity_path_;
    double connect_timeout_;
    double request_timeout_;
    double read_timeout_;
    std::size_t max_response_size_;
    nb::object identity_ = nb::none();
    nb::object link_ = nb::none();
    ConnectionPtr conn_;
};

// Converts the Python object to its HttpClient; the cast raises if self is not one.
HttpClient& client_of(nb::handle self) { return nb::cast<HttpClient&>(self); }

nb::object connect_op(nb::object self) {
    return make_async([self]() {
        // connect blocks the resuming thread for as long as its waits last.
        client_of(self).connect(self);
        return Step::done();
    });
}

nb::object close_op(nb::object self) {
    return make_async([self]() {
        client_of(self).drop_link();
        return Step::done();
    });
}

nb::object request_op(nb::object self, nb::object path, nb::object method, nb::object headers, nb::object body) {
    return make_async([self, path, method, headers, body]() {
        // With no link up, the client's own connect is awaited first and then the request is sent;
        // otherwise it is sent at once.
        auto send = [self, path, method, headers, body](nb::object) {
            HttpClient& c = client_of(self);
            if (c.link().is_none()) transport_error("Not connected");
            // Headers that are None or empty become a fresh empty dict.
            bool empty = headers.is_none() || !nb::cast<bool>(nb::bool_(headers));
            nb::object request = make_request(method, path, empty ? nb::dict() : headers, body);
            nb::bytes data = message_bytes(request);
            http::Message message = c.exchange({data.c_str(), data.size()}, nullptr);
            return Step::done(response_from_message(message));
        };
        if (client_of(self).link().is_none()) return Step::await(self.attr("connect")(), send);
        return send(nb::none());
    });
}

nb::object send_request_op(nb::object self, nb::bytes data) {
    return make_async([self, data]() {
        std::string raw;
        // Raw bytes go out unchanged, and the result is the raw response bytes rather than a
        // parsed response.
        client_of(self).exchange({data.c_str(), data.size()}, &raw);
        return Step::done(nb::bytes(raw.data(), raw.size()));
    });
}

// ---- command line ----

[[noreturn]] void exit_with(int status) {
    PyErr_SetObject(PyExc_SystemExit, nb::int_(status).ptr());
    throw nb::python_error();
}

// -H values: "Name: Value" or "Name=Value", whichever separator comes first.
nb::dict parse_headers(nb::handle parser, nb::handle values) {
    nb::dict headers;
    if (values.is_none()) return headers;
    for (nb::handle value : values) {
        std::string text = nb::cast<std::string>(value);
        // The separator is whichever of ':' and '=' comes first. For example, 'X-A=b:c' gives the
        // name 'X-A' and the value 'b:c'.
        std::size_t sep = text.find_first_of(":=");
        // A missing separator or an empty name is rejected through parser.error, which exits as
        // argparse does.
        if (sep == std::string::npos || sep == 0) {
            parser.attr("error")(nb::str("invalid header {!r}: expected 'Name: Value' or 'Name=Value'").format(value));
        }
        std::string name = text.substr(0, sep);
        std::string rest = text.substr(sep + 1);
        // After ':' leading spaces and tabs are dropped, so 'Accept:  text' gives 'text' and an
        // all-blank value becomes empty. After '=' the value is kept as is.
        if (text[sep] == ':') rest.erase(0, std::min(rest.find_first_not_of(" \t"), rest.size()));
        headers[nb::str(name.data(), name.size())] = nb::str(rest.data(), rest.size());
    }
    return headers;
}

void print_response(nb::handle response, bool code_only) {
    nb::module_ sys = nb::module_::import_("sys");
    nb::object out = sys.attr("stdout");
    nb::object status = response.attr("status");
    if (code_only) {
        out.attr("write")(nb::str("{}\n").format(status));
        out.attr("flush")();
        return;
    }
    nb::str text = nb::str("{} {} {}\n").format(response.attr("version"), status, response.attr("reason"));
    for (nb::handle item : response.attr("headers").attr("items")()) {
        text = nb::str(text + nb::str("{}: {}\n").format(item[0], item[1]));
    }
    out.attr("write")(nb::str(text + nb::str("\n")));
    out.attr("flush")();  // the text first, so the body follows it on a pipe too
    nb::object body = response.attr("body");
    // The body bytes go to stdout's binary buffer.
    if (!body.is_none() && nb::len(body) > 0) out.attr("buffer").attr("write")(body);
    out.attr("flush")();
}

// The command line as one async operation: parse the arguments, start the stack, enter the client,
// send one request, print the answer, then leave the client before exiting with a status.
nb::object client_main() {
    return make_async([]() {
        nb::module_ argparse = nb::module_::import_("argparse");
        nb::object parser = argparse.attr("ArgumentParser")(nb::arg("description") = "HTTP/1.1 client over Reticulum");
        nb::object integer = nb::module_::import_("builtins").attr("int");
        parser.attr("add_argument")("destination", nb::arg("help") = "Server destination hash");
        parser.attr("add_argument")("port", nb::arg("type") = integer, nb::arg("help") = "Server port");
        parser.attr("add_argument")("method", nb::arg("nargs") = "?", nb::arg("default") = "GET",
                                    nb::arg("help") = "HTTP method");
        parser.attr("add_argument")("path", nb::arg("nargs") = "?", nb::arg("default") = "/",
                                    nb::arg("help") = "Request path");
        parser.attr("add_argument")("--config", nb::arg("help") = "RNS config directory");
        parser.attr("add_argument")("--identity", nb::arg("help") = "Identity file path");
        parser.attr("add_argument")("-v", "--verbose", nb::arg("action") = "store_true",
                                    nb::arg("help") = "Enable verbose logging");
        parser.attr("add_argument")("-H", "--header", nb::arg("action") = "append",
                                    nb::arg("help") = "Add header (Format: Name: Value)");
        parser.attr("add_argument")("--body", nb::arg("help") = "Request body");
        parser.attr("add_argument")("-r", "--response-code", nb::arg("action") = "store_true",
                                    nb::arg("help") = "Print the response code and exit");
        nb::object args = parser.attr("parse_args")();
        // Bad headers are usage errors, reported before the stack starts.
        nb::dict headers = parse_headers(parser, args.attr("header"));

        // The stack starts only after every argument has been checked.
        start_stack_keeping_sigint(config_dir(args.attr("config")), nb::cast<bool>(args.attr("verbose")));
        nb::object body = args.attr("body");
        // An empty --body sends no body at all.
        body = (body.is_none() || nb::len(body) == 0) ? nb::none() : body.attr("encode")("utf-8");
        nb::object client_type = nb::module_::import_("tessera.client").attr("HttpClient");
        nb::object client = client_type(nb::arg("destination_hash") = args.attr("destination"),
                                        nb::arg("port") = args.attr("port"),
                                        nb::arg("identity_path") = args.attr("identity"));
        bool code_only = nb::cast<bool>(args.attr("response_code"));

        // Transport errors, from connecting, requesting or closing: one line
        // on standard error and status 1. Anything else is not ours to report.
        auto report = [](nb::object error) -> Step {
            // Non-transport errors are re-raised unchanged.
            if (!is_transport_error(error)) reraise(error);
            write_stderr_line(nb::str("Error: ") + text_of(error));
            // exit_with raises SystemExit, so report never returns a Step.
            exit_with(1);
        };
        auto on_error = [report](nb::python_error& e) { return report(nb::borrow(e.value())); };
        // Leaving the context closes the client on every way out of it.
        auto leave = [client, report](std::function<Step()> then) {
            // An error from __aexit__ also passes through report.
            return Step::await(
                client.attr("__aexit__")(nb::none(), nb::none(), nb::none()),
                [then](nb::object) { return then(); },
                [report](nb::python_error& e) { return report(nb::borrow(e.value())); });
        };
        auto exchange = [client, args, headers, body, code_only, leave, report](nb::object) {
            nb::object method = args.attr("method").attr("upper")();
            nb::object request = client.attr("request")(nb::arg("path") = args.attr("path"), nb::arg("method") = method,
                                                        nb::arg("headers") = headers, nb::arg("body") = body);
            return Step::await(
                request,
                [leave, code_only, report](nb::object response) {
                    int status = 1;
                    try {
                        print_response(response, code_only);
                        // A status of 400 or above exits 1, anything else 0; for example, 404
                        // gives 1 and 302 gives 0.
                        status = nb::cast<long>(response.attr("status")) < 400 ? 0 : 1;
                    } catch (nb::python_error& e) {
                        nb::object error = nb::borrow(e.value());
                        // A printing error still leaves the client before it is reported.
                        return leave([error, report] { return report(error); });
                    }
                    // SystemExit is raised only after the client has been closed.
                    return leave([status]() -> Step { exit_with(status); });
                },
                [leave, report](nb::python_error& e) {
                    nb::object error = nb::borrow(e.value());
                    return leave([error, report] { return report(error); });
                });
        };
        // A failure while entering is reported without calling __aexit__.
        return Step::await(client.attr("__aenter__")(), exchange, on_error);
    });
}

}  // namespace

void init_client(nb::module_& m) {
    // TransportError is created once and kept in g_transport_error for transport_error and
    // is_transport_error, so init_client must run before either of them.
    g_transport_error = PyErr_NewExceptionWithDoc("tessera.client.TransportError",
                                                  "Exception raised for transport errors.", PyExc_Exception, nullptr);
    if (!g_transport_error) throw nb::python_error();
    m.attr("TransportError") = nb::handle(g_transport_error);

    // The defaults are a 30 s connect, 60 s request and 30 s read timeout. max_response_size is
    // keyword-only, with a 64 MiB default.
    nb::class_<HttpClient>(m, "HttpClient", "HTTP/1.1 client using RNS for transport.")
        .def(nb::init<nb::object, long, nb::object, double, double, double, std::size_t>(),
             nb::arg("destination_hash"), nb::arg("port"), nb::arg("identity_path").none() = nb::none(),
             nb::arg("connect_timeout") = 30.0, nb::arg("request_timeout") = 60.0, nb::arg("read_timeout") = 30.0,
             nb::kw_only(), nb::arg("max_response_size") = 64 * 1024 * 1024)
        .def_prop_ro("_destination_hash", [](HttpClient& c) { return c.destination_hash_; })
        .def_prop_ro("_port", [](HttpClient& c) { return c.port_; })
        .def_prop_ro("_identity_path", [](HttpClient& c) { return c.identity_path_; })
        .def_rw("_connect_timeout", &HttpClient::connect_timeout_)
        .def_rw("_request_timeout", &HttpClient::request_timeout_)
        .def_rw("_read_timeout", &HttpClient::read_timeout_)
        .def_rw("_max_response_size", &HttpClient::max_response_size_)
        .def_prop_ro("_identity", [](HttpClient& c) { return c.identity_; })
        .def_prop_ro("_link", &HttpClient::link)
        .def_static("_default_identity_path", &rns::default_identity_path, "Get default identity path.")
        .def("_load_or_create_identity", &HttpClient::load_or_create_identity,
             "Load existing identity or create new one.")
        .def("connect", &connect_op, "Connect to the server.")
        .def("close", &close_op, "Close the connection.")
        .def_prop_ro("is_connected", [](HttpClient& c) { return !c.link().is_none(); },
                     "Check if client is connected.")
        .def("request", &request_op, nb::arg("path"), nb::arg("method") = "GET",
             nb::arg("headers").none() = nb::none(), nb::arg("body").none() = nb::none(),
             "Send an HTTP request.\n\n"
             "Args:\n"
             "    path: Request path\n"
             "    method: HTTP method (GET, POST, etc.)\n"
             "    headers: Additional headers\n"
             "    body: Request body\n\n"
             "Returns:\n"
             "    HttpResponse object\n\n"
             "Raises:\n"
             "    TransportError: If request fails")
        .def("_send_request", &send_request_op, nb::arg("data"), "Send request data and wait for response.")
        .def(
            "get",
            [](nb::object self, nb::object path, nb::object headers) {
                // Each helper goes through self.request and returns its awaitable.
                return self.attr("request")(path, "GET", headers);
            },
            nb::arg("path"), nb::arg("headers").none() = nb::none(), "Send GET request.")
        .def(
            "post",
            [](nb::object self, nb::object path, nb::object body, nb::object headers) {
                return self.attr("request")(path, "POST", headers, body);
            },
            nb::arg("path"), nb::arg("body").none() = nb::none(), nb::arg("headers").none() = nb::none(),
            "Send POST request.")
        .def(
            "put",
            [](nb::object self, nb::object path, nb::object body, nb::object headers) {
                return self.attr("request")(path, "PUT", headers, body);
            },
            nb::arg("path"), nb::arg("body").none() = nb::none(), nb::arg("headers").none() = nb::none(),
            "Send PUT request.")
        .def(
            "delete",
            [](nb::object self, nb::object path, nb::object headers) {
                return self.attr("request")(path, "DELETE", headers);
            },
            nb::arg("path"), nb::arg("headers").none() = nb::none(), "Send DELETE request.")
        .def(
            "__aenter__",
            [](nb::object self) {
                return make_async([self]() {
                    // Entering awaits connect and yields the client itself.
                    return Step::await(self.attr("connect")(), [self](nb::object) { return Step::done(self); });
                });
            },
            "Async context manager entry.")
        .def(
            "__aexit__",
            [](nb::object self, nb::handle, nb::handle, nb::handle) {
                return make_async([self]() {
                    // Exiting ignores the exception arguments and always closes. It returns None,
                    // so exceptions are not suppressed.
                    return Step::await(self.attr("close")(), [](nb::object) { return Step::done(); });
                });
            },
            nb::arg("_exc_type").none(), nb::arg("_exc_val").none(), nb::arg("_exc_tb").none(),
            "Async context manager exit.");

    m.def("main", &client_main);
    // _cli runs the same client_main as main, through run_cli.
    m.def("_cli", [] { return run_cli(client_main); }, "Run the client command line; returns the exit status.");
}

}  // namespace tessera

// tessera.asgi: an ASGI 3 application (or a WSGI one, through a2wsgi's
// WSGIMiddleware) served by an HttpServer, as uvicorn serves it over TCP.
//
// Plan. AsgiServer owns one HttpServer whose default handler takes every
// request. The application lives on one event loop for the server's
// lifetime: the loop start() is awaited on. The handler is a streamed one:
// it is called once a request's head is read, and the application's
// receive() awaits the body's pieces from the request's RequestStream on the
// loop as they arrive (an http.request each, more_body set until the end;
// memory bounded by max_request_size, the streamed limit too: over it, 413).
// For each request the handler, on a worker of the server, makes an
// Exchange, hands the request to the loop (through the Inbox, with a copy
// of the handler's context so current_peer() works in the application),
// where its scope is built and the application called, and waits, the GIL
// released, for http.response.start. The application's first step runs at
// once in an eager task; most answers are complete when it ends, and go
// back whole. Otherwise the handler answers with an
// HttpResponse whose body is the Exchange itself: an iterator whose next()
// waits for the pieces the application sends, so the answer streams as it
// is produced (chunked unless the application gave a Content-Length). The
// server closes that iterator when the answer is over or the link is gone;
// either way the application's receive() then yields http.disconnect (at
// once when its last send() completed the answer).
// Lifespan events run on the same loop before the server starts and after
// it stops.
//
// Threads. receive(), send(), the application's tasks and the lifespan run
// on the loop thread only; the handler, next() and close() on the server's
// workers (one request of a link at a time, links in parallel; a worker
// waiting on the application counts as waiting, so others start for the
// other links). What both sides touch (the answer's head, queued pieces,
// the ends) is Shared, under its one mutex, holding no Python objects; it is
// taken with lock_releasing_gil and never held while Python runs. The link side reaches
// the loop only through the Inbox (a request) and call_soon_threadsafe (the
// rest). A request costs two thread wake-ups beyond a native handler's,
// worker to loop and back, each slower than anything else the hand-over
// does: the worker wakes the loop with the GIL released and nothing left to
// do, the loop wakes the worker once the application's step is over and
// the GIL about to be free.
//
// Worst cases: an application that raises (or returns) before its head is
// answered 500; after it, the body raises and the server ends the link. An
// application that never answers holds its link's later requests (other
// links go on). A producer faster than the link is held at kHighWater bytes
// queued: send() suspends until the link has taken them. A link that goes
// before the head is sent is noticed within kPoll (the server tells its
// handlers nothing of it): the application hears http.disconnect, the
// worker goes on to the link's end, and what the application sends later
// is dropped.
#include "asgi.hpp"
#include "support/serving.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reticulum/stack.hpp"
#include "support/awaitable.hpp"
#include "support/support.hpp"
#include "support/types.hpp"

namespace tessera {
namespace {

// Bytes an application may have queued ahead of the link before send() waits.
constexpr std::size_t kHighWater = 1024 * 1024;
// How often a request whose answer has not started asks whether its link is still there.
constexpr std::chrono::milliseconds kPoll{200};

nb::dict asgi_versions() {
    nb::dict v;
    v["version"] = "3.0";
    v["spec_version"] = "2.3";
    return v;
}

nb::dict message(const char* type) {
    nb::dict m;
    m["type"] = type;
    return m;
}

std::string bytes_of(nb::handle value) {
    nb::object b = nb::steal(PyBytes_FromObject(value.ptr()));
    if (!b.is_valid()) throw nb::python_error();
    return {PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr()))};
}

nb::object utf8_bytes(nb::handle text) {
    nb::object b = nb::steal(PyUnicode_AsUTF8String(nb::str(text).ptr()));
    if (!b.is_valid()) throw nb::python_error();
    return b;
}

void log_failure(const char* what, nb::handle error) {
    nb::object lines = nb::module_::import_("traceback").attr("format_exception")(error);
    log_line(nb::str("ASGI {}:\n{}").format(what, nb::str("").attr("join")(lines).attr("rstrip")()),
             "tessera.asgi");
}

// What an application awaits from receive(): a coroutine whose work starts
// on the loop when it first runs (adapters such as a2wsgi call receive() on
// their own threads and hand it to run_coroutine_threadsafe). `keep` holds
// what `work` uses through plain handles.
nb::object on_loop(std::function<nb::object()> work, std::vector<nb::object> keep) {
    return make_async([work] { return Step::await(work(), [](nb::object r) { return Step::done(r); }); },
                      std::move(keep));
}

// receive() as above; send(), called on the loop, does its work at once
// and returns a future of the loop (done unless the application must wait
// for the link): what an answer costs is mostly its sends.
template <class T>
void bind_channel(nb::class_<T>& c) {
    c.def("receive", [](nb::handle self) {
         return on_loop([self] { return nb::cast<T&>(self).receive(); }, {nb::borrow(self)});
     }, nb::sig("def receive(self) -> collections.abc.Coroutine[typing.Any, typing.Any, dict[str, typing.Any]]"))
        .def("send", [](T& self, nb::dict m) { return self.send(m); }, nb::arg("message"),
             nb::sig("def send(self, message: dict[str, typing.Any]) -> asyncio.Future[None]"));
}

// Requests on their way from the links' workers to the loop: a queue, and
// a pipe whose read end the loop watches. A worker writes the wake-up byte
// with the GIL released and waits on, still without it, so the loop thread
// it wakes runs the application at once instead of first handing the GIL
// back (as after call_soon_threadsafe, whose write releases and retakes it).
class Inbox {
public:
    Inbox() {
        if (::pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw nb::python_error();
        }
    }
    ~Inbox() {
        ::close(fds_[0]);
        ::close(fds_[1]);
        // What was never taken is Python's: freed only while the interpreter runs.
        if (!items_.empty() && Py_IsInitialized()) {
            nb::gil_scoped_acquire gil;
            for (PyObject* item : items_) Py_DECREF(item);
        }
    }
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    int fd() const { return fds_[0]; }

    // Worker, GIL held. False once closed. `wake` is set when the loop must
    // be woken still (wake() then, the GIL released).
    bool put(nb::object item, bool& wake) {
        std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(mutex_);
        if (closed_) return false;
        items_.push_back(item.release().ptr());
        wake = !signalled_;
        signalled_ = true;
        return true;
    }
    void wake() const {
        char byte = 0;
        ssize_t n = ::write(fds_[1], &byte, 1);
        (void)n;  // a full pipe wakes the loop all the same
    }

    // Loop thread, GIL held: what has arrived; with `close`, nothing more will.
    std::vector<nb::object> take(bool close = false) {
        char buffer[64];
        while (::read(fds_[0], buffer, sizeof buffer) > 0) {}
        std::vector<PyObject*> taken;
        {
            std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(mutex_);
            taken.swap(items_);
            signalled_ = false;
            closed_ = closed_ || close;
        }
        std::vector<nb::object> out;
        out.reserve(taken.size());
        for (PyObject* item : taken) out.push_back(nb::steal(item));
        return out;
    }

private:
    int fds_[2];
    std::mutex mutex_;
    std::vector<PyObject*> items_;  // owned references
    bool signalled_ = false;        // a wake-up byte is on its way
    bool closed_ = false;
};

// What the link side and the loop side of one request share.
struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;  // http.response.start arrived
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::deque<std::string> pieces;
    std::size_t queued = 0;
    bool finished = false;    // the last piece is in
    bool failed = false;      // the application ended without finishing its answer
    std::string error;
    bool gone = false;        // the link side closed the body: later pieces are dropped
    bool want_drain = false;  // send() waits for the queue to be taken
    bool head_ready = false;  // the application's step that started the answer is over
};

// One request: receive() and send() for the application (loop thread), the
// answer's body iterator for the server (link thread).
class Exchange {
public:
    Exchange(nb::object loop, nb::object body, nb::object done)
        : shared_(std::make_shared<Shared>()), loop_(std::move(loop)), body_(std::move(body)), done_(std::move(done)) {}

    // ---- loop thread ----

    nb::object receive() {
        if (!body_taken_ && !nb::isinstance<nb::bytes>(body_)) return receive_piece();
        nb::object future = loop_.attr("create_future")();
        if (!body_taken_) {
            body_taken_ = true;
            future.attr("set_result")(body_message(std::exchange(body_, nb::none()), false));
        } else if (disconnected_ || body_lost_) {
            future.attr("set_result")(message("http.disconnect"));
        } else {
            waiters_.append(future);
        }
        return future;
    }

    static nb::dict body_message(nb::object body, bool more) {
        nb::dict m = message("http.request");
        m["body"] = std::move(body);
        m["more_body"] = more;
        return m;
    }

    // The body's next piece from the request's RequestStream, as it arrives.
    // A body that cannot be complete (the link went, over the size limit) is
    // http.disconnect.
    nb::object receive_piece() {
        return make_async([this] {
            return Step::await(
                body_.attr("__anext__")(), [](nb::object piece) { return Step::done(body_message(piece, true)); },
                [this](nb::python_error& e) -> Step {
                    bool ended = e.matches(PyExc_StopAsyncIteration);
                    if (!ended && !e.matches(PyExc_ConnectionError)) rethrow(e);
                    body_taken_ = true;
                    body_lost_ = !ended;
                    body_ = nb::none();
                    return Step::done(ended ? body_message(nb::bytes("", 0), false) : message("http.disconnect"));
                });
        }, {body_});
    }

    nb::object send(nb::dict m) {
        std::string type = nb::cast<std::string>(m["type"]);
        if (type == "http.response.start") {
            int status = nb::cast<int>(m["status"]);
            std::vector<std::pair<std::string, std::string>> headers;
            if (m.contains("headers")) {
                for (nb::handle pair : m["headers"]) headers.emplace_back(bytes_of(pair[0]), bytes_of(pair[1]));
            }
            std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(shared_->mutex);
            if (shared_->started) throw nb::builtin_exception(nb::exception_type::runtime_error, "answer already started");
            shared_->started = true;
            shared_->status = status;
            shared_->headers = std::move(headers);
            lock.unlock();
            // The head goes once the application's current step is over: an
            // answer it completes in the same step goes whole, in one write.
            if (first_step_) return done_;  // start_request() marks it when the step ends
            std::shared_ptr<Shared> shared = shared_;
            loop_.attr("call_soon")(nb::cpp_function([shared] { head_ready(*shared); }));
            return done_;
        }
        if (type == "http.response.body") {
            std::string piece = m.contains("body") ? bytes_of(m["body"]) : std::string();
            bool more = m.contains("more_body") && nb::cast<bool>(nb::bool_(m["more_body"]));
            std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(shared_->mutex);
            if (!shared_->started) throw nb::builtin_exception(nb::exception_type::runtime_error, "answer body before its start");
            if (shared_->gone) return done_;  // the peer is gone: nothing more to send
            if (shared_->finished) throw nb::builtin_exception(nb::exception_type::runtime_error, "answer already complete");
            shared_->queued += piece.size();
            if (!piece.empty()) shared_->pieces.push_back(std::move(piece));
            shared_->finished = !more;
            if (!first_step_) shared_->cv.notify_all();  // else once the step is over
            if (shared_->finished) {
                // The answer is complete: from now on receive() says
                // http.disconnect, without waiting for the link side.
                lock.unlock();
                disconnected();
                return done_;
            }
            if (shared_->queued < kHighWater) return done_;
            shared_->want_drain = true;
            lock.unlock();
            drain_ = loop_.attr("create_future")();
            return drain_;
        }
        throw nb::value_error(nb::str("unexpected ASGI message type {!r}").format(m["type"]).c_str());
    }

    static void head_ready(Shared& shared) {
        std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(shared.mutex);
        shared.head_ready = true;
        shared.cv.notify_all();
    }

    // The application's first step runs inside start_request() (an eager
    // task). The link side is woken only when it is over: the loop thread
    // lets go of the GIL soon after, so the worker, coming later, finds the
    // GIL free rather than going to sleep a second time waiting for it.
    void first_step(bool running) {
        first_step_ = running;
        if (!running) head_ready(*shared_);
    }

    // The application's task ended.
    void app_done(nb::handle task) {
        std::string why = "application ended without completing its answer";
        if (nb::cast<bool>(task.attr("cancelled")())) {
            why = "application cancelled";
        } else if (nb::object error = task.attr("exception")(); !error.is_none()) {
            why = nb::cast<std::string>(nb::str("{}: {}").format(nb::handle(error.type()).attr("__name__"), error));
            log_failure("application failed", error);
        }
        fail(why);
    }

    void fail(const std::string& why) {
        std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(shared_->mutex);
        if (shared_->finished) return;
        shared_->failed = true;
        shared_->error = why;
        shared_->cv.notify_all();
    }

    // The link side is done: the application hears http.disconnect.
    void disconnected() {
        if (disconnected_) return;
        disconnected_ = true;
        for (nb::handle future : waiters_) {
            if (!nb::cast<bool>(future.attr("done")())) future.attr("set_result")(message("http.disconnect"));
        }
        waiters_.clear();
        drained();
    }

    void drained() {
        if (drain_.is_valid() && !nb::cast<bool>(drain_.attr("done")())) drain_.attr("set_result")(nb::none());
        drain_ = nb::object();
    }

    // ---- link thread ----

    enum class Head { ready, failed, gone };

    // Waits for the answer's head, the GIL released throughout: `before`
    // runs first (it wakes the loop), so the loop thread it wakes never has
    // to hand the GIL back before the application runs. Every kPoll seconds
    // without a head `link_gone()` (GIL held) is asked whether the link
    // went meanwhile: the application hears http.disconnect then, and the
    // wait ends. `whole` is set to the body when the answer is complete.
    template <typename Before, typename Gone>
    Head wait_head(nb::handle self, Before before, Gone link_gone, int& status,
                   std::vector<std::pair<std::string, std::string>>& headers, std::string& error,
                   std::optional<std::string>& whole) {
        for (bool first = true;; first = false) {
            {
                rns::ReleasedGil release;
                if (first) before();
                std::unique_lock<std::mutex> lock(shared_->mutex);
                bool ready = shared_->cv.wait_for(lock, kPoll, [&] {
                    return (shared_->started && (shared_->head_ready || shared_->finished)) || shared_->failed;
                });
                if (ready && !shared_->started) {
                    error = shared_->error;
                    return Head::failed;
                }
                if (ready) {
                    status = shared_->status;
                    headers = std::move(shared_->headers);
                    if (shared_->finished) {
                        whole.emplace();
                        for (const std::string& piece : shared_->pieces) *whole += piece;
                        shared_->pieces.clear();
                    }
                    return Head::ready;
                }
            }
            if (link_gone()) {
                close(self);
                return Head::gone;
            }
        }
    }

    // The next piece of the answer (what is queued, joined).
    nb::bytes next(nb::handle self) {
        std::string piece, error;
        bool drain = false;
        {
            std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(shared_->mutex);
            wait_without_gil(shared_->cv, lock, 1e9, [&] {
                return !shared_->pieces.empty() || shared_->finished || shared_->failed || shared_->gone;
            });
            if (!shared_->pieces.empty()) {
                piece = std::move(shared_->pieces.front());
                shared_->pieces.pop_front();
                while (!shared_->pieces.empty()) {
                    piece += shared_->pieces.front();
                    shared_->pieces.pop_front();
                }
                shared_->queued = 0;
                drain = std::exchange(shared_->want_drain, false);
            } else if (shared_->failed) {
                error = shared_->error;
            }
        }
        if (drain) to_loop(self, "_drained");
        if (!piece.empty()) return nb::bytes(piece.data(), piece.size());
        if (!error.empty()) throw nb::builtin_exception(nb::exception_type::runtime_error, error.c_str());
        throw nb::stop_iteration();
    }

    void close(nb::handle self) {
        {
            std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(shared_->mutex);
            if (shared_->gone) return;
            shared_->gone = true;
            shared_->pieces.clear();
            shared_->cv.notify_all();
            // A complete answer has told the application already (send()).
            if (shared_->finished) return;
        }
        to_loop(self, "_disconnected");
    }

private:
    // Calls the method `name` of this exchange on the loop; nothing once the loop is closed.
    void to_loop(nb::handle self, const char* name) {
        try {
            loop_.attr("call_soon_threadsafe")(self.attr(name));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_RuntimeError)) throw;
        }
    }

    std::shared_ptr<Shared> shared_;
    nb::object loop_, body_, done_;  // body_: bytes, or the RequestStream
    // Loop thread only:
    bool body_taken_ = false;
    bool body_lost_ = false;  // the body ended short
    bool first_step_ = false;
    bool disconnected_ = false;
    nb::list waiters_;  // receive() futures waiting for http.disconnect
    nb::object drain_;  // send()'s future while the queue is full
};

// The lifespan protocol's two sides: the events the application receives
// and the replies it sends, as futures of the loop.
struct Lifespan {
    nb::object loop, startup, shutdown, shutdown_asked;
    int received = 0;

    explicit Lifespan(nb::object loop_)
        : loop(std::move(loop_)),
          startup(loop.attr("create_future")()),
          shutdown(loop.attr("create_future")()),
          shutdown_asked(loop.attr("create_future")()) {}

    nb::object receive() {
        if (received++ == 0) {
            nb::object future = loop.attr("create_future")();
            future.attr("set_result")(message("lifespan.startup"));
            return future;
        }
        return received == 2 ? shutdown_asked : loop.attr("create_future")();
    }

    nb::object send(nb::dict m) {
        std::string type = nb::cast<std::string>(m["type"]);
        nb::object text = m.contains("message") ? nb::object(m["message"]) : nb::str("");
        if (type == "lifespan.startup.complete") {
            settle(startup, true);
        } else if (type == "lifespan.startup.failed") {
            if (!done(startup)) {
                startup.attr("set_exception")(nb::module_::import_("builtins").attr("RuntimeError")(
                    nb::str("application startup failed: {}").format(text)));
            }
        } else if (type == "lifespan.shutdown.complete") {
            settle(shutdown, true);
        } else if (type == "lifespan.shutdown.failed") {
            log_line(nb::str("ASGI application shutdown failed: {}").format(text), "tessera.asgi");
            settle(shutdown, false);
        } else {
            throw nb::value_error(nb::str("unexpected ASGI message type {!r}").format(m["type"]).c_str());
        }
        nb::object future = loop.attr("create_future")();
        future.attr("set_result")(nb::none());
        return future;
    }

    // The application's lifespan call ended: an application without lifespan
    // support raises at once, and runs without it.
    void app_done(nb::handle task) {
        if (!done(startup)) {
            if (!nb::cast<bool>(task.attr("cancelled")()) && !task.attr("exception")().is_none()) {
                log_line(nb::str("ASGI lifespan unsupported by the application; running without it"), "tessera.asgi");
            }
            settle(startup, false);
        }
        settle(shutdown, false);
    }

    static bool done(nb::handle future) { return nb::cast<bool>(future.attr("done")()); }
    static void settle(nb::handle future, bool value) {
        if (!done(future)) future.attr("set_result")(nb::bool_(value));
    }
};

class AsgiServer {
public:
    AsgiServer(nb::object app, nb::object port, nb::object identity_path, std::string interface,
               std::string root_path, nb::kwargs options)
        : root_path_(std::move(root_path)) {
        if (interface == "auto") {
            nb::module_ inspect = nb::module_::import_("inspect");
            bool coroutine = nb::cast<bool>(inspect.attr("iscoroutinefunction")(app)) ||
                             (nb::hasattr(app, "__call__") &&
                              nb::cast<bool>(inspect.attr("iscoroutinefunction")(app.attr("__call__"))));
            interface = coroutine ? "asgi" : "wsgi";
        }
        if (interface == "wsgi") {
            app = nb::module_::import_("a2wsgi").attr("WSGIMiddleware")(app);
        } else if (interface != "asgi") {
            throw nb::value_error("interface must be 'auto', 'asgi' or 'wsgi'");
        }
        app_ = std::move(app);
        server_ = nb::module_::import_("tessera.server")
                      .attr("HttpServer")(port, identity_path, **options);
    }

    nb::object start() {
        nb::object self = nb::find(this);
        return make_async([this] {
            nb::module_ asyncio = nb::module_::import_("asyncio");
            loop_ = asyncio.attr("get_running_loop")();
            done_ = loop_.attr("create_future")();
            done_.attr("set_result")(nb::none());
            state_ = nb::dict();
            lifespan_ = nb::cast(Lifespan(loop_), nb::rv_policy::move);
            nb::dict scope;
            scope["type"] = "lifespan";
            scope["asgi"] = asgi_versions();
            scope["state"] = state_;
            Lifespan& life = nb::cast<Lifespan&>(lifespan_);
            try {
                nb::object task = loop_.attr("create_task")(
                    app_(scope, lifespan_.attr("receive"), lifespan_.attr("send")));
                task.attr("add_done_callback")(lifespan_.attr("_app_done"));
                lifespan_task_ = task;  // the loop keeps only a weak reference
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
                Lifespan::settle(life.startup, false);
                Lifespan::settle(life.shutdown, false);
            }
            return Step::await(life.startup, [this](nb::object) {
                loop_.attr("add_reader")(inbox_->fd(), nb::find(this).attr("_arrived"));
                server_.attr("set_default_handler")(nb::find(this).attr("_handle"), nb::arg("stream") = true,
                                                    nb::arg("max_size") = server_.attr("_max_request_size"));
                return Step::await(server_.attr("start")(), [this](nb::object) {
                    server_address_ = nb::make_tuple(server_.attr("destination_hash"), server_.attr("port"));
                    return Step::done();
                });
            });
        }, {self});
    }

    nb::object stop() {
        nb::object self = nb::find(this);
        return make_async([this] {
            return Step::await(server_.attr("stop")(), [this](nb::object) {
                if (!lifespan_.is_valid()) return Step::done();
                loop_.attr("remove_reader")(inbox_->fd());
                for (nb::handle item : inbox_->take(true)) nb::cast<Exchange&>(item[0]).fail("server stopped");
                Lifespan& life = nb::cast<Lifespan&>(lifespan_);
                if (!Lifespan::done(life.shutdown_asked)) life.shutdown_asked.attr("set_result")(message("lifespan.shutdown"));
                return Step::await(life.shutdown, [](nb::object) { return Step::done(); });
            });
        }, {self});
    }

    // The server's handler for every request (a worker of the server).
    nb::object handle(nb::handle request) {
        nb::object body = request.attr("body");
        if (body.is_none()) body = nb::bytes("", 0);
        nb::object exchange = nb::cast(Exchange(loop_, body, done_), nb::rv_policy::move);
        Exchange& ex = nb::cast<Exchange&>(exchange);
        nb::object peer = current_peer_();
        bool wake = false;
        if (nb::cast<bool>(loop_.attr("is_closed")()) || !inbox_->put(nb::make_tuple(exchange, request, peer, copy_context_()), wake)) {
            return make_response(503, "Service Unavailable");
        }

        int status = 0;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string error;
        std::optional<std::string> whole;
        Inbox* inbox = inbox_.get();
        nb::object link;  // found when first needed
        Exchange::Head head = ex.wait_head(
            exchange, [&] { if (wake) inbox->wake(); }, [&] { return link_gone(peer, link); }, status, fields, error,
            whole);
        if (head == Exchange::Head::gone) return make_response(499, "Client Closed Request");  // sent to no one
        if (head == Exchange::Head::failed) {
            ex.close(exchange);
            log_line(nb::str("ASGI answer failed: {}").format(nb::str(error.c_str())), "tessera.asgi");
            return make_response(500, "Internal Server Error");
        }
        nb::dict headers;
        for (const auto& [name, value] : fields) {
            nb::object key = nb::steal(PyUnicode_DecodeLatin1(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr));
            nb::object text = nb::steal(PyUnicode_DecodeLatin1(value.data(), static_cast<Py_ssize_t>(value.size()), nullptr));
            if (!key.is_valid() || !text.is_valid()) throw nb::python_error();
            if (!headers.contains(key)) {
                headers[key] = text;
                continue;
            }
            nb::object first = headers[key];  // a repeated field (Set-Cookie): all kept, in order
            nb::list all;
            if (nb::isinstance<nb::list>(first)) {
                all = nb::borrow<nb::list>(first);
            } else {
                all.append(first);
                headers[key] = all;
            }
            all.append(text);
        }
        nb::object body_out = exchange;
        if (whole) {
            body_out = nb::bytes(whole->data(), whole->size());
            ex.close(exchange);  // the answer is over: the application hears http.disconnect
        }
        return response_type_(status, nb::arg("headers") = headers, nb::arg("body") = body_out);
    }

    // The requests the workers handed over (loop thread, the inbox's reader).
    void arrived() {
        for (nb::handle item : inbox_->take()) start_request(item[0], scope_of(item[1], item[2]), item[3]);
    }

    // The application's call for one request (loop thread).
    void start_request(nb::handle exchange, nb::handle scope, nb::handle context) {
        Exchange& ex = nb::cast<Exchange&>(exchange);
        try {
            nb::object call = context.attr("run")(app_, scope, exchange.attr("receive"), exchange.attr("send"));
            // Eager: the application's first step runs now, without another
            // turn of the loop; most answers are complete when it ends.
            ex.first_step(true);
            nb::object task = task_type_(call, nb::arg("loop") = loop_, nb::arg("context") = context,
                                         nb::arg("eager_start") = true);
            if (nb::cast<bool>(task.attr("done")())) {
                ex.app_done(task);  // no callbacks, no other turn of the loop
            } else {
                tasks_.attr("add")(task);  // the loop keeps only weak references
                task.attr("add_done_callback")(tasks_.attr("discard"));
                task.attr("add_done_callback")(exchange.attr("_app_done"));
            }
            ex.first_step(false);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            ex.first_step(false);
            log_failure("application failed", e.value());
            ex.fail(error_text(e));
        }
    }

    nb::object server_;
    nb::object app_;

    // What the server holds, shown to the cyclic collector: an application
    // that keeps the server's start() or stop() (each holds the server) is
    // freed with it.
    int traverse(visitproc visit, void* arg) {
        for (nb::object* held : held_objects()) Py_VISIT(held->ptr());
        Py_VISIT(state_.ptr());
        return 0;
    }

    void clear() {
        for (nb::object* held : held_objects()) nb::object gone = std::move(*held);
        state_ = nb::dict();
    }

private:
    std::array<nb::object*, 8> held_objects() {
        return {&server_, &app_, &loop_, &done_, &lifespan_, &lifespan_task_, &server_address_, &tasks_};
    }

    // Whether the link of the request being answered is gone (GIL held).
    bool link_gone(nb::handle peer, nb::object& link) {
        if (peer.is_none()) return false;
        if (!link.is_valid()) {
            nb::object id = peer.attr("link_id");
            for (nb::handle candidate : nb::dict(server_.attr("_links")).keys()) {
                if (rns::link_id_hex(candidate).equal(id)) link = nb::borrow(candidate);
            }
            if (!link.is_valid()) return true;  // the server let it go already
        }
        return rns::link_closed(link);
    }

    nb::dict scope_of(nb::handle request, nb::handle peer) {
        nb::dict scope;
        scope["type"] = "http";
        scope["asgi"] = asgi_versions();
        scope["http_version"] = "1.1";
        scope["method"] = request.attr("method");
        scope["scheme"] = "http";
        std::string target = nb::cast<std::string>(request.attr("target"));
        std::size_t q = target.find('?');
        std::string raw = root_path_ + target.substr(0, q);
        scope["raw_path"] = nb::bytes(raw.data(), raw.size());
        nb::str path(raw.data(), raw.size());
        scope["path"] = raw.find('%') == std::string::npos ? nb::object(path) : unquote_(path);
        std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
        scope["query_string"] = nb::bytes(query.data(), query.size());
        scope["root_path"] = root_path_;
        nb::list headers;
        for (nb::handle item : request.attr("header_items")()) {
            headers.append(nb::make_tuple(utf8_bytes(item[0]), utf8_bytes(item[1])));
        }
        scope["headers"] = headers;
        scope["server"] = server_address_;
        scope["client"] = nb::none();
        nb::dict extensions;
        if (!peer.is_none()) {
            nb::dict about;
            for (const char* name : {"identity", "link_id", "rtt", "hops"}) about[name] = peer.attr(name);
            extensions["tessera.peer"] = about;
        }
        scope["extensions"] = extensions;
        scope["state"] = state_.attr("copy")();
        return scope;
    }

    std::string root_path_;
    std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
    nb::object loop_, done_, lifespan_, lifespan_task_;
    nb::object server_address_ = nb::none();  // the scope's "server": (destination hash, port)
    nb::dict state_;
    nb::object tasks_ = nb::module_::import_("builtins").attr("set")();
    // What every request uses, looked up once.
    nb::object copy_context_ = nb::module_::import_("contextvars").attr("copy_context");
    nb::object task_type_ = nb::module_::import_("asyncio").attr("Task");
    nb::object unquote_ = nb::module_::import_("urllib.parse").attr("unquote");
    nb::object current_peer_ = nb::module_::import_("tessera.server").attr("current_peer");
    nb::object response_type_ = nb::module_::import_("tessera.types").attr("HttpResponse");
};

// serve(): start, then wait until cancelled, then stop.
nb::object serve(nb::object app, nb::object port, nb::object identity_path, std::string interface,
                 std::string root_path, nb::kwargs options) {
    nb::object server = nb::cast(AsgiServer(app, port, identity_path, std::move(interface), std::move(root_path), options),
                                 nb::rv_policy::move);
    nb::handle s = server;
    return make_async([s] {
        return Step::await(s.attr("start")(), [s](nb::object) {
            nb::object forever = nb::module_::import_("asyncio").attr("get_running_loop")().attr("create_future")();
            return Step::await(forever, [](nb::object) { return Step::done(); }, [s](nb::python_error& e) {
                nb::object error = nb::borrow(e.value());
                return Step::await(s.attr("stop")(), [error](nb::object) -> Step { reraise(error); });
            });
        });
    }, {server});
}

constexpr const char* kOptionsSig =
    "port: int, identity_path: str | None = None, *, interface: str = 'auto', root_path: str = '', "
    "request_timeout: float = 60.0, read_timeout: float = 30.0, max_request_size: int = 16777216, "
    "allow: collections.abc.Iterable[str | bytes] | str | os.PathLike[str] | None = None, "
    "announce_interval: float | None = 1800.0, name: str | None = None, idle_timeout: float | None = 300.0, "
    "exchange: bool = True";

}  // namespace

nb::object import_app(const std::string& spec, bool factory) {
    std::size_t colon = spec.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == spec.size()) {
        throw nb::value_error(("app must be given as module:attribute, not " + spec).c_str());
    }
    nb::module_ sys = nb::module_::import_("sys");
    nb::object cwd = nb::module_::import_("os").attr("getcwd")();
    if (!nb::cast<bool>(sys.attr("path").attr("__contains__")(cwd))) sys.attr("path").attr("insert")(0, cwd);
    nb::object app = nb::module_::import_("importlib").attr("import_module")(spec.substr(0, colon));
    for (nb::handle part : nb::str(spec.substr(colon + 1).c_str()).attr("split")(".")) app = app.attr(part);
    return factory ? app() : app;
}

void init_asgi(nb::module_& m) {
    // nanobind keeps the signatures' text: they must outlive the module.
    static const std::string init_sig = std::string("def __init__(self, app: typing.Any, ") + kOptionsSig + ") -> None";
    static const std::string serve_sig =
        std::string("def serve(app: typing.Any, ") + kOptionsSig + ") -> collections.abc.Awaitable[None]";
    nb::class_<Exchange> exchange(m, "_Exchange", "One request's receive() and send(), and its answer's body.");
    bind_channel(exchange);
    exchange.def("_app_done", &Exchange::app_done, nb::arg("task"))
        .def("_disconnected", &Exchange::disconnected)
        .def("_drained", &Exchange::drained)
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); }, nb::sig("def __iter__(self) -> _Exchange"))
        .def("__next__", [](nb::handle self) { return nb::cast<Exchange&>(self).next(self); })
        .def("close", [](nb::handle self) { nb::cast<Exchange&>(self).close(self); });

    nb::class_<Lifespan> lifespan(m, "_Lifespan", "The lifespan events of an application.");
    bind_channel(lifespan);
    lifespan.def("_app_done", &Lifespan::app_done, nb::arg("task"));

    nb::class_<AsgiServer> server(m, "AsgiServer",
                                  "An ASGI 3 application (or a WSGI one) served over Reticulum by an HttpServer.",
                                  nb::type_slots(gc_slots<AsgiServer>));
    bind_async_with(server, "Start (unless running).", "Stop (unless stopped already).");
    server
        .def(nb::init<nb::object, nb::object, nb::object, std::string, std::string, nb::kwargs>(), nb::arg("app"),
             nb::arg("port"), nb::arg("identity_path").none() = nb::none(), nb::kw_only(),
             nb::arg("interface") = "auto", nb::arg("root_path") = "", nb::arg("options"),
             nb::sig(init_sig.c_str()),
             "Serve `app` at `port`; nothing touches the network until `start`.\n\n"
             "interface: 'asgi', 'wsgi' (through a2wsgi's WSGIMiddleware) or 'auto' (default: ASGI when\n"
             "the application or its __call__ is a coroutine function). root_path: the scope's root_path\n"
             "(default ''). The other options are HttpServer's.")
        .def("start", &AsgiServer::start, nb::sig("def start(self) -> collections.abc.Awaitable[None]"),
             "Run the application's lifespan startup on the running loop, then start the server.")
        .def("stop", &AsgiServer::stop, nb::sig("def stop(self) -> collections.abc.Awaitable[None]"),
             "Stop the server, then run the application's lifespan shutdown.")
        .def("serve_forever", [](nb::handle self) { return serve_forever(self, self.attr("server")); },
             nb::sig("def serve_forever(self) -> collections.abc.Awaitable[None]"),
             "Serve until cancelled or stopped, as HttpServer.serve_forever().")
        .def_prop_ro("server", [](AsgiServer& s) { return s.server_; },
                     nb::for_getter(nb::sig("def server(self, /) -> tessera.server.HttpServer")),
                     "The HttpServer that carries the requests.")
        .def_prop_ro("app", [](AsgiServer& s) { return s.app_; },
                     nb::for_getter(nb::sig("def app(self, /) -> typing.Any")), "The ASGI application served.")
        .def_prop_ro("port", [](AsgiServer& s) { return s.server_.attr("port"); },
                     nb::for_getter(nb::sig("def port(self, /) -> int")), "The server port.")
        .def_prop_ro("destination_hash", [](AsgiServer& s) { return s.server_.attr("destination_hash"); },
                     nb::for_getter(nb::sig("def destination_hash(self, /) -> str | None")),
                     "The server destination hash as hex text.")
        .def_prop_ro("is_running", [](AsgiServer& s) { return nb::cast<bool>(s.server_.attr("is_running")); },
                     "Whether the server runs.")
        .def("_handle", &AsgiServer::handle, nb::arg("request"))
        .def("_arrived", &AsgiServer::arrived);

    m.def("serve", &serve, nb::arg("app"), nb::arg("port"), nb::arg("identity_path").none() = nb::none(),
          nb::kw_only(), nb::arg("interface") = "auto", nb::arg("root_path") = "", nb::arg("options"),
          nb::sig(serve_sig.c_str()),
          "Serve an ASGI 3 application (or a WSGI one) at `port` until cancelled, on the running loop.\n\n"
          "Example::\n\n"
          "    asyncio.run(tessera.asgi.serve(app, 80))\n\n"
          "Options as AsgiServer's.");
}

}  // namespace tessera

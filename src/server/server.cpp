// tessera.server: HttpServer, its route table, handler calls and link handling.
//
// Plan. Each accepted link gets a LinkState: its link stream (the Reticulum
// layer's, reading stream 0 and answering on stream 1), its connection state
// and a queue of work, answered strictly in arrival order, one at a time.
//
// Threads. The stack calls _on_link and _on_close on its transport threads
// and the ready callback on its receive thread (or, with the stack's own
// buffer, on a fresh thread per arriving message). A ready notification
// reads and feeds the connection under the link's lock, then, unless the
// link is being answered already, hands the answering of its queue to the
// process's workers (reticulum/threads.hpp: a bounded pool, whatever the
// number of links): one worker at a time answers a link, in order. A
// handler runs on that worker. An awaitable it returns (a coroutine) runs
// as a task on the server's event loop, the one start() was awaited on (or,
// when that one is gone, one loop of the process that tessera runs), so
// handlers share what is bound to that loop; no worker waits for it, and
// the link's answering resumes on a worker once the task is done.
// The read and idle time-outs are looked at on the timer's thread, which
// hands a 408 to the workers and tears idle links down. An answer that
// ends the link is followed by a teardown once the channel has delivered it.
//
// Idle links: a link on which nothing is being read or answered for
// idle_timeout seconds is torn down (the peer's next request connects
// again). Every keep-alive the peer's stack sends is answered, so a live
// idle link stays up until then (see rns::answer_every_keepalive), and
// the link of a peer that went without a word is let go by the idle
// time-out at the latest.
//
// Lock order: a link's lock (its stream's), then the link table's lock;
// both are taken with the GIL released when contended. No lock is held
// while a handler runs, while an answer is written or while a link is torn
// down (a teardown calls _on_close, which takes the table's lock).
//
// A streamed route (route(..., stream=True), or set_default_handler(...,
// stream=True) for what no route takes) has its own size limit, given
// to the connection from the request's head; its handler is called once the
// head is read and takes the body as it arrives through an Upload
// (uploads.cpp), which the reader fills under the link's lock.
//
// Worst cases: a slow handler holds its link's later requests (other links
// go on); a streamed route's handler that falls more than max_request_size
// bytes behind a peer that takes no credit has its upload cut and the link
// ends (one that takes it waits for the handler); a peer that
// pipelines is bounded by the connection (503, then the link closes); a
// peer that stalls half way through a request is answered 408 after the
// read time-out; a handler that raises, returns something
// that is not an answer, or an answer that cannot be written, gets 500.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <nanobind/stl/shared_ptr.h>

#include "access.hpp"
#include "files.hpp"
#include "server.hpp"
#include "uploads.hpp"
#include "http/connection.hpp"
#include "http/message.hpp"
#include "http/parser.hpp"
#include "http/route.hpp"
#include "reticulum/announce.hpp"
#include "reticulum/identity.hpp"
#include "reticulum/stack.hpp"
#include "reticulum/threads.hpp"
#include "support/awaitable.hpp"
#include "support/bodies.hpp"
#include "support/serving.hpp"
#include "support/support.hpp"
#include "support/types.hpp"

namespace tessera {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// How long an answer that ends a link may take to be delivered before the
// link is torn down regardless.
constexpr double kDeliveryWait = 5.0;
// How long a link may go without a request before the server closes it, by
// default: well past a page's reading time, far below the 12 minutes the
// stack takes to notice on a slow link that its peer went.
constexpr double kIdleTimeout = 300.0;

// The access log: one line per answer, once it is sent.
constexpr const char* kAccessLogger = "tessera.access";

// One unit of work on a link, answered strictly in arrival order.
struct Item {
    enum class Kind { request, reject } kind;
    http::Message message;  // request
    int status = 0;         // reject: the answer's status and text
    std::string text;
    std::shared_ptr<Upload> upload;  // request to a streamed route: its body, as it arrives
    Clock::time_point started;       // when the request's head (or what was rejected) arrived
};

// What went out for an answer, for the access log.
struct Sent {
    nb::object status;         // the status of the answer written
    std::uint64_t body = 0;    // body bytes handed to the link
};

// What reading a link's requests and framing their answers takes. Made
// when a request begins and let go once the link is idle again (nothing
// partly read, nothing unanswered), so an idle link holds none of it: a
// connection in that state is as good as a new one.
struct Reading {
    explicit Reading(std::size_t max_request) : connection(http::Limits{kMaxHeaderBytes, max_request}) {}

    bool idle() const {
        return !upload && !connection.partial() && connection.unanswered() == 0 && !connection.must_close();
    }

    http::ServerConnection connection;
    http::Message request;  // the request being read, its body assembled from the pieces
    Clock::time_point request_started;  // ... when its head arrived
    std::shared_ptr<Upload> upload;  // the streamed request being read, until its end
};

// An accepted link: its stream, its connection state and its queue of work.
struct LinkState {
    LinkState(nb::handle link_, std::size_t max_request)
        : link(nb::borrow(link_)),
          stream(rns::LinkStream::open(link_, 0, 1)),
          max_request(max_request) {}

    nb::object link;
    std::shared_ptr<rns::LinkStream> stream;
    std::size_t max_request;
    // Guarded by the stream's lock:
    std::unique_ptr<Reading> reading;  // see reading_of()
    std::vector<Item> queue;  // a few at most (the connection bounds pipelining); no memory while empty
    // A worker is answering this link's queue, or a handler's task is
    // pending on the loop (the answering resumes when it is done).
    bool dispatching = false;
    Clock::time_point last_byte = Clock::now();
    // The last byte read or answer finished: idle_timeout counts from it.
    Clock::time_point quiet_since = Clock::now();
    // Read without the lock for an early way out, hence atomic.
    std::atomic<bool> ended{false};  // no longer served: removed, or its last answer is queued
};

using StatePtr = std::shared_ptr<LinkState>;

// The message's name for a value: "str", "NoneType", ...
nb::str class_name(nb::handle value) { return nb::borrow<nb::str>(value.type().attr("__name__")); }

class HttpServer {
public:
    HttpServer(nb::handle port, nb::object identity_path, double request_timeout, double read_timeout,
               std::size_t max_request_size, nb::handle allow, std::optional<double> announce_interval,
               nb::handle name, std::optional<double> idle_timeout)
        : port_(checked_port(port)),
          identity_path_(rns::identity_path_or_default(identity_path)),
          request_timeout_(request_timeout),
          read_timeout_(read_timeout),
          idle_timeout_(idle_timeout),
          max_request_size_(max_request_size),
          allow_(AllowList::make(allow)),
          announce_interval_(announce_interval),
          name_(rns::checked_server_name(name)) {
        if (announce_interval && !(*announce_interval > 0)) throw nb::value_error("announce_interval must be positive");
        if (idle_timeout && !(*idle_timeout > 0)) throw nb::value_error("idle_timeout must be positive");
    }

    ~HttpServer() { stop_watch(); }

    static long checked_port(nb::handle port) {
        if (!PyLong_Check(port.ptr())) {
            throw nb::type_error(("port must be an integer, not " + nb::cast<std::string>(class_name(port))).c_str());
        }
        int overflow = 0;
        long value = PyLong_AsLongAndOverflow(port.ptr(), &overflow);
        if (overflow || value < 0 || value > 65535) {
            throw nb::value_error(("port must be between 0 and 65535, not " + nb::cast<std::string>(text_of(port))).c_str());
        }
        return value;
    }

    // ---- route table ----

    void add_handler(nb::object path, nb::object handler, nb::object method, nb::handle allow, bool stream,
                     std::optional<std::size_t> max_size) {
        if (max_size && !stream) throw nb::value_error("max_size applies to streamed routes only (stream=True)");
        nb::object key = nb::make_tuple(method.attr("upper")(), path);
        handlers_[key] = handler;
        route_allow_[key] = AllowList::make(allow);
        if (stream) streams_[key] = max_size ? nb::object(nb::int_(*max_size)) : nb::none();
        else if (streams_.contains(key)) nb::del(streams_[key]);
    }

    nb::object route(nb::object path, nb::object method, nb::object allow, bool stream,
                     std::optional<std::size_t> max_size) {
        nb::object self = nb::find(this);
        allow = AllowList::make(allow);  // a bad list fails here, not when the decorator applies
        // What it uses is kept where the collector sees it: a decorator kept in a route holds the server.
        nb::handle s = self, p = path, m = method, a = allow;
        return make_function(
            [s, p, m, a, stream, max_size](nb::handle handler) {
                nb::cast<HttpServer&>(s).add_handler(nb::borrow(p), nb::borrow(handler), nb::borrow(m), a, stream,
                                                     max_size);
                return nb::borrow(handler);
            },
            {self, path, method, allow}, "decorator");
    }

    // The size limit of a request to a streamed route, found as
    // handle_request finds its handler (the default one's when no route
    // matches); none for other routes. Called by the
    // connection with the link's lock and the GIL held; never throws.
    std::optional<std::size_t> stream_limit(const http::Message& head) {
        if (nb::len(streams_) == 0 && !default_stream_) return std::nullopt;
        try {
            nb::object path = request_path(head.url.empty() ? nb::str("/") : nb::str(head.url.data(), head.url.size()));
            nb::object key = nb::make_tuple(nb::str(head.method.data(), head.method.size()).attr("upper")(), path);
            nb::object chosen;
            if (handlers_.contains(key)) {
                chosen = key;
            } else {
                for (auto [entry, handler] : handlers_) {
                    if (match_pattern(entry[1], path)) {
                        chosen = nb::borrow(entry);
                        break;
                    }
                }
            }
            if (!chosen.is_valid()) return default_stream_;  // the default handler's
            if (!streams_.contains(chosen)) return std::nullopt;
            nb::object size = streams_[chosen];
            return size.is_none() ? SIZE_MAX : nb::cast<std::size_t>(size);
        } catch (nb::python_error&) {
            return std::nullopt;  // a target that is not text: the request fails as a whole one
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // Routes match the request's path: its target without the query, percent-decoded.
    nb::object handle_request(nb::handle link, nb::handle request) {
        nb::object path = request.attr("path");
        nb::object method = request.attr("method").attr("upper")();
        // The server's own list first: a refused peer learns nothing of the routes.
        if (nb::object refused = refusal(link, allow_); !refused.is_none()) return refused;
        nb::object key = nb::make_tuple(method, path);
        auto call = [&](nb::handle entry, nb::handle handler) -> nb::object {
            nb::object allow = route_allow_.contains(entry) ? nb::object(route_allow_[entry]) : nb::none();
            if (nb::object refused = refusal(link, allow); !refused.is_none()) return refused;
            return nb::borrow(handler)(request);
        };
        if (handlers_.contains(key)) return call(key, handlers_[key]);
        for (auto [entry, handler] : handlers_) {
            if (match_pattern(entry[1], path)) return call(entry, handler);
        }
        if (!default_handler_.is_none()) return default_handler_(request);
        return make_response(404, "Not Found");
    }

    static bool match_pattern(nb::handle pattern, nb::handle path) {
        return http::match_pattern(utf8(pattern), utf8(path));
    }

    // ---- lifecycle ----

    // An operation holds its server where the collector sees it (kept), so
    // one that a handler keeps does not keep the server alive.
    nb::object start() {
        nb::object kept = nb::find(this);
        nb::handle self = kept;
        return make_async([self]() {
            HttpServer& s = nb::cast<HttpServer&>(self);
            s.loop_ = nb::module_::import_("asyncio").attr("_get_running_loop")();  // the handlers' loop
            nb::object identity = rns::load_or_create_identity(s.identity_path_);
            // The stack refuses a second destination with the same hash, and a
            // restart with the same identity has the same hash.
            if (!s.destination_.is_none()) rns::deregister(s.destination_);
            s.destination_ = rns::inbound_destination(identity, s.port_);
            auto serve = [self](nb::object) {
                HttpServer& s = nb::cast<HttpServer&>(self);
                s.with_links([&] { s.running_ = true; });
                rns::set_accepts_links(s.destination_, true);
                rns::set_link_established_callback(s.destination_, self.attr("_on_link"));
                nb::bytes app_data = rns::announce_app_data(s.name_, s.port_);
                rns::announce_now(s.destination_, app_data);
                if (s.announce_interval_) s.announcer_.start(s.destination_, *s.announce_interval_, app_data);
                s.start_watch(nb::borrow(self));
                return Step::done();
            };
            // Nodes take an announce only from a later second than the one they hold.
            double delay = rns::announce_delay(s.destination_);
            if (delay > 0) return Step::await(Signal::make()->wait(delay), serve);
            return serve(nb::none());
        }, {kept});
    }

    nb::object stop() {
        nb::object kept = nb::find(this);
        nb::handle self = kept;
        return make_async([self]() {
            HttpServer& s = nb::cast<HttpServer&>(self);
            // The flag and the table change together: a link that arrives
            // from here on is refused by _on_link.
            std::vector<StatePtr> all;
            s.with_links([&] {
                s.running_ = false;
                all.swap(s.links_);
            });
            for (const StatePtr& state : all) {
                mark_removed(state);
                // A teardown may call _on_close before it returns: no lock is held here.
                rns::teardown(state->link);
            }
            if (!s.destination_.is_none()) rns::set_accepts_links(s.destination_, false);
            s.announcer_.stop();
            s.stop_watch();
            for (const std::shared_ptr<Signal>& waiter : std::exchange(s.stop_waiters_, {})) waiter->set();
            return Step::done();
        }, {kept});
    }

    // _stopped(): an awaitable that ends once the server is stopped (at
    // once when it is not running).
    nb::object stopped() {
        nb::object self = nb::find(this);
        return make_async([self]() {
            HttpServer& s = nb::cast<HttpServer&>(self);
            if (!s.running_) return Step::done();
            std::shared_ptr<Signal> signal = Signal::make();
            s.stop_waiters_.push_back(signal);
            return Step::await(signal->wait(-1), [](nb::object) { return Step::done(); });
        });
    }

    void on_link(nb::object link) {
        if (!running_) {
            rns::teardown(link);
            return;
        }
        nb::object self = nb::find(this);
        auto state = std::make_shared<LinkState>(link, max_request_size_);
        rns::set_link_closed_callback(link, self.attr("_on_close"));
        rns::answer_every_keepalive(link);
        bool accepted = false;
        with_links([&] {
            accepted = running_;
            if (accepted) links_.push_back(state);
        });
        if (!accepted) {  // stopped meanwhile
            rns::teardown(link);
            return;
        }
        if (log_enabled()) log_line(nb::str("Connected: ") + rns::link_text(link));
        // The ready callback goes on only now that the state is complete. A
        // link closed meanwhile lets go of it again (the callback would keep
        // the state alive): mark_removed() sets `ended` before it closes.
        state->stream->on_ready(
            [self, state](std::size_t ready) { nb::cast<HttpServer&>(self).on_ready(state, ready); });
        if (state->ended) {
            state->stream->close();
            return;
        }
        read_and_answer(state);  // bytes that arrived before the callback was on
    }

    void on_close(nb::handle link) {
        if (StatePtr removed = take_link([&](const LinkState& s) { return s.link.is(link); })) mark_removed(removed);
    }

    nb::object send_response(nb::object writer, nb::object response) {
        nb::object kept = nb::find(this);
        nb::handle self = kept, w = writer, r = response;
        return make_async([self, w, r]() {
            auto send = [self, w](nb::object answer) {
                nb::cast<HttpServer&>(self).write_to(w, answer);
                return Step::done();
            };
            if (is_awaitable(r)) return Step::await(nb::borrow(r), send);
            return send(nb::borrow(r));
        }, {kept, writer, response});
    }

    // Writes an answer on a writer given from Python; a failure removes the
    // writer's link and tears it down.
    void write_to(nb::handle writer, nb::handle response) {
        try {
            nb::bytes data = message_bytes(response);
            writer.attr("write")(data);
            writer.attr("flush")();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            auto* stream = nb::isinstance<rns::LinkStream>(writer) ? nb::inst_ptr<rns::LinkStream>(writer) : nullptr;
            if (StatePtr failed = take_link([&](const LinkState& s) { return stream && s.stream.get() == stream; })) {
                mark_removed(failed);
                rns::teardown(failed->link);
            }
        }
    }

    // ---- reading ----

    void on_ready(const StatePtr& state, std::size_t ready) {
        if (log_enabled("tessera.server", kLogDebug)) {
            log_line(nb::str("Reader ready {}: {}").format(rns::link_text(state->link), ready), "tessera.server", kLogDebug);
        }
        read_and_answer(state);
    }

    void read_and_answer(const StatePtr& state) {
        if (state->ended) return;
        std::unique_lock<std::mutex> lock = state->stream->lock();
        if (state->ended) return;
        // Reading and feeding under the link's lock keeps the bytes in arrival order.
        std::string data;
        if (!state->stream->read(data)) return;
        state->last_byte = Clock::now();
        std::vector<http::Event> events;
        reading_of(*state).connection.receive(data, events);
        if (!take(*state, events)) {
            // An upload's handler fell too far behind: the rest cannot be held.
            lock.unlock();
            if (take_link([&](const LinkState& s) { return &s == state.get(); })) mark_removed(state);
            rns::teardown(state->link);
            return;
        }
        // Handlers never run on the thread that delivered the bytes (with
        // tessera's own link stream, the stack's receive thread): a worker
        // answers (a streamed upload's handler waits there for pieces this
        // thread goes on delivering).
        answer_soon(state, std::move(lock));
    }

    // Turns the connection's events into work: whole requests for the
    // handlers, streamed ones as soon as their head is read (their body
    // goes to the handler as it arrives), or the rejection that ends the
    // link (after which the connection reads nothing more). Under the
    // link's lock. False when an upload was cut: the link must go.
    static bool take(LinkState& state, std::vector<http::Event>& events) {
        Reading& r = *state.reading;
        for (http::Event& event : events) {
            switch (event.kind) {
            case http::Event::Kind::head:
                if (event.limit) {
                    r.upload = std::make_shared<Upload>(state.max_request, state.stream);
                    state.queue.push_back({Item::Kind::request, std::move(event.head), 0, {}, r.upload, state.last_byte});
                    break;
                }
                r.request = std::move(event.head);
                r.request_started = state.last_byte;
                break;
            case http::Event::Kind::body:
                if (r.upload) {
                    if (!r.upload->put(std::move(event.data))) return false;
                    break;
                }
                if (!r.request.body) r.request.body.emplace();
                r.request.body->append(event.data);
                break;
            case http::Event::Kind::end:
                if (r.upload) {
                    r.upload->end();
                    r.upload.reset();
                    break;
                }
                r.request.trailers = std::move(event.trailers);
                r.request.complete = true;
                state.queue.push_back({Item::Kind::request, std::exchange(r.request, {}), 0, {}, {}, r.request_started});
                break;
            case http::Event::Kind::reject:
                if (r.upload) {
                    r.upload->fail(event.text);
                    r.upload.reset();
                }
                state.queue.push_back({Item::Kind::reject, {}, event.status, std::move(event.text), {}, state.last_byte});
                state.ended = true;
                break;
            }
        }
        return true;
    }

    // The link's reading state, made if it has none (under the link's lock).
    Reading& reading_of(LinkState& state) {
        if (!state.reading) {
            state.reading = std::make_unique<Reading>(state.max_request);
            state.reading->connection.set_limit_for([this](const http::Message& head) { return stream_limit(head); });
        }
        return *state.reading;
    }

    // ---- answering ----

    // Has a worker answer the link's queue unless one does already (or a
    // handler's task is pending). Under the link's lock, which it lets go.
    void answer_soon(const StatePtr& state, std::unique_lock<std::mutex> lock) {
        if (state->dispatching || state->queue.empty()) return;
        state->dispatching = true;
        lock.unlock();
        nb::object self = nb::find(this);
        rns::run_on_worker([self, state] { nb::cast<HttpServer&>(self).answer_queue(state); });
    }

    // Runs one answer's work: an error outside the answer's own guards ends
    // that answer only; the link's later requests go on.
    static void guarded(const std::function<void()>& work) { rns::run_reporting(work, "tessera: answering a request"); }

    // On a worker: answers the link's queue in order until it is empty or a
    // handler's task is left pending on the loop (which resumes it).
    void answer_queue(const StatePtr& state) {
        for (;;) {
            Item item;
            {
                std::unique_lock<std::mutex> lock = state->stream->lock();
                if (state->queue.empty()) {
                    // An idle link holds no room for work and no reading state.
                    std::vector<Item>().swap(state->queue);
                    if (state->reading && state->reading->idle()) state->reading.reset();
                    state->dispatching = false;
                    state->quiet_since = Clock::now();
                    return;
                }
                item = std::move(state->queue.front());
                state->queue.erase(state->queue.begin());
            }
            bool done = true;
            guarded([&] { done = answer(state, item); });
            if (!done) return;
        }
    }

    // False when the handler's answer is a task left on the loop.
    bool answer(const StatePtr& state, Item& item) {
        if (item.kind == Item::Kind::request) {
            nb::object result, context;
            {
                PeerScope peer(state->link);  // current_peer() for the handler and what it awaits
                result = respond(state, item.message, item.upload);
                if (is_awaitable(result)) context = nb::module_::import_("contextvars").attr("copy_context")();
            }
            if (context.is_valid()) {
                await_on_loop(state, std::make_shared<Item>(std::move(item)), result, context);
                return false;
            }
            finish(state, item, result);
            return true;
        }
        log_access(state, item, send(state, make_response(item.status, item.text)));
        // The link ends once the peer has the answer.
        if (take_link([&](const LinkState& s) { return &s == state.get(); })) mark_removed(state);
        state->stream->end_after_delivery(kDeliveryWait);
        return true;
    }

    // The handler's result (an answer, or an awaitable of one), or the
    // server's own answer when there is none to send.
    nb::object respond(const StatePtr& state, const http::Message& message, const std::shared_ptr<Upload>& upload) {
        nb::object request;
        try {
            request = request_from_message(message);
            if (upload) request.attr("body") = request_stream(upload);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return make_response(400, error_text(e));
        }
        try {
            return handle_request(state->link, request);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return handler_failed(state, e.value());
        }
    }

    nb::object handler_failed(const StatePtr& state, nb::handle error) {
        return failed(state, nb::str("{}: {}").format(class_name(error), error), nb::cast<std::string>(text_of(error)));
    }

    // Sends the handler's answer (a 500 for anything else), lets go of its
    // upload and logs it.
    void finish(const StatePtr& state, const Item& item, nb::handle result) {
        if (item.upload) item.upload->leave();
        nb::object response = nb::borrow(result);
        if (!is_response(response)) {
            nb::str what = nb::str("handler returned {}, not HttpResponse").format(class_name(response));
            response = failed(state, what, nb::cast<std::string>(what));
        }
        log_access(state, item, send(state, response));
    }

    // ---- handlers' awaitables, on the loop ----

    // The loop the handlers' tasks run on: the one the server was started
    // on while it runs, else the process's own (support.hpp).
    nb::object handler_loop() {
        if (loop_.is_valid() && !loop_.is_none() && !nb::cast<bool>(loop_.attr("is_closed")()) &&
            nb::cast<bool>(loop_.attr("is_running")())) {
            return loop_;
        }
        return tessera_loop();
    }

    // Runs the awaitable as a task on the handlers' loop, in `context`;
    // once it is done, a worker sends its answer and goes on with the link's
    // queue.
    void await_on_loop(const StatePtr& state, std::shared_ptr<Item> item, nb::object awaitable, nb::object context) {
        nb::object self = nb::find(this);
        nb::object start = nb::cpp_function([self, state, item, awaitable]() {
            nb::cast<HttpServer&>(self).start_task(state, item, awaitable);
        });
        nb::object loop = handler_loop();
        try {
            loop.attr("call_soon_threadsafe")(start, nb::arg("context") = context);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_RuntimeError)) throw;
            // Closed meanwhile: the process's own loop takes it.
            tessera_loop().attr("call_soon_threadsafe")(start, nb::arg("context") = context);
        }
    }

    // On the loop: starts the handler's task (its first step at once) and
    // has its outcome answered by a worker.
    void start_task(const StatePtr& state, std::shared_ptr<Item> item, nb::handle awaitable) {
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
            task_done(state, item, nb::none(), nb::borrow(e.value()));
            return;
        }
        if (nb::cast<bool>(task.attr("done")())) {
            settle_task(state, item, task);
            return;
        }
        tasks_.attr("add")(task);  // the loop keeps only weak references
        nb::object self = nb::find(this);
        task.attr("add_done_callback")(nb::cpp_function([self, state, item](nb::handle done) {
            HttpServer& s = nb::cast<HttpServer&>(self);
            s.tasks_.attr("discard")(done);
            s.settle_task(state, item, done);
        }));
    }

    // On the loop: the task's answer or error, handed to a worker.
    void settle_task(const StatePtr& state, std::shared_ptr<Item> item, nb::handle task) {
        nb::object error = nb::none();
        if (nb::cast<bool>(task.attr("cancelled")())) {
            error = nb::module_::import_("asyncio").attr("CancelledError")("the handler's task was cancelled");
        } else {
            error = task.attr("exception")();
        }
        task_done(state, item, error.is_none() ? task.attr("result")() : nb::none(), error);
    }

    void task_done(const StatePtr& state, std::shared_ptr<Item> item, nb::object result, nb::object error) {
        nb::object self = nb::find(this);
        rns::run_on_worker([self, state, item, result, error] {
            HttpServer& s = nb::cast<HttpServer&>(self);
            guarded([&] { s.finish(state, *item, error.is_none() ? result : s.handler_failed(state, error)); });
            s.answer_queue(state);
        });
    }

    // "<link> GET /path?query 200 1234 5.2ms identity=<hash>": the request
    // ("- -" for what was rejected unread), the answer's status, its body
    // bytes sent and the time from the request's arrival to its answer's
    // end; the identity when the peer identified on its link. Nothing is
    // worked out while the access logger is off.
    static void log_access(const StatePtr& state, const Item& item, const Sent& sent) {
        if (!log_enabled(kAccessLogger)) return;
        try {
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - item.started).count();
            char numbers[64];
            std::snprintf(numbers, sizeof numbers, "%llu %.1fms", static_cast<unsigned long long>(sent.body), ms);
            const bool known = item.kind == Item::Kind::request;
            PyObject* text = PyUnicode_FromFormat(
                "%U %s %s %S %s", rns::link_text(state->link).ptr(), known ? item.message.method.c_str() : "-",
                known ? item.message.url.c_str() : "-", sent.status.ptr(), numbers);
            if (!text) throw nb::python_error();
            nb::str line = nb::steal<nb::str>(text);
            nb::object identity = rns::remote_identity_hash(state->link);
            if (!identity.is_none()) line = nb::str("{} identity={}").format(line, identity);
            log_line(line, kAccessLogger);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;  // a line that cannot be made is left out
        }
    }

    // A handler's failure: logged, answered 500 with a short text.
    static nb::object failed(const StatePtr& state, nb::handle log_text, const std::string& text) {
        log_line(nb::str("{} Error: {}").format(rns::link_text(state->link), log_text));
        return make_response(500, text);
    }

    // Writes an answer whole, or nothing of it: an answer that cannot be
    // framed is replaced by a 500. A failed write ends the link. A body
    // given as pieces goes out as they are produced (send_streamed).
    Sent send(const StatePtr& state, nb::handle response) {
        if (BodySource::streamed(response.attr("body"))) return send_streamed(state, response);
        std::string data;
        Sent sent{nb::borrow(response.attr("status"))};
        auto replace = [&](nb::handle log_text) {
            nb::object error = failed(state, nb::str("answer cannot be written: {}").format(log_text), "Answer cannot be written");
            data = frame(*state, error, sent.body);
            sent.status = error.attr("status");
        };
        try {
            data = frame(*state, response, sent.body);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            replace(e.value());
        } catch (const http::SerializeError& e) {
            replace(nb::str(e.what()));
        }
        try {
            state->stream->write_all(data.data(), data.size());
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            if (take_link([&](const LinkState& s) { return &s == state.get(); })) mark_removed(state);
            rns::teardown(state->link);
        }
        return sent;
    }

    // ---- answers in pieces ----

    // An answer whose body is an iterable, an asynchronous iterable or a
    // file: its head framed with the body to follow (the Content-Length the
    // handler gave, else chunked), then each piece as it is produced, so
    // memory holds one piece whatever the size. An answer that cannot be
    // framed is replaced by a 500; once the head is out, a producer that
    // fails or a link that goes can only end the link. The producer is
    // closed in every case (no body is read at all for HEAD, 304, ...).
    Sent send_streamed(const StatePtr& state, nb::handle response) {
        std::unique_ptr<BodySource> source;
        http::Framing framing;
        std::string head;
        std::optional<std::string> refused;
        try {
            // An asynchronous iterator is driven on the handlers' loop, as their tasks are.
            nb::object body = response.attr("body");
            source = BodySource::make(body, nb::hasattr(body, "__aiter__") ? handler_loop() : nb::none());
            nb::object bare = nb::module_::import_("tessera.types").attr("HttpResponse")(
                response.attr("status"), response.attr("reason"), response.attr("version"), response.attr("headers"));
            MessageParts parts(bare);
            std::unique_lock<std::mutex> lock = state->stream->lock();
            head = reading_of(*state).connection.answer(parts.view(), &framing, true);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            refused = nb::cast<std::string>(text_of(e.value()));
        } catch (const http::SerializeError& e) {
            refused = e.what();
        }
        if (refused) {
            if (source) source->close();
            return send(state, failed(state, nb::str("answer cannot be written: {}").format(nb::str(refused->c_str())),
                                      "Answer cannot be written"));
        }
        Sent sent{nb::borrow(response.attr("status"))};
        bool whole = false;
        try {
            state->stream->write_all(head.data(), head.size());
            if (framing.body) send_body(*state->stream, *source, framing, &sent.body);
            whole = true;
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) {
                source->close();
                throw;
            }
            if (!e.matches(PyExc_ConnectionError)) {
                log_line(nb::str("{} Error: body failed: {}: {}").format(rns::link_text(state->link),
                                                                        class_name(e.value()), e.value()));
            }
        }
        source->close();
        if (whole) return sent;
        // The answer is cut short: only the link's end tells the peer.
        if (take_link([&](const LinkState& s) { return &s == state.get(); })) mark_removed(state);
        rns::teardown(state->link);
        return sent;
    }

    // The byte form of the answer to the link's oldest unanswered request,
    // framed by the connection (no body after HEAD, 1xx, 204 or 304; every
    // other answer framed). Values convert as bytes(response) converts them.
    // `body` is set to the size of the body it carries.
    std::string frame(LinkState& state, nb::handle response, std::uint64_t& body) {
        MessageParts parts(response);
        std::unique_lock<std::mutex> lock = state.stream->lock();
        http::Framing framing;
        std::string data = reading_of(state).connection.answer(parts.view(), &framing);
        body = framing.body && parts.view().body ? parts.view().body->size() : 0;
        return data;
    }

    // ---- time-outs: a request that stalls half way is answered 408, an idle link ends ----

    // Cleared by stop(); the timer's next look then ends the looking.
    struct Watch {
        std::atomic<bool> on{true};
    };

    void start_watch(nb::object self) {
        if (watch_) return;
        watch_ = std::make_shared<Watch>();
        look_later(self, watch_);
    }

    void stop_watch() {
        if (watch_) watch_->on = false;
        watch_.reset();
    }

    void look_later(nb::object self, std::shared_ptr<Watch> watch) {
        double shortest = idle_timeout_ ? std::min(read_timeout_, *idle_timeout_) : read_timeout_;
        auto period = std::chrono::duration<double>(std::clamp(shortest / 4, 0.05, 1.0));
        rns::run_at(Clock::now() + std::chrono::duration_cast<Clock::duration>(period), [self, watch] {
            if (!watch->on) return;
            HttpServer& s = nb::cast<HttpServer&>(self);
            s.look_at_links();
            s.look_later(self, watch);
        });
    }

    // On the timer's thread: nothing here waits (a 408 goes to a worker).
    void look_at_links() {
        auto now = Clock::now();
        auto stall = std::chrono::duration<double>(read_timeout_);
        auto idle = std::chrono::duration<double>(idle_timeout_.value_or(0));
        std::vector<StatePtr> quiet;
        for (const StatePtr& state : snapshot()) {
            std::unique_lock<std::mutex> lock = state->stream->lock();
            if (state->ended) continue;
            if (state->reading && state->reading->connection.partial()) {
                // A peer is not stalled while a streamed handler is behind: credit holds it.
                auto heard = state->last_byte;
                if (state->reading->upload) heard = std::max(heard, state->reading->upload->taken_at());
                if (now - heard < stall) continue;
                std::vector<http::Event> events;
                state->reading->connection.time_out(events);
                take(*state, events);
                answer_soon(state, std::move(lock));
            } else if (idle_timeout_ && !state->dispatching && state->queue.empty() &&
                       now - std::max(state->quiet_since, state->last_byte) >= idle) {
                state->ended = true;  // what arrives from now on is not read
                quiet.push_back(state);
            }
        }
        for (const StatePtr& state : quiet) {
            if (!take_link([&](const LinkState& s) { return &s == state.get(); })) continue;  // closed meanwhile
            mark_removed(state);
            log_line(nb::str("Idle, closed: ") + rns::link_text(state->link));
            rns::teardown(state->link);
        }
    }

    // ---- link table ----

    template <typename F>
    void with_links(F&& f) {
        std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(links_mutex_);
        f();
    }

    // Removes and returns the first entry that `match` picks, if any.
    template <typename Match>
    StatePtr take_link(Match&& match) {
        StatePtr taken;
        with_links([&] {
            auto it = std::find_if(links_.begin(), links_.end(), [&](const StatePtr& s) { return match(*s); });
            if (it == links_.end()) return;
            taken = *it;
            links_.erase(it);
        });
        return taken;
    }

    std::vector<StatePtr> snapshot() {
        std::vector<StatePtr> copy;
        with_links([&] { copy = links_; });
        return copy;
    }

    // A removed link reads nothing more; closing its stream also breaks the
    // cycle link -> reader -> ready callback -> link state -> link.
    static void mark_removed(const StatePtr& state) {
        std::unique_lock<std::mutex> lock = state->stream->lock();
        state->ended = true;
        state->queue.clear();
        if (state->reading && state->reading->upload) {
            state->reading->upload->fail("Link closed");
            state->reading->upload.reset();
        }
        state->stream->close();
    }

    nb::dict links_dict() {
        nb::dict out;
        for (const StatePtr& state : snapshot()) out[state->link] = nb::make_tuple(state->link, state->stream);
        return out;
    }

    // ---- cyclic garbage collection: what the server holds of Python's ----

    static int traverse(PyObject* self, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(self));
        if (!nb::inst_ready(self)) return 0;
        HttpServer* s = nb::inst_ptr<HttpServer>(self);
        Py_VISIT(s->handlers_.ptr());
        Py_VISIT(s->streams_.ptr());
        Py_VISIT(s->default_handler_.ptr());
        Py_VISIT(s->destination_.ptr());
        Py_VISIT(s->route_allow_.ptr());
        Py_VISIT(s->loop_.ptr());
        Py_VISIT(s->tasks_.ptr());
        return 0;
    }

    static int clear(PyObject* self) {
        if (!nb::inst_ready(self)) return 0;
        HttpServer* s = nb::inst_ptr<HttpServer>(self);
        s->handlers_ = nb::dict();
        s->streams_ = nb::dict();
        s->default_handler_ = nb::none();
        s->destination_ = nb::none();
        s->route_allow_ = nb::dict();
        s->loop_ = nb::none();
        s->tasks_ = nb::steal(PySet_New(nullptr));  // no import: this may run as the interpreter ends
        return 0;
    }

    long port_;
    std::string identity_path_;
    double request_timeout_;  // stored only: see the docstring
    double read_timeout_;
    std::optional<double> idle_timeout_;
    std::size_t max_request_size_;
    nb::object destination_ = nb::none();
    nb::dict handlers_;
    nb::dict streams_;  // (METHOD, path) of a streamed route -> its max_size, None for no limit
    nb::object default_handler_ = nb::none();
    std::optional<std::size_t> default_stream_;  // the default handler streams: its limit
    nb::object allow_;         // _AllowList of the whole server, or None
    nb::dict route_allow_;     // (METHOD, path) -> _AllowList of the route, or None
    std::optional<double> announce_interval_;
    std::optional<std::string> name_;  // announced with the port, for directories of sites
    rns::Announcer announcer_;
    std::mutex links_mutex_;     // guards links_ and the changes of running_
    std::atomic<bool> running_{false};
    std::vector<StatePtr> links_;
    std::shared_ptr<Watch> watch_;
    std::vector<std::shared_ptr<Signal>> stop_waiters_;  // _stopped() awaiting; the GIL guards it
    nb::object loop_;  // the loop start() was awaited on (None without one)
    nb::object tasks_ = nb::steal(PySet_New(nullptr));  // handlers' tasks not yet done
};

PyType_Slot server_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(&HttpServer::traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&HttpServer::clear)},
    {0, nullptr},
};

}  // namespace

constexpr const char* kServeForeverDoc =
    "Serve until cancelled or stopped: starts the server unless it runs, returns once\n"
    "`stop()` is awaited elsewhere, and stops the server when cancelled (Ctrl-C under\n"
    "asyncio.run). Also `async with server:`, which starts it and stops it on the way out.\n\n"
    "Example::\n\n"
    "    async def main():\n"
    "        async with HttpServer(8080) as server:\n"
    "            print(server.destination_hash)\n"
    "            await server.serve_forever()";

void init_server(nb::module_& m) {
    nb::class_<HttpServer>(m, "HttpServer", "HTTP/1.1 server using RNS for transport.", nb::type_slots(server_slots),
                           nb::is_weak_referenceable())
        .def(nb::init<nb::handle, nb::object, double, double, std::size_t, nb::handle, std::optional<double>,
                      nb::handle, std::optional<double>>(),
             nb::arg("port"), nb::arg("identity_path").none() = nb::none(), nb::arg("request_timeout") = 60.0,
             nb::arg("read_timeout") = 30.0, nb::kw_only(), nb::arg("max_request_size") = 16 * 1024 * 1024,
             nb::arg("allow").none() = nb::none(), nb::arg("announce_interval").none() = 1800.0,
             nb::arg("name").none() = nb::none(), nb::arg("idle_timeout").none() = kIdleTimeout,
             nb::sig("def __init__(self, port: int, identity_path: str | None = None, request_timeout: float = 60.0, "
                     "read_timeout: float = 30.0, *, max_request_size: int = 16777216, "
                     "allow: collections.abc.Iterable[str | bytes] | str | os.PathLike[str] | None = None, "
                     "announce_interval: float | None = 1800.0, name: str | None = None, "
                     "idle_timeout: float | None = 300.0) -> None"),
             "Create a server; nothing touches the network until `start`.\n\n"
             "Args:\n"
             "    port: Port number, the aspect of the server's destination\n"
             "    identity_path: Identity file (default None: ~/.tessera/identity, created on first use)\n"
             "    request_timeout: Accepted for compatibility and ignored (default 60.0): the server does not\n"
             "        bound a handler's run, which a thread cannot be stopped in; a handler bounds its own\n"
             "        work (asyncio.timeout), and a client's request_timeout bounds what its caller waits\n"
             "    read_timeout: Seconds a partly received request may stall before it is answered 408\n"
             "        (default 30.0)\n"
             "    max_request_size: Largest request accepted, head and body, in bytes (default 16777216,\n"
             "        16 MiB); a larger one is answered 413. For streamed routes (see `route`): the most\n"
             "        bytes of a body held for a handler that has not taken them yet\n"
             "    allow: Identity hashes admitted (hex text or 16 bytes), or the path of a file of them, one a\n"
             "        line, `#` comments, read again when it changes (default None: everyone). A peer that has\n"
             "        not identified on its link is answered 401, one not listed 403\n"
             "    announce_interval: Seconds between announces while running (default 1800.0); None announces\n"
             "        only at start\n"
             "    name: A name for directories of sites, carried by every announce with the port (default\n"
             "        None: listed by hash); 1 to 64 bytes of UTF-8, no control characters\n"
             "    idle_timeout: Seconds a link may go without a request before the server closes it\n"
             "        (default 300.0); the peer's next request connects again. None keeps idle links\n"
             "        as long as the peer's keep-alives come")
        .def_prop_ro("port", [](HttpServer& s) { return s.port_; }, "Get the server port.")
        .def_prop_ro(
            "destination_hash",
            [](HttpServer& s) -> nb::object {
                if (s.destination_.is_none()) return nb::none();
                nb::object hexhash = rns::destination_hexhash(s.destination_);
                if (!nb::isinstance<nb::str>(hexhash)) throw nb::builtin_exception(nb::exception_type::runtime_error, "destination hash is not text");
                return hexhash;
            },
            nb::sig("def destination_hash(self, /) -> str | None"), "Get the server destination hash as hex string.")
        .def_prop_ro("is_running", [](HttpServer& s) { return s.running_.load(); }, "Check if server is running.")
        .def("route", &HttpServer::route, nb::arg("path"), nb::arg("method") = "GET", nb::kw_only(),
             nb::arg("allow").none() = nb::none(), nb::arg("stream") = false, nb::arg("max_size").none() = nb::none(),
             nb::sig("def route(self, path: str, method: str = 'GET', *, "
                     "allow: collections.abc.Iterable[str | bytes] | str | os.PathLike[str] | None = None, "
                     "stream: bool = False, max_size: int | None = None) -> "
                     "collections.abc.Callable[[tessera.server.HandlerType], tessera.server.HandlerType]"),
             "Decorator to register a handler for a path and method.\n\n"
             "Args:\n"
             "    path: The path, or a pattern (``*`` matches any rest)\n"
             "    method: HTTP method (default \"GET\")\n"
             "    stream: Take the request body in pieces as it arrives (default False): the\n"
             "        handler is called once the head is read, with ``request.body`` a\n"
             "        RequestStream; max_request_size then bounds only how far the handler\n"
             "        may fall behind a client that takes no credit (others wait for it)\n"
             "    max_size: Largest request to a streamed route, head and body, in bytes\n"
             "        (default None: no limit); a larger one is answered 413\n\n"
             "Example::\n\n"
             "    @server.route(\"/api/data\")\n"
             "    def get_data(request):\n"
             "        return HttpResponse(200, body=b\"OK\")\n\n"
             "    @server.route(\"/upload\", method=\"PUT\", stream=True, max_size=1 << 34)\n"
             "    async def upload(request):\n"
             "        async for piece in request.body:\n"
             "            ...\n"
             "        return HttpResponse(201)\n\n"
             "allow, when given, admits only those identities to the route (as HttpServer's allow;\n"
             "the server's own list applies too).\n")
        .def("add_handler", &HttpServer::add_handler, nb::arg("path"), nb::arg("handler").none(), nb::arg("method") = "GET",
             nb::kw_only(), nb::arg("allow").none() = nb::none(), nb::arg("stream") = false,
             nb::arg("max_size").none() = nb::none(),
             nb::sig("def add_handler(self, path: str, handler: tessera.server.HandlerType, method: str = 'GET', *, "
                     "allow: collections.abc.Iterable[str | bytes] | str | os.PathLike[str] | None = None, "
                     "stream: bool = False, max_size: int | None = None) -> None"),
             "Add a handler for a path and method (allow, stream and max_size as for `route`).")
        .def("set_default_handler",
             [](HttpServer& s, nb::object h, bool stream, std::optional<std::size_t> max_size) {
                 if (max_size && !stream) throw nb::value_error("max_size applies to a streamed handler only (stream=True)");
                 s.default_handler_ = h;
                 s.default_stream_ = stream && !h.is_none() ? std::optional(max_size.value_or(SIZE_MAX)) : std::nullopt;
             },
             nb::arg("handler").none(), nb::kw_only(), nb::arg("stream") = false, nb::arg("max_size").none() = nb::none(),
             nb::sig("def set_default_handler(self, handler: tessera.server.HandlerType | None, *, "
                     "stream: bool = False, max_size: int | None = None) -> None"),
             "Set a default handler for the requests no route takes (stream and max_size as for `route`).")
        .def("_handle_request", &HttpServer::handle_request, nb::arg("link").none(), nb::arg("request").none(),
             "Handle incoming HTTP request.")
        .def("_match_pattern", [](HttpServer&, nb::handle p, nb::handle q) { return HttpServer::match_pattern(p, q); },
             nb::arg("pattern"), nb::arg("path"), "Simple pattern matching for routes.")
        .def("start", &HttpServer::start, nb::sig("def start(self) -> collections.abc.Awaitable[None]"), "Start the HTTP server.")
        .def("stop", &HttpServer::stop, nb::sig("def stop(self) -> collections.abc.Awaitable[None]"), "Stop the HTTP server.")
        .def("serve_forever", [](nb::handle self) { return serve_forever(self, self); },
             nb::sig("def serve_forever(self) -> collections.abc.Awaitable[None]"), kServeForeverDoc)
        .def("__aenter__", &enter_serving, nb::sig("def __aenter__(self) -> collections.abc.Awaitable[typing.Self]"),
             "Start the server (unless it runs).")
        .def("__aexit__", [](nb::handle self, nb::handle, nb::handle, nb::handle) { return exit_serving(self); },
             nb::arg("exc_type").none(), nb::arg("exc").none(), nb::arg("traceback").none(),
             nb::sig("def __aexit__(self, exc_type: type[BaseException] | None, exc: BaseException | None, "
                     "traceback: types.TracebackType | None) -> collections.abc.Awaitable[None]"),
             "Stop the server (unless stopped already).")
        .def("_stopped", &HttpServer::stopped, "An awaitable that ends once the server is stopped.")
        .def("_on_link", &HttpServer::on_link, nb::arg("link"), "Handle incoming link.")
        .def("_on_close", &HttpServer::on_close, nb::arg("link").none(), "Handle link close.")
        .def("_send_response", &HttpServer::send_response, nb::arg("writer").none(), nb::arg("response").none(),
             "Send response back on the link.")
        .def_static("_default_identity_path", &rns::default_identity_path, "Get default identity path.")
        .def("_load_or_create_identity", [](HttpServer& s) { return rns::load_or_create_identity(s.identity_path_); },
             "Load existing identity or create new one.")
        .def_prop_ro("_port", [](HttpServer& s) { return s.port_; })
        .def_prop_ro("_identity_path", [](HttpServer& s) { return s.identity_path_; })
        .def_rw("_request_timeout", &HttpServer::request_timeout_)
        .def_rw("_read_timeout", &HttpServer::read_timeout_)
        .def_rw("_idle_timeout", &HttpServer::idle_timeout_)
        .def_rw("_max_request_size", &HttpServer::max_request_size_)
        .def_prop_ro("_destination", [](HttpServer& s) { return s.destination_; })
        .def_prop_ro("_handlers", [](HttpServer& s) { return s.handlers_; })
        .def_prop_rw("_default_handler", [](HttpServer& s) { return s.default_handler_; },
                     [](HttpServer& s, nb::object h) { s.default_handler_ = h; })
        .def_prop_ro("_running", [](HttpServer& s) { return s.running_.load(); })
        .def_prop_ro("_links", &HttpServer::links_dict);

    m.def("await_in_sync", &await_in_sync, nb::arg("awaitable").none(),
          nb::sig("def await_in_sync(awaitable: collections.abc.Awaitable[typing.Any]) -> typing.Any"),
          "Run any awaitable from synchronous code safely: to its result, on a new event loop made\n"
          "for this call; its errors pass unchanged. Raises RuntimeError on a thread whose event loop\n"
          "is running (waiting there would block that loop): await the awaitable there instead.");
    m.attr("HandlerType") = handler_type();
    init_uploads(m);
    init_files(m);
    init_access(m);
}

}  // namespace tessera

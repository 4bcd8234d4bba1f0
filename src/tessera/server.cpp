// tessera.server: HttpServer, its route table, link handling and command line.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "awaitable.hpp"
#include "http/parser.hpp"
#include "http/route.hpp"
#include "reticulum/identity.hpp"
#include "reticulum/stack.hpp"
#include "support.hpp"
#include "types.hpp"

namespace tessera {
namespace {

using Clock = std::chrono::steady_clock;

// The cap on one request's header section (64 KiB), given to every link's reader; going past it
// queues a 413 and closes the link.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// One unit of work on a link, answered strictly in arrival order.
struct Item {
    // The kind picks the answer: request goes to a handler, bad_request gives 400, too_large gives
    // 413 and timeout gives 408; after a too_large or timeout answer the link is ended.
    enum class Kind { request, bad_request, too_large, timeout } kind;
    http::Message message;  // request
    std::string text;       // body of the error answers
};

// An accepted link: its buffer, its stream reader and its queue of work.
struct LinkState {
    // Each link's reader gets the fixed header cap and the server's max_request_size as its second
    // limit.
    LinkState(nb::object link_, std::size_t max_request)
        : link(std::move(link_)), reader(http::Kind::request, {kMaxHeaderBytes, max_request}) {}

    nb::object link;
    // Set to None by mark_removed, which on_ready checks before reading.
    nb::object buffer;  // the link's _Buffer (or whatever the stack gave)
    std::mutex mutex;   // guards everything below; never taken while holding the GIL
    http::StreamReader reader;
    std::deque<Item> queue;
    // Only the thread that set this runs the drain loop, so answers leave in queue order while
    // other threads only append to the queue.
    bool dispatching = false;  // a thread is answering this link's queue
    // Read without the lock for an early way out, hence atomic.
    std::atomic<bool> closing{false};  // an answer that ends the link is queued
    // Set under the link's lock by mark_removed and read without it for on_ready's early exit.
    std::atomic<bool> removed{false};  // no longer in the link table
    // Refreshed on every read; the watchdog compares it with read_timeout.
    Clock::time_point last_byte = Clock::now();
};

using StatePtr = std::shared_ptr<LinkState>;

class HttpServer;

// The per-link ready callback the stack calls on its own threads.
struct ReaderReady {
    // Held as the Python object, so the callback keeps the server alive and reaches it through
    // nb::cast.
    nb::object server;  // the HttpServer object
    StatePtr state;
    void operator()(long ready) const;
};

// Keeps the route table, accepts links from the Reticulum stack, parses each link's byte stream
// into requests and answers them in order; a watchdog thread answers stalled requests with 408.
class HttpServer {
public:
    HttpServer(long port, nb::object identity_path, double request_timeout, double read_timeout,
               std::size_t max_request_size)
        : port_(port),
          identity_path_(rns::identity_path_or_default(identity_path)),
          request_timeout_(request_timeout),
          read_timeout_(read_timeout),
          max_request_size_(max_request_size) {}

    // Sets the stop flag of a running watchdog, so its thread leaves its loop.
    ~HttpServer() { stop_watchdog(); }


    // ---- route table ----

    void add_handler(nb::object path, nb::object handler, nb::object method) {
        // The method is upper-cased in the key, so "get" and "GET" register the same route; adding
        // the same (method, path) again replaces the earlier handler.
        handlers_[nb::make_tuple(method.attr("upper")(), path)] = handler;
    }

    // Returns a decorator that captures the server's Python object, registers the handler and
    // hands it back unchanged, so the decorated function stays usable.
    nb::object route(nb::object path, nb::object method) {
        nb::object self = nb::find(this);
        return nb::cpp_function(
            [self, path, method](nb::object handler) {
                nb::cast<HttpServer&>(self).add_handler(path, handler, method);
                return handler;
            },
            nb::name("decorator"));
    }

    // Lookup order: the exact (METHOD, path) key first, then the first entry whose path pattern
    // matches in the dict's insertion order, then the default handler, then 404. For a request
    // "get /a" the first key tried is ("GET", "/a").
    nb::object handle_request(nb::handle link, nb::handle request) {
        nb::object path = request.attr("path");
        nb::object method = request.attr("method").attr("upper")();
        log_line(nb::str("{} {} {}").format(rns::link_text(link), method, path));
        nb::object key = nb::make_tuple(method, path);
        if (handlers_.contains(key)) return handlers_[key](request);
        for (auto [entry, handler] : handlers_) {
            // Only the path part of each key (entry[1]) is matched here, so in this pass an entry
            // registered for any method can answer.
            if (match_pattern(entry[1], path)) return nb::borrow(handler)(request);
        }
        if (!default_handler_.is_none()) return default_handler_(request);
        return make_response(404, "Not Found");
    }

    static bool match_pattern(nb::handle pattern, nb::handle path) {
        // Both arguments are converted to UTF-8 text and the match itself is left to
        // http::match_pattern.
        return http::match_pattern(utf8(pattern), utf8(path));
    }

    // ---- lifecycle ----

    nb::object start() {
        // The server's Python object is captured so it stays alive until the awaitable's step
        // runs.
        nb::object self = nb::find(this);
        return make_async([self]() {
            HttpServer& s = nb::cast<HttpServer&>(self);
            // Called through the Python attribute rather than directly, so the bound
            // _load_or_create_identity method is what runs.
            nb::object identity = self.attr("_load_or_create_identity")();
            // The stack refuses a second destination with the same hash, and a
            // restart with the same identity has the same hash.
            if (!s.destination_.is_none()) rns::deregister(s.destination_);
            s.destination_ = rns::inbound_destination(identity, s.port_);
            // running_ is set before links are accepted, so that on_link does not tear down links
            // arriving right after the announce.
            s.running_ = true;
            rns::set_accepts_links(s.destination_, true);
            rns::set_link_established_callback(s.destination_, self.attr("_on_link"));
            rns::announce(s.destination_);
            // Started last; start_watchdog does nothing if a watchdog already runs.
            s.start_watchdog(self);
            return Step::done();
        });
    }

    nb::object stop() {
        nb::object self = nb::find(this);
        return make_async([self]() {
            HttpServer& s = nb::cast<HttpServer&>(self);
            // Cleared first, so on_link tears down any link that arrives while the stop is in
            // progress.
            s.running_ = false;
            std::vector<StatePtr> snapshot = s.snapshot();
            // A teardown may call _on_close before it returns: no lock is held here.
            for (const StatePtr& state : snapshot) rns::teardown(state->link);
            // Empties the table and marks every remaining state removed, including links whose
            // _on_close did not come during teardown.
            s.remove_all();
            // The destination is kept, so a later start can deregister it before making a new one.
            if (!s.destination_.is_none()) rns::set_accepts_links(s.destination_, false);
            s.stop_watchdog();
            return Step::done();
        });
    }

    // Called by the stack on its own threads for each link it establishes.
    void on_link(nb::object link) {
        if (!running_) {
            rns::teardown(link);
            return;
        }
        log_line(nb::str("Connected: ") + rns::link_text(link));
        auto state = std::make_shared<LinkState>(link, max_request_size_);
        nb::object self = nb::find(this);
        // The ReaderReady is turned into a Python object so the stack can call it; it holds both
        // the server object and this link's state.
        nb::object callback = nb::cast(ReaderReady{self, state});
        rns::set_link_closed_callback(link, self.attr("_on_close"));
        // The C++ Buffer is moved into a new Python object; the numeric arguments are passed
        // through to rns::Buffer as they stand.
        state->buffer = nb::cast(rns::Buffer(link, 0, 1, callback), nb::rv_policy::move);
        // The state joins the table only once its buffer is set; with_links waits for the table
        // lock with the GIL released.
        with_links([&] { links_.push_back(state); });
    }

    void on_close(nb::handle link) {
        // The state is found by the identity of its link; if it is already gone (after stop or a
        // failed write), nothing happens, so a repeated close does no harm.
        if (StatePtr removed = take_link([&](const LinkState& s) { return s.link.is(link); })) mark_removed(removed);
    }

    // Returns an awaitable; a response that is itself awaitable, such as a coroutine handler's
    // result, is awaited first and its result is then written.
    nb::object send_response(nb::object writer, nb::object response) {
        nb::object self = nb::find(this);
        return make_async([self, writer, response]() {
            auto send = [self, writer](nb::object answer) {
                nb::cast<HttpServer&>(self).write_answer(writer, answer);
                return Step::done();
            };
            if (is_awaitable(response)) return Step::await(response, send);
            return send(response);
        });
    }

    // ---- reading and answering ----

    void on_ready(const StatePtr& state, long ready) {
        log_line(nb::str("Reader ready {}: {}").format(rns::link_text(state->link), ready));
        // A cheap exit before taking the lock; both conditions are checked again under it.
        if (state->removed || state->buffer.is_none()) return;
        std::unique_lock<std::mutex> lock = lock_state(*state);
        // Checked again under the lock because mark_removed may have run in between; once an
        // answer that ends the link is queued, nothing more is read.
        if (state->removed || state->closing) return;
        // Reading and feeding under the link's lock keeps the bytes in arrival order.
        nb::object data = state->buffer.attr("read")(ready);
        if (data.is_none()) return;
        nb::bytes bytes(data);
        state->last_byte = Clock::now();
        std::vector<http::Message> messages;
        // One chunk may finish several pipelined requests and then fail; the finished requests are
        // queued ahead of the error item, so they are answered first.
        bool ok = state->reader.feed({bytes.c_str(), bytes.size()}, messages);
        for (http::Message& m : messages) state->queue.push_back({Item::Kind::request, std::move(m), {}});
        if (!ok) {
            const http::Error& error = state->reader.error();
            // A parse error queues a 400 and resets the reader, so the next bytes start a fresh
            // message and the link stays open; a size failure queues a 413 and sets closing
            // instead.
            if (error.failure == http::Failure::parse) {
                state->queue.push_back({Item::Kind::bad_request, {}, error.reason});
                state->reader.reset();
            } else {
                bool header = error.failure == http::Failure::header_too_large;
                state->queue.push_back({Item::Kind::too_large, {}, header ? "Request header section too large" : "Request too large"});
                state->closing = true;
            }
        }
        // The lock is handed to drain, which releases it while each answer runs.
        drain(state, std::move(lock));
    }

    // Answers the link's queue in order unless another thread already does.
    void drain(const StatePtr& state, std::unique_lock<std::mutex> lock) {
        // If another thread is already dispatching, it will take the new items, because it checks
        // the queue under the lock before it clears dispatching.
        if (state->dispatching || state->queue.empty()) return;
        state->dispatching = true;
        for (;;) {
            Item item = std::move(state->queue.front());
            state->queue.pop_front();
            // The lock is released while a handler runs, so on_ready can keep appending to the
            // queue in the meantime.
            lock.unlock();
            // An error outside the answer's guards ends this answer only; the
            // stack's thread and the link's later requests go on.
            try {
                answer(state, item);
            } catch (nb::python_error& e) {
                // The error is passed to sys.unraisablehook instead of propagating into the
                // caller's thread.
                e.discard_as_unraisable("tessera: answering a request");
            } catch (const std::exception& e) {
                // A C++ exception is turned into a RuntimeError carrying its message and is
                // reported the same way.
                PyErr_SetString(PyExc_RuntimeError, e.what());
                nb::python_error().discard_as_unraisable("tessera: answering a request");
            }
            lock = lock_state(*state);
            // A removed link stops here; mark_removed has already cleared its queue.
            if (state->queue.empty() || state->removed) {
                state->dispatching = false;
                return;
            }
        }
    }

    void answer(const StatePtr& state, Item& item) {
        nb::object self = nb::find(this);
        nb::object response;
        switch (item.kind) {
        case Item::Kind::request:
            try {
                // Errors are split: one raised by the handler gives 500 in the inner catch, while
                // one raised while building the request object reaches the outer catch and gives
                // 400. Any error not derived from Exception, such as KeyboardInterrupt, propagates
                // to drain.
                nb::object request = request_from_message(item.message);
                try {
                    response = self.attr("_handle_request")(state->link, request);
                } catch (nb::python_error& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    response = make_response(500, error_text(e));
                }
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception) || response.is_valid()) throw;
                response = make_response(400, error_text(e));
            }
            break;
        case Item::Kind::bad_request:
            response = make_response(400, item.text);
            break;
        case Item::Kind::too_large:
            response = make_response(413, item.text);
            break;
        case Item::Kind::timeout:
            response = make_response(408, item.text);
            break;
        }
        // The answer is sent through the bound _send_response method, with the link's buffer as
        // the writer.
        nb::object op = self.attr("_send_response")(state->buffer, response);
        // The send operation is run by await_in_sync when the response is awaitable and by
        // run_without_loop otherwise.
        if (is_awaitable(response)) {
            await_in_sync(op);
        } else {
            run_without_loop(op);
        }
        // After a 413 or 408 answer has been sent, the state is removed first, so no more is read,
        // and the link is then torn down.
        if (item.kind == Item::Kind::too_large || item.kind == Item::Kind::timeout) {
            on_close(state->link);
            rns::teardown(state->link);
        }
    }

    void write_answer(nb::handle writer, nb::handle response) {
        try {
            // The response is turned into bytes, written and flushed.
            nb::bytes data = message_bytes(response);
            writer.attr("write")(data);
            writer.attr("flush")();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            // A failed write removes the link that owns this buffer and tears it down; errors not
            // derived from Exception propagate.
            if (StatePtr failed = take_link([&](const LinkState& s) { return s.buffer.is(writer); })) {
                mark_removed(failed);
                if (!failed->link.is_none()) rns::teardown(failed->link);
            }
        }
    }

    // ---- read time-out: a request that stalls half way is answered 408 ----

    void start_watchdog(nb::object self) {
        if (watchdog_) return;
        // The Watchdog is shared with the thread, so its mutex and flag outlive stop_watchdog's
        // reset of watchdog_.
        watchdog_ = std::make_shared<Watchdog>();
        std::shared_ptr<Watchdog> dog = watchdog_;
        nb::object run = nb::cpp_function([self, dog]() {
            HttpServer& s = nb::cast<HttpServer&>(self);
            for (;;) {
                {
                    nb::gil_scoped_release release;
                    std::unique_lock<std::mutex> lock(dog->mutex);
                    // Period = read_timeout/4 clamped to [0.05, 1] s, read again on each round so
                    // a change to _read_timeout takes effect: 30 s gives 7.5, hence 1 s; 0.1 s
                    // gives 0.025, hence 0.05 s.
                    auto period = std::chrono::duration<double>(std::clamp(s.read_timeout_ / 4, 0.05, 1.0));
                    // The predicate catches a stop set before the wait began, as well as spurious
                    // wakeups.
                    dog->cv.wait_for(lock, period, [&] { return dog->stop; });
                    if (dog->stop) return;
                }
                // Runs with the GIL held again, once the release scope above has ended.
                s.expire_stalled();
            }
        });
        // The thread is a daemon, so it does not hold up interpreter exit.
        nb::object thread = nb::module_::import_("threading").attr("Thread")(
            nb::arg("target") = run, nb::arg("name") = "tessera read time-out", nb::arg("daemon") = true);
        thread.attr("start")();
    }

    void stop_watchdog() {
        if (!watchdog_) return;
        {
            std::lock_guard<std::mutex> lock(watchdog_->mutex);
            // The flag is set under the mutex before the notify, so the waiting thread cannot miss
            // it.
            watchdog_->stop = true;
        }
        watchdog_->cv.notify_all();
        // Dropping the pointer lets a later start create a fresh watchdog.
        watchdog_.reset();
    }

    void expire_stalled() {
        auto limit = std::chrono::duration<double>(read_timeout_);
        for (const StatePtr& state : snapshot()) {
            std::unique_lock<std::mutex> lock = lock_state(*state);
            // Only links holding part of a request are checked, so an idle link between requests
            // is never timed out here.
            if (state->removed || state->closing || !state->reader.pending()) continue;
            // With read_timeout 30 and the last byte 31 s ago, the link gets a 408.
            if (Clock::now() - state->last_byte < limit) continue;
            // Setting closing stops further reads and keeps the next round from queuing a second
            // 408.
            state->closing = true;
            state->queue.push_back({Item::Kind::timeout, {}, "Request timeout"});
            // The 408 is answered now if no other thread is dispatching this link; otherwise the
            // active dispatcher picks it up.
            drain(state, std::move(lock));
        }
    }

    // ---- link table ----

    template <typename F>
    void with_links(F&& f) {
        // The table lock is taken through rns::lock_releasing_gil, as each link's lock is.
        std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(links_mutex_);
        f();
    }

    // Removes and returns the first entry that `match` picks, if any.
    template <typename Match>
    StatePtr take_link(Match&& match) {
        StatePtr taken;
        with_links([&] {
            // Only the first state that matches is removed.
            auto it = std::find_if(links_.begin(), links_.end(), [&](const StatePtr& s) { return match(*s); });
            if (it == links_.end()) return;
            taken = *it;
            links_.erase(it);
        });
        return taken;
    }

    std::vector<StatePtr> snapshot() {
        std::vector<StatePtr> copy;
        // Copying the shared pointers keeps every state alive after the table lock is released.
        with_links([&] { copy = links_; });
        return copy;
    }

    void remove_all() {
        std::vector<StatePtr> all;
        // Swapping empties the table in one step under the lock; the states are then marked
        // outside it.
        with_links([&] { all.swap(links_); });
        for (const StatePtr& state : all) mark_removed(state);
    }

    // A removed link reads nothing more; closing its buffer also breaks the
    // cycle link -> reader -> ready callback -> link state -> link.
    static void mark_removed(const StatePtr& state) {
        // The buffer is moved out under the lock and closed only after the lock is released.
        nb::object buffer;
        {
            std::unique_lock<std::mutex> lock = lock_state(*state);
            // Clearing the queue means items not yet answered are never sent.
            state->removed = true;
            state->queue.clear();
            buffer = std::move(state->buffer);
            state->buffer = nb::none();
        }
        // The stack may give any object as the buffer, so close is called only if the object has
        // one; Exception-derived errors from it are ignored.
        if (buffer.is_valid() && nb::hasattr(buffer, "close")) {
            try {
                buffer.attr("close")();
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
    }

    static std::unique_lock<std::mutex> lock_state(LinkState& state) { return rns::lock_releasing_gil(state.mutex); }

    nb::dict links_dict() {
        nb::dict out;
        // Each link maps to a (link, buffer) pair; the states are read from a snapshot.
        for (const StatePtr& state : snapshot()) out[state->link] = nb::make_tuple(state->link, state->buffer);
        return out;
    }

    struct Watchdog {
        std::mutex mutex;
        std::condition_variable cv;
        bool stop = false;
    };

    long port_;
    std::string identity_path_;
    double request_timeout_;
    double read_timeout_;
    std::size_t max_request_size_;
    nb::object destination_ = nb::none();
    nb::dict handlers_;
    nb::object default_handler_ = nb::none();
    // Atomic because on_link reads it on the stack's threads.
    std::atomic<bool> running_{false};
    // Guards links_; taken only through with_links.
    std::mutex links_mutex_;
    std::vector<StatePtr> links_;
    std::shared_ptr<Watchdog> watchdog_;
};

// Runs on the stack's thread that reports the ready bytes.
void ReaderReady::operator()(long ready) const { nb::cast<HttpServer&>(server).on_ready(state, ready); }

// ---- command line ----

nb::object hello_handler() {
    // The command line's default handler: every request gets 200 "Hello world!".
    return nb::cpp_function([](nb::handle) { return make_response(200, "Hello world!"); },
                            nb::name("hello_world"));
}

// Parses the arguments, starts the stack, creates a server whose default handler is the hello
// handler, and keeps it alive until it stops or the wait fails, stopping it in either case.
nb::object server_main() {
    return make_async([]() {
        nb::module_ argparse = nb::module_::import_("argparse");
        nb::object parser = argparse.attr("ArgumentParser")(nb::arg("description") = "HTTP/1.1 server over Reticulum");
        nb::object integer = nb::module_::import_("builtins").attr("int");
        parser.attr("add_argument")("port", nb::arg("type") = integer, nb::arg("help") = "Port number");
        parser.attr("add_argument")("--config", nb::arg("help") = "RNS config directory");
        parser.attr("add_argument")("--identity", nb::arg("help") = "Identity file path");
        parser.attr("add_argument")("-v", "--verbose", nb::arg("action") = "store_true",
                                    nb::arg("help") = "Enable verbose logging");
        nb::object args = parser.attr("parse_args")();

        nb::object stack = start_stack_keeping_sigint(config_dir(args.attr("config")),
                                                      nb::cast<bool>(args.attr("verbose")));
        nb::object server_type = nb::module_::import_("tessera.server").attr("HttpServer");
        // Only port and identity come from the command line; the time-outs and size limit keep
        // their defaults.
        nb::object server = server_type(nb::arg("port") = args.attr("port"), nb::arg("identity_path") = args.attr("identity"));
        server.attr("set_default_handler")(hello_handler());

        // Holds the error that ended the wait; finish raises it again once stop has completed. A
        // KeyboardInterrupt is not stored, so Ctrl-C ends without an error.
        auto remembered = std::make_shared<nb::object>();
        auto finish = [stack, remembered](nb::object) {
            if (remembered->is_valid()) reraise(*remembered);
            return Step::done();
        };
        auto stop = [server, finish]() { return Step::await(server.attr("stop")(), finish); };
        // Keep alive while the server runs; whatever ends the wait, stop it.
        auto keep_alive = std::make_shared<std::function<Step()>>();
        *keep_alive = [server, stop, remembered, keep_alive]() {
            // Each round stops the server if it no longer runs; otherwise it sleeps for 1 s and
            // then calls itself again from the sleep's continuation.
            if (!nb::cast<bool>(server.attr("is_running"))) return stop();
            nb::object sleep = nb::module_::import_("asyncio").attr("sleep")(1);
            return Step::await(
                sleep, [keep_alive](nb::object) { return (*keep_alive)(); },
                [stop, remembered](nb::python_error& e) {
                    if (!e.matches(PyExc_KeyboardInterrupt)) *remembered = nb::borrow(e.value());
                    return stop();
                });
        };
        // After start completes, the port and destination hash go to stderr, and then the
        // keep-alive loop begins.
        return Step::await(server.attr("start")(), [server, keep_alive](nb::object) {
            write_stderr_line(nb::str("Server listening on HTTP.") + text_of(server.attr("port")));
            write_stderr_line(nb::str("Destination hash: ") + text_of(server.attr("destination_hash")));
            return (*keep_alive)();
        });
    });
}

}  // namespace

void init_server(nb::module_& m) {
    nb::class_<HttpServer>(m, "HttpServer", "HTTP/1.1 server using RNS for transport.")
        .def(nb::init<long, nb::object, double, double, std::size_t>(), nb::arg("port"),
             nb::arg("identity_path").none() = nb::none(), nb::arg("request_timeout") = 60.0,
             nb::arg("read_timeout") = 30.0, nb::kw_only(), nb::arg("max_request_size") = 16 * 1024 * 1024)
        .def_prop_ro("port", [](HttpServer& s) { return s.port_; }, "Get the server port.")
        .def_prop_ro(
            "destination_hash",
            [](HttpServer& s) -> nb::object {
                // None until start has made a destination.
                if (s.destination_.is_none()) return nb::none();
                nb::object hexhash = rns::destination_hexhash(s.destination_);
                // A hash that is not a str raises a RuntimeError.
                if (!nb::isinstance<nb::str>(hexhash)) throw nb::builtin_exception(nb::exception_type::runtime_error, "destination hash is not text");
                return hexhash;
            },
            "Get the server destination hash as hex string.")
        .def_prop_ro("is_running", [](HttpServer& s) { return s.running_.load(); }, "Check if server is running.")
        .def("route", &HttpServer::route, nb::arg("path"), nb::arg("method") = "GET",
             "Decorator to register a handler for a path and method.\n\n"
             "Example::\n\n"
             "    @server.route(\"/api/data\")\n"
             "    def get_data(request):\n"
             "        return HttpResponse(200, body=b\"OK\")\n\n"
             "    @server.route(\"/api/data\", method=\"POST\")\n"
             "    def post_data(request):\n"
             "        return HttpResponse(200, body=b\"OK\")\n")
        .def("add_handler", &HttpServer::add_handler, nb::arg("path"), nb::arg("handler").none(), nb::arg("method") = "GET",
             "Add a handler for a path and method.")
        .def("set_default_handler", [](HttpServer& s, nb::object h) { s.default_handler_ = h; }, nb::arg("handler").none(),
             "Set a default handler for all requests.")
        .def("_handle_request", &HttpServer::handle_request, nb::arg("link").none(), nb::arg("request").none(),
             "Handle incoming HTTP request.")
        .def("_match_pattern", [](HttpServer&, nb::handle p, nb::handle q) { return HttpServer::match_pattern(p, q); },
             nb::arg("pattern"), nb::arg("path"), "Simple pattern matching for routes.")
        .def("start", &HttpServer::start, "Start the HTTP server.")
        .def("stop", &HttpServer::stop, "Stop the HTTP server.")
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
        .def_rw("_max_request_size", &HttpServer::max_request_size_)
        .def_prop_ro("_destination", [](HttpServer& s) { return s.destination_; })
        .def_prop_ro("_handlers", [](HttpServer& s) { return s.handlers_; })
        .def_prop_rw("_default_handler", [](HttpServer& s) { return s.default_handler_; },
                     [](HttpServer& s, nb::object h) { s.default_handler_ = h; })
        .def_prop_ro("_running", [](HttpServer& s) { return s.running_.load(); })
        .def_prop_ro("_links", &HttpServer::links_dict);

    // Exposed so that on_link's nb::cast can wrap a ReaderReady into a callable Python object.
    nb::class_<ReaderReady>(m, "_ReaderReady", "Handle incoming data on reader.")
        .def("__call__", &ReaderReady::operator(), nb::arg("ready"));

    m.def("await_in_sync", &await_in_sync, nb::arg("awaitable").none(), "Run any awaitable from synchronous code safely.");
    m.attr("HandlerType") = handler_type();
    m.def("main", &server_main);
    // Runs server_main through run_cli and returns the exit status.
    m.def("_cli", [] { return run_cli(server_main); }, "Run the server command line; returns the exit status.");
}

}  // namespace tessera

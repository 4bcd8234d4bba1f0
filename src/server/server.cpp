// tessera.server: HttpServer: its route table, its lifecycle and the table of its links.
//
// Plan. The server keeps the routes, its lifecycle (start, stop, the
// announces), the table of accepted links and the timer that looks at
// them. Each accepted link gets a protocol object (protocol.cpp) that
// reads its requests and answers them; the way from a request to its
// answer (handler calls, access log) is the exchange's (exchange.cpp).
//
// Threads. The stack calls _on_link and _on_close on its transport
// threads: they add and remove a link's protocol, nothing else. Handlers
// run on the process's workers or, for an awaitable they return, as tasks
// on the server's event loop, the one start() was awaited on (or, when that
// one is gone, one loop of the process that tessera runs), so handlers
// share what is bound to that loop. The read and idle time-outs are looked
// at on the timer's thread.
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
// while a link is torn down (a teardown calls _on_close, which takes the
// table's lock).
//
// A streamed route (route(..., stream=True), or set_default_handler(...,
// stream=True) for what no route takes) has its own size limit, given
// to the link's connection from the request's head (stream_limit).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <nanobind/stl/shared_ptr.h>

#include "access.hpp"
#include "exchange.hpp"
#include "files.hpp"
#include "protocol.hpp"
#include "server.hpp"
#include "uploads.hpp"
#include "http/message.hpp"
#include "http/route.hpp"
#include "reticulum/announce.hpp"
#include "reticulum/identity.hpp"
#include "reticulum/stack.hpp"
#include "reticulum/threads.hpp"
#include "support/awaitable.hpp"
#include "support/serving.hpp"
#include "support/support.hpp"
#include "support/types.hpp"

namespace tessera {

namespace {

// How long a link may go without a request before the server closes it, by
// default: well past a page's reading time, far below the 12 minutes the
// stack takes to notice on a slow link that its peer went.
constexpr double kIdleTimeout = 300.0;

using ProtocolPtr = std::shared_ptr<LinkProtocol>;

class HttpServer final : public Host {
public:
    HttpServer(nb::handle port, nb::object identity_path, double request_timeout, double read_timeout,
               std::size_t max_request_size, nb::handle allow, std::optional<double> announce_interval,
               nb::handle name, std::optional<double> idle_timeout, bool exchange)
        : port_(checked_port(port)),
          identity_path_(rns::identity_path_or_default(identity_path)),
          request_timeout_(request_timeout),
          read_timeout_(read_timeout),
          idle_timeout_(idle_timeout),
          max_request_size_(max_request_size),
          allow_(AllowList::make(allow)),
          announce_interval_(announce_interval),
          name_(rns::checked_server_name(name)),
          exchange_(exchange) {
        if (announce_interval && !(*announce_interval > 0)) throw nb::value_error("announce_interval must be positive");
        if (idle_timeout && !(*idle_timeout > 0)) throw nb::value_error("idle_timeout must be positive");
    }

    ~HttpServer() { stop_watch(); }

    // ---- what the links' protocols use (Host) ----

    nb::object python() override { return nb::find(this); }

    // The loop the handlers' tasks run on: the one the server was started
    // on while it runs, else the process's own (support.hpp).
    nb::object handler_loop() override {
        if (loop_.is_valid() && !loop_.is_none() && !nb::cast<bool>(loop_.attr("is_closed")()) &&
            nb::cast<bool>(loop_.attr("is_running")())) {
            return loop_;
        }
        return tessera_loop();
    }

    nb::handle tasks() override { return tasks_; }

    bool forget(const LinkProtocol& link) override {
        return take_link([&](const LinkProtocol& p) { return &p == &link; }) != nullptr;
    }

    const std::string& host_name() override { return host_name_; }

    // ---- tessera's exchange: each link wrapped as it is requested ----

    // The links requested and not yet established, each with the hook its
    // frames reach its protocol through once it has one. A leaf lock.
    struct FrameHook {
        std::mutex mutex;
        std::weak_ptr<LinkProtocol> protocol;
    };
    struct Requested {
        std::mutex mutex;
        std::vector<std::pair<nb::object, std::shared_ptr<FrameHook>>> links;  // GIL held to add or drop one

        std::shared_ptr<FrameHook> take(nb::handle link) {
            std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(mutex);
            for (auto it = links.begin(); it != links.end(); ++it) {
                if (!it->first.is(link)) continue;
                std::shared_ptr<FrameHook> hook = std::move(it->second);
                nb::object held = std::move(it->first);
                links.erase(it);
                lock.unlock();
                return hook;
            }
            return nullptr;
        }
    };

    // On the stack's thread, as a link is requested: its receive wrapped
    // (frames reach its protocol once established; the first valid one
    // establishes a link whose last set-up packet was lost; a CHANNEL
    // packet opens its stream first).
    static void link_requested(const std::weak_ptr<Requested>& weak, nb::handle link) {
        std::shared_ptr<Requested> requested = weak.lock();
        if (!requested) return;
        auto hook = std::make_shared<FrameHook>();
        auto protocol_of = [hook] {
            std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(hook->mutex);
            return hook->protocol.lock();
        };
        auto receive = [protocol_of](std::string_view frame) {
            if (std::shared_ptr<LinkProtocol> protocol = protocol_of()) protocol->on_frame(frame);
        };
        // Before its protocol exists the packet goes unopened (the stack
        // drops it unproved; the peer's channel sends it again).
        auto opening = [protocol_of] {
            std::shared_ptr<LinkProtocol> protocol = protocol_of();
            if (protocol) protocol->open_stream();
            return protocol != nullptr;
        };
        if (!rns::receive_frames(link, rns::kExchangeContext, receive, true, opening)) return;
        std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(requested->mutex);
        // Links that ended before they were established go now.
        std::vector<std::pair<nb::object, std::shared_ptr<FrameHook>>> gone;
        std::erase_if(requested->links, [&](auto& entry) {
            if (!rns::link_closed(entry.first)) return false;
            gone.push_back(std::move(entry));
            return true;
        });
        requested->links.emplace_back(nb::borrow(link), hook);
        lock.unlock();
    }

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
    std::optional<std::size_t> stream_limit(const http::Message& head) override {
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
    nb::object handle_request(nb::handle link, nb::handle request) override {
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
            nb::object hexhash = rns::destination_hexhash(s.destination_);
            s.host_name_ = nb::cast<std::string>(nb::str(hexhash)) + ".rns";
            if (s.port_ != 80) s.host_name_.append(":").append(std::to_string(s.port_));
            s.requested_.reset();
            if (s.exchange_) {
                auto requested = std::make_shared<Requested>();
                std::weak_ptr<Requested> weak = requested;
                if (rns::on_link_requested(s.destination_, [weak](nb::handle link) { link_requested(weak, link); })) {
                    s.requested_ = requested;
                }
            }
            auto serve = [self](nb::object) {
                HttpServer& s = nb::cast<HttpServer&>(self);
                s.with_links([&] { s.running_ = true; });
                rns::set_accepts_links(s.destination_, true);
                rns::set_link_established_callback(s.destination_, self.attr("_on_link"));
                nb::bytes app_data = rns::announce_app_data(s.name_, s.port_, rns::own_speaks(s.requested_ != nullptr));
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
            std::vector<ProtocolPtr> all;
            s.with_links([&] {
                s.running_ = false;
                all.swap(s.links_);
            });
            for (const ProtocolPtr& protocol : all) {
                protocol->removed();
                // A teardown may call _on_close before it returns: no lock is held here.
                rns::teardown(protocol->link());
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
        // Once per link: a link established by its first frame of the
        // exchange and then by a late last packet of its set-up comes here once.
        bool known = false;
        with_links([&] {
            known = std::any_of(links_.begin(), links_.end(), [&](const ProtocolPtr& p) { return p.get()->link().is(link); });
        });
        if (known) return;
        nb::object self = nb::find(this);
        std::shared_ptr<FrameHook> hook = requested_ ? requested_->take(link) : nullptr;
        std::optional<std::uint8_t> exchange;
        if (hook) exchange = rns::kExchangeContext;
        auto protocol = std::make_shared<LinkProtocol>(*this, link, max_request_size_, exchange);
        rns::set_link_closed_callback(link, self.attr("_on_close"));
        rns::answer_every_keepalive(link);
        bool accepted = false;
        with_links([&] {
            accepted = running_;
            if (accepted) links_.push_back(protocol);
        });
        if (accepted && hook) {
            std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(hook->mutex);
            hook->protocol = protocol;
        }
        if (!accepted) {  // stopped meanwhile
            rns::teardown(link);
            return;
        }
        if (log_enabled()) log_line(nb::str("Connected: ") + rns::link_text(link));
        protocol->start();
    }

    void on_close(nb::handle link) {
        if (ProtocolPtr removed = take_link([&](const LinkProtocol& p) { return p.link().is(link); })) removed->removed();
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
            if (!stream) return;
            // Found outside the table's lock: a protocol's stream is under its link's lock.
            for (const ProtocolPtr& p : snapshot()) {
                if (p->stream().get() != stream) continue;
                if (forget(*p)) {
                    p->removed();
                    rns::teardown(p->link());
                }
                return;
            }
        }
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
        std::vector<ProtocolPtr> quiet;
        for (const ProtocolPtr& protocol : snapshot()) {
            if (protocol->look(now, read_timeout_, idle_timeout_)) quiet.push_back(protocol);
        }
        for (const ProtocolPtr& protocol : quiet) {
            if (!forget(*protocol)) continue;  // closed meanwhile
            protocol->removed();
            log_line(nb::str("Idle, closed: ") + rns::link_text(protocol->link()));
            rns::teardown(protocol->link());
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
    ProtocolPtr take_link(Match&& match) {
        ProtocolPtr taken;
        with_links([&] {
            auto it = std::find_if(links_.begin(), links_.end(), [&](const ProtocolPtr& p) { return match(*p); });
            if (it == links_.end()) return;
            taken = *it;
            links_.erase(it);
        });
        return taken;
    }

    std::vector<ProtocolPtr> snapshot() {
        std::vector<ProtocolPtr> copy;
        with_links([&] { copy = links_; });
        return copy;
    }

    nb::dict links_dict() {
        nb::dict out;
        for (const ProtocolPtr& protocol : snapshot()) {
            std::shared_ptr<rns::LinkStream> stream = protocol->stream();
            out[protocol->link()] = nb::make_tuple(protocol->link(), stream ? nb::cast(stream) : nb::none());
        }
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
    bool exchange_;  // tessera's exchange offered (when the stack lets links be wrapped)
    std::string host_name_;  // "<hash>.rns[:port]", once started
    std::shared_ptr<Requested> requested_;  // links requested, while the exchange is on
    rns::Announcer announcer_;
    std::mutex links_mutex_;     // guards links_ and the changes of running_
    std::atomic<bool> running_{false};
    std::vector<ProtocolPtr> links_;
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
    nb::class_<HttpServer> server(m, "HttpServer", "HTTP/1.1 server using RNS for transport.",
                                  nb::type_slots(server_slots), nb::is_weak_referenceable());
    bind_async_with(server, "Start the server (unless it runs).", "Stop the server (unless stopped already).");
    server
        .def(nb::init<nb::handle, nb::object, double, double, std::size_t, nb::handle, std::optional<double>,
                      nb::handle, std::optional<double>, bool>(),
             nb::arg("port"), nb::arg("identity_path").none() = nb::none(), nb::arg("request_timeout") = 60.0,
             nb::arg("read_timeout") = 30.0, nb::kw_only(), nb::arg("max_request_size") = 16 * 1024 * 1024,
             nb::arg("allow").none() = nb::none(), nb::arg("announce_interval").none() = 1800.0,
             nb::arg("name").none() = nb::none(), nb::arg("idle_timeout").none() = kIdleTimeout,
             nb::arg("exchange") = true,
             nb::sig("def __init__(self, port: int, identity_path: str | None = None, request_timeout: float = 60.0, "
                     "read_timeout: float = 30.0, *, max_request_size: int = 16777216, "
                     "allow: collections.abc.Iterable[str | bytes] | str | os.PathLike[str] | None = None, "
                     "announce_interval: float | None = 1800.0, name: str | None = None, "
                     "idle_timeout: float | None = 300.0, exchange: bool = True) -> None"),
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
             "        as long as the peer's keep-alives come\n"
             "    exchange: Offer tessera clients requests and answers as single packets when each fits one,\n"
             "        and larger whole answers as a Resource (said in the announce and on each link's first\n"
             "        answer; default True); False keeps every link to the stream")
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

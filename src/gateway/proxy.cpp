// tessera-proxy: an HTTP proxy for clients that know nothing of Reticulum.
// A request for http://<hash>.rns[:PORT]/path goes over a link to the mesh
// destination "HTTP" aspect PORT, in origin form with the mesh name as Host;
// the answer comes back as it arrives (to an HTTP/1.0 client, which reads no
// chunked coding, one of unknown length goes bare, ended by the close of the
// connection). A --forward listener sends every request to one destination.
// Nothing but mesh hosts is reached (403), CONNECT is refused (405), and the
// proxy's own address serves the directory of heard sites.
//
// Plan. One client connection is one Session, with at most one link at a
// time (opened by its first mesh request, kept for the next ones to the same
// host) and one exchange at a time (the next request is read only once the
// answer is done). A session has two sides, each with its own state: the
// socket side (ClientSide: reading and parsing requests, framing and writing
// answers, a request's time limit, the close) and the mesh side (MeshSide:
// the link, its job thread, the HTTP exchange with the server, the gate and
// backlog below); the Session itself carries each exchange from one to the
// other and answers what it can itself (errors, the directory).
//   - The I/O thread (asio) owns every socket and every HTTP state: it
//     parses requests with http::ServerConnection, frames them for the link
//     with the link's http::ClientConnection, parses answers with it and
//     frames them for the socket. It takes the GIL for two short things
//     only, each sparing a thread hop: handing the link a small request the
//     channel's window takes at once (no write job in flight), and reading
//     data that waited while the gate (below) was shut; and, seldom, to
//     hand a log line over or to start a session's job thread. Sockets are
//     read into one buffer of the thread's own once readable and parsed at
//     once, so an idle connection costs a few KiB.
//   - A session's job thread (made on its first mesh request) does what
//     needs the GIL or waits on the mesh, in order: finding the path,
//     setting up the link, writing what the window did not take at once
//     (write_all waits for it), tearing it down. Every wait lets the GIL go.
//     Both kinds are threads of tessera's (rns::start_thread): they park
//     rather than take the GIL back once the interpreter ends, should a
//     job thread still wait for the mesh when the proxy stops.
//   - Reticulum's threads call back: link established/closed notify the job
//     thread's wait and post to the I/O thread; a stream's ready callback
//     reads the link only when the I/O thread has opened the gate (below),
//     and posts what it read.
// Back-pressure: a link is read (the gate, Pipe) only while less than a
// slice waits for the socket behind the write in progress, so reading the
// link and writing the socket overlap, bounded; the socket is read only
// after the link's channel has taken everything read before (write jobs
// done). Toward a server that takes credit (its announce says so), reading
// is what grants it, so a slow client pauses the server and the link
// stream holds a window at most. Otherwise the channel acknowledges what
// arrives whether or not it is read, so a client slower than the link
// leaves the difference in the link stream's buffer; past a bound for the
// connection, or for all of them, the connection ends with a log line (Pipe).
// Limits: --max-connections client connections at once (more wait in the
// listen queue); out of file descriptors, accepting pauses and tries again
// later; a request head must come within the time-out (408, or a quiet
// close of an idle connection).
// Lock order: Pipe::mutex and LinkSignal::mutex are leaves, held for a few
// flags, never while calling Python or waiting; the link stream's read lock
// is taken (GIL-aware) by whoever holds the gate, its write lock (GIL-aware)
// by a write job or by the I/O thread while no write job is in flight.
// Python objects live only in a session's LinkObjects (job thread, GIL held)
// and in the stack's callbacks (the I/O thread holds a stream only while it
// has the GIL); the I/O side holds plain C++ only, so it may be dropped on
// any thread.
// Worst cases: a host with no path (504 after the time-out), a link that
// never comes up (three tries, then 502), a link lost or silent for the
// time-out while an answer is awaited (502/504 before its head, else the
// client's connection is closed, so the client sees the answer cut; reset
// when the close itself would end the answer), a client that goes away (its
// link torn down), an answer that ends before its request (link torn down,
// connection closed: the rest of the request has nowhere to go), an answer
// followed by bytes nobody asked for (the answer finishes, the link is
// dropped and the next request gets a new one), a client that stops
// reading (cut at the bound), a Python thread that keeps the GIL (the I/O
// thread waits for it, a switch interval at most, in those places only).
#include "proxy.hpp"

#include <asio.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

#include <nanobind/stl/string.h>

#include "directory.hpp"
#include "http/connection.hpp"
#include "http/message.hpp"
#include "reticulum/exchange.hpp"
#include "reticulum/stack.hpp"
#include "support/support.hpp"

namespace tessera::gateway {

// ---------------------------------------------------------------------------
// Names and addresses

namespace {

bool is_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::optional<long> port_number(std::string_view digits) {
    long port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port < 0 || port > 65535) {
        return std::nullopt;
    }
    return port;
}

// "host[:port]" into its parts; an IPv6 host in brackets (kept without).
bool split_host(std::string_view authority, std::string& host, std::optional<std::string_view>& port) {
    if (authority.starts_with('[')) {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(1, close - 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
        }
        return true;
    }
    std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
        host = authority;
        return true;
    }
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    return host.find(':') == std::string::npos;
}

std::optional<asio::ip::address> ip_of(const std::string& host) {
    if (host == "localhost") return asio::ip::make_address("127.0.0.1");
    std::error_code ec;
    asio::ip::address ip = asio::ip::make_address(host, ec);
    if (ec) return std::nullopt;
    return ip;
}

}  // namespace

std::string Address::text() const {
    std::string h = host.find(':') == std::string::npos ? host : "[" + host + "]";
    return h + ":" + std::to_string(port);
}

bool Address::loopback() const {
    auto ip = ip_of(host);
    return ip && ip->is_loopback();
}

std::optional<Address> parse_address(std::string_view text) {
    std::string host;
    std::optional<std::string_view> digits;
    if (!split_host(text, host, digits) || !digits || host.empty() || !ip_of(host)) return std::nullopt;
    auto port = port_number(*digits);
    if (!port) return std::nullopt;
    return Address{host, static_cast<unsigned short>(*port)};
}

std::string MeshHost::name() const { return hash + ".rns" + (port == 80 ? "" : ":" + std::to_string(port)); }

std::optional<MeshHost> parse_mesh_target(std::string_view text) {
    std::string host;
    std::optional<std::string_view> digits;
    if (!split_host(text, host, digits)) return std::nullopt;
    host = http::lower(host);
    if (host.ends_with(".rns")) host.resize(host.size() - 4);
    if (host.size() != 32 || !is_hex(host)) return std::nullopt;
    MeshHost target{host, 80};
    if (digits) {
        auto port = port_number(*digits);
        if (!port) return std::nullopt;
        target.port = *port;
    }
    return target;
}

Route route(std::string_view target, const Address& self) {
    auto fail = [](Route::Kind kind, std::string reason) { return Route{kind, {}, {}, std::move(reason)}; };
    if (target.starts_with('/') || target == "*") return Route{Route::Kind::local, {}, std::string(target), {}};
    std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) {
        return fail(Route::Kind::bad_request, "The request target is neither a path nor an http URL.");
    }
    if (http::lower(target.substr(0, scheme_end)) != "http") {
        return fail(Route::Kind::bad_request, "Only http URLs go through this proxy.");
    }
    std::string_view rest = target.substr(scheme_end + 3);
    std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authority_end);
    std::string path(rest.substr(authority_end));
    path.resize(std::min(path.find('#'), path.size()));
    if (path.empty() || path.front() == '?') path.insert(0, "/");
    std::string host;
    std::optional<std::string_view> digits;
    if (authority.find('@') != std::string_view::npos || !split_host(authority, host, digits) || host.empty()) {
        return fail(Route::Kind::bad_request, "The URL's host cannot be read.");
    }
    long port = 80;
    if (digits && !digits->empty()) {
        auto given = port_number(*digits);
        if (!given) return fail(Route::Kind::bad_request, "The URL's port is not a port number.");
        port = *given;
    }
    host = http::lower(host);
    if (host.ends_with(".rns")) {
        std::string label = host.substr(0, host.size() - 4);
        if (label.size() != 32 || !is_hex(label)) {
            return fail(Route::Kind::bad_name,
                        host + " is not a mesh name: a mesh host is named by 32 hexadecimal digits, then .rns.");
        }
        return Route{Route::Kind::mesh, MeshHost{label, port}, path, {}};
    }
    bool own_host = host == http::lower(self.host) || (host == "localhost" && self.loopback());
    if (own_host && port == self.port) return Route{Route::Kind::local, {}, path, {}};
    return fail(Route::Kind::refused,
                "This proxy reaches mesh hosts only (http://<hash>.rns/), not " + host + ".");
}

// ---------------------------------------------------------------------------
// Threads

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 64 * 1024;        // one read from a client's socket
constexpr std::size_t kSlice = 256 * 1024;          // what is read from a link goes to the client in these
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;  // either way
// Written to the link by the I/O thread itself when the window takes it: a
// request's head or a small body, a piece or so, a few hundred microseconds
// of the stack's work at most. More goes to the job thread.
constexpr std::size_t kDirectWrite = 16 * 1024;
constexpr int kLinkAttempts = 3;   // a lost link request or proof must not fail the request
constexpr auto kStopWait = std::chrono::seconds(5);
constexpr auto kLinger = std::chrono::seconds(2);  // reading a closing client's last bytes
// Out of file descriptors (or kernel memory), accepting waits this long
// before it tries again: the listener stays readable meanwhile.
constexpr auto kAcceptPause = std::chrono::milliseconds(500);
// What the proxy holds of answers its clients have not taken yet: what a
// link brought while the client was behind (see Pipe), for one connection
// and for all together. The mesh cannot be told to pause (the channel
// acknowledges what arrives, read or not), so past a bound the connection
// ends. A client slower than the link falls behind by the difference of
// the two rates: a download of N bytes leaves N * (1 - client/link) behind
// at its end. 16 MiB is 4 s at 4 MB/s of difference, or a 160 MiB download
// through a link 10 % faster than its client; a LoRa or packet-radio link
// is slower than any client and never comes near it.
constexpr std::size_t kHeldPerConnection = 16 * 1024 * 1024;
constexpr std::size_t kHeldInAll = 64 * 1024 * 1024;
constexpr const char* kAllow = "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS";

// Threads of the proxy's own that are alive, so stop() can wait for them.
struct Threads {
    std::mutex mutex;
    std::condition_variable cv;
    int live = 0;       // job threads
    bool io = false;    // the I/O thread

    void change(const std::function<void()>& how) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            how();
        }
        cv.notify_all();
    }
};

// A thread that runs jobs in order, each with the GIL, which it lets go
// while idle. post() needs no GIL, so the I/O thread hands work over with
// it. The thread ends once finish() was called and every job has run.
class JobThread {
public:
    // GIL held (a thread of tessera's starts as threads.hpp says).
    explicit JobThread(std::shared_ptr<Threads> threads) {
        threads->change([&] { ++threads->live; });
        rns::start_thread("tessera-proxy job", [queue = queue_, threads] {
            run(*queue);
            threads->change([&] { --threads->live; });
        });
    }
    ~JobThread() { finish(); }
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;

    void post(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(queue_->mutex);
            if (queue_->finishing) return;
            queue_->jobs.push_back(std::move(job));
        }
        queue_->cv.notify_one();
    }

    void finish() {
        {
            std::lock_guard<std::mutex> lock(queue_->mutex);
            queue_->finishing = true;
        }
        queue_->cv.notify_one();
    }

private:
    struct Queue {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::function<void()>> jobs;
        bool finishing = false;
    };

    // GIL held, let go while waiting.
    static void run(Queue& queue) {
        for (;;) {
            std::function<void()> job;
            {
                rns::ReleasedGil release;
                std::unique_lock<std::mutex> lock(queue.mutex);
                queue.cv.wait(lock, [&] { return !queue.jobs.empty() || queue.finishing; });
                if (!queue.jobs.empty()) {
                    job = std::move(queue.jobs.front());
                    queue.jobs.pop_front();
                }
            }
            if (!job) return;
            rns::run_reporting(job, "tessera-proxy: a job");
        }
    }

    std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

std::int64_t ticks() { return Clock::now().time_since_epoch().count(); }

class Session;
class MeshSide;

// A listening socket and what it accepts for: the proxy, or one mesh
// destination (--forward).
struct Listener {
    Listener(asio::io_context& io, std::optional<MeshHost> f) : acceptor(io), fixed(std::move(f)), pause(io) {}
    tcp::acceptor acceptor;
    std::optional<MeshHost> fixed;
    asio::steady_timer pause;  // out of descriptors: the wait before the next try
    bool busy = false;         // an accept or a pause is under way
};

// What the sessions share; the I/O thread owns the sockets, the set and
// the read buffer.
struct Shared {
    asio::io_context io;
    ProxyOptions options;
    Address self;                          // the proxy's address as bound
    const Directory* directory = nullptr;  // sites() needs no GIL
    PyObject* identity = nullptr;          // proved on each link when set; referenced for the process
    std::shared_ptr<Threads> threads = std::make_shared<Threads>();
    std::vector<std::unique_ptr<Listener>> listeners;
    std::set<std::shared_ptr<Session>> sessions;
    // Every socket read lands here and is parsed at once, so an idle
    // connection holds no buffer of its own.
    std::array<char, kReadSize> read_buffer{};
    bool out_of_files = false;  // said in the log, until an accept works again
    // Bytes all links hold for clients behind (Pipe::unread and backlog);
    // shared with the pipes, which may outlive the proxy in the stack's callbacks.
    std::shared_ptr<std::atomic<std::size_t>> held = std::make_shared<std::atomic<std::size_t>>(0);
};

// The gate between a link's arriving data and the client's socket: the
// link is read only while the gate is open, and whoever reads shuts it
// until the I/O thread has handed what was read to the socket.
//
// While the gate is shut the client is behind, and what arrives piles up:
// in the link stream (`unread`, as its notifications tell) and, once read,
// in the link's backlog (`backlog`), both counted in the proxy's total.
// Past kHeldPerConnection, or kHeldInAll for all links, the notification
// asks the I/O thread to end the connection (`cut`).
struct Pipe {
    explicit Pipe(std::shared_ptr<std::atomic<std::size_t>> total) : held(std::move(total)) {}
    ~Pipe() { *held -= unread.load() + backlog.load(); }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    std::mutex mutex;      // a leaf, for the two flags
    bool open = true;      // the next notification may read
    bool waiting = false;  // data arrived while the gate was shut
    std::atomic<std::int64_t> heard{0};  // ticks() of the last piece that arrived
    std::uint64_t gen = 0;
    std::weak_ptr<MeshSide> side;
    std::weak_ptr<rns::LinkStream> stream;

    std::shared_ptr<std::atomic<std::size_t>> held;  // the proxy's total
    std::atomic<std::size_t> unread{0}, backlog{0};
    std::atomic<bool> cut{false};  // the end of the connection was asked for

    // Sets one of the two counts, keeping the total.
    void count(std::atomic<std::size_t>& which, std::size_t bytes) { *held += bytes - which.exchange(bytes); }
    // Whether this link, or all together, hold more than they may; asks
    // only once.
    bool over_bounds() {
        bool over = unread.load() + backlog.load() > kHeldPerConnection || held->load() > kHeldInAll;
        return over && !cut.exchange(true);
    }
};

// One try at setting up a link, between the stack's callbacks and the job
// thread waiting for it. `handed`: the link went to the I/O thread, so its
// end is reported there.
struct LinkSignal {
    std::mutex mutex;
    std::condition_variable cv;
    bool up = false, down = false, handed = false;

    void set_up() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            up = true;
        }
        cv.notify_all();
    }
    // The link closed; true when the I/O thread must hear of it.
    bool set_down() {
        bool report;
        {
            std::lock_guard<std::mutex> lock(mutex);
            down = true;
            report = handed;
        }
        cv.notify_all();
        return report;
    }
    // False when the link closed already (nobody will report it).
    bool hand() {
        std::lock_guard<std::mutex> lock(mutex);
        handed = !down;
        return handed;
    }
    // On a job thread, GIL released; true once the link is up.
    bool wait(double seconds, const std::atomic<bool>& gone) {
        rns::ReleasedGil release;
        auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        std::unique_lock<std::mutex> lock(mutex);
        while (!up && !down && !gone.load() && Clock::now() < until) {
            cv.wait_until(lock, std::min(until, Clock::now() + std::chrono::milliseconds(200)));
        }
        return up && !down;
    }
};

std::string seconds_text(double seconds) {
    char text[32];
    auto [end, ec] = std::to_chars(text, text + sizeof text, seconds, std::chars_format::general, 3);
    return std::string(text, ec == std::errc() ? end : text) + " s";
}

std::string error_page(int status, std::string_view message) {
    std::string title = std::to_string(status) + " " + std::string(http::reason_text(status));
    return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + title + "</title></head>\n<body><h1>" +
           title + "</h1>\n<p>" + html_escaped(message) + "</p>\n<hr><p>tessera-proxy</p></body></html>\n";
}

// Whether a request's head announces a body.
bool has_body(const http::Fields& fields) {
    return http::field(fields, "Transfer-Encoding") || http::content_length(fields).value_or(0) > 0;
}

// A request to a --forward listener: a path, for its one destination.
Route forwarded(std::string_view target, const MeshHost& to) {
    Route r{Route::Kind::mesh, to, std::string(target), {}};
    if (!target.starts_with('/')) {
        r.kind = Route::Kind::bad_request;
        r.reason = "This address takes paths only: it forwards to " + to.name() + ".";
    }
    return r;
}

// One line in the proxy's log, from the I/O thread (which takes the GIL for it).
void log(const std::string& line) {
    nb::gil_scoped_acquire gil;
    log_line(nb::str(line.c_str()), "tessera.proxy");
}

std::string mib(std::size_t bytes) { return std::to_string((bytes + (1 << 19)) >> 20) + " MiB"; }

void accept_next(const std::shared_ptr<Shared>& shared, Listener& listener);

// Accepting goes on once a connection ended below the limit.
void resume_accepting(const std::shared_ptr<Shared>& shared) {
    for (auto& listener : shared->listeners) accept_next(shared, *listener);
}

// The Python side of a session's link: touched on its job thread, GIL held.
struct LinkObjects {
    nb::object link;
    std::shared_ptr<rns::LinkStream> stream;
    std::uint64_t gen = 0;
};

// ---------------------------------------------------------------------------
// A client connection: its socket side

// What the socket side tells its session (I/O thread).
class ClientEvents {
public:
    // The session, kept by work that outlives a call.
    virtual std::shared_ptr<void> keep() = 0;
    // Events of the requests read from the client.
    virtual void on_requests(std::vector<http::Event>& got) = 0;
    // Reading the client failed, or it sent its end (eof).
    virtual void on_client_end(std::error_code ec) = 0;
    // A request's head (or a request to the proxy) did not come in time.
    virtual void on_request_late() = 0;
    // A write to the client went out; `all`: nothing more is queued.
    virtual void on_written(bool all) = 0;
    // Reads the client's next bytes, unless the session is not ready for them.
    virtual void read_more() = 0;
    virtual void close_now(bool orderly = true) = 0;

protected:
    ~ClientEvents() = default;
};

// The browser's or curl's connection: reading from its socket and parsing
// requests (http::ServerConnection, which bounds a head's size and the
// requests read ahead), framing answers and writing them, a request's time
// limit, and the close: orderly (the client reads what was sent, then its
// end) or reset. I/O thread only.
class ClientSide {
public:
    ClientSide(ClientEvents& session, std::shared_ptr<Shared> shared, tcp::socket socket)
        : session_(session), shared_(std::move(shared)), socket_(std::move(socket)), head_timer_(shared_->io) {
        // Requests are streamed: no size limit but the header section's.
        sconn_.set_limit_for([](const http::Message&) { return std::optional<std::size_t>(SIZE_MAX); });
        sconn_.answer_http10_bare(true);  // a 1.0 client reads no chunked coding
    }

    void start() {
        std::error_code ignored;
        socket_.set_option(tcp::no_delay(true), ignored);
        socket_.non_blocking(true, ignored);  // reads are tried once the socket is readable
    }

    bool closed() const { return closed_; }
    bool closing() const { return closing_; }
    bool writing() const { return writing_; }
    bool peer_ended() const { return peer_ended_; }  // the client sent its end
    std::size_t queued() const { return out_.size(); }
    bool partial() const { return sconn_.partial(); }
    void time_out(std::vector<http::Event>& got) { sconn_.time_out(got); }
    // An answer to the oldest request, framed as http::ServerConnection::answer says.
    std::string answer(const http::MessageView& view, http::Framing* framing = nullptr, bool body_follows = false) {
        return sconn_.answer(view, framing, body_follows);
    }
    // The close resets the connection (an answer delimited by the close was cut).
    void reset_on_close(bool reset) { reset_ = reset; }

    std::string peer_text() {
        std::error_code ec;
        tcp::endpoint peer = socket_.remote_endpoint(ec);
        return ec ? std::string("?") : peer.address().to_string() + ":" + std::to_string(peer.port());
    }

    // The next bytes from the client, unless it is closing or ended, or
    // more than a slice of answers waits for it. They are read into the
    // shared buffer and parsed at once.
    void read_more() {
        if (closed_ || closing_ || reading_ || peer_ended_ || out_.size() >= kSlice) return;
        reading_ = true;
        socket_.async_wait(tcp::socket::wait_read, [self = keep()](std::error_code ec) { self->on_readable(ec); });
    }

    // A request's head must come whole within the time-out of the moment
    // the connection began to wait for it, and a request to the proxy
    // itself must end within it too: else 408 (or a quiet close when
    // nothing of a request came, an idle connection kept alive).
    void await_request() {
        request_deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(shared_->options.timeout));
        head_timer_.expires_at(*request_deadline_);
        head_timer_.async_wait([self = keep()](std::error_code ec) {
            if (!ec) self->on_request_timer();
        });
    }

    void request_read() {
        request_deadline_.reset();
        head_timer_.cancel();
    }

    // Queues bytes for the client. The write starts once the handler at
    // work is done, so an answer's head and body (or a whole small answer)
    // go out in one write; `writing_` covers that moment too.
    void send(std::string bytes) {
        if (closed_ || bytes.empty()) return;
        if (out_.empty()) {
            out_ = std::move(bytes);
        } else {
            out_.append(bytes);
        }
        if (writing_) return;
        writing_ = true;
        asio::post(shared_->io, [self = keep()] {
            if (!self->closed_) self->flush();
        });
    }

    // No more requests: close once what is queued for the client went out.
    void close_after_write() {
        closing_ = true;
        if (!writing_) session_.close_now();
    }

    // Ends the connection; `orderly`: the client reads what was sent, then its end.
    void close(bool orderly) {
        closed_ = true;
        head_timer_.cancel();
        std::error_code ignored;
        if (reset_) socket_.set_option(asio::socket_base::linger(true, 0), ignored);  // closes with a reset
        if (!orderly || reset_) {
            socket_.close(ignored);
            return;
        }
        // Closing with unread bytes would reset the connection and could
        // take the last answer with it: send the end, read to the client's.
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        head_timer_.expires_after(kLinger);
        head_timer_.async_wait([self = keep()](std::error_code) {
            std::error_code ignored_too;
            self->socket_.close(ignored_too);
        });
        linger();
    }

private:
    // This side, kept with its session by work that outlives a call.
    std::shared_ptr<ClientSide> keep() { return {session_.keep(), this}; }

    void on_readable(std::error_code ec) {
        reading_ = false;
        if (closed_ || closing_) return;
        std::size_t n = 0;
        if (!ec) n = socket_.read_some(asio::buffer(shared_->read_buffer), ec);
        if (ec == asio::error::would_block) return session_.read_more();
        if (ec) {
            peer_ended_ = true;
            return session_.on_client_end(ec);
        }
        std::vector<http::Event> got;
        sconn_.receive({shared_->read_buffer.data(), n}, got);
        session_.on_requests(got);
    }

    void linger() {
        socket_.async_wait(tcp::socket::wait_read, [self = keep()](std::error_code ec) {
            if (!ec) self->socket_.read_some(asio::buffer(self->shared_->read_buffer), ec);
            if (!ec || ec == asio::error::would_block) return self->linger();
            self->head_timer_.cancel();
        });
    }

    void on_request_timer() {
        // A wait-up queued before the deadline moved is stale.
        if (closed_ || !request_deadline_ || Clock::now() < *request_deadline_) return;
        request_deadline_.reset();
        session_.on_request_late();
    }

    void flush() {
        wbuf_.clear();
        wbuf_.swap(out_);
        asio::async_write(socket_, asio::buffer(wbuf_), [self = keep()](std::error_code ec, std::size_t) {
            self->on_sent(ec);
        });
    }

    void on_sent(std::error_code ec) {
        if (closed_) return;
        if (ec) return session_.close_now(false);
        if (!out_.empty()) {
            flush();
            if (!closing_) session_.on_written(false);  // room behind the write again
            return;
        }
        writing_ = false;
        if (closing_) return session_.close_now();
        session_.on_written(true);
    }

    ClientEvents& session_;
    std::shared_ptr<Shared> shared_;
    tcp::socket socket_;
    // The wait for a request's head; once closed, for the client's end.
    asio::steady_timer head_timer_;
    std::optional<Clock::time_point> request_deadline_;  // a request is awaited until then
    http::ServerConnection sconn_{{kMaxHeaderBytes, 16 * 1024 * 1024}};  // the pipelining bound
    std::string out_, wbuf_;  // for the client: queued, and being written
    bool reading_ = false, writing_ = false;
    bool peer_ended_ = false;  // the client sent its end
    bool closing_ = false;     // no more requests: close once the queue went out
    bool reset_ = false;       // ... with a reset: an answer delimited by the close was cut
    bool closed_ = false;
};

// ---------------------------------------------------------------------------
// A client connection: its mesh side

// What the mesh side tells its session (I/O thread).
class MeshEvents {
public:
    // The session, kept by work that outlives a call.
    virtual std::shared_ptr<void> keep() = 0;
    // No link could be set up.
    virtual void on_link_failed(int status, const std::string& message) = 0;
    // Whether the client takes more of an answer now.
    virtual bool answer_room() = 0;
    // The answer's bytes from the link, a slice at a time.
    virtual void on_answer_data(std::string_view data) = 0;
    // The link closed and everything it carried was handled.
    virtual void on_link_ended() = 0;
    // The client fell too far behind the link (see Pipe): `held` bytes.
    virtual void on_held_too_much(const MeshHost& host, std::size_t held) = 0;
    // The link took what was written: the client's next bytes may be read.
    virtual void read_more() = 0;

protected:
    ~MeshEvents() = default;
};

// A session's link to a mesh host, at most one at a time: setting it up
// and tearing it down on the session's job thread, the HTTP exchange with
// the server on it (requests framed, answers parsed by the link's
// http::ClientConnection), writing to it, and reading it through the gate
// (Pipe) into a backlog the session takes a slice at a time.
class MeshSide {
public:
    MeshSide(MeshEvents& session, std::shared_ptr<Shared> shared) : session_(session), shared_(std::move(shared)) {}

    ~MeshSide() {
        // Normally gone with the session's last job; a proxy stopped in a
        // hurry may leave it, and without the GIL it cannot be let go.
        if (mesh_ && !PyGILState_Check()) (void)mesh_.release();
    }
    MeshSide(const MeshSide&) = delete;
    MeshSide& operator=(const MeshSide&) = delete;

    // ---- as the I/O thread sees it ----

    // Whether the link (open or being set up) serves the next request to `host`.
    bool usable_for(const MeshHost& host) const {
        return link_ && link_->host == host && !link_->closed && link_->reusable;
    }
    bool linked() const { return link_ != nullptr; }
    // The server said it closes: the link serves no further request.
    void not_reusable() { link_->reusable = false; }
    bool spent() const { return link_ && !link_->reusable; }
    // A request goes out now: the link's silence counts from here.
    void heard() {
        if (link_) link_->last_news = Clock::now();
    }
    // The last news of a link that is up: data read or written, or a piece arrived.
    std::optional<Clock::time_point> last_news() const {
        if (!link_ || !link_->up) return std::nullopt;
        auto last = link_->last_news;
        std::int64_t heard = link_->pipe->heard.load();
        if (heard) last = std::max(last, Clock::time_point(Clock::duration(heard)));
        return last;
    }
    std::size_t writes_in_flight() const { return writes_in_flight_; }

    // A request's head framed for the link (http::ClientConnection::request).
    std::string request(const http::MessageView& view, http::Framing* framing, bool body_follows) {
        return link_->conn.request(view, framing, body_follows);
    }
    // The answer's events in `data`; false once it cannot be read.
    bool receive(std::string_view data, std::vector<http::Event>& got) { return link_->conn.receive(data, got); }

    void open_link(const MeshHost& host) {
        drop_link();
        link_ = std::make_unique<LinkView>(host, ++next_gen_);
        jobs().post([self = keep(), gen = link_->gen, host] { self->connect(gen, host); });
    }

    void drop_link() {
        if (!link_) return;
        std::uint64_t gen = link_->gen;
        link_.reset();
        if (jobs_) jobs_->post([self = keep(), gen] { self->release(gen); });
    }

    void to_link(std::string bytes) {
        if (writes_in_flight_ == 0 && link_->up && bytes.size() <= kDirectWrite) {
            std::size_t n = write_now(bytes);
            link_->last_news = Clock::now();
            if (n == bytes.size()) return;
            bytes.erase(0, n);
        }
        ++writes_in_flight_;
        jobs().post([self = keep(), gen = link_->gen, bytes = std::move(bytes)] { self->write(gen, bytes); });
    }

    // The session ends: the link goes, the job thread finishes.
    void close() {
        gone_->store(true);
        drop_link();
        if (jobs_) {
            jobs_->post([self = keep()] { self->shut_mesh(); });
            jobs_->finish();
        }
    }

    // Hands what was read to the session a slice at a time while the client
    // takes more; then opens the gate (reading at once, here, what waited
    // meanwhile); ends the link once it closed and everything it carried
    // was handled.
    void settle_link() {
        if (closed() || !link_ || !link_->up) return;
        const std::uint64_t gen = link_->gen;
        while (link_ && link_->gen == gen && link_->holding && session_.answer_room()) {
            LinkView& l = *link_;
            if (l.taken < l.backlog.size()) {
                std::size_t n = std::min(kSlice, l.backlog.size() - l.taken);
                std::string_view slice(l.backlog.data() + l.taken, n);
                l.taken += n;
                session_.on_answer_data(slice);  // may end the link: the slice is read before
                continue;
            }
            std::string().swap(l.backlog);
            l.pipe->count(l.pipe->backlog, 0);
            l.taken = 0;
            l.holding = false;
            l.closed = l.closed || l.stream_ended;
            bool read_now;
            {
                std::lock_guard<std::mutex> lock(l.pipe->mutex);
                read_now = std::exchange(l.pipe->waiting, false);
                l.pipe->open = !read_now;
            }
            if (read_now) {
                l.holding = true;
                nb::gil_scoped_acquire gil;
                l.stream_ended = read_stream(*l.pipe, l.backlog) || l.stream_ended;
                l.pipe->count(l.pipe->unread, 0);
                l.pipe->count(l.pipe->backlog, l.backlog.size());
                l.last_news = Clock::now();
            }
        }
        if (closed() || !link_ || link_->gen != gen || link_->holding || !link_->closed) return;
        bool idle;
        {
            std::lock_guard<std::mutex> lock(link_->pipe->mutex);
            idle = link_->pipe->open && !link_->pipe->waiting;
        }
        if (idle) session_.on_link_ended();
    }

private:
    // The session's link: its HTTP state and its gate.
    struct LinkView {
        LinkView(MeshHost h, std::uint64_t g) : host(std::move(h)), gen(g) {}
        MeshHost host;
        std::uint64_t gen;
        http::ClientConnection conn{{kMaxHeaderBytes, SIZE_MAX}};  // answers are streamed
        std::shared_ptr<Pipe> pipe;  // once up
        bool up = false;
        bool closed = false;   // the stack reported its end (or its stream ended)
        bool reusable = true;  // false once the server said it closes
        bool holding = false;  // data read from it is not all taken by the socket yet
        bool stream_ended = false;  // the server ended its stream: closed once the backlog is handled
        std::string backlog;   // read from the link, handed to the client a slice at a time
        std::size_t taken = 0;
        Clock::time_point last_news = Clock::now();
    };

    // This side, kept with its session by work that outlives a call.
    std::shared_ptr<MeshSide> keep() { return {session_.keep(), this}; }
    bool closed() const { return gone_->load(); }

    // The session's job thread, started on first use (I/O thread, which
    // takes the GIL to start it).
    JobThread& jobs() {
        if (!jobs_) {
            nb::gil_scoped_acquire gil;
            jobs_ = std::make_unique<JobThread>(shared_->threads);
        }
        return *jobs_;
    }

    // Hands the link what its window takes at once, from this thread: a
    // small request goes out without waking the job thread. No write job is
    // in flight, so the stream's write lock is free; the rest, or anything
    // after an error, goes the usual way (the job thread meets the error
    // again and drops the link).
    std::size_t write_now(const std::string& bytes) {
        nb::gil_scoped_acquire gil;
        std::shared_ptr<rns::LinkStream> stream = link_->pipe->stream.lock();  // let go with the GIL held
        if (!stream) return 0;
        try {
            return stream->write_ready(bytes.data(), bytes.size());
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ConnectionError)) e.discard_as_unraisable("tessera-proxy: writing to a link");
            return 0;
        }
    }

    void on_link_written() {
        --writes_in_flight_;
        if (link_) link_->last_news = Clock::now();
        session_.read_more();
    }

    void on_link_up(std::uint64_t gen, std::shared_ptr<Pipe> pipe) {
        if (closed() || !link_ || link_->gen != gen) return;
        link_->up = true;
        link_->pipe = std::move(pipe);
        link_->last_news = Clock::now();
        settle_link();
    }

    void on_connect_failed(std::uint64_t gen, int status, const std::string& message) {
        if (closed() || !link_ || link_->gen != gen) return;
        link_.reset();  // the job thread holds nothing of it
        session_.on_link_failed(status, message);
    }

    void on_link_closed(std::uint64_t gen) {
        if (closed() || !link_ || link_->gen != gen) return;
        link_->closed = true;
        settle_link();
    }

    void on_link_data(std::uint64_t gen, std::string data, bool at_end) {
        if (closed() || !link_ || link_->gen != gen) return;
        LinkView& l = *link_;
        l.holding = true;
        l.last_news = Clock::now();
        l.stream_ended = l.stream_ended || at_end;
        if (l.backlog.empty()) {
            l.backlog = std::move(data);
        } else {
            l.backlog += data;
        }
        settle_link();
    }

    void held_too_much(std::uint64_t gen) {
        if (closed() || !link_ || link_->gen != gen) return;
        session_.on_held_too_much(link_->host, link_->pipe->unread.load() + link_->pipe->backlog.load());
    }

    // ---- from Reticulum's threads and job threads (any thread) ----

    template <typename F>
    void post(F&& f) {
        asio::post(shared_->io, std::forward<F>(f));
    }

    // Reads what the link holds and hands it to the I/O thread; the caller
    // holds the gate. GIL held.
    static void read_link(const std::shared_ptr<Pipe>& pipe) {
        std::shared_ptr<MeshSide> side = pipe->side.lock();
        if (!side) return;
        std::string data;
        bool at_end = read_stream(*pipe, data);
        pipe->count(pipe->backlog, data.size());  // the backlog is empty while the gate is open
        // Posted even when empty: it hands the gate back.
        side->post([side, gen = pipe->gen, data = std::move(data), at_end]() mutable {
            side->on_link_data(gen, std::move(data), at_end);
        });
    }

    // What the link holds, appended to `data`; true once the stream ended.
    // The caller holds the gate and the GIL.
    static bool read_stream(const Pipe& pipe, std::string& data) {
        std::shared_ptr<rns::LinkStream> stream = pipe.stream.lock();
        bool at_end = false;
        if (stream) {
            std::unique_lock<std::mutex> lock = stream->lock();
            try {
                stream->read(data, &at_end);
            } catch (nb::python_error& e) {
                e.discard_as_unraisable("tessera-proxy: reading a link");
                at_end = true;
            }
        }
        return at_end;
    }

    // ---- the job thread, GIL held ----

    LinkObjects& mesh() {
        if (!mesh_) mesh_ = std::make_unique<LinkObjects>();
        return *mesh_;
    }

    static void drop_mesh(LinkObjects& m) {
        if (m.stream) m.stream->close();
        m.stream.reset();
        if (m.link.is_valid() && !m.link.is_none()) {
            try {
                rns::teardown(m.link);
            } catch (nb::python_error& e) {
                e.discard_as_unraisable("tessera-proxy: tearing a link down");
            }
        }
        m.link = nb::object();
    }

    void connect(std::uint64_t gen, const MeshHost& host) {
        LinkObjects& m = mesh();
        drop_mesh(m);
        auto self = keep();
        auto fail = [&](int status, std::string message) {
            post([self, gen, status, message = std::move(message)] { self->on_connect_failed(gen, status, message); });
        };
        double timeout = shared_->options.timeout;
        try {
            nb::bytes hash = nb::borrow<nb::bytes>(
                nb::module_::import_("builtins").attr("bytes").attr("fromhex")(host.hash));
            if (!rns::has_path(hash) && !rns::find_path(hash, timeout, [gone = gone_] { return gone->load(); })) {
                return fail(504, "No path to " + host.hash + ".rns was found within " + seconds_text(timeout) +
                                     ": the mesh host is unknown, down or out of reach.");
            }
            nb::object identity = rns::recall_identity(hash);
            if (identity.is_none()) return fail(502, "The identity of " + host.hash + ".rns is not known.");
            nb::object destination = rns::outbound_destination(identity, host.port);
            if (nb::cast<std::string>(rns::destination_hexhash(destination)) != host.hash) {
                return fail(502, host.hash + ".rns serves no HTTP on port " + std::to_string(host.port) + ".");
            }
            for (int attempt = 0; attempt < kLinkAttempts && !gone_->load(); ++attempt) {
                if (try_link(m, gen, destination, rns::peer_speaks(hash))) return;
            }
            fail(502, "No link to " + host.name() + " could be set up.");
        } catch (nb::python_error& e) {
            fail(502, "The link to " + host.name() + " failed: " + nb::cast<std::string>(nb::str(e.value())));
        }
    }

    bool try_link(LinkObjects& m, std::uint64_t gen, nb::handle destination, const rns::PeerSpeaks& speaks) {
        auto signal = std::make_shared<LinkSignal>();
        std::weak_ptr<MeshSide> weak = keep();
        nb::object link = rns::open_link(destination, nb::cpp_function([signal](nb::handle) { signal->set_up(); }));
        rns::set_link_closed_callback(link, nb::cpp_function([signal, weak, gen](nb::handle) {
                                          if (!signal->set_down()) return;
                                          if (auto s = weak.lock()) s->post([s, gen] { s->on_link_closed(gen); });
                                      }));
        m.link = link;
        if (!signal->wait(shared_->options.timeout, *gone_)) {
            drop_mesh(m);
            return false;
        }
        std::shared_ptr<rns::LinkStream> stream = rns::LinkStream::open(link, 1, 0);
        auto pipe = std::make_shared<Pipe>(shared_->held);
        pipe->gen = gen;
        pipe->side = weak;
        pipe->stream = stream;
        stream->on_ready([pipe](std::size_t ready) {
            pipe->heard.store(ticks());
            {
                std::lock_guard<std::mutex> lock(pipe->mutex);
                if (!pipe->open) {
                    pipe->waiting = true;
                    pipe->count(pipe->unread, ready);
                    if (pipe->over_bounds()) {
                        if (auto s = pipe->side.lock()) s->post([s, gen = pipe->gen] { s->held_too_much(gen); });
                    }
                    return;
                }
                pipe->open = false;
            }
            read_link(pipe);
        });
        // The gate above reads the link as the client takes the answer: with
        // credit (told by the server's announce), the server waits for the client.
        if (speaks.credit) stream->peer_speaks_credit();
        m.stream = stream;
        m.gen = gen;
        // Before any request, so the server knows who asks by the time it reads one.
        if (shared_->identity) rns::identify(link, nb::handle(shared_->identity));
        if (!signal->hand()) {  // closed meanwhile
            drop_mesh(m);
            return false;
        }
        post([self = keep(), gen, pipe] { self->on_link_up(gen, pipe); });
        return true;
    }

    void write(std::uint64_t gen, const std::string& bytes) {
        if (mesh_ && mesh_->gen == gen && mesh_->stream) {
            try {
                mesh_->stream->write_all(bytes.data(), bytes.size());
            } catch (nb::python_error& e) {
                // Gone or broken: its end reaches the I/O thread through the closed callback.
                if (!e.matches(PyExc_ConnectionError)) e.discard_as_unraisable("tessera-proxy: writing to a link");
                drop_mesh(*mesh_);
            }
        }
        post([self = keep()] { self->on_link_written(); });
    }

    void release(std::uint64_t gen) {
        if (mesh_ && mesh_->gen == gen) drop_mesh(*mesh_);
    }

    void shut_mesh() {
        if (!mesh_) return;
        drop_mesh(*mesh_);
        mesh_.reset();
    }

    MeshEvents& session_;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<LinkView> link_;
    std::uint64_t next_gen_ = 0;
    std::size_t writes_in_flight_ = 0;
    std::unique_ptr<JobThread> jobs_;
    std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);

    std::unique_ptr<LinkObjects> mesh_;  // job thread, GIL held
};

// ---------------------------------------------------------------------------
// A client connection: the exchanges between its two sides

class Session final : public std::enable_shared_from_this<Session>, ClientEvents, MeshEvents {
public:
    Session(std::shared_ptr<Shared> shared, tcp::socket socket, std::optional<MeshHost> fixed)
        : shared_(std::move(shared)), fixed_(std::move(fixed)), timer_(shared_->io),
          client_(*this, shared_, std::move(socket)), mesh_(*this, shared_) {}

    // ---- I/O thread ----

    void start() {
        client_.start();
        client_.await_request();
        read_more();
    }

    // Ends the connection; `orderly`: the client reads what was sent, then its end.
    void close_now(bool orderly = true) override {
        if (client_.closed()) return;
        client_.close(orderly);
        timer_.cancel();
        mesh_.close();
        auto self = shared_from_this();
        shared_->sessions.erase(self);
        resume_accepting(shared_);
    }

private:
    std::shared_ptr<void> keep() override { return shared_from_this(); }

    // ---- what the client's side tells ----

    // The client's next bytes, once the requests read so far are handled
    // and the link took their bodies (and the answers went out but for a
    // slice: the client's side looks at that).
    void read_more() override {
        if (!events_.empty() || mesh_.writes_in_flight() > 0) return;
        client_.read_more();
    }

    void on_requests(std::vector<http::Event>& got) override {
        for (http::Event& event : got) events_.push_back(std::move(event));
        pump();
    }

    void on_client_end(std::error_code ec) override {
        // A whole request still being answered is answered; anything else ends here.
        if (ec == asio::error::eof && ex_ && ex_->request_ended && !ex_->answer_ended) return;
        close_now(false);
    }

    void on_request_late() override {
        if (ex_) return close_now(false);  // a request to the proxy that never ends: no answer in order
        if (!client_.partial()) return close_now();
        std::vector<http::Event> got;
        client_.time_out(got);
        on_requests(got);
    }

    void on_written(bool all) override {
        mesh_.settle_link();  // room behind the write again
        if (all) read_more();
    }

    // No more requests: close once what is queued for the client went out.
    void close_after_write() {
        events_.clear();
        client_.close_after_write();
    }

    // An answer begun cannot be finished. Framed by its length or in chunks,
    // the client sees it cut when the connection closes; delimited by the
    // close itself it would look whole, so the connection is reset instead.
    void cut_answer() {
        client_.reset_on_close(ex_ && ex_->answer_framing.until_close);
        close_after_write();
    }

    // ---- requests (I/O thread) ----

    struct Exchange {
        bool mesh = false;
        MeshHost host;
        bool close_after = false;  // the client's request ends the connection
        // The client speaks HTTP/1.0: it reads no chunked coding, and its
        // connection persists only when both sides say "keep-alive".
        bool http10 = false;
        bool asked_head = false;  // the request is a HEAD: its answer has no body
        bool request_ended = false;
        bool answer_started = false;
        bool answer_ended = false;
        http::Framing request_framing;  // how the request's body goes on the link
        http::Framing answer_framing;   // how the answer's body goes to the client
        // An answer of the proxy's own, sent once the request has ended.
        int local_status = 0;
        std::string local_type, local_body;
    };

    // Handles the requests' events in order, one exchange at a time.
    void pump() {
        if (pumping_) return;
        pumping_ = true;
        while (!client_.closed() && !client_.closing() && !events_.empty()) {
            if (events_.front().kind == http::Event::Kind::head && ex_) break;
            http::Event event = std::move(events_.front());
            events_.pop_front();
            handle(event);
        }
        pumping_ = false;
        read_more();
    }

    void handle(http::Event& event) {
        switch (event.kind) {
            case http::Event::Kind::head:
                return on_head(event.head);
            case http::Event::Kind::body:
                if (ex_ && ex_->mesh && !ex_->request_ended && mesh_.linked() && ex_->request_framing.body &&
                    !event.data.empty()) {
                    mesh_.to_link(ex_->request_framing.chunked ? http::encode_chunk(event.data) : std::move(event.data));
                }
                return;
            case http::Event::Kind::end:
                return on_request_end();
            case http::Event::Kind::reject:
                if (ex_) {  // cut inside a request: it cannot be answered in order
                    mesh_.drop_link();
                    return close_now(false);
                }
                send_whole(event.status, "text/plain; charset=utf-8", event.text + "\n", true);
                return close_after_write();
        }
    }

    void on_head(http::Message& head) {
        ex_.emplace();
        ex_->http10 = head.major == 1 && head.minor == 0;
        ex_->asked_head = head.method == "HEAD";
        ex_->close_after = http::has_token(head.headers, "Connection", "close") ||
                           (ex_->http10 && !http::has_token(head.headers, "Connection", "keep-alive"));
        if (head.method == "CONNECT") {
            // Whatever follows is a tunnel's: answer, then close.
            ex_->request_ended = ex_->answer_started = ex_->answer_ended = true;
            send_whole(405, "text/html; charset=utf-8",
                       error_page(405, "This proxy opens no tunnels (CONNECT): it reaches mesh hosts over plain "
                                       "http:// URLs only."),
                       true, {{"Allow", kAllow}});
            return close_after_write();
        }
        Route r = fixed_ ? forwarded(head.url, *fixed_) : route(head.url, shared_->self);
        switch (r.kind) {
            case Route::Kind::mesh:
                return start_mesh(head, r);
            case Route::Kind::local:
                return answer_here(r.path);
            case Route::Kind::refused:
                return local(403, "text/html; charset=utf-8", error_page(403, r.reason));
            case Route::Kind::bad_name:
            case Route::Kind::bad_request:
                return local(400, "text/html; charset=utf-8", error_page(400, r.reason));
        }
    }

    void local(int status, std::string type, std::string body) {
        ex_->local_status = status;
        ex_->local_type = std::move(type);
        ex_->local_body = std::move(body);
    }

    // The proxy's own pages: the directory of heard sites.
    void answer_here(const std::string& target) {
        std::string path = target.substr(0, target.find('?'));
        if (path == "/") {
            return local(200, "text/html; charset=utf-8",
                         directory_html(shared_->directory->sites(), shared_->self.text()));
        }
        if (path == "/sites.json") return local(200, "application/json", directory_json(shared_->directory->sites()));
        local(404, "text/html; charset=utf-8",
              error_page(404, "The proxy itself serves its directory of mesh sites at / and /sites.json only."));
    }

    void on_request_end() {
        if (!ex_ || ex_->request_ended) return;
        ex_->request_ended = true;
        client_.request_read();
        if (ex_->local_status) {
            send_whole(ex_->local_status, ex_->local_type, ex_->local_body, false);
            ex_->answer_started = ex_->answer_ended = true;
        } else if (ex_->mesh && mesh_.linked() && ex_->request_framing.chunked) {
            mesh_.to_link(std::string(http::last_chunk()));
        }
        finish_if_done();
    }

    // A whole answer of the proxy's own to the oldest request.
    void send_whole(int status, std::string_view type, std::string_view body, bool close,
                    std::vector<http::HeaderView> extra = {}) {
        std::vector<http::HeaderView> fields{{"Content-Type", type}, {"Cache-Control", "no-store"}};
        fields.insert(fields.end(), extra.begin(), extra.end());
        if (auto connection = connection_field(close)) fields.push_back(*connection);
        std::string digits = std::to_string(status);
        http::MessageView view{"HTTP/1.1", digits, http::reason_text(status), fields, body, true};
        client_.send(client_.answer(view));
    }

    // The Connection field of an answer: "close" when the connection ends
    // after it; "keep-alive" when an HTTP/1.0 client's persists, which it
    // would not assume from a 1.1 status line; none otherwise.
    std::optional<http::HeaderView> connection_field(bool close = false) const {
        if (close || (ex_ && ex_->close_after) || client_.peer_ended()) return http::HeaderView{"Connection", "close"};
        if (ex_ && ex_->http10) return http::HeaderView{"Connection", "keep-alive"};
        return std::nullopt;
    }

    void finish_if_done() {
        if (!ex_ || !ex_->answer_ended) return;
        if (!ex_->request_ended) {
            // Answered before the request's end: the rest of it has nowhere to go.
            if (ex_->mesh) mesh_.drop_link();
            return close_after_write();
        }
        bool close = ex_->close_after || client_.peer_ended();
        ex_.reset();
        if (mesh_.spent()) mesh_.drop_link();
        if (close) return close_after_write();
        client_.await_request();
        pump();
    }

    // ---- the exchange over the mesh ----

    void start_mesh(const http::Message& head, const Route& r) {
        // The body goes on in the proxy's own framing, under which a coding
        // left on it would be lost.
        if (http::other_codings(head.headers)) {
            return local(501, "text/html; charset=utf-8",
                         error_page(501, "The request's body has a transfer coding besides chunked, which this "
                                         "proxy does not pass on."));
        }
        client_.request_read();  // its body may take as long as the link needs
        ex_->mesh = true;
        ex_->host = r.host;
        mesh_.heard();
        if (!ex_->http10 && http::has_token(head.headers, "Expect", "100-continue")) {  // a 1.0 client awaits none
            http::MessageView go_on{"HTTP/1.1", "100", "Continue", {}, std::nullopt, true};
            client_.send(client_.answer(go_on));
        }
        if (!mesh_.usable_for(r.host)) mesh_.open_link(r.host);
        std::vector<http::HeaderView> fields = http::end_to_end(head.headers, {"host", "expect"});
        std::string host = r.host.name();
        fields.insert(fields.begin(), http::HeaderView{"Host", host});
        http::MessageView view{head.method, r.path, "HTTP/1.1", fields, std::nullopt, false};
        std::string wire;
        try {
            wire = mesh_.request(view, &ex_->request_framing, has_body(head.headers));
        } catch (const http::SerializeError& e) {
            mesh_.drop_link();
            return fail_exchange(400, std::string("The request cannot be sent on: ") + e.what());
        }
        mesh_.to_link(std::move(wire));
        arm_timer();
    }

    void on_link_failed(int status, const std::string& message) override {
        if (ex_ && ex_->mesh && !ex_->answer_started) fail_exchange(status, message);
    }

    bool answer_room() override { return client_.queued() < kSlice && !client_.closed(); }

    // The client fell too far behind its link (see Pipe); the link cannot
    // be paused, so the connection ends, reset: the client sees its answer
    // cut whatever its framing.
    void on_held_too_much(const MeshHost& host, std::size_t held) override {
        log("tessera-proxy: the client at " + client_.peer_text() + " reads slower than " + host.name() +
            " sends; " + mib(held) + " held for it (" + mib(shared_->held->load()) + " for all): connection closed");
        mesh_.drop_link();
        client_.reset_on_close(true);
        close_now(false);
    }

    void on_link_ended() override {
        mesh_.drop_link();
        if (!ex_ || !ex_->mesh || ex_->answer_ended) return;
        if (!ex_->answer_started) {
            return fail_exchange(502, "The link to " + ex_->host.name() + " was lost before its answer came.");
        }
        cut_answer();
    }

    // The answer's bytes, from the link to the client.
    void on_answer_data(std::string_view data) override {
        std::vector<http::Event> got;
        bool ok = mesh_.receive(data, got);
        for (http::Event& event : got) {
            if (!ex_ || !ex_->mesh || ex_->answer_ended) {  // bytes nobody asked for
                ok = false;
                break;
            }
            switch (event.kind) {
                case http::Event::Kind::head:
                    if (!start_answer(event.head)) return;
                    break;
                case http::Event::Kind::body:
                    if (ex_->answer_framing.body && !event.data.empty()) {
                        client_.send(ex_->answer_framing.chunked ? http::encode_chunk(event.data)
                                                                 : std::move(event.data));
                    }
                    break;
                case http::Event::Kind::end:
                    if (ex_->answer_framing.chunked) client_.send(std::string(http::last_chunk()));
                    ex_->answer_ended = true;
                    break;
                case http::Event::Kind::reject:
                    break;
            }
        }
        if (!ok) {
            // Nothing more is taken from a link that sent what it cannot
            // mean; an answer it ended whole still finishes its exchange.
            mesh_.drop_link();
            if (ex_ && ex_->mesh && !ex_->answer_ended) {
                if (!ex_->answer_started) {
                    return fail_exchange(502, "The answer from " + ex_->host.name() + " could not be read.");
                }
                return cut_answer();
            }
        }
        finish_if_done();
    }

    bool start_answer(const http::Message& head) {
        if (!ex_->asked_head && !http::bodiless_status(head.status) && http::other_codings(head.headers)) {
            mesh_.drop_link();
            fail_exchange(502, "The answer from " + ex_->host.name() +
                                   " has a transfer coding besides chunked, which this proxy does not pass on.");
            return false;
        }
        if (http::has_token(head.headers, "Connection", "close")) mesh_.not_reusable();
        // A tessera server's word that it speaks the exchange is for mesh clients only.
        std::vector<http::HeaderView> fields = http::end_to_end(head.headers, {"tessera-exchange"});
        if (auto connection = connection_field()) fields.push_back(*connection);
        std::string digits = std::to_string(head.status);
        std::string reason = head.reason.empty() ? std::string(http::reason_text(head.status)) : head.reason;
        http::MessageView view{"HTTP/1.1", digits, reason, fields, std::nullopt, true};
        std::string wire;
        try {
            wire = client_.answer(view, &ex_->answer_framing, true);
            // To a 1.0 client, a body of unknown length goes bare, ended by the close.
            if (ex_->answer_framing.until_close) ex_->close_after = true;
        } catch (const http::SerializeError& e) {
            mesh_.drop_link();
            fail_exchange(502, "The answer from " + ex_->host.name() + " cannot be passed on: " + e.what());
            return false;
        }
        ex_->answer_started = true;
        client_.send(std::move(wire));
        return true;
    }

    // The exchange ends with an error page of the proxy's own.
    void fail_exchange(int status, const std::string& message) {
        if (!ex_) return;
        send_whole(status, "text/html; charset=utf-8", error_page(status, message), !ex_->request_ended);
        ex_->answer_started = ex_->answer_ended = true;
        finish_if_done();
    }

    // While an answer is awaited, the link may be silent for the time-out.
    void arm_timer(double seconds = 0) {
        if (timer_armed_ || client_.closed()) return;
        timer_armed_ = true;
        if (seconds <= 0) seconds = shared_->options.timeout;
        timer_.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
        timer_.async_wait([self = shared_from_this()](std::error_code ec) {
            self->timer_armed_ = false;
            if (!ec) self->on_timer();
        });
    }

    void on_timer() {
        if (client_.closed() || !ex_ || !ex_->mesh || ex_->answer_ended) return;
        std::optional<Clock::time_point> last = mesh_.last_news();
        if (!last) return arm_timer();  // setting up: the job thread has its own bounds
        auto silence = std::chrono::duration<double>(Clock::now() - *last).count();
        // A client slower than the link is no silence of the link's.
        if (client_.writing() || mesh_.writes_in_flight() > 0) return arm_timer();
        if (silence < shared_->options.timeout) return arm_timer(shared_->options.timeout - silence);
        std::string name = ex_->host.name();
        mesh_.drop_link();
        if (!ex_->answer_started) {
            return fail_exchange(504, "No answer came from " + name + " within " +
                                          seconds_text(shared_->options.timeout) + ".");
        }
        cut_answer();
    }

    std::shared_ptr<Shared> shared_;
    std::optional<MeshHost> fixed_;  // a --forward listener's destination
    asio::steady_timer timer_;
    bool timer_armed_ = false;
    std::deque<http::Event> events_;  // read from the client, not handled yet
    std::optional<Exchange> ex_;
    bool pumping_ = false;
    ClientSide client_;
    MeshSide mesh_;
};

// Accepts the next connection while fewer than --max-connections are
// open (the rest wait in the listen queue); out of file descriptors (or
// kernel memory) it pauses instead of trying again at once, and says so
// once.
void accept_next(const std::shared_ptr<Shared>& shared, Listener& listener) {
    if (listener.busy || !listener.acceptor.is_open() || shared->sessions.size() >= shared->options.max_connections) {
        return;
    }
    listener.busy = true;
    listener.acceptor.async_accept([shared, &listener](std::error_code ec, tcp::socket socket) {
        listener.busy = false;
        if (!listener.acceptor.is_open()) return;
        if (ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system ||
            ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
            if (!shared->out_of_files) {
                shared->out_of_files = true;
                log("tessera-proxy: cannot accept connections (" + ec.message() + "); trying again every " +
                    std::to_string(kAcceptPause.count()) + " ms");
            }
            listener.busy = true;
            listener.pause.expires_after(kAcceptPause);
            listener.pause.async_wait([shared, &listener](std::error_code) {
                listener.busy = false;
                accept_next(shared, listener);
            });
            return;
        }
        if (!ec) {
            shared->out_of_files = false;
            auto session = std::make_shared<Session>(shared, std::move(socket), listener.fixed);
            shared->sessions.insert(session);
            session->start();
        }
        accept_next(shared, listener);
    });
}

}  // namespace

// ---------------------------------------------------------------------------
// Proxy

struct Proxy::Core : Shared {};

Proxy::Proxy(ProxyOptions options, nb::handle identity)
    : core_(std::make_shared<Core>()), directory_(std::make_unique<Directory>()) {
    core_->options = std::move(options);
    core_->directory = directory_.get();
    if (identity.is_valid() && !identity.is_none()) core_->identity = nb::borrow(identity).release().ptr();
}

Proxy::~Proxy() { stop(); }

void Proxy::start() {
    if (started_) return;
    auto listen = [this](const Address& address, std::optional<MeshHost> fixed) {
        auto ip = ip_of(address.host);
        if (!ip) throw std::system_error(std::make_error_code(std::errc::invalid_argument), address.host);
        tcp::endpoint endpoint(*ip, address.port);
        auto listener = std::make_unique<Listener>(core_->io, std::move(fixed));
        tcp::acceptor& acceptor = listener->acceptor;
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        bound_.push_back(Address{address.host, acceptor.local_endpoint().port()});
        accept_next(core_, *listener);
        core_->listeners.push_back(std::move(listener));
    };
    listen(core_->options.listen, std::nullopt);
    for (const Forward& forward : core_->options.forwards) listen(forward.listen, forward.target);
    core_->self = bound_.front();
    directory_->start();
    // A Python thread: it keeps its thread state for its whole life, so
    // taking the GIL (a direct write, a read) costs no more than the hand-over.
    core_->threads->change([&] { core_->threads->io = true; });
    rns::start_thread("tessera-proxy I/O", [core = core_] {
        {
            rns::ReleasedGil idle;
            auto guard = asio::make_work_guard(core->io);
            core->io.run();
        }
        core->threads->change([&] { core->threads->io = false; });
    });
    started_ = true;
}

std::vector<Address> Proxy::bound() const { return bound_; }

void Proxy::stop() {
    if (!started_) return;
    started_ = false;
    directory_->stop();
    std::shared_ptr<Core> core = core_;
    asio::post(core->io, [core] {
        for (auto& listener : core->listeners) {
            std::error_code ignored;
            listener->acceptor.close(ignored);
            listener->pause.cancel();
        }
        auto sessions = core->sessions;  // close_now() takes each out
        for (const auto& session : sessions) session->close_now(false);
        core->io.stop();
    });
    rns::ReleasedGil release;
    Threads& threads = *core->threads;
    std::unique_lock<std::mutex> lock(threads.mutex);
    threads.cv.wait(lock, [&] { return !threads.io; });  // it uses the directory, which goes with this
    threads.cv.wait_for(lock, kStopWait, [&] { return threads.live == 0; });
}

}  // namespace tessera::gateway

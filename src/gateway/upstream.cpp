// tessera.server.Upstream: a handler that forwards each request arriving on
// a link to an HTTP/1.1 server over TCP and hands its answer back as it
// comes, so a web site already running becomes reachable over the mesh.
//
// Plan. The server calls the handler with the request's head as soon as it
// is read (it is installed as a streamed default handler), which it reads
// from the HttpRequest's record (request_head, no attribute lookups); it takes
// a connection to the upstream (an idle pooled one, else a fresh one), writes
// the head with the hop-by-hop fields dropped, Host set and a Forwarded
// field added, then the body piece by piece as the link delivers it, and
// reads the answer's head with an http::ClientConnection. A small answer
// (a Content-Length up to kWholeBody, or all of it read with the head) goes
// back as an HttpResponse with bytes, so the server sends head and body as
// one write; any other's body is an iterator (_UpstreamBody) reading the
// rest from the same connection, each piece what the socket holds (up to
// kSendPiece); the server sends it on under the upstream's Content-Length,
// else chunked. An answer to HEAD without a length claims none. Once the
// answer has ended the connection goes back to the pool, unless either
// side said close.
//
// Threads. Everything runs on the link's worker thread, which holds the GIL
// while it answers: each wait on the socket (resolve, connect, write, read)
// runs the connection's own io_context with the GIL released, bounded by
// the time-out. A connection belongs to one request at a time; the pool's
// mutex guards the idle list only and is never held while waiting or while
// Python runs (a leaf lock).
//
// Worst cases: an upstream that refuses or resets before the answer's head
// gets the peer a 502, one that says nothing for `timeout` seconds a 504,
// and the link goes on. A pooled connection the upstream closed meanwhile
// is seen before use (it is readable) or, in a race, when it fails with
// nothing of the answer read: the request is sent again once on a fresh
// connection, from the bytes kept of it (up to kReplayBytes of body; a larger
// upload cannot be sent twice and gets the 502). An upstream that answers
// while the body is still going out (413 to an upload too large) and
// closes makes the rest of the body fail to go: that answer, read from what
// the connection holds, goes back to the peer, the rest of the body is
// dropped as it arrives (the server drops what a returned handler did not
// read), and the connection is not reused; only a failed write with no
// answer's head behind it is a 502. An upstream that fails after the head
// has gone out can only cut the answer: a small body's whole() fails before
// the head is sent (502), a larger body's iterator raises and the server
// ends the link. An upstream that answers without Content-Length or chunked
// coding is read until it closes, and its connection is not reused.
#include "upstream.hpp"

#include <poll.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "http/connection.hpp"
#include "http/message.hpp"
#include "reticulum/stack.hpp"
#include "support/support.hpp"
#include "support/types.hpp"

namespace tessera::gateway {
namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadPiece = 64 * 1024;      // one read from the upstream
constexpr std::size_t kSendPiece = 1024 * 1024;    // body bytes handed on at most at once (as a file's are)
constexpr std::size_t kWholeBody = 64 * 1024;      // a body up to this length is read whole and sent with the head
constexpr std::size_t kReplayBytes = 256 * 1024;   // request bytes kept for sending again on a fresh connection
constexpr std::size_t kMaxIdle = 8;                // idle connections kept per upstream
constexpr std::size_t kMaxHeadBytes = 64 * 1024;   // the answer's header section

// A failure on the TCP side; `timed_out` when a wait ran out.
struct TcpError : std::runtime_error {
    explicit TcpError(const std::string& what, bool timed_out_ = false)
        : std::runtime_error(what), timed_out(timed_out_) {}
    bool timed_out;
};

// An answer the upstream sent that cannot be read.
struct BadAnswer : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The upstream gets a request target in origin form only: "/path?query",
// or "*" for OPTIONS. One in absolute form names a host, which a server
// prefers to the Host field (RFC 9112 §3.2.2): passed on, it would pick any
// virtual host of the upstream past the gateway's Host. Its path goes on,
// and its authority, when given, stands for the peer's Host. Nullopt: no
// target the upstream may get (authority form, or no path at all).
struct Target {
    std::string path;
    std::optional<std::string> authority;
};

std::optional<Target> origin_form(std::string_view target, std::string_view method) {
    if (target.empty()) return Target{"/", std::nullopt};
    if (target.front() == '/') return Target{std::string(target), std::nullopt};
    if (target == "*") {
        if (!http::iequals(method, "OPTIONS")) return std::nullopt;
        return Target{"*", std::nullopt};
    }
    std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    std::string name = http::lower(target.substr(0, scheme));
    if (name != "http" && name != "https") return std::nullopt;
    std::string_view rest = target.substr(scheme + 3);
    std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string path(rest.substr(end));
    path.resize(std::min(path.find('#'), path.size()));
    if (path.empty() || path.front() != '/') path.insert(0, "/");
    std::string_view authority = rest.substr(0, end);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    return Target{std::move(path), std::string(authority)};
}

// Where the upstream is: http://HOST[:PORT][/]. HOST may be a name, an IPv4
// address or an IPv6 one in brackets.
struct Origin {
    std::string host, port, authority;  // authority: HOST[:PORT] as given, the Host field's value
};

Origin parse_origin(const std::string& url) {
    auto bad = [&](const std::string& why) { throw nb::value_error((why + ": " + url).c_str()); };
    constexpr std::string_view scheme = "http://";
    if (url.size() < scheme.size() || !http::iequals(std::string_view(url).substr(0, scheme.size()), scheme)) {
        bad("the upstream must be an http:// URL");
    }
    std::string_view rest = std::string_view(url).substr(scheme.size());
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos) {
        bad("the upstream must be given as http://HOST[:PORT]");
    }
    Origin origin{{}, "80", std::string(rest)};
    std::string_view port;
    if (rest.front() == '[') {
        std::size_t close = rest.find(']');
        if (close == std::string_view::npos || close == 1) bad("bad IPv6 address in the upstream URL");
        origin.host = rest.substr(1, close - 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') bad("the upstream must be given as http://HOST[:PORT]");
            port = after.substr(1);
        }
    } else {
        std::size_t colon = rest.find(':');
        origin.host = rest.substr(0, colon);
        if (colon != std::string_view::npos) port = rest.substr(colon + 1);
        if (origin.host.empty()) bad("the upstream URL has no host");
    }
    if (!port.empty() || rest.back() == ':') {
        long value = 0;
        for (char c : port) {
            if (c < '0' || c > '9' || value > 65535) bad("bad port in the upstream URL");
            value = value * 10 + (c - '0');
        }
        if (port.empty() || value < 1 || value > 65535) bad("bad port in the upstream URL");
        origin.port = std::to_string(value);
    }
    return origin;
}

// One TCP connection to the upstream with its own io_context, and the
// client side of HTTP on it. Used by one thread at a time.
class Conn {
public:
    Conn() : socket_(io_) {}

    http::ClientConnection parser{http::Limits{kMaxHeadBytes, SIZE_MAX}};

    void connect(const Origin& origin, double timeout) {
        tcp::resolver resolver(io_);
        tcp::resolver::results_type endpoints;
        asio::error_code ec = wait(
            timeout,
            [&](std::optional<asio::error_code>& done) {
                resolver.async_resolve(origin.host, origin.port,
                                       [&](asio::error_code e, tcp::resolver::results_type found) {
                                           done = e;
                                           endpoints = std::move(found);
                                       });
            },
            [&] { resolver.cancel(); });
        check(ec, "resolving timed out");
        ec = wait(
            timeout,
            [&](std::optional<asio::error_code>& done) {
                asio::async_connect(socket_, endpoints, [&](asio::error_code e, const tcp::endpoint&) { done = e; });
            },
            [&] { shut(); });
        check(ec, "connecting timed out");
        // Heads and small bodies go out at once, not after the peer's delayed acknowledgement.
        asio::error_code ignored;
        socket_.set_option(tcp::no_delay(true), ignored);
    }

    void write(std::string_view data, double timeout) {
        if (data.empty()) return;
        asio::error_code ec = wait(
            timeout,
            [&](std::optional<asio::error_code>& done) {
                asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                  [&](asio::error_code e, std::size_t) { done = e; });
            },
            [&] { shut(); });
        check(ec, "writing timed out");
    }

    // The next bytes from the upstream; empty once it has closed the connection.
    std::string_view read(double timeout) {
        std::size_t got = 0;
        asio::error_code ec = wait(
            timeout,
            [&](std::optional<asio::error_code>& done) {
                socket_.async_read_some(asio::buffer(buffer_), [&](asio::error_code e, std::size_t n) {
                    done = e;
                    got = n;
                });
            },
            [&] { shut(); });
        if (ec == asio::error::eof) return {};
        check(ec, "no answer in time");
        return {buffer_.data(), got};
    }

    // Bytes the socket holds now, read without waiting.
    std::size_t available() {
        asio::error_code ec;
        std::size_t n = socket_.available(ec);
        return ec ? 0 : n;
    }

    // An idle connection with anything to read has been closed by the
    // upstream (or is out of step): not to be used.
    bool stale() {
        pollfd fd{socket_.native_handle(), POLLIN | POLLRDHUP, 0};
        return ::poll(&fd, 1, 0) != 0;
    }

private:
    // Throws what `ec` says went wrong, `late` when the wait ran out.
    static void check(asio::error_code ec, const char* late) {
        if (ec == asio::error::timed_out) throw TcpError(late, true);
        if (ec) throw TcpError(ec.message());
    }

    void shut() {
        asio::error_code ignored;
        socket_.close(ignored);
    }

    // Starts an operation (`start` sets its argument from the completion
    // handler) and runs the io_context until it completes or `timeout`
    // seconds pass, the GIL released; on time-out `cancel` ends it.
    template <class Start, class Cancel>
    asio::error_code wait(double timeout, Start start, Cancel cancel) {
        std::optional<asio::error_code> done;
        start(done);
        nb::gil_scoped_release release;
        io_.restart();
        auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(std::min(timeout, 1e7)));
        while (!done && io_.run_one_until(deadline) > 0) {
        }
        if (done) return *done;
        cancel();
        io_.restart();
        io_.run();  // the cancelled operation's handler
        return asio::error::timed_out;
    }

    asio::io_context io_{1};
    tcp::socket socket_;
    std::array<char, kReadPiece> buffer_{};
};

// The idle connections to one upstream.
class Pool {
public:
    std::unique_ptr<Conn> take() {
        for (;;) {
            std::unique_ptr<Conn> conn;
            {
                std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(mutex_);
                if (idle_.empty()) return nullptr;
                conn = std::move(idle_.back());
                idle_.pop_back();
            }
            if (!conn->stale()) return conn;
        }
    }

    void put(std::unique_ptr<Conn> conn) {
        std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(mutex_);
        if (idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));  // else it closes as it goes
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Conn>> idle_;
};

// The body of an upstream's answer, read from its connection as the server
// sends it on: `for piece in body`, then close(). Pieces gather what the
// socket already holds, up to kSendPiece, so the link's packets go out full.
class AnswerBody {
public:
    AnswerBody(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn, double timeout, bool until_close, bool reusable)
        : pool_(std::move(pool)), conn_(std::move(conn)), timeout_(timeout), until_close_(until_close),
          reusable_(reusable) {}

    // Takes the parser's events from `from` on: body bytes, and the end
    // (which an answer read until close does not have).
    void take(std::vector<http::Event>& events, std::size_t from) {
        for (std::size_t i = from; i < events.size(); ++i) {
            if (events[i].kind == http::Event::Kind::body) pending_ += events[i].data;
            else if (events[i].kind == http::Event::Kind::end && !until_close_) ended_ = true;
        }
    }

    // The whole body, read to its end here (for a small answer, sent on in
    // one go); the connection goes back to the pool. Throws TcpError or
    // BadAnswer.
    std::string whole() {
        while (!ended_) fill();
        close();
        return std::move(pending_);
    }

    bool ended() const { return ended_; }

    nb::bytes next() {
        try {
            // Waits for the socket only while there is nothing to hand on.
            while (pending_.size() < kSendPiece && !ended_ && (pending_.empty() || conn_->available() > 0)) fill();
        } catch (const std::runtime_error& e) {
            conn_.reset();
            PyErr_SetString(PyExc_RuntimeError, (std::string("Upstream answer cut: ") + e.what()).c_str());
            throw nb::python_error();
        }
        if (pending_.empty()) {
            close();
            throw nb::stop_iteration();
        }
        nb::bytes piece(pending_.data(), pending_.size());
        pending_.clear();
        return piece;
    }

    // A connection whose answer was read to its end goes back to the pool;
    // any other closes.
    void close() {
        if (!conn_) return;
        if (ended_ && reusable_ && conn_->parser.outstanding() == 0) pool_->put(std::move(conn_));
        conn_.reset();
    }

private:
    // One read from the upstream, its body bytes added to pending_.
    void fill() {
        if (!conn_) throw TcpError("the connection is gone");
        std::string_view got = conn_->read(timeout_);
        if (got.empty()) {
            if (!until_close_) throw TcpError("the upstream closed the connection");
            ended_ = true;
            reusable_ = false;
        } else if (until_close_) {
            pending_ += got;
        } else {
            std::vector<http::Event> events;
            if (!conn_->parser.receive(got, events)) throw BadAnswer(conn_->parser.error().reason);
            take(events, 0);
        }
    }

    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Conn> conn_;
    double timeout_;
    bool until_close_;
    bool reusable_;
    bool ended_ = false;
    std::string pending_;  // body bytes read and not yet handed on
};

class Upstream {
public:
    Upstream(std::string url, bool keep_host, double timeout)
        : url_(std::move(url)), origin_(parse_origin(url_)), keep_host_(keep_host), timeout_(timeout),
          pool_(std::make_shared<Pool>()),
          current_peer_(nb::module_::import_("tessera.server").attr("current_peer")) {
        if (!(timeout > 0)) throw nb::value_error("timeout must be positive");
    }

    void install(nb::handle server, std::optional<std::size_t> max_size) {
        server.attr("set_default_handler")(nb::find(this), nb::arg("stream") = true, nb::arg("max_size") = max_size);
        server_ = nb::module_::import_("weakref").attr("ref")(server);
    }

    nb::object call(nb::handle request) {
        RequestHead given = request_head(request);
        const std::string& method = given.method;
        std::optional<Target> target = origin_form(given.target, method);
        if (!target) return refuse(400, "Request target must be a path", "a request target not in origin form");
        bool asked_head = http::iequals(method, "HEAD");
        if (http::other_codings(given.fields)) {
            return refuse(501, "Request body has a transfer coding besides chunked", "a transfer coding besides chunked");
        }

        // The body: pieces as the link delivers them (a streamed route), or
        // whole bytes; framed as the peer framed it, chunked unless it gave a
        // length.
        nb::object body = request.attr("body");
        bool given_length = false, given_coding = false;
        http::Fields fields = request_fields(std::move(given.fields), target->authority, given_length, given_coding);
        nb::object pieces;
        bool body_follows = false;
        if (PyBytes_Check(body.ptr()) || PyByteArray_Check(body.ptr())) {
            std::erase_if(fields, [](const auto& f) { return f.first == "content-length"; });
            std::size_t size = nb::len(body);
            if (size > 0 || given_length || given_coding) {
                fields.emplace_back("content-length", std::to_string(size));
                pieces = nb::iter(nb::make_tuple(body));
                body_follows = true;
            }
        } else if (!body.is_none() && (given_length || given_coding)) {
            pieces = nb::iter(body);
            body_follows = true;
        }
        std::vector<http::HeaderView> views;
        for (const auto& [name, value] : fields) views.push_back({name, value});
        http::MessageView head{method, target->path, "HTTP/1.1", views, std::nullopt, false};

        std::unique_ptr<Conn> conn = pool_->take();
        bool reused = conn != nullptr;
        std::string replay;  // the body bytes sent so far, while they fit kReplayBytes
        bool replayable = true;
        bool body_done = !body_follows;
        std::vector<http::Event> events;
        std::optional<TcpError> cut;  // the write that failed before the whole request went out
        for (;;) {
            bool answer_begun = false;
            cut.reset();
            try {
                if (!conn) {
                    conn = std::make_unique<Conn>();
                    conn->connect(origin_, timeout_);
                }
                try {
                    http::Framing framing;
                    conn->write(conn->parser.request(head, &framing, body_follows), timeout_);
                    conn->write(replay, timeout_);
                    while (!body_done) {
                        std::string data;
                        if (std::optional<std::string> piece = next_piece(pieces)) {
                            data = framing.chunked ? http::encode_chunk(*piece) : std::move(*piece);
                        } else {
                            body_done = true;
                            if (framing.chunked) data = http::last_chunk();
                        }
                        if (replayable && replay.size() + data.size() <= kReplayBytes) {
                            replay += data;
                        } else {
                            replayable = false;
                            replay.clear();
                        }
                        conn->write(data, timeout_);
                    }
                } catch (const TcpError& e) {
                    // An upstream that refuses an upload (413, 401, ...) answers
                    // early and closes, and the rest of the body fails to go
                    // out: its answer may already be here, read below. The
                    // rest of the body is not sent; the server drops what of
                    // it still arrives once the answer is returned.
                    if (e.timed_out) throw;  // the wait closed the socket: nothing to read
                    cut = e;
                }
                // The answer's head (interim answers are skipped by the parser).
                // On a failed connection the reads return what it holds, then fail.
                while (events.empty()) {
                    std::string_view got;
                    try {
                        got = conn->read(timeout_);
                    } catch (const TcpError&) {
                        if (cut) throw *cut;
                        throw;
                    }
                    if (got.empty()) throw cut ? *cut : TcpError("the connection closed before an answer");
                    answer_begun = true;
                    if (!conn->parser.receive(got, events)) throw BadAnswer(conn->parser.error().reason);
                }
                break;
            } catch (const TcpError& e) {
                conn.reset();
                if (reused && !answer_begun && !e.timed_out && replayable) {
                    reused = false;  // the pooled connection was closed meanwhile: once more, on a fresh one
                    continue;
                }
                return refuse(e);
            } catch (const BadAnswer& e) {
                conn.reset();
                return refuse(e);
            } catch (const http::SerializeError& e) {
                return refuse(400, std::string("Request cannot be forwarded: ") + e.what(), e.what());
            }
        }
        return answer(events, std::move(conn), asked_head, !cut);
    }

    std::string url_;
    Origin origin_;
    bool keep_host_;
    double timeout_;

private:
    // The request's fields as they go to the upstream: hop-by-hop ones and
    // any Forwarded / X-Forwarded-* the peer sent dropped (it cannot speak
    // for the gateway), Host set (with keep_host the peer's: the target's
    // `authority` when it named one, else its Host field), and the
    // gateway's own Forwarded added.
    http::Fields request_fields(http::Fields given, const std::optional<std::string>& authority, bool& given_length,
                                bool& given_coding) {
        const http::EndToEnd ends(given);
        http::Fields out;
        std::optional<std::string> host;
        for (auto& [name, value] : given) {
            name = http::lower(name);
            if (name == "content-length") given_length = true;
            if (name == "transfer-encoding") given_coding = true;
            if (!ends.passes(name) || name == "forwarded" || name.starts_with("x-forwarded-")) continue;
            if (name == "host") {
                if (!host) host = std::move(value);
                continue;
            }
            out.emplace_back(std::move(name), std::move(value));
        }
        if (authority) host = *authority;
        out.insert(out.begin(), {"host", keep_host_ && host ? *host : origin_.authority});
        out.emplace_back("forwarded", forwarded());
        return out;
    }

    // for: the link (its id, obfuscated as RFC 7239 allows), by: this
    // server's destination, and the peer's identity once it identified.
    std::string forwarded() {
        std::string value;
        nb::object peer = current_peer_();
        if (!peer.is_none()) {
            nb::object link_id = peer.attr("link_id");
            if (!link_id.is_none()) value += "for=\"_" + nb::cast<std::string>(link_id) + "\";";
        }
        if (server_.is_valid()) {
            nb::object server = server_();
            nb::object hash = server.is_none() ? nb::none() : nb::object(server.attr("destination_hash"));
            if (!hash.is_none()) value += "by=\"_" + nb::cast<std::string>(hash) + "\";";
        }
        value += "proto=http";
        if (!peer.is_none()) {
            nb::object identity = peer.attr("identity");
            if (!identity.is_none()) value += ";identity=" + nb::cast<std::string>(identity);
        }
        return value;
    }

    // The next non-empty piece of the request's body, or nothing at its end.
    // Raises what the body raises (the link went: ConnectionError).
    static std::optional<std::string> next_piece(nb::handle pieces) {
        for (;;) {
            nb::object piece = nb::steal(PyIter_Next(pieces.ptr()));
            if (!piece.is_valid()) {
                if (PyErr_Occurred()) throw nb::python_error();
                return std::nullopt;
            }
            nb::bytes bytes(piece);
            if (bytes.size() > 0) return std::string(bytes.c_str(), bytes.size());
        }
    }

    // The answer to send on: its head as the upstream gave it, less the
    // hop-by-hop fields; its body read on from the connection as it is sent.
    // A connection the request went out on only in part is not reused.
    nb::object answer(std::vector<http::Event>& events, std::unique_ptr<Conn> conn, bool asked_head,
                      bool whole_request) {
        http::Message& head = events.front().head;
        const http::EndToEnd ends(head.headers);
        bool length = http::field(head.headers, "Content-Length").has_value();
        bool coding = http::field(head.headers, "Transfer-Encoding").has_value();
        // The Content-Length given, when it is one; chunked coding overrides any length given.
        std::size_t length_value = coding ? SIZE_MAX : http::content_length(head.headers).value_or(SIZE_MAX);
        bool bodiless = asked_head || http::bodiless_status(head.status);
        // The body is framed anew here, under which a coding left on it would be lost.
        if (!bodiless && http::other_codings(head.headers)) return refuse(BadAnswer("a transfer coding besides chunked"));
        nb::dict headers;
        std::map<std::string, nb::str> keys;  // lower-cased name -> the key of its first field
        for (const auto& [name, value] : head.headers) {
            std::string lname = http::lower(name);
            if (!ends.passes(lname) || (coding && lname == "content-length")) continue;
            nb::str text(value.data(), value.size());
            auto found = keys.find(lname);
            if (found == keys.end()) {
                nb::str key(name.data(), name.size());
                keys.emplace(lname, key);
                headers[key] = text;
                continue;
            }
            // A repeated field (Set-Cookie above all) stays one line per value.
            nb::object first = headers[found->second];
            if (nb::isinstance<nb::list>(first)) nb::borrow<nb::list>(first).append(text);
            else {
                nb::list values;
                values.append(first);
                values.append(text);
                headers[found->second] = values;
            }
        }
        bool until_close = !bodiless && !length && !coding;
        bool reusable = whole_request && !ends.lists("close") && !until_close && (head.minor >= 1 || ends.lists("keep-alive"));
        AnswerBody body(pool_, std::move(conn), timeout_, until_close, reusable);
        body.take(events, 1);
        nb::object reason = head.reason.empty() ? nb::none() : nb::object(nb::str(head.reason.data(), head.reason.size()));
        nb::object body_object = nb::none();
        if (bodiless) {
            body.close();
            // Without a length from the upstream the GET's length is unknown
            // here: a body said to follow keeps the server from claiming 0.
            if (asked_head && !length) body_object = nb::tuple();
        } else if (body.ended() || length_value <= kWholeBody) {
            // Small, or already all here: bytes, sent with the head at once.
            try {
                std::string whole = body.whole();
                body_object = nb::bytes(whole.data(), whole.size());
            } catch (const TcpError& e) {
                return refuse(e);
            } catch (const BadAnswer& e) {
                return refuse(e);
            }
        } else {
            body_object = nb::cast(std::move(body), nb::rv_policy::move);
        }
        return response_type_(head.status, reason, "HTTP/1.1", headers, body_object);
    }

    // An upstream that failed before the answer's head went out: 504 when it
    // was too slow, else 502.
    nb::object refuse(const TcpError& e) {
        if (e.timed_out) return refuse(504, "Upstream timed out", e.what());
        return refuse(502, std::string("Upstream unreachable: ") + e.what(), e.what());
    }

    nb::object refuse(const BadAnswer& e) {
        return refuse(502, std::string("Upstream sent a bad answer: ") + e.what(), e.what());
    }

    nb::object refuse(int status, const std::string& text, const std::string& why) {
        log_line(nb::str("Upstream {}: {}").format(nb::str(url_.c_str()), nb::str(why.c_str())));
        return make_response(status, text + "\n");
    }

    std::shared_ptr<Pool> pool_;
    nb::object current_peer_;
    nb::object response_type_ = nb::module_::import_("tessera.types").attr("HttpResponse");
    nb::object server_;  // a weak reference to the server installed on, for Forwarded's `by`
};

}  // namespace

void init_upstream(nb::module_& m) {
    nb::class_<AnswerBody>(m, "_UpstreamBody", "The body of an upstream's answer, read as it is sent on.")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &AnswerBody::next)
        .def("close", &AnswerBody::close, "Stop reading: the connection goes back to the pool once the answer ended.");

    nb::class_<Upstream>(
        m, "Upstream",
        "A handler that forwards every request to an HTTP/1.1 server over TCP and streams its\n"
        "answer back: an existing web site served over Reticulum. Install it on a server with\n"
        "``upstream.install(server)`` (its default handler, taking request bodies as they arrive).\n\n"
        "Hop-by-hop fields are dropped both ways; ``Host`` becomes the upstream's unless\n"
        "keep_host; a ``Forwarded`` field tells the upstream the request came over the mesh:\n"
        "``for=\"_<link id>\";by=\"_<destination hash>\";proto=http``, plus ``;identity=<hash>``\n"
        "when the peer identified on its link (any Forwarded or X-Forwarded-* field the peer sent\n"
        "is dropped). Connections to the upstream are kept alive and reused. An upstream that\n"
        "cannot be reached is answered 502, one that does not answer within the time-out 504.")
        .def(nb::init<std::string, bool, double>(), nb::arg("url"), nb::kw_only(), nb::arg("keep_host") = false,
             nb::arg("timeout") = 30.0,
             "Args:\n"
             "    url: The web server, as http://HOST[:PORT] (port 80 when none is given)\n"
             "    keep_host: Pass the Host field the peer sent on instead of the upstream's (default False)\n"
             "    timeout: Seconds each wait on the upstream may take: connecting, writing, and\n"
             "        reading each piece of the answer (default 30.0)")
        .def("__call__", &Upstream::call, nb::arg("request"),
             nb::sig("def __call__(self, request: tessera.types.HttpRequest) -> tessera.types.HttpResponse"),
             "Forward one request; the answer's body is read from the upstream as it is sent on.")
        .def("install", &Upstream::install, nb::arg("server"), nb::kw_only(), nb::arg("max_size").none() = nb::none(),
             nb::sig("def install(self, server: HttpServer, *, max_size: int | None = None) -> None"),
             "Make this the server's default handler, streamed (no limit on a request's size unless\n"
             "max_size is given); the server's destination goes into Forwarded as `by`.")
        .def_prop_ro("url", [](const Upstream& u) { return u.url_; })
        .def_prop_ro("keep_host", [](const Upstream& u) { return u.keep_host_; })
        .def_prop_ro("timeout", [](const Upstream& u) { return u.timeout_; });
}

}  // namespace tessera::gateway

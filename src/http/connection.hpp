// HTTP/1.1 connection state for one link, one side each: which request an
// answer belongs to, when a message has a body, when the link must close.
//
// Plan. Pure state machines in the manner of h11's _connection.py: bytes
// in, events out, byte form of what is sent out; no I/O, no threads, no
// locks (the owner serialises calls). The server side reads requests and
// frames answers, strictly in order; the client side frames requests and
// reads their answers, skipping interim (1xx) ones. Body bytes are events of
// their own, so no body has to be held whole here; owners that want whole
// bodies append the pieces.
//
// Worst cases: a peer that never ends a header section (bounded by
// Limits::max_header_bytes), a peer that pipelines without reading answers
// (bounded: bytes of requests read but not yet answered, plus the partial
// one, never exceed max_message_bytes + max_header_bytes; past that the
// connection rejects with 503 and closes), a peer that sends garbage (one
// rejection, then nothing more is read). A request given a limit of its own
// (LimitFor) is one whose owner hands its body on as it arrives: only its
// header section counts against the pipelining bound, its body against its
// own limit.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "message.hpp"
#include "parser.hpp"

namespace tessera::http {

struct Event {
    enum class Kind {
        head,    // `head`: start line and header section of a message (its body unset)
        body,    // `data`: the next piece of the current message's body
        end,     // the current message is complete; `trailers` holds any chunked trailer fields
        reject,  // the peer's stream cannot be read on: answer `status` with `text`, then close
    };
    Kind kind;
    Message head;
    std::string data;
    Fields trailers;
    int status = 0;
    std::string text;
    Error error;  // reject: what the reader reported
    std::optional<std::size_t> limit;  // head: the request's own limit, when LimitFor gave one
};

// Decides from a request's head (body unset) whether the request has a byte
// limit of its own, header section included, in place of
// Limits::max_message_bytes. Called inside ServerConnection::receive(), once
// per request; must not throw.
using LimitFor = std::function<std::optional<std::size_t>(const Message& head)>;

// How an answer (or request) travels, as decided by frame().
struct Framing {
    bool body = true;       // false: no body bytes may follow the head whatever the message holds
    bool chunked = false;   // the body goes out in chunked coding
    std::optional<std::size_t> length;  // the Content-Length written, when not chunked
    // The body ends when the connection closes: an answer of unknown length
    // to an HTTP/1.0 request, which reads no chunked coding.
    bool until_close = false;
};

class ServerConnection {
public:
    explicit ServerConnection(Limits limits = {});
    ~ServerConnection();
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    // Bytes from the peer, in arrival order. Appends the events they
    // complete. Returns false once the connection has rejected (the call that
    // rejects appends the reject event after whatever came before it); later
    // calls read nothing and return false.
    // Rejections: a parse error 400 (llhttp's reason as `text`); a header
    // section over the limit 413 "Request header section too large"; a
    // message (or its announced length) over the limit 413 "Request too
    // large"; past the pipelining bound 503 "Too many pipelined requests".
    // A reject may follow the head (and body pieces) of a request that never
    // ends: that request is dropped, never answered; the rejection takes its
    // place in the answer order. A request with its own limit, whose owner
    // may be answering it already, keeps its place instead: its answer is
    // framed as nothing (answer() returns an empty string), and the
    // rejection's answer follows it. Body pieces of one call that follow each
    // other come as one event; the events never depend on how the stream
    // was cut, apart from where body pieces split.
    bool receive(std::string_view data, std::vector<Event>& out);

    // Gives requests limits of their own from now on (none: every request
    // has Limits::max_message_bytes).
    void set_limit_for(LimitFor limit_for);

    // A request has been begun and not finished (for a read time-out).
    bool partial() const;
    // The read time-out fired: rejects with 408 "Request timeout" (appends
    // the reject event) unless the connection already rejected.
    void time_out(std::vector<Event>& out);

    // Frames the answer to the oldest request (or rejection) not yet
    // answered: its head, and, when `msg.body` is set and the answer may
    // carry a body, the whole body. Answers to HEAD and 1xx/204/304 answers
    // never carry body bytes; any other answer without a framing field gets
    // "Content-Length: 0" (no body) or its length. Throws SerializeError (and
    // records nothing) when the message cannot be written safely.
    // `framing`, when given, says how the body travels (for answers whose
    // body is sent in pieces later: pass `msg.body` unset, and
    // `body_follows` true).
    // In detail: 1xx and 204 answers lose any Content-Length and
    // Transfer-Encoding field; 304 answers keep theirs; answers to HEAD keep
    // theirs or get the Content-Length of the body given (0 without one).
    // Other answers: a whole body goes out chunked under a Transfer-Encoding
    // field, else with its exact Content-Length (a given one that differs is
    // replaced); no body: "Content-Length: 0" and no other framing field;
    // a body to follow: chunked under a Transfer-Encoding field, else the
    // given Content-Length, else chunked with the field added. A 1xx answer
    // is interim: the request stays unanswered. The answer to a rejection
    // gets "Connection: close" unless it has a Connection field. With
    // answer_http10_bare(), nothing is chunked to an HTTP/1.0 request: a
    // whole body goes with its length, one to follow of unknown length bare
    // (Framing::until_close, "Connection: close"), and the connection must
    // close after it.
    // Throws std::logic_error when nothing is left to answer.
    std::string answer(const MessageView& msg, Framing* framing = nullptr, bool body_follows = false);

    // True once an answer that ends the link (to a rejection, or bare to an
    // HTTP/1.0 request) was framed:
    // the owner sends it, waits for its delivery, and closes the link.
    bool must_close() const;
    // For peers that may speak HTTP/1.0 and end a connection to end an
    // answer (TCP clients); a link's peers read chunked answers whatever
    // their request's version.
    void answer_http10_bare(bool on);
    // Requests read (head seen) and not yet answered.
    std::size_t unanswered() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class ClientConnection {
public:
    explicit ClientConnection(Limits limits = {});
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // Frames a request (validated as the byte form is); records its method
    // so its answer is read right. Same framing rules and `framing` out
    // parameter as ServerConnection::answer, except that a request without
    // a body (and none to follow) carries no framing field at all.
    std::string request(const MessageView& msg, Framing* framing = nullptr, bool body_follows = false);

    // Bytes from the server. Interim answers (100, 103, ...) are skipped;
    // 101 is an error (nothing but HTTP is spoken on a link). Bytes when no
    // request is outstanding, a parse error or a limit fails the connection:
    // returns false and error() says why; nothing more is read.
    // Failures: Failure::unexpected ("Protocol switch not supported",
    // "Response to no request"), Failure::parse (llhttp's reason),
    // Failure::header_too_large / message_too_large as the StreamReader
    // reports them. Answers to HEAD and 1xx/204/304 answers have no body
    // whatever their Content-Length (which is then not held against the
    // limit). The stream never closes, so an answer with neither
    // Content-Length nor chunked coding is complete at the end of the chunk
    // in which its header section completed, its body whatever followed in
    // that chunk.
    bool receive(std::string_view data, std::vector<Event>& out);
    const Error& error() const;
    bool failed() const;
    // Requests framed whose answers have not ended.
    std::size_t outstanding() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessera::http

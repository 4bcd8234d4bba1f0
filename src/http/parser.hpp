// llhttp-driven parsing: one-shot parse of a single message, and an
// incremental stream reader for one direction of a link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessera::http {

enum class Kind { request, response };

// What the parser reported about one message. Header names are as on the
// wire (not lower-cased); repeated names are kept as separate entries.
struct Message {
    bool method_seen = false;   // the method token was read completely
    std::string method;         // e.g. "GET" (request only)
    std::string url;            // request target as reported
    bool version_seen = false;  // the version was read completely
    int major = 1, minor = 1;
    int status = 0;             // response only; 0 until the status code was read
    bool reason_seen = false;   // the status line carried a non-empty reason phrase
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    // Chunked trailer fields, kept apart: they never replace header fields.
    std::vector<std::pair<std::string, std::string>> trailers;
    std::optional<std::string> body;  // nullopt when no body byte arrived
    bool complete = false;      // the parser reached the end of the message
    bool upgrade = false;       // the message asked for a protocol upgrade (or CONNECT)
};

enum class Failure {
    none,
    parse,            // llhttp rejected the bytes, or a stricter rule of the readers' own (a CR
                      // without LF, chunk data without CRLF, a space in a field name, TAB or FF in
                      // a target, no version: see parser.cpp): error_name / error_reason say why
    trailing_data,    // one-shot parse: bytes follow a complete message
    header_too_large, // stream reader: header section over the limit
    message_too_large, // stream reader: message (or its announced length) over the limit
    unexpected        // connection: bytes it cannot place (an answer to no request, a 101 answer)
};

struct Error {
    Failure failure = Failure::none;
    std::string name;    // llhttp's error name, e.g. "HPE_INVALID_METHOD" (parse only)
    std::string reason;  // llhttp's reason text; for the other failures a fixed text
};

struct ParseResult {
    Message message;     // what was read, also when cut short
    Error error;         // failure != none: the parse failed
    bool empty_input = false;
};

// Parse the first message in `data`, fed to a fresh llhttp parser with its
// default settings in one call. A message cut short is returned as far as it
// arrived. Bytes after a complete message fail with Failure::trailing_data
// and the reason "Trailing data after message".
ParseResult parse(Kind kind, std::string_view data);

// A message as parse_in_place() read it: every text a view into the input,
// or into `joined` when llhttp handed it over in parts that do not lie
// together (a field line folded over lines); the body as the pieces of the
// input it is made of (one for a Content-Length body, one per chunk).
struct FieldRef {
    std::string_view name, value;
};

struct MessageRef {
    bool method_seen = false;  // as in Message
    std::string_view method;   // llhttp's name of the method (static text)
    std::string_view url;
    bool version_seen = false;
    int major = 1, minor = 1;
    int status = 0;
    bool reason_seen = false;
    std::string_view reason;
    std::vector<FieldRef> headers;
    std::vector<FieldRef> trailers;
    bool has_body = false;  // some body byte arrived
    std::vector<std::string_view> body;
    bool complete = false;
    bool upgrade = false;
    std::forward_list<std::string> joined;

    std::size_t body_size() const;
};

// parse() without copies: fills `out` (cleared first; its vectors keep their
// capacity, so a reused MessageRef costs no allocation) with views into
// `data`, which must outlive them, and returns the error parse() would.
// Empty `data` is not parsed (parse() reports it as empty_input).
Error parse_in_place(Kind kind, std::string_view data, MessageRef& out);

// Statuses whose responses never carry a body, whatever their header
// section says: 1xx, 204, 304.
inline bool bodiless_status(int status) { return status / 100 == 1 || status == 204 || status == 304; }

struct Limits {
    std::size_t max_header_bytes = 64 * 1024;
    std::size_t max_message_bytes = 16 * 1024 * 1024;
};

// Receives the messages of a stream from a PieceReader, in pieces and in
// order: begin, no_body and limit (asked once the header section is read),
// head, the body's pieces, end. Any call returning false stops the reader (it fails
// with Failure::unexpected; the sink says why to its own owner).
class PieceSink {
public:
    // The first byte of a message arrived.
    virtual bool begin() { return true; }
    // True: the message has no body whatever its header section says (the
    // answer to a HEAD request, a 1xx/204/304 answer); its announced length
    // is not held against the limit then.
    virtual bool no_body(const Message& head) = 0;
    // The byte limit of this message (header section included) in place of
    // Limits::max_message_bytes, from its body on; nothing keeps the
    // default. Asked unless no_body() said the message has none, before its
    // announced length is checked; the header section was read under the default.
    virtual std::optional<std::size_t> limit(const Message&) { return std::nullopt; }
    // Start line and header section (`head.body` unset; the sink may move
    // from it). `length`: the body's announced Content-Length, when so framed.
    virtual bool head(Message& head, std::optional<std::size_t> length) = 0;
    // The next piece of the body; the view lives during the call only.
    virtual bool body(std::string_view piece) = 0;
    // The message is complete. `trailers` (chunked trailer fields) may be moved from.
    virtual bool end(std::vector<std::pair<std::string, std::string>>& trailers, bool upgrade) = 0;

protected:
    ~PieceSink() = default;
};

// Incremental reader for one direction of a byte stream that never closes,
// handing each message out in pieces (see StreamReader for the framing
// rules and limits, which are the same). The part of a body piece that fits
// the message limit is handed out before the limit fails, so the pieces
// before a failure never depend on how the stream was cut.
class PieceReader {
public:
    PieceReader(Kind kind, Limits limits = {});
    ~PieceReader();
    PieceReader(const PieceReader&) = delete;
    PieceReader& operator=(const PieceReader&) = delete;

    // Returns false once the stream is in error or the sink stopped it
    // (reported by the call that hit it); later feeds return false and read
    // nothing until reset().
    bool feed(std::string_view chunk, PieceSink& sink);

    const Error& error() const;
    bool failed() const;
    // True while part of a message has been read and the message is not complete.
    bool pending() const;
    // Bytes of the current message read so far, header section included:
    // inside a sink call, through the piece handed out; between feeds, all.
    std::size_t message_bytes() const;
    // Bytes the current message may take, besides the limits (SIZE_MAX at
    // first; kept until changed, also by a sink call). Past it the reader
    // fails with Failure::unexpected ("Message over the reader's budget");
    // a sink that stops the reader gives "Stopped by the reader's owner".
    // Of the bounds a message crosses, the smallest fails, so which one
    // never depends on where the stream was cut.
    void set_budget(std::size_t bytes);
    // Forget any partial message and any error; the next byte starts a new message.
    void reset();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Incremental reader for one direction of a byte stream that never closes.
// Fed successive chunks, it yields every complete message in order and keeps
// an incomplete one for the next chunk (chunked trailer fields in
// `trailers`). A response with neither
// Content-Length nor chunked coding is complete at the end of the chunk in
// which its header section completed; its body is what followed the header
// section in that chunk.
class StreamReader {
public:
    StreamReader(Kind kind, Limits limits = {});
    ~StreamReader();
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    // Appends each message completed by this chunk to `out`, in order.
    // Returns false once the stream is in error (reported by the call that
    // hit it, messages completed before the error in the same chunk are
    // still appended); later feeds return false and read nothing until reset().
    bool feed(std::string_view chunk, std::vector<Message>& out);

    const Error& error() const;
    bool failed() const;
    // True while part of a message has been read and the message is not complete.
    bool pending() const;
    // Forget any partial message and any error; the next byte starts a new message.
    void reset();
    // Response mode: the next final response carries no body whatever its
    // headers say (the answer to a HEAD request). 1xx, 204 and 304
    // responses never carry one.
    void expect_no_body();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessera::http

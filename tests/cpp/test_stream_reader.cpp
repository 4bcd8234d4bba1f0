// The incremental reader: message boundaries under any chunking, limits, errors.
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "http/parser.hpp"

using namespace tessera::http;

namespace {

// One line per message, so whole streams compare as tables.
std::string describe(const Message& m) {
    // Checks StreamReader, which takes a byte stream in arbitrary chunks and appends each complete
    // Message to a caller's vector, along with the one-shot parse. describe flattens a message to
    // one line, and feed runs a reader over a list of chunks, stopping at the first chunk whose
    // feed returns false and recording its index and Error, so whole streams compare as tables of
    // lines. The tests cover identical results under every split, pending state, expect_no_body
    // and reset, the sticky error, the header and message bounds in Limits, responses without a
    // length, trailers, and framing the reader refuses.
    std::string s = m.method_seen ? m.method + " " + m.url : std::to_string(m.status) + " " + m.reason;
    s += " HTTP/" + std::to_string(m.major) + "." + std::to_string(m.minor);
    for (const auto& [name, value] : m.headers) s += " | " + name + ": " + value;
    for (const auto& [name, value] : m.trailers) s += " || " + name + ": " + value;
    // An absent body prints as " -" after the fields, so an empty value shows as "X-Empty:  -"
    // with two spaces.
    s += m.body ? " [" + *m.body + "]" : " -";
    return s;
}

struct Run {
    std::vector<std::string> messages;
    bool ok = true;
    std::size_t failed_at = 0;  // index of the chunk whose feed returned false
    // Left as constructed when every chunk was accepted; the loose-framing test then compares its
    // empty reason.
    Error error;
};

Run feed(Kind kind, const std::vector<std::string_view>& chunks, Limits limits = {}) {
    // One reader serves the whole list, so partial state carries across chunks as it would on a
    // connection.
    StreamReader reader(kind, limits);
    std::vector<Message> out;
    Run run;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // Messages finished before the failing byte stay in out and are still described below.
        if (!reader.feed(chunks[i], out)) {
            run.ok = false;
            run.failed_at = i;
            run.error = reader.error();
            break;
        }
    }
    for (const Message& m : out) run.messages.push_back(describe(m));
    return run;
}

std::vector<std::string_view> bytewise(std::string_view s) {
    std::vector<std::string_view> chunks;
    // Each byte becomes its own chunk, which cuts every line, CRLF and chunk-size field at every
    // point.
    for (std::size_t i = 0; i < s.size(); ++i) chunks.push_back(s.substr(i, 1));
    return chunks;
}

// A Content-Length body, a chunked body with a 0x1a-byte chunk, a chunk extension and a trailer,
// an HTTP/1.0 request with an empty field value, and a bodiless request, back to back.
const std::string kRequests =
    "POST /upload?x=1 HTTP/1.1\r\nHost: example\r\nContent-Length: 11\r\n\r\nhello world"
    "PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
    "1a\r\nabcdefghijklmnopqrstuvwxyz\r\n3;ext=1\r\nxyz\r\n0\r\nTrailer-Field: t\r\n\r\n"
    "GET / HTTP/1.0\r\nConnection: close\r\nX-Empty:\r\n\r\n"
    "DELETE /item/7 HTTP/1.1\r\n\r\n";

// The chunked body is both chunks joined, 26 letters then xyz, and the trailer appears after ||
// rather than among the headers.
const std::vector<std::string> kRequestsRead = {
    "POST /upload?x=1 HTTP/1.1 | Host: example | Content-Length: 11 [hello world]",
    "PUT /c HTTP/1.1 | Transfer-Encoding: chunked || Trailer-Field: t [abcdefghijklmnopqrstuvwxyzxyz]",
    "GET / HTTP/1.0 | Connection: close | X-Empty:  -",
    "DELETE /item/7 HTTP/1.1 -",
};

// Every response here announces its length or is a 204 or 304, since one without a length ends
// with whichever chunk completed it and would read differently under each split.
const std::string kResponses =
    "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"
    "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nnope\r\n0\r\n\r\n"
    "HTTP/1.1 204 No Content\r\n\r\n"
    "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n"
    "HTTP/1.0 200 \r\nContent-Length: 0\r\n\r\n";

// A Content-Length of 0 reads as no body, and the empty reason leaves two spaces before HTTP/1.0.
const std::vector<std::string> kResponsesRead = {
    "200 OK HTTP/1.1 | Content-Length: 5 [hello]",
    "404 Not Found HTTP/1.1 | Transfer-Encoding: chunked [nope]",
    "204 No Content HTTP/1.1 -",
    "304 Not Modified HTTP/1.1 | ETag: \"x\" -",
    "200  HTTP/1.0 | Content-Length: 0 -",
};

// Splitting a stream into three chunks at every pair of points, and into
// single bytes, reads the same messages as one chunk (chunk-size lines,
// CRLFs and header names all get cut somewhere).
void check_all_splits(Kind kind, const std::string& stream, const std::vector<std::string>& expected) {
    std::string_view s = stream;
    Run whole = feed(kind, {s});
    CHECK(whole.ok);
    CHECK(whole.messages == expected);
    Run bytes = feed(kind, bytewise(s));
    CHECK(bytes.ok);
    CHECK(bytes.messages == expected);
    // All pairs i ≤ j include empty chunks at either end or in the middle, about n²/2 runs, so an
    // empty feed must be accepted and change nothing.
    for (std::size_t i = 0; i <= s.size(); ++i) {
        for (std::size_t j = i; j <= s.size(); ++j) {
            Run run = feed(kind, {s.substr(0, i), s.substr(i, j - i), s.substr(j)});
            if (!run.ok || run.messages != expected) {
                std::printf("  split at %zu and %zu\n", i, j);
                CHECK(run.ok);
                CHECK(run.messages == expected);
            }
        }
    }
}

}  // namespace

TEST(requests_read_alike_under_every_split) { check_all_splits(Kind::request, kRequests, kRequestsRead); }

TEST(responses_read_alike_under_every_split) { check_all_splits(Kind::response, kResponses, kResponsesRead); }

// "10" + "00" must read as one size, 0x1000, not as a chunk of 0x10 bytes.
TEST(chunk_size_line_split_between_feeds) {
    const std::string data(4096, 'z');
    // The chunk's 4096 bytes arrive with the rest of the size line, and the final CRLF of the last
    // chunk is split into the third feed.
    Run run = feed(Kind::request, {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10",
                                   "00\r\n" + data + "\r\n0", "\r\n\r\n"});
    CHECK(run.ok);
    CHECK(run.messages == std::vector<std::string>{"POST / HTTP/1.1 | Transfer-Encoding: chunked [" + data + "]"});
}

TEST(pending_only_inside_a_message) {
    StreamReader reader(Kind::request);
    std::vector<Message> out;
    // Nothing is pending before the first byte; a partial header section makes it true.
    CHECK(!reader.pending());
    CHECK(reader.feed("GET / HTTP/1.1\r\nHost:", out));
    CHECK(reader.pending());
    CHECK(out.empty());
    // This feed completes the first request and begins the second, so pending stays true with one
    // message out.
    CHECK(reader.feed(" x\r\n\r\nGET /next HT", out));
    CHECK(out.size() == 1);
    CHECK(reader.pending());
    CHECK(reader.feed("TP/1.1\r\n\r\n", out));
    CHECK(out.size() == 2);
    CHECK(out[1].url == "/next");
    // A feed ending exactly on a message boundary leaves nothing pending.
    CHECK(!reader.pending());
}

// A response that announces no length ends with the chunk that completed its
// header section; the next chunk starts a new response.
TEST(response_without_length_ends_with_its_chunk) {
    // The first 200 reads hello as its body though it gives no length; the 201 ends at its chunk
    // with no body; the third 200 completes its header section only in the next chunk, whose
    // trailing abc becomes its body.
    Run run = feed(Kind::response, {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\nhello", "HTTP/1.1 201 Created\r\n\r\n",
                                    "HTTP/1.1 200 OK\r\n", "\r\nabc", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    CHECK(run.ok);
    CHECK(run.messages == (std::vector<std::string>{
                              "200 OK HTTP/1.1 | Server: x [hello]",
                              "201 Created HTTP/1.1 -",
                              "200 OK HTTP/1.1 [abc]",
                              "200 OK HTTP/1.1 | Content-Length: 2 [ok]",
                          }));
}

TEST(expect_no_body_skips_the_next_final_response_body) {
    StreamReader reader(Kind::response);
    std::vector<Message> out;
    // Set before the 100 Continue, which does not use it up: the first 200 has its announced 5
    // bytes left unread, and the next 200 reads hi normally, so the setting covers one final
    // response.
    reader.expect_no_body();
    CHECK(reader.feed("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"
                      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",
                      out));
    CHECK(out.size() == 3);
    CHECK(describe(out[0]) == "100 Continue HTTP/1.1 -");
    CHECK(describe(out[1]) == "200 OK HTTP/1.1 | Content-Length: 5 -");
    CHECK(describe(out[2]) == "200 OK HTTP/1.1 | Content-Length: 2 [hi]");
    CHECK(!reader.pending());

    // The length a HEAD answer announces is not held against the limit.
    StreamReader small(Kind::response, Limits{1024, 100});
    small.expect_no_body();
    CHECK(small.feed("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n", out));
    // out still holds the three earlier messages, so the answer here is the fourth.
    CHECK(out.size() == 4);
    CHECK(!out[3].body);
}

TEST(error_sticks_until_reset) {
    StreamReader reader(Kind::request);
    std::vector<Message> out;
    // B@D is no valid method; the GET before it is completed first.
    CHECK(!reader.feed("GET /a HTTP/1.1\r\n\r\nB@D / HTTP/1.1\r\n\r\n", out));
    CHECK(out.size() == 1);  // completed before the error, still delivered
    CHECK(out[0].url == "/a");
    CHECK(reader.failed());
    CHECK(reader.error().failure == Failure::parse);
    CHECK(reader.error().name == "HPE_INVALID_METHOD");
    CHECK(!reader.error().reason.empty());
    // Once failed, feed keeps returning false and adds nothing, even for a well-formed request.
    CHECK(!reader.feed("GET /b HTTP/1.1\r\n\r\n", out));
    CHECK(out.size() == 1);
    // reset clears the error, after which the same reader parses again.
    reader.reset();
    CHECK(!reader.failed());
    CHECK(reader.error().failure == Failure::none);
    CHECK(reader.feed("GET /c HTTP/1.1\r\n\r\n", out));
    CHECK(out.size() == 2);
    CHECK(out[1].url == "/c");
}

TEST(reset_forgets_a_partial_message) {
    StreamReader reader(Kind::request);
    std::vector<Message> out;
    CHECK(reader.feed("POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", out));
    CHECK(reader.pending());
    // reset drops the POST with three of its ten body bytes, so the GET starts a fresh message
    // instead of completing that body.
    reader.reset();
    CHECK(!reader.pending());
    CHECK(reader.feed("GET /y HTTP/1.1\r\n\r\n", out));
    CHECK(out.size() == 1);
    CHECK(describe(out[0]) == "GET /y HTTP/1.1 -");
}

namespace {

// A request whose header section is exactly `size` bytes.
std::string request_with_header_section(std::size_t size) {
    // The head is 19 bytes and the ending adds 4, so size must be at least 23; for 64 the value is
    // 41 a's.
    std::string head = "GET / HTTP/1.1\r\nX: ";
    return head + std::string(size - head.size() - 4, 'a') + "\r\n\r\n";
}

}  // namespace

TEST(header_limit_is_exact_under_every_split) {
    const Limits limits{64, 1024};
    std::string fits = request_with_header_section(64);
    // 65 bytes, one over the bound of 64, with the final LF of the header section as the 65th
    // byte.
    std::string over = request_with_header_section(65);
    std::string_view o = over;
    CHECK(feed(Kind::request, {fits}, limits).ok);
    // i runs from 0 to 65; an empty first chunk must be accepted too.
    for (std::size_t i = 0; i <= over.size(); ++i) {
        Run run = feed(Kind::request, {o.substr(0, i), o.substr(i)}, limits);
        // The failure is header_too_large with a fixed reason, wherever the stream is cut.
        CHECK(!run.ok);
        CHECK(run.error.failure == Failure::header_too_large);
        CHECK(run.error.reason == "Header section too large");
        CHECK(run.failed_at == (i >= 65 ? 0u : 1u));  // the chunk that crossed the limit
        // No message is delivered, since the request never completed.
        CHECK(run.messages.empty());
    }
}

TEST(endless_request_line_fails_with_the_chunk_that_crosses_the_limit) {
    // 1048581 bytes without a line end, so only the header bound can stop it.
    std::string line = "GET /" + std::string(1 << 20, 'a');
    Run whole = feed(Kind::request, {line});
    CHECK(!whole.ok);
    CHECK(whole.error.failure == Failure::header_too_large);

    std::vector<std::string_view> chunks;
    // 4096-byte slices: sixteen make 65536 bytes, so the default header bound is at least 65536
    // and below the 69632 that the seventeenth reaches.
    for (std::size_t at = 0; at < line.size(); at += 4096) chunks.push_back(std::string_view(line).substr(at, 4096));
    Run pieces = feed(Kind::request, chunks);
    CHECK(!pieces.ok);
    CHECK(pieces.error.failure == Failure::header_too_large);
    CHECK(pieces.failed_at == 16);  // 64 KiB fit in chunks 0-15
}

TEST(announced_length_over_limit_fails_with_the_header_section) {
    const Limits limits{1024, 100};
    const std::string head = "POST / HTTP/1.1\r\nContent-Length: ";  // header section: head + digits + 4
    auto message = [&](std::size_t total) {
        // 33 head bytes, two length digits and CRLF CRLF give 39, which holds while the body
        // length has two digits.
        std::size_t header = head.size() + 2 + 4;
        return head + std::to_string(total - header) + "\r\n\r\n" + std::string(total - header, 'b');
    };
    // 39 header bytes and a 61-byte body land exactly on the bound of 100; message(101) announces
    // 62 bytes, one over.
    CHECK(feed(Kind::request, {message(100)}, limits).ok);
    std::string over = message(101);
    // Only the header section is fed: the failure comes before any body byte.
    Run run = feed(Kind::request, {std::string_view(over).substr(0, over.find("\r\n\r\n") + 4)}, limits);
    CHECK(!run.ok);
    // message_too_large rather than header_too_large, since the 39-byte header section is far
    // within 1024.
    CHECK(run.error.failure == Failure::message_too_large);
    CHECK(run.error.reason == "Message too large");
}

TEST(chunked_message_over_limit_fails) {
    const Limits limits{1024, 100};
    const std::string head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";  // 47 bytes
    auto message = [&](std::size_t data) {  // one chunk of `data` bytes (two hex digits), then the last chunk
        char size[8];
        // Two lowercase hex digits for sizes below 256, which the length arithmetic assumes.
        std::snprintf(size, sizeof size, "%02zx", data);
        return head + size + "\r\n" + std::string(data, 'c') + "\r\n0\r\n\r\n";
    };
    // 47 head bytes, 4 for the size digits and CRLF, 2 for the CRLF after the data and 5 for 0
    // CRLF CRLF leave 42 data bytes (0x2a), for exactly 100.
    std::string fits = message(100 - 47 - 4 - 2 - 5);
    CHECK(fits.size() == 100);
    CHECK(feed(Kind::request, {fits}, limits).ok);
    std::string over = message(100 - 47 - 4 - 2 - 5 + 1);
    // With only 43 data bytes the 101-byte message still fails, so the count includes the chunk
    // framing; it must fail whole and byte by byte with nothing delivered.
    for (const auto& chunks : {std::vector<std::string_view>{over}, bytewise(over)}) {
        Run run = feed(Kind::request, chunks, limits);
        CHECK(!run.ok);
        CHECK(run.error.failure == Failure::message_too_large);
        CHECK(run.messages.empty());
    }
}

TEST(response_without_length_counts_against_the_limit) {
    const Limits limits{1024, 40};
    std::string head = "HTTP/1.1 200 OK\r\n\r\n";  // 19 bytes
    // 19 + 21 = 40 bytes fits the bound; 19 + 22 = 41 exceeds it though no length was announced.
    CHECK(feed(Kind::response, {head + std::string(21, 'd')}, limits).ok);
    Run run = feed(Kind::response, {head + std::string(22, 'd')}, limits);
    CHECK(!run.ok);
    CHECK(run.error.failure == Failure::message_too_large);
}

// llhttp would read a body after a 204 or 304 that announces one; the reader
// never does, nor holds the length against the limit.
TEST(bodiless_answers_ignore_their_length) {
    // The 204 announces a million bytes against a bound of 100, yet the run succeeds and no body
    // is read.
    Run run = feed(Kind::response, {"HTTP/1.1 204 No Content\r\nContent-Length: 1000000\r\n\r\n"
                                    "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n"
                                    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"},
                   Limits{1024, 100});
    CHECK(run.ok);
    CHECK(run.messages == (std::vector<std::string>{"204 No Content HTTP/1.1 | Content-Length: 1000000 -",
                                                    "304 Not Modified HTTP/1.1 | Content-Length: 5 -",
                                                    "200 OK HTTP/1.1 | Content-Length: 2 [hi]"}));
    // parse takes one message: the hi after a bodiless 204 is reported as trailing data rather
    // than read as its body.
    const ParseResult one = parse(Kind::response, "HTTP/1.1 204 No Content\r\nContent-Length: 2\r\n\r\nhi");
    CHECK(one.error.failure == Failure::trailing_data);
    CHECK(!one.message.body);
}

TEST(trailer_fields_never_join_the_header_section) {
    const std::string data =
        "POST / HTTP/1.1\r\nHost: real\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nHost: forged\r\nX-T: 1\r\n\r\n";
    // The Host field after the last chunk stays among the trailers, and the one-shot parse and the
    // byte-by-byte stream agree.
    const ParseResult r = parse(Kind::request, data);
    CHECK(r.error.failure == Failure::none);
    using Fields = std::vector<std::pair<std::string, std::string>>;
    CHECK(r.message.headers == (Fields{{"Host", "real"}, {"Transfer-Encoding", "chunked"}}));
    CHECK(r.message.trailers == (Fields{{"Host", "forged"}, {"X-T", "1"}}));
    Run run = feed(Kind::request, bytewise(data));
    CHECK(run.ok);
    CHECK(run.messages == std::vector<std::string>{
                              "POST / HTTP/1.1 | Host: real | Transfer-Encoding: chunked || Host: forged || X-T: 1 [ab]"});
}

// What llhttp's loose build would take and a stricter reader would frame
// otherwise: refused, by the stream reader under every split (the message
// before it still read) and by the one-shot parse. Close neighbours that
// are sound stay readable.
TEST(loose_framing_is_refused_under_every_split) {
    const std::string chunked_request = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunked_response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        Kind kind;
        std::string message;
        std::string reason;  // empty: read
    };
    // The first rows break chunk framing, bare CR rules, field names, the target or the version;
    // the last three are close neighbours the test expects to be read: a quoted chunk extension, a
    // request line ended by a bare LF with a non-ASCII target and a tab in a value, and a value
    // continued on the next line.
    const std::vector<Case> table = {
        {Kind::request, chunked_request + "5\r\nhelloXX0\r\n\r\n", "Expected CRLF after chunk"},
        {Kind::response, chunked_response + "5\r\nhelloXX0\r\n\r\n", "Expected CRLF after chunk"},
        {Kind::request, chunked_request + "5\r\nhello\rX0\r\n\r\n", "Expected CRLF after chunk"},
        {Kind::request, chunked_request + "5\r\nhelloXX3\r\nabc\r\n0\r\n\r\n", "Expected CRLF after chunk"},
        {Kind::request, chunked_request + "5\rXhello\r\n0\r\n\r\n", "Expected LF after CR"},
        {Kind::request, chunked_request + "5\r\nhello\r\n0\r\nT: 1\r\n\rX", "Expected LF after CR"},
        {Kind::request, "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", "Invalid header field char"},
        {Kind::request, "GET / HTTP/1.1\r\nName : x\r\n\r\n", "Invalid header field char"},
        {Kind::response, "HTTP/1.1 200 OK\r\nContent Length: 0\r\n\r\n", "Invalid header field char"},
        {Kind::request, "GET /a\tb HTTP/1.1\r\n\r\n", "Invalid characters in url"},
        {Kind::request, "GET /a\fb HTTP/1.1\r\n\r\n", "Invalid characters in url"},
        {Kind::request, "GET /\r\n\r\n", "Missing HTTP version"},
        {Kind::request, "GET /\r\nHost: x\r\n\r\n", "Missing HTTP version"},
        {Kind::response, "HTTP/1.1 200 OK\rXContent-Length: 0\r\n\r\n", "Expected LF after CR"},
        {Kind::request, "GET / HTTP/1.1\r\nX:\rY\r\n\r\n", "Expected LF after CR"},
        {Kind::request, "GET / HTTP/1.1\r\n\rX", "Expected LF after CR"},
        {Kind::request, chunked_request + "5;a=\"q\"\r\nhello\r\n0\r\n\r\n", ""},
        {Kind::request, "GET /caf\xc3\xa9 HTTP/1.1\nX: a\tb\r\n\r\n", ""},
        {Kind::response, "HTTP/1.1 200 OK\r\nX: a\r\n b\r\nContent-Length: 0\r\n\r\n", ""},
    };
    for (const Case& t : table) {
        // A good message leads each stream, so a refusal must still deliver it: one message when
        // refused, two when read.
        const std::string good = t.kind == Kind::request ? "GET /ok HTTP/1.1\r\n\r\n"
                                                         : "HTTP/1.1 204 No Content\r\n\r\n";
        const std::string stream = good + t.message;
        const std::string_view s = stream;
        const std::size_t expected_messages = t.reason.empty() ? 2 : 1;
        auto check_run = [&](const std::vector<std::string_view>& chunks, std::size_t i, std::size_t j) {
            Run run = feed(t.kind, chunks);
            // A run is right only if acceptance, the message count and the reason all match, and a
            // refusal is a parse failure rather than a limit.
            const bool right = run.ok == t.reason.empty() && run.messages.size() == expected_messages &&
                               run.error.reason == t.reason &&
                               (t.reason.empty() || run.error.failure == Failure::parse);
            if (!right) {
                std::printf("  %s split at %zu and %zu: %zu messages, %s\n", t.message.c_str(), i, j,
                            run.messages.size(), run.error.reason.c_str());
            }
            return right;
        };
        // The (0, 0) and (1, 1) pairs only label the whole and bytewise runs in the printout.
        CHECK(check_run({s}, 0, 0));
        CHECK(check_run(bytewise(s), 1, 1));
        for (std::size_t i = 0; i <= s.size(); ++i) {
            // j steps by 3, so a third of the second cut points are tried for each first cut.
            for (std::size_t j = i; j <= s.size(); j += 3) {
                CHECK(check_run({s.substr(0, i), s.substr(i, j - i), s.substr(j)}, i, j));
            }
        }
        // The one-shot parse gets the message alone, without the leading good one, and must give
        // the same reason.
        const ParseResult one = parse(t.kind, t.message);
        if (one.error.reason != t.reason) std::printf("  parse %s: %s\n", t.message.c_str(), one.error.reason.c_str());
        CHECK(one.error.reason == t.reason);
    }
}

// Connection state, both sides: events under every split, answers in order
// and framed by the request they answer, rejections, the pipelining bound.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <llhttp.h>

#include "check.hpp"
#include "http/connection.hpp"

using namespace tessera::http;

namespace {

// What the linked llhttp itself says of `input`: a rejection carries its
// words, which differ between its versions.
std::string llhttp_reason(llhttp_type_t type, std::string_view input) {
    // Runs a fresh parser with default settings and no callbacks over all of the input at once. It
    // returns the parser's error reason, or an empty string when there is none; expected
    // rejections are built from it so they follow the linked library.
    llhttp_settings_t settings;
    llhttp_settings_init(&settings);
    llhttp_t parser;
    llhttp_init(&parser, type, &settings);
    llhttp_execute(&parser, input.data(), input.size());
    const char* reason = llhttp_get_error_reason(&parser);
    return reason ? reason : "";
}

// One line per event, body pieces joined, so runs compare as tables.
std::vector<std::string> describe(const std::vector<Event>& events) {
    // Turns events into comparable lines. A head shows its method and target, or its status and
    // reason when no method was seen, with each header after " | ", plus BODY SET if the head
    // already holds a body and LIMIT when the event carries its own limit. Trailers follow " || "
    // on the end line.
    std::vector<std::string> lines;
    for (const Event& e : events) {
        switch (e.kind) {
            case Event::Kind::head: {
                const Message& m = e.head;
                std::string s = "head " + (m.method_seen ? m.method + " " + m.url : std::to_string(m.status) + " " + m.reason);
                for (const auto& [name, value] : m.headers) s += " | " + name + ": " + value;
                if (m.body) s += " BODY SET";
                if (e.limit) s += " LIMIT " + std::to_string(*e.limit);
                lines.push_back(s);
                break;
            }
            case Event::Kind::body:
                // Consecutive body events join into one line, so "hel" then "lo" give "body hello"
                // and the lines do not depend on where the input was split. Bodies of different
                // messages stay apart as long as an end line lies between them.
                if (!lines.empty() && lines.back().starts_with("body ")) lines.back() += e.data;
                else lines.push_back("body " + e.data);
                break;
            case Event::Kind::end: {
                std::string s = "end";
                for (const auto& [name, value] : e.trailers) s += " || " + name + ": " + value;
                lines.push_back(s);
                break;
            }
            case Event::Kind::reject:
                lines.push_back("reject " + std::to_string(e.status) + " " + e.text);
                break;
        }
    }
    return lines;
}

// The described events of one run, and whether every receive call accepted its chunk.
struct Run {
    std::vector<std::string> events;
    bool ok = true;
};

template <typename Connection>
Run feed(Connection& c, const std::vector<std::string_view>& chunks) {
    std::vector<Event> out;
    Run run;
    for (std::string_view chunk : chunks) {
        if (!c.receive(chunk, out)) {
            run.ok = false;
            break;
        }
    }
    run.events = describe(out);
    return run;
}

// One-byte pieces; an empty string gives no pieces at all.
std::vector<std::string_view> bytewise(std::string_view s) {
    std::vector<std::string_view> chunks;
    for (std::size_t i = 0; i < s.size(); ++i) chunks.push_back(s.substr(i, 1));
    return chunks;
}

// Whole, byte by byte, and in three pieces at every pair of points: the same
// events. `make` gives a fresh connection (a client with its requests sent).
template <typename Connection>
void check_all_splits(const std::function<std::unique_ptr<Connection>()>& make, std::string_view stream,
                      const std::vector<std::string>& expected, bool ok = true) {
    // Each run gets a fresh connection from make, so no state carries over between splits; i and j
    // serve only the failure printout.
    auto check_run = [&](const std::vector<std::string_view>& chunks, std::size_t i, std::size_t j) {
        auto c = make();
        Run run = feed(*c, chunks);
        if (run.ok != ok || run.events != expected) {
            std::printf("  split at %zu and %zu\n", i, j);
            for (const std::string& line : run.events) std::printf("    %s\n", line.c_str());
        }
        return run.ok == ok && run.events == expected;
    };
    // The whole stream is reported as split 0 0 and the byte-by-byte run as 1 1.
    CHECK(check_run({stream}, 0, 0));
    CHECK(check_run(bytewise(stream), 1, 1));
    // The three-piece runs take every first cut i, but only every third second cut j from i on, so
    // a 60-byte stream needs several hundred runs. Pieces may be empty at either end, so receive
    // must accept empty chunks. A CHECK failing here returns from this helper, not from the
    // calling test, though the failure still counts against it.
    for (std::size_t i = 0; i <= stream.size(); ++i) {
        for (std::size_t j = i; j <= stream.size(); j += 3) {
            CHECK(check_run({stream.substr(0, i), stream.substr(i, j - i), stream.substr(j)}, i, j));
        }
    }
}

std::unique_ptr<ServerConnection> server(Limits limits = {}) { return std::make_unique<ServerConnection>(limits); }

using Headers = std::vector<HeaderView>;

// An answer with the given pieces, framed by `c`.
std::string answer(ServerConnection& c, std::string_view status, const Headers& headers = {},
                   std::optional<std::string_view> body = std::nullopt, Framing* framing = nullptr,
                   bool follows = false) {
    // Every answer built here has version HTTP/1.1 and reason "R", which is why expected bytes
    // read "200 R"; framing, when given, receives what the connection decided.
    return c.answer({"HTTP/1.1", status, "R", headers, body, true}, framing, follows);
}

std::string request(ClientConnection& c, std::string_view method, std::string_view target,
                    const Headers& headers = {}, std::optional<std::string_view> body = std::nullopt,
                    Framing* framing = nullptr, bool follows = false) {
    // The client counts each request sent as outstanding and frames the answers by the methods it
    // sent, as the in-order test's HEAD answer without body bytes shows.
    return c.request({method, target, "HTTP/1.1", headers, body}, framing, follows);
}

// A client that sent one request per method.
std::function<std::unique_ptr<ClientConnection>()> client_after(std::vector<std::string_view> methods,
                                                                Limits limits = {}) {
    // Captures methods and limits by value, so each call of the returned function builds a new
    // client and sends one request to / per method, leaving it expecting that many answers in
    // order.
    return [methods, limits] {
        auto c = std::make_unique<ClientConnection>(limits);
        for (std::string_view m : methods) request(*c, m, "/");
        return c;
    };
}

// Five pipelined requests: a length-framed body, a chunked body with a chunk extension and
// trailers, a HEAD, one asking for an upgrade, and an HTTP/1.0 one.
const std::string kRequests =
    "POST /upload?x=1 HTTP/1.1\r\nHost: example\r\nContent-Length: 11\r\n\r\nhello world"
    "PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
    "1a\r\nabcdefghijklmnopqrstuvwxyz\r\n3;ext=1\r\nxyz\r\n0\r\nTrailer-Field: t\r\nHost: forged\r\n\r\n"
    "HEAD /h HTTP/1.1\r\n\r\n"
    "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\n"
    "DELETE /item/7 HTTP/1.0\r\n\r\n";

// Chunk sizes 1a (26) and 3 deliver the alphabet and xyz as one joined body line. The Host sent as
// a trailer appears only on the end line, not among the head's headers. The upgrade request ends
// like any other, and the DELETE after it is still read.
const std::vector<std::string> kRequestEvents = {
    "head POST /upload?x=1 | Host: example | Content-Length: 11",
    "body hello world",
    "end",
    "head PUT /c | Transfer-Encoding: chunked",
    "body abcdefghijklmnopqrstuvwxyzxyz",
    "end || Trailer-Field: t || Host: forged",
    "head HEAD /h",
    "end",
    "head GET /ws | Connection: Upgrade | Upgrade: x",
    "end",
    "head DELETE /item/7",
    "end",
};

}  // namespace

TEST(server_events_alike_under_every_split) {
    check_all_splits<ServerConnection>([] { return server(); }, kRequests, kRequestEvents);
    // A bad request after good ones: their events, then one rejection.
    std::vector<std::string> rejected = kRequestEvents;
    // An invalid character in the method makes this request fail to parse; its reason is the one
    // llhttp gives for it alone.
    rejected.push_back("reject 400 " + llhttp_reason(HTTP_REQUEST, "B@D / HTTP/1.1\r\n\r\n"));
    // Under every split, the run must show the earlier requests' events and then end with a
    // refused receive (ok false).
    check_all_splits<ServerConnection>([] { return server(); }, kRequests + "B@D / HTTP/1.1\r\n\r\n", rejected,
                                       false);
}

TEST(server_answers_in_order_framed_by_their_request) {
    ServerConnection c;
    std::vector<Event> out;
    // Three pipelined requests in one chunk leave three answers owed, which answer then gives in
    // arrival order.
    CHECK(c.receive("GET /a HTTP/1.1\r\n\r\nHEAD /b HTTP/1.1\r\n\r\nGET /c HTTP/1.1\r\n\r\n", out));
    CHECK(c.unanswered() == 3);
    Framing f;
    const std::string a = answer(c, "200", {}, "hello", &f);
    CHECK(a == "HTTP/1.1 200 R\r\nContent-Length: 5\r\n\r\nhello");
    // For the first GET, the framing reports a 5-byte, length-framed body.
    CHECK(f.body && !f.chunked && f.length == 5u);
    // The HEAD answer announces the body it was given and carries none.
    const std::string b = answer(c, "200", {}, "hello", &f);
    CHECK(b == "HTTP/1.1 200 R\r\nContent-Length: 5\r\n\r\n");
    CHECK(!f.body);
    // The third request is a GET again, so its answer matches the first byte for byte.
    const std::string last = answer(c, "200", {}, "hello");
    CHECK(last == a);
    CHECK(c.unanswered() == 0);
    CHECK(!c.must_close());
    bool threw = false;
    // With no request left to answer, answer throws std::logic_error.
    try { answer(c, "200"); } catch (const std::logic_error&) { threw = true; }
    CHECK(threw);

    // The client that sent them reads the three answers right.
    ClientConnection client;
    request(client, "GET", "/a");
    request(client, "HEAD", "/b");
    request(client, "GET", "/c");
    // The client must frame each answer by the method it sent: without knowing the second was
    // HEAD, it would read the third answer's bytes as that answer's body.
    Run run = feed(client, {a + b + last});
    CHECK(run.ok);
    CHECK(run.events == (std::vector<std::string>{"head 200 R | Content-Length: 5", "body hello", "end",
                                                  "head 200 R | Content-Length: 5", "end",
                                                  "head 200 R | Content-Length: 5", "body hello", "end"}));
    CHECK(client.outstanding() == 0);
}

TEST(answer_framing) {
    // One row per framing rule: the method and version the server receives, the answer's pieces,
    // the exact bytes expected, and the Framing expected back.
    struct Case {
        const char* name;
        std::string_view method;
        std::string_view status;
        Headers headers;
        std::optional<std::string_view> body;
        bool follows;
        std::string expected;
        // The rows fill Framing as body, chunked, length and, for the 1.0 rows, until_close.
        Framing framing;
        bool http10 = false;  // the request's version: 1.0 reads no chunked coding
    };
    // Where a whole body is given, it decides the length. A Content-Length that disagrees is
    // dropped and the right one is written after the other headers; a matching one is kept once,
    // in its own spelling. With 204, 304 or HEAD, no body bytes are written at all.
    const std::vector<Case> table = {
        {"no body, no framing: zero length", "GET", "200", {}, std::nullopt, false,
         "HTTP/1.1 200 R\r\nContent-Length: 0\r\n\r\n", {false, false, 0}},
        {"no body: a given length is wrong", "GET", "200", {{"content-length", "5"}}, std::nullopt, false,
         "HTTP/1.1 200 R\r\nContent-Length: 0\r\n\r\n", {false, false, 0}},
        {"no body: a coding is dropped", "GET", "200", {{"Transfer-Encoding", "chunked"}}, std::nullopt, false,
         "HTTP/1.1 200 R\r\nContent-Length: 0\r\n\r\n", {false, false, 0}},
        {"body: a wrong length is replaced", "GET", "200", {{"Content-Length", "10"}, {"X", "y"}}, "abc", false,
         "HTTP/1.1 200 R\r\nX: y\r\nContent-Length: 3\r\n\r\nabc", {true, false, 3}},
        {"body: the right length is kept", "GET", "200", {{"content-length", "3"}, {"content-length", "3"}}, "abc",
         false, "HTTP/1.1 200 R\r\ncontent-length: 3\r\n\r\nabc", {true, false, 3}},
        {"body: chunked, the length dropped", "GET", "200", {{"content-length", "3"}, {"transfer-encoding", "chunked"}},
         "abc", false, "HTTP/1.1 200 R\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", {true, true, {}}},
        {"204 carries no framing and no body", "GET", "204", {{"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}},
         "abc", false, "HTTP/1.1 204 R\r\n\r\n", {false, false, {}}},
        {"304 keeps its framing fields, no body", "GET", "304", {{"Content-Length", "30"}}, "abc", false,
         "HTTP/1.1 304 R\r\nContent-Length: 30\r\n\r\n", {false, false, {}}},
        {"304 gets no length", "GET", "304", {{"ETag", "\"x\""}}, "abc", false, "HTTP/1.1 304 R\r\nETag: \"x\"\r\n\r\n",
         {false, false, {}}},
        {"HEAD keeps a given length", "HEAD", "200", {{"Content-Length", "99"}}, "abc", false,
         "HTTP/1.1 200 R\r\nContent-Length: 99\r\n\r\n", {false, false, {}}},
        {"HEAD keeps a coding", "HEAD", "200", {{"Transfer-Encoding", "chunked"}}, "abc", false,
         "HTTP/1.1 200 R\r\nTransfer-Encoding: chunked\r\n\r\n", {false, false, {}}},
        {"HEAD without body: zero length", "HEAD", "404", {}, std::nullopt, false,
         "HTTP/1.1 404 R\r\nContent-Length: 0\r\n\r\n", {false, false, {}}},
        {"HEAD, 204: nothing", "HEAD", "204", {{"Content-Length", "3"}}, "abc", false, "HTTP/1.1 204 R\r\n\r\n",
         {false, false, {}}},
        {"body to follow, unknown length: chunked", "GET", "200", {}, std::nullopt, true,
         "HTTP/1.1 200 R\r\nTransfer-Encoding: chunked\r\n\r\n", {true, true, {}}},
        {"body to follow, length given", "GET", "200", {{"Content-Length", "10"}}, std::nullopt, true,
         "HTTP/1.1 200 R\r\nContent-Length: 10\r\n\r\n", {true, false, 10}},
        {"body to follow of a HEAD answer", "HEAD", "200", {}, std::nullopt, true, "HTTP/1.1 200 R\r\n\r\n",
         {false, false, {}}},
        {"1.0, body to follow, unknown length: bare until the close", "GET", "200", {{"Connection", "keep-alive"}},
         std::nullopt, true, "HTTP/1.1 200 R\r\nConnection: close\r\n\r\n", {true, false, {}, true}, true},
        {"1.0, body to follow, chunked given: bare", "GET", "200", {{"Transfer-Encoding", "chunked"}}, std::nullopt,
         true, "HTTP/1.1 200 R\r\nConnection: close\r\n\r\n", {true, false, {}, true}, true},
        {"1.0, a whole body with a coding: its length", "GET", "200", {{"Transfer-Encoding", "chunked"}}, "abc", false,
         "HTTP/1.1 200 R\r\nContent-Length: 3\r\n\r\nabc", {true, false, 3}, true},
        {"1.0, body to follow, length given", "GET", "200", {{"Content-Length", "10"}}, std::nullopt, true,
         "HTTP/1.1 200 R\r\nContent-Length: 10\r\n\r\n", {true, false, 10}, true},
    };
    for (const Case& t : table) {
        ServerConnection c;
        // Switched on for every row, so the 1.0 rows with a body of unknown length to follow get
        // Connection: close and until_close instead of chunked coding.
        c.answer_http10_bare(true);
        std::vector<Event> out;
        CHECK(c.receive(std::string(t.method) + (t.http10 ? " / HTTP/1.0\r\n\r\n" : " / HTTP/1.1\r\n\r\n"), out));
        // Filled with values no row expects, so any field that answer leaves untouched shows up as
        // a mismatch.
        Framing f{true, true, 12345};
        const std::string bytes = answer(c, t.status, t.headers, t.body, &f, t.follows);
        // must_close is tied to until_close: only the rows whose body runs to the close leave the
        // connection needing to close.
        const bool ok = bytes == t.expected && f.body == t.framing.body && f.chunked == t.framing.chunked &&
                        f.length == t.framing.length && f.until_close == t.framing.until_close &&
                        c.must_close() == t.framing.until_close;
        if (!ok) std::printf("  case: %s\n  got: %s\n", t.name, bytes.c_str());
        CHECK(ok);
        // One received request and one final answer, so nothing is left owed.
        CHECK(c.unanswered() == 0);
    }
}

TEST(interim_answers_leave_the_request_unanswered) {
    ServerConnection c;
    std::vector<Event> out;
    // A 100 answer is interim: its body and Content-Length are dropped, and the request stays owed
    // until the 201.
    CHECK(c.receive("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", out));
    CHECK(answer(c, "100", {{"Content-Length", "4"}}, "body") == "HTTP/1.1 100 R\r\n\r\n");
    CHECK(c.unanswered() == 1);
    CHECK(answer(c, "201") == "HTTP/1.1 201 R\r\nContent-Length: 0\r\n\r\n");
    CHECK(c.unanswered() == 0);
}

TEST(unsafe_answer_records_nothing) {
    ServerConnection c;
    std::vector<Event> out;
    CHECK(c.receive("GET / HTTP/1.1\r\n\r\n", out));
    bool threw = false;
    // A CRLF inside a header value would start a new header line; answer throws SerializeError
    // instead of writing it.
    try { answer(c, "200", {{"X", "1\r\nSet-Cookie: forged"}}); } catch (const SerializeError&) { threw = true; }
    CHECK(threw);
    threw = false;
    // A coding other than chunked together with a whole body is refused too.
    try { answer(c, "200", {{"Transfer-Encoding", "gzip"}}, "abc"); } catch (const SerializeError&) { threw = true; }
    CHECK(threw);
    // Neither refused answer used up the request, so the next answer still goes to it.
    CHECK(c.unanswered() == 1);
    CHECK(answer(c, "200") == "HTTP/1.1 200 R\r\nContent-Length: 0\r\n\r\n");
}

// A request with both framing fields is rejected at its header section: its
// "body", a valid request, is never read.
TEST(smuggled_request_is_never_read) {
    const std::string smuggled = "GET /admin HTTP/1.1\r\nHost: x\r\n\r\n";
    // smuggled is 32 bytes, so the chunk-size line reads "20". With Content-Length 60 also
    // present, the parser rejects the request at its header section.
    char size[8];
    std::snprintf(size, sizeof size, "%zx", smuggled.size());
    const std::string both = "POST / HTTP/1.1\r\nContent-Length: 60\r\nTransfer-Encoding: chunked\r\n\r\n" +
                             std::string(size) + "\r\n" + smuggled + "\r\n0\r\n\r\n" + smuggled;
    const std::string stream = "GET /ok HTTP/1.1\r\n\r\n" + both;
    // The good request before it still gives its events; the rejection carries the reason llhttp
    // gives for the two-field request alone.
    const std::vector<std::string> expected = {"head GET /ok", "end", "reject 400 " + llhttp_reason(HTTP_REQUEST, both)};
    check_all_splits<ServerConnection>([] { return server(); }, stream, expected, false);

    ServerConnection c;
    std::vector<Event> out;
    CHECK(!c.receive(stream, out));
    CHECK(out.back().error.failure == Failure::parse);
    out.clear();
    // After a failed receive, the connection reads nothing more and emits no events.
    CHECK(!c.receive(smuggled, out));  // nothing more is read
    CHECK(out.empty());
    // Two answers are owed: one for GET /ok and one for the slot the rejected request keeps.
    CHECK(c.unanswered() == 2);
    CHECK(answer(c, "200") == "HTTP/1.1 200 R\r\nContent-Length: 0\r\n\r\n");
    CHECK(!c.must_close());
    // The answer in the rejected request's slot adds Connection: close after the length and leaves
    // the connection needing to close; the answer to /ok did not.
    CHECK(answer(c, "400", {}, "bad") == "HTTP/1.1 400 R\r\nContent-Length: 3\r\nConnection: close\r\n\r\nbad");
    CHECK(c.must_close());
}

TEST(garbage_in_pieces_draws_one_rejection) {
    ServerConnection c;
    std::vector<Event> out;
    // 4096 bytes of 0x01 are fed in 373-byte pieces, 11 calls with the last one 366 bytes. The
    // first piece already fails, every later call is refused, and only one rejection is emitted.
    const std::string garbage(4096, '\x01');
    std::size_t accepted = 0;
    for (std::size_t at = 0; at < garbage.size(); at += 373) {
        if (c.receive(std::string_view(garbage).substr(at, 373), out)) ++accepted;
    }
    CHECK(accepted == 0);
    CHECK(describe(out) == std::vector<std::string>{"reject 400 " + llhttp_reason(HTTP_REQUEST, garbage)});
    // The rejection takes one answer slot of its own.
    CHECK(c.unanswered() == 1);
}

TEST(limits_reject_with_413) {
    // The first Limits field bounds the header section and the second the whole message; 413
    // rejections come with the words shown.
    const Limits limits{64, 200};
    struct Case {
        std::string stream;
        std::vector<std::string> events;
    };
    // A request line over 64 bytes is refused before any head event. A Content-Length of 500 is
    // refused at the head, since it exceeds 200. The chunked request counts its 47-byte header
    // section and 5-byte chunk-size line, so only 200 - 52 = 148 body bytes arrive before the 413.
    const std::vector<Case> table = {
        {"GET /" + std::string(100, 'a') + " HTTP/1.1\r\n\r\n", {"reject 413 Request header section too large"}},
        {"POST / HTTP/1.1\r\nContent-Length: 500\r\n\r\n", {"reject 413 Request too large"}},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100\r\n" + std::string(256, 'x'),
         {"head POST / | Transfer-Encoding: chunked", "body " + std::string(200 - 52, 'x'),
          "reject 413 Request too large"}},
    };
    for (const Case& t : table) {
        check_all_splits<ServerConnection>([&] { return server(limits); }, t.stream, t.events, false);
        ServerConnection c(limits);
        std::vector<Event> out;
        CHECK(!c.receive(t.stream, out));
        CHECK(c.unanswered() == 1);  // a request cut short is not answered: the rejection takes its slot
        answer(c, "413");
        // Answering the rejection leaves the connection needing to close.
        CHECK(c.must_close());
    }
}

TEST(pipelining_is_bounded) {
    const Limits limits{64, 256};  // at most 320 bytes read and not answered
    const std::string one = "GET /0123456789 HTTP/1.1\r\n\r\n";  // 28 bytes
    std::string stream;
    for (int i = 0; i < 100; ++i) stream += one;
    std::vector<std::string> expected;
    // 320 / 28 = 11 whole requests fit in 308 bytes, and a twelfth would reach 336, so eleven head
    // and end pairs come before the 503.
    for (int i = 0; i < 320 / 28; ++i) {
        expected.push_back("head GET /0123456789");
        expected.push_back("end");
    }
    expected.push_back("reject 503 Too many pipelined requests");
    check_all_splits<ServerConnection>([&] { return server(limits); }, stream, expected, false);

    // Answering makes room: the same stream fed in requests, each answered, never hits the bound.
    ServerConnection c(limits);
    std::vector<Event> out;
    for (int i = 0; i < 100; ++i) {
        CHECK(c.receive(one, out));
        answer(c, "200");
    }
    CHECK(c.unanswered() == 0);

    // The partial request counts too, and a body is cut at the exact byte.
    ServerConnection d(limits);
    out.clear();
    std::string big = "POST / HTTP/1.1\r\nContent-Length: 200\r\n\r\n" + std::string(200, 'b');  // 240 bytes
    // Three unanswered requests hold 84 bytes, and big's 40-byte head brings that to 124, so 320 -
    // 124 = 196 body bytes are delivered before the 503 cuts the rest.
    CHECK(d.receive(one + one + one, out));
    CHECK(!d.receive(big, out));
    CHECK(describe(out).back() == "reject 503 Too many pipelined requests");
    CHECK(describe(out)[out.size() - 2] == "body " + std::string(320 - 3 * 28 - 40, 'b'));
}

// Requests to /up* have a limit of their own, as a route that takes its body
// in pieces has; the others keep the connection's.
std::unique_ptr<ServerConnection> server_with_own_limits() {
    // Limits{64, 60} bound ordinary messages to 60 bytes. The callback runs on each head and gives
    // /up targets 120 instead, shown as LIMIT in the head event, while nullopt keeps the
    // connection's own limit.
    auto c = server(Limits{64, 60});  // pipelining bound: 124 bytes
    c->set_limit_for([](const Message& head) -> std::optional<std::size_t> {
        if (head.url.starts_with("/up")) return 120;
        return std::nullopt;
    });
    return c;
}

TEST(requests_with_their_own_limit) {
    const std::string get = "GET /a HTTP/1.1\r\n\r\n";  // 19 bytes
    const std::string up = "POST /up HTTP/1.1\r\nContent-Length: 50\r\n\r\n";  // 41 bytes
    const std::string chunked = "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n80\r\n";  // 53 bytes
    struct Case {
        std::string stream;
        std::vector<std::string> events;
    };
    // Only its header section counts against the pipelining bound: four more
    // requests fit in 124 - 41 bytes, the fifth does not.
    const std::vector<Case> table = {
        {up + std::string(50, 'u') + get + get + get + get + get,
         {"head POST /up | Content-Length: 50 LIMIT 120", "body " + std::string(50, 'u'), "end", "head GET /a", "end",
          "head GET /a", "end", "head GET /a", "end", "head GET /a", "end", "reject 503 Too many pipelined requests"}},
        {"POST /up HTTP/1.1\r\nContent-Length: 80\r\n\r\n", {"reject 413 Request too large"}},
        {"POST /b HTTP/1.1\r\nContent-Length: 50\r\n\r\n", {"reject 413 Request too large"}},
        {chunked + std::string(128, 'c'),
         {"head POST /up | Transfer-Encoding: chunked LIMIT 120", "body " + std::string(120 - 53, 'c'),
          "reject 413 Request too large"}},
    };
    // Row one: 41 + 4 * 19 = 117 fits the 124 bound, and a fifth GET would make 136. Row two: 41 +
    // 80 = 121 exceeds 120. Row three: /b keeps the limit of 60, and 41 + 50 = 91 exceeds it
    // though it would fit 120. Row four: the 53-byte head and chunk line count, leaving 67 body
    // bytes.
    for (const Case& t : table) check_all_splits<ServerConnection>(server_with_own_limits, t.stream, t.events, false);

    // Cut short before it was answered, it keeps its place and answers as nothing.
    auto c = server_with_own_limits();
    std::vector<Event> out;
    // The cut chunked request leaves two answers owed: its own, which has only part of a body, and
    // the rejection's.
    CHECK(!c->receive(chunked + std::string(128, 'c'), out));
    CHECK(c->unanswered() == 2);
    Framing framing;
    // The answer to the cut request writes nothing and reports no body, even when asked for a body
    // to follow, and does not close; the 413 after it does.
    CHECK(answer(*c, "200", {}, std::nullopt, &framing, true).empty());
    CHECK(!framing.body);
    CHECK(!c->must_close());
    CHECK(answer(*c, "413").find("Connection: close") != std::string::npos);
    CHECK(c->must_close());

    // Answered while it is read, it is cut all the same; the rejection is answered after.
    c = server_with_own_limits();
    out.clear();
    // The head plus three body bytes, 56 in all, stay under 120, so this receive succeeds and the
    // request can be answered while still being read.
    CHECK(c->receive(chunked + "ccc", out));
    CHECK(answer(*c, "200").starts_with("HTTP/1.1 200"));
    // 125 more bytes make 181, past 120, so the body is cut, the GET after it is never read, and
    // only the rejection is left to answer.
    CHECK(!c->receive(std::string(125, 'c') + get, out));
    CHECK(describe(out).back() == "reject 413 Request too large");
    CHECK(c->unanswered() == 1);
    CHECK(answer(*c, "413").starts_with("HTTP/1.1 413"));
}

TEST(time_out_rejects_with_408) {
    ServerConnection c;
    std::vector<Event> out;
    // partial is false on a fresh connection and true once a message is half read, here the POST
    // with 2 of its 5 body bytes.
    CHECK(!c.partial());
    CHECK(c.receive("GET /a HTTP/1.1\r\n\r\nPOST /b HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", out));
    CHECK(c.partial());
    // time_out rejects the half-read request with 408, after the events already delivered.
    c.time_out(out);
    CHECK(describe(out) == (std::vector<std::string>{"head GET /a", "end", "head POST /b | Content-Length: 5", "body ab",
                                                     "reject 408 Request timeout"}));
    // Afterwards receive refuses input, two answers are owed (GET /a and the timed-out POST), and
    // a second time_out adds no event.
    CHECK(!c.receive("cde", out));
    CHECK(c.unanswered() == 2);
    c.time_out(out);  // once only
    CHECK(out.size() == 5);
}

// ---------------------------------------------------------------------------
// Client

TEST(client_skips_interim_answers_under_every_split) {
    // Answers to POST, GET, HEAD, GET and GET, in that order. The 100 and 103 come before the
    // POST's 200 and are skipped. The 204 and 304 have no body whatever their Content-Length says,
    // the HEAD's 200 has none either, and the 404 is chunked with a trailer.
    const std::string stream =
        "HTTP/1.1 100 Continue\r\n\r\n"
        "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"
        "HTTP/1.1 204 No Content\r\nContent-Length: 1000000\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"
        "HTTP/1.1 304 Not Modified\r\nContent-Length: 1000000\r\n\r\n"
        "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nnope\r\n0\r\nX-T: 1\r\n\r\n";
    const std::vector<std::string> expected = {
        "head 200 OK | Content-Length: 5", "body hello", "end",
        "head 204 No Content | Content-Length: 1000000", "end",
        "head 200 OK | Content-Length: 100", "end",  // the HEAD answer
        "head 304 Not Modified | Content-Length: 1000000", "end",
        "head 404 Not Found | Transfer-Encoding: chunked", "body nope", "end || X-T: 1",
    };
    // A small limit: the lengths of bodies never sent are not held against it.
    check_all_splits<ClientConnection>(client_after({"POST", "GET", "HEAD", "GET", "GET"}, {1024, 80}), stream,
                                       expected);
    // With the default limits, the whole stream leaves no request outstanding.
    auto c = client_after({"POST", "GET", "HEAD", "GET", "GET"})();
    CHECK(feed(*c, {stream}).ok);
    CHECK(c->outstanding() == 0);
}

TEST(client_failures) {
    // Each row gives the requests sent, the stream, and the failure kind, reason and number of
    // events expected before it; limits default to 1024 and 64.
    struct Case {
        std::vector<std::string_view> methods;
        std::string stream;
        Failure failure;
        std::string reason;
        std::size_t events;
        Limits limits = {1024, 64};
    };
    // The rows are a 101 answer, an answer with no request sent, a second answer to a single
    // request (after its head and end), a 65-byte length over the 64 limit, a header section over
    // 32 bytes, and a status with letters O in place of zeros.
    const std::vector<Case> table = {
        {{"GET"}, "HTTP/1.1 101 Switching\r\nUpgrade: x\r\n\r\n",
         Failure::unexpected, "Protocol switch not supported", 0},
        {{}, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", Failure::unexpected, "Response to no request", 0},
        {{"GET"}, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", Failure::unexpected,
         "Response to no request", 2},
        {{"GET"}, "HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n", Failure::message_too_large, "Message too large", 0},
        {{"GET"}, "HTTP/1.1 200 OK\r\nX: " + std::string(2000, 'x'), Failure::header_too_large,
         "Header section too large", 0, {32, 64}},
        {{"GET"}, "HTTP/1.1 2OO OK\r\n\r\n", Failure::parse, llhttp_reason(HTTP_RESPONSE, "HTTP/1.1 2OO OK\r\n\r\n"), 0},
    };
    for (const Case& t : table) {
        auto make = client_after(t.methods, t.limits);
        auto c = make();
        std::vector<Event> out;
        CHECK(!c->receive(t.stream, out));
        CHECK(c->failed());
        // Prints the stream's start and the reason given before the CHECKs, which stop at the
        // first mismatch.
        if (c->error().failure != t.failure || c->error().reason != t.reason) {
            std::printf("  %s: %s\n", t.stream.substr(0, 20).c_str(), c->error().reason.c_str());
        }
        CHECK(c->error().failure == t.failure);
        CHECK(c->error().reason == t.reason);
        CHECK(out.size() == t.events);
        // Once failed, the client refuses any further input.
        CHECK(!c->receive("HTTP/1.1 200 OK\r\n\r\n", out));  // nothing more is read
    }
}

// The stream never closes: an answer with neither length nor chunked coding
// ends with the chunk its header section completed in.
TEST(client_answer_without_length_ends_with_its_chunk) {
    auto c = client_after({"GET", "GET"})();
    // The first answer has no length and no coding, so "hel" is its whole body and the second
    // chunk begins the next answer.
    Run run = feed(*c, {"HTTP/1.1 200 OK\r\n\r\nhel", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    CHECK(run.ok);
    CHECK(run.events == (std::vector<std::string>{"head 200 OK", "body hel", "end", "head 200 OK | Content-Length: 2",
                                                  "body ok", "end"}));
}

TEST(request_framing) {
    ClientConnection c;
    Framing f;
    // A Content-Length of 0 with no body leaves the request with no framing header and no body.
    CHECK(request(c, "GET", "/", {{"Content-Length", "0"}}, std::nullopt, &f) == "GET / HTTP/1.1\r\n\r\n");
    CHECK(!f.body);
    // The given length of 9 is replaced by the body's true 3.
    CHECK(request(c, "POST", "/", {{"Content-Length", "9"}}, "abc", &f) ==
          "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    CHECK(f.length == 3u);
    // A body to follow with no length given is sent chunked.
    CHECK(request(c, "PUT", "/", {}, std::nullopt, &f, true) == "PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    CHECK(f.body && f.chunked);
    CHECK(c.outstanding() == 3);
    bool threw = false;
    // A space in the target is refused with this message, and the refused request is not counted
    // as outstanding.
    try { request(c, "GET", "/a b"); } catch (const SerializeError& e) { threw = std::string(e.what()) == "Invalid character in target"; }
    CHECK(threw);
    CHECK(c.outstanding() == 3);
}

// Chunk data not followed by CRLF: the server answers 400 with the reason,
// the client fails; neither takes "hello" as a whole body.
TEST(loose_chunk_end_is_refused_both_ways) {
    // After the 5-byte chunk, the parser finds XX where CRLF must come.
    const std::string chunks = "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n";
    // The server has already delivered hello as body when it rejects, and the rejection carries
    // the parser's reason.
    check_all_splits<ServerConnection>([] { return server(); }, "POST / HTTP/1.1\r\n" + chunks,
                                       {"head POST / | Transfer-Encoding: chunked", "body hello",
                                        "reject 400 Expected CRLF after chunk"},
                                       false);
    auto c = client_after({"GET"})();
    std::vector<Event> out;
    CHECK(!c->receive("HTTP/1.1 200 OK\r\n" + chunks, out));
    CHECK(c->error().failure == Failure::parse);
    CHECK(c->error().reason == "Expected CRLF after chunk");
    // The client reports the same head and body events and then fails, with no end event.
    CHECK(describe(out) == (std::vector<std::string>{"head 200 OK | Transfer-Encoding: chunked", "body hello"}));
}

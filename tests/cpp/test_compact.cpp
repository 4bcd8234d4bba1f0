// The compact form: real messages come back byte for byte at the stated
// size, malformed compact input decodes to nothing, and the encoder leaves
// to the stream what a single packet cannot carry.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "http/compact.hpp"

using namespace tessera::http;

namespace {

// Passed to both encode_request and decode_request. Most request samples carry it in their Host
// line, and those encode to a small part of their size (the small GET to 17 bytes); the sample
// with another Host does not use it.
constexpr std::string_view kHost = "a3868205af8a50122e8a814d2a64d67f.rns";
// A std::string copy, so the samples can be built with + against string literals, which
// std::string_view does not support.
const std::string H = std::string(kHost);

// One message and the exact size its compact form must have; request picks the encoder and decoder
// pair, so any change to the compact format's output means updating these numbers.
struct Sample {
    const char* name;
    bool request;
    std::string message;
    std::size_t compact_size;
};

using namespace std::string_literals;

// Built once on the first call and shared by the three round-trip tests. The binary body uses the
// s suffix so its embedded NUL byte is kept; a plain literal turned into std::string would stop at
// it.
const std::vector<Sample>& samples() {
    static const std::vector<Sample> all = {
        // What tessera itself sends, then the usual clients.
        {"tessera small GET", true, "GET /count HTTP/1.1\r\nHost: " + H + "\r\nX-N: 1\r\n\r\n", 17},
        {"tessera POST, JSON", true,
         "POST /items HTTP/1.1\r\nHost: " + H + "\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n"
         "{\"name\":\"x\"}", 24},
        {"curl GET /", true, "GET / HTTP/1.1\r\nHost: " + H + "\r\nUser-Agent: curl/8.14.1\r\nAccept: */*\r\n\r\n", 17},
        {"python-requests", true,
         "GET /api HTTP/1.1\r\nHost: " + H + "\r\nUser-Agent: python-requests/2.32.3\r\n"
         "Accept-Encoding: gzip, deflate\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n", 35},
        {"httpx", true,
         "GET /api HTTP/1.1\r\nHost: " + H + "\r\nAccept: */*\r\nAccept-Encoding: gzip, deflate\r\n"
         "Connection: keep-alive\r\nUser-Agent: python-httpx/0.28.1\r\n\r\n", 32},
        {"Node fetch, lower-case names", true,
         "GET /api HTTP/1.1\r\nhost: " + H + "\r\nconnection: keep-alive\r\naccept: */*\r\n"
         "accept-language: *\r\nsec-fetch-mode: cors\r\nuser-agent: node\r\naccept-encoding: gzip, deflate\r\n\r\n", 14},
        {"Chromium page through the proxy", true,
         "GET /index.html HTTP/1.1\r\nHost: " + H + "\r\nUpgrade-Insecure-Requests: 1\r\n"
         "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/140.0.0.0 "
         "Safari/537.36\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
         "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7\r\nAccept-Encoding: gzip, deflate\r\n"
         "Accept-Language: en-US,en;q=0.9\r\nIf-None-Match: \"68d1-3c\"\r\n"
         "If-Modified-Since: Mon, 22 Sep 2025 10:01:05 GMT\r\n\r\n", 138},
        {"HTTP/1.0 HEAD, target /", true, "HEAD / HTTP/1.0\r\n\r\n", 2},
        {"method outside the table", true, "SEARCH /q HTTP/1.1\r\nHost: " + H + "\r\n\r\n", 22},
        {"long target, two-byte length", true, "GET /" + std::string(200, 'a') + " HTTP/1.1\r\n\r\n", 205},
        {"another Host, lower-case date name", true,
         "GET / HTTP/1.1\r\nHost: example.org\r\ndate: Thu, 01 Jan 1970 00:00:00 GMT\r\n\r\n", 20},
        {"odd spacing and case kept", true,
         "GET / HTTP/1.1\r\nHost:" + H + "\r\nX-A:  b \r\nACCEPT: */*\r\nHost: " + H + "\r\n\r\n", 67},
        {"folded line kept", true, "GET / HTTP/1.1\r\nX-Long: a\r\n  b\r\nHost: " + H + "\r\n\r\n", 18},
        {"length not in its shortest form", true,
         "POST / HTTP/1.1\r\nContent-Length: 03\r\n\r\nabc", 9},
        {"binary body", true, "PUT /b HTTP/1.1\r\nContent-Length: 4\r\n\r\n\0\r\n\xff"s, 10},
        // Answers.
        {"tessera answer", false, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1", 4},
        {"201 JSON", false,
         "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 9\r\n\r\n{\"id\":17}", 13},
        {"404 text", false,
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\n\r\nnot found", 13},
        {"FastAPI (lower-case names)", false,
         "HTTP/1.1 200 OK\r\ncontent-length: 13\r\ncontent-type: application/json\r\n\r\n{\"ok\":[1,2]}\n", 17},
        {"Flask", false,
         "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 5\r\n\r\nhello", 9},
        {"nginx file", false,
         "HTTP/1.1 200 OK\r\nServer: nginx/1.26.3\r\nDate: Sat, 01 Nov 2025 12:00:00 GMT\r\n"
         "Content-Type: text/html\r\nContent-Length: 4\r\nLast-Modified: Mon, 22 Sep 2025 10:01:05 GMT\r\n"
         "Connection: keep-alive\r\nETag: \"68d1-4\"\r\nAccept-Ranges: bytes\r\n\r\nhi!\n", 44},
        {"nginx 304", false,
         "HTTP/1.1 304 Not Modified\r\nServer: nginx\r\nDate: Sat, 01 Nov 2025 12:00:00 GMT\r\n"
         "ETag: \"68d1-4\"\r\n\r\n", 18},
        {"HTTP/1.0 answer, status with two reasons", false,
         "HTTP/1.0 413 Request Entity Too Large\r\nContent-Length: 0\r\n\r\n", 3},
        {"status outside the table", false, "HTTP/1.1 299 Fine\r\nContent-Length: 0\r\n\r\n", 10},
        {"empty reason", false, "HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n", 6},
        {"date the table cannot give back", false,
         "HTTP/1.1 204 No Content\r\nDate: Fri, 01 Nov 2025 12:00:00 GMT\r\nDate: Sat, 01 Nov 2025 12:00:00\r\n\r\n",
         60},
        {"literal name", false, "HTTP/1.1 204 No Content\r\nX-Trace: 7\r\n\r\n", 13},
    };
    return all;
}

// Requests are encoded against kHost, answers without a host.
std::optional<std::string> encode(const Sample& s) {
    return s.request ? compact::encode_request(s.message, kHost) : compact::encode_response(s.message);
}

// max_size bounds the decoded message. The default 1 << 20 (1048576 bytes) is far above every
// sample, so only the bound checks below pass a tighter one.
std::optional<std::string> decode(bool request, std::string_view c, std::size_t max_size = 1 << 20) {
    return request ? compact::decode_request(c, kHost, max_size) : compact::decode_response(c, max_size);
}

}  // namespace

// For each sample, the test checks four things: it encodes, it decodes back to the exact bytes, it
// has the stated compact size, and the decoder's size bound is exact.
TEST(compact_round_trips_real_messages_at_their_size) {
    for (const Sample& s : samples()) {
        const std::optional<std::string> c = encode(s);
        // Prints the failing sample before the CHECKs, since the first failing CHECK returns from
        // the test and no later sample is tried; -1 stands for no encoding.
        if (!c || decode(s.request, *c) != s.message || c->size() != s.compact_size) {
            std::printf("  %s: %zu B -> %zd B (stated %zu)\n", s.name, s.message.size(),
                        c ? static_cast<std::ptrdiff_t>(c->size()) : -1, s.compact_size);
        }
        CHECK(c);
        CHECK(decode(s.request, *c) == s.message);
        CHECK(c->size() == s.compact_size);
        // The bound counts the whole decoded message.
        CHECK(decode(s.request, *c, s.message.size()) == s.message);
        // One byte under the message's size must fail. The HEAD sample is 19 bytes, so max_size 19
        // decodes it and 18 yields nothing.
        CHECK(!decode(s.request, *c, s.message.size() - 1));
    }
}

// Every prefix of an encoding that stops inside the header section must decode to nothing rather
// than to a shorter message.
TEST(compact_truncated_head_decodes_to_nothing) {
    for (const Sample& s : samples()) {
        const std::string c = *encode(s);
        // The body length is everything after the first blank line, and it is taken as the tail of
        // the compact form. For the 200 answer with body "1", body is 1 and the compact form is 4
        // bytes, so cuts of 0, 1 and 2 bytes are tried; a sample without a body has body 0, and
        // every proper prefix is tried.
        const std::size_t body = s.message.size() - s.message.find("\r\n\r\n") - 4;
        // Every cut before the end of the header section (the body runs to the end of the packet).
        for (std::size_t n = 0; n < c.size() - body; ++n) CHECK(!decode(s.request, std::string_view(c).substr(0, n)));
    }
}

// Hand-made compact inputs, each broken in one way, must all decode to nothing.
TEST(compact_malformed_input_decodes_to_nothing) {
    // The s suffix keeps embedded \x00 bytes. Literals are split where hex digits follow an
    // escape: "\x05" "ab" keeps \x05 as one byte, whereas \x05ab would read as a single hex
    // escape.
    const std::vector<std::pair<bool, std::string>> bad = {
        {true, "\x08\x05/ab\x00"s},                 // target length past the end
        {true, "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f\x00"s},  // a length of 2^70
        {true, "\x08\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00"s},  // a varint that never ends
        {true, "\x09\xfe\x01X\x05" "ab\x00"s},        // literal value past the end
        {true, "\x09\xff\x03" "ab"s},                 // literal line past the end
        {true, "\x09\x05\x00\x00"s},                // a date cut short
        {true, "\x0b\x00"s},                        // reserved bits of the request line
        {true, "\xf8\x03GET\x00"s},                 // a literal start line with flags
        {true, "\x09\x7f\x00"s},                    // field codes no entry has
        {true, "\x09\xbe\x00\x00"s},
        {true, "\x09\xbf\x00\x00"s},
        {false, "\x7e\x00"s},                       // a status index no entry has
        {false, "\x00\x03\xe8\x00\x00"s},           // a literal code over 999
        {false, "\xff\x02OK\x00"s},                 // a literal status line marked HTTP/1.0
        {false, ""s},
    };
    // Each input is decoded with the default 1 MiB bound, so a rejection here comes from the bytes
    // themselves, not from size.
    for (const auto& [request, c] : bad) CHECK(!decode(request, c));
    // Lengths of zero are no fault: an empty literal name and value.
    CHECK(decode(true, "\x09\xfe\x00\x00\x00"s) == "GET / HTTP/1.1\r\n: \r\n\r\n");
}

// Messages the encoder must refuse (return nothing), so they go out as an ordinary stream. They
// cover chunked or other codings, bodies cut short or running to the close, more or less than one
// whole message, CONNECT and upgrades, interim answers, and start lines without a version or with
// bare LF line ends.
TEST(compact_encoder_leaves_to_the_stream_what_one_packet_cannot_carry) {
    const std::vector<std::pair<bool, std::string>> refused = {
        {true, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n"},
        {true, "POST / HTTP/1.1\r\ntransfer-encoding: gzip\r\nContent-Length: 1\r\n\r\na"},
        {true, "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab"},                           // cut short
        {true, "GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n"},                             // two messages
        {true, "GET / HTTP/1.1\r\nHost: x\r\n"},                                            // no end of head
        {true, "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\n\r\n"},
        {true, "GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"},
        {true, "GET / HTTP/1.1\nHost: x\n\n"},                                              // bare LF
        {true, "GET /\r\n\r\n"},
        {true, ""},
        {false, "HTTP/1.1 200 OK\r\n\r\nto the end of the stream"},
        {false, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n"},  // the head of an answer to HEAD
        {false, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {false, "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n"},
    };
    // The encoders are called directly, since the refused cases have no Sample and no stated size.
    for (const auto& [request, message] : refused) {
        CHECK(!(request ? compact::encode_request(message, kHost) : compact::encode_response(message)));
    }
}

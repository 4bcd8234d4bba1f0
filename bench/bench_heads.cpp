// Bytes per message in the compact form against the byte form, and the
// link packet each takes: a payload of n bytes plus the exchange's 3-byte
// frame is one packet of 83 + 16*floor((n+3)/16) bytes (19 of header, the
// Token's IV, padded AES-CBC and HMAC). Also the time one encode plus one
// decode takes. `make bench-heads`.
#include "http/compact.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

using namespace tessera::http;

namespace {

const std::string kHost = "a3868205af8a50122e8a814d2a64d67f.rns";

struct Sample {
    const char* name;
    bool request;
    std::string message;
};

// The division truncates, so payloads of 0 to 12 bytes share the 83-byte packet; for example, a
// 13-byte payload gives (13+3)/16 = 1 and so 83 + 16 = 99 bytes.
std::size_t packet(std::size_t payload) { return 83 + 16 * ((payload + 3) / 16); }

}  // namespace

int main() {
    const std::string& h = kHost;
    // Requests are encoded and decoded against kHost, so each request sample's Host line uses that
    // same name.
    const std::vector<Sample> samples = {
        {"tessera small GET", true, "GET /count HTTP/1.1\r\nHost: " + h + "\r\nX-N: 1\r\n\r\n"},
        {"its answer", false, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1"},
        {"curl GET /", true, "GET / HTTP/1.1\r\nHost: " + h + "\r\nUser-Agent: curl/8.14.1\r\nAccept: */*\r\n\r\n"},
        {"POST JSON, 13 B body", true,
         "POST /api/items HTTP/1.1\r\nHost: " + h +
             "\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n{\"name\":\"x\"}\n"},
        {"201 JSON answer", false,
         "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 9\r\n\r\n{\"id\":17}"},
        {"404 text answer", false,
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\n\r\nnot found"},
        {"browser GET, 7 fields", true,
         "GET /index.html HTTP/1.1\r\nHost: " + h +
             "\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\nAccept: text/html,application/xhtml+xml\r\n"
             "Accept-Language: en-US,en;q=0.9\r\nAccept-Encoding: gzip, deflate, br\r\nConnection: keep-alive\r\n\r\n"},
        {"odd spacing (literal lines)", true, "GET / HTTP/1.1\r\nHost:" + h + "\r\nX-A:  b \r\n\r\n"},
        // Beyond the first table: what the proxy, FastAPI and nginx really carry.
        {"Chromium page via the proxy", true,
         "GET /index.html HTTP/1.1\r\nHost: " + h +
             "\r\nUpgrade-Insecure-Requests: 1\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 "
             "(KHTML, like Gecko) Chrome/140.0.0.0 Safari/537.36\r\nAccept: text/html,application/xhtml+xml,"
             "application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,application/signed-exchange;v=b3;"
             "q=0.7\r\nAccept-Encoding: gzip, deflate\r\nAccept-Language: en-US,en;q=0.9\r\n\r\n"},
        {"python-requests GET", true,
         "GET /api HTTP/1.1\r\nHost: " + h +
             "\r\nUser-Agent: python-requests/2.32.3\r\nAccept-Encoding: gzip, deflate\r\nAccept: */*\r\n"
             "Connection: keep-alive\r\n\r\n"},
        {"FastAPI JSON answer", false,
         "HTTP/1.1 200 OK\r\ncontent-length: 13\r\ncontent-type: application/json\r\n\r\n{\"ok\":[1,2]}\n"},
        {"nginx 200 answer, 4 B", false,
         "HTTP/1.1 200 OK\r\nServer: nginx/1.26.3\r\nDate: Sat, 01 Nov 2025 12:00:00 GMT\r\n"
         "Content-Type: text/html\r\nContent-Length: 4\r\nLast-Modified: Mon, 22 Sep 2025 10:01:05 GMT\r\n"
         "Connection: keep-alive\r\nETag: \"68d1-4\"\r\nAccept-Ranges: bytes\r\n\r\nhi!\n"},
    };

    // Column widths here must match the row format below so the table lines up.
    std::printf("%-30s %7s %10s %6s %9s %12s %13s\n", "message", "text B", "compact B", "ratio", "pkt text",
                "pkt compact", "enc+dec, us");
    // Becomes 1 when any sample fails its exact round trip or its timed loop, and becomes the exit
    // code.
    int status = 0;
    for (const Sample& s : samples) {
        const auto encode = [&] {
            // The request flag picks which compact pair is used, so a response sample marked as a
            // request would go to the request encoder.
            return s.request ? compact::encode_request(s.message, kHost) : compact::encode_response(s.message);
        };
        const auto decode = [&](const std::string& c) {
            // The original length is passed as the output bound, so a decode that would come out
            // longer than the message is refused rather than returned.
            return s.request ? compact::decode_request(c, kHost, s.message.size())
                             : compact::decode_response(c, s.message.size());
        };
        const std::optional<std::string> c = encode();
        // Exactness is checked once before timing: a sample that fails to encode or to decode back
        // to the same bytes gets no numbers, only a failure line.
        if (!c || decode(*c) != s.message) {
            std::printf("%-30s not carried exactly\n", s.name);
            status = 1;
            continue;
        }
        constexpr int kRounds = 20000;
        std::size_t sink = 0;
        const auto start = std::chrono::steady_clock::now();
        // Summing the decoded sizes keeps the work observable. The dereferences rely on the check
        // above having shown that this sample encodes and decodes.
        for (int i = 0; i < kRounds; ++i) sink += decode(*encode())->size();
        const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
        // Each round should add back exactly the message length, so for a 45-byte message the
        // total is 45 * 20000 = 900000; anything else marks the run as failed.
        if (sink != s.message.size() * kRounds) status = 1;
        // The ratio is compact bytes over text bytes, so 0.50 means half the size. The last column
        // is the loop's total time divided by the number of rounds, in microseconds.
        std::printf("%-30s %7zu %10zu %6.2f %9zu %12zu %13.2f\n", s.name, s.message.size(), c->size(),
                    static_cast<double>(c->size()) / static_cast<double>(s.message.size()), packet(s.message.size()),
                    packet(c->size()), took.count() / kRounds);
    }
    return status;
}

// The stream reader fed one input cut into chunks at fuzzer-chosen points.
//
// Input layout:
//   byte 0   mode: bit 0 response (else request)
//   byte 1   limits: bits 0-2 pick the header limit, bits 3-5 the message limit
//   byte 2   number of cuts n (mod 32)
//   n bytes  one per chunk: bits 0-6 its length, bit 7 calls expect_no_body()
//            before it is fed
//   rest     the stream; what the cuts leave over is fed as a last chunk
//
// Small limits make the limit paths reachable. After an error the reader is
// reset and fed on, as a server does after answering 400 or 413. The
// messages must not depend on where the stream was cut: the same bytes fed
// whole give the same messages, up to the first failure.
#include "check.hpp"
#include "http/parser.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

using namespace tessera::http;

namespace {

constexpr std::size_t kHeaderLimits[] = {0, 1, 8, 40, 100, 512, 4096, 64 * 1024};
constexpr std::size_t kMessageLimits[] = {0, 1, 16, 64, 256, 1024, 8192, 16 * 1024 * 1024};

struct Chunk {
    std::string_view bytes;
    bool no_body = false;
};

void check_delivered(Kind kind, const std::vector<Message>& out, std::size_t from) {
    for (std::size_t i = from; i < out.size(); ++i) {
        FUZZ_CHECK(out[i].complete);
        if (kind == Kind::request) FUZZ_CHECK(out[i].method_seen);
        else FUZZ_CHECK(out[i].version_seen);
    }
}

// Whether a response's end is certainly fixed by its own bytes: a bodiless
// status, or framing fields. Anything else may be read to the end of a chunk.
bool framed(const Message& m) {
    return m.status / 100 == 1 || m.status == 204 || m.status == 304 || fuzz::framed_by_fields(m);
}

// How many messages from the start are safe to compare between runs.
std::size_t framed_prefix(Kind kind, const std::vector<Message>& messages) {
    if (kind == Kind::request) return messages.size();
    std::size_t n = 0;
    while (n < messages.size() && framed(messages[n])) ++n;
    return n;
}

struct Run {
    std::vector<Message> messages;  // delivered before the first failure
    bool failed = false;
    bool pending = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const Kind kind = (data[0] & 1) ? Kind::response : Kind::request;
    const Limits limits{kHeaderLimits[data[1] & 7], kMessageLimits[(data[1] >> 3) & 7]};
    std::size_t cuts = data[2] % 32;
    std::size_t at = 3;
    const std::uint8_t* cut = data + at;
    cuts = std::min(cuts, size - at);
    at += cuts;
    const std::string_view stream(reinterpret_cast<const char*>(data + at), size - at);

    std::vector<Chunk> chunks;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < cuts; ++i) {
        const std::size_t len = std::min<std::size_t>(cut[i] & 0x7f, stream.size() - pos);
        chunks.push_back({stream.substr(pos, len), (cut[i] & 0x80) != 0});
        pos += len;
    }
    if (pos < stream.size()) chunks.push_back({stream.substr(pos), false});

    StreamReader reader(kind, limits);
    Run cut_run;
    std::vector<Message> out;
    for (const Chunk& c : chunks) {
        if (c.no_body) reader.expect_no_body();
        const std::size_t before = out.size();
        const bool ok = reader.feed(c.bytes, out);
        check_delivered(kind, out, before);
        FUZZ_CHECK(ok == !reader.failed());
        if (ok) {
            FUZZ_CHECK(reader.error().failure == Failure::none);
            continue;
        }
        FUZZ_CHECK(reader.error().failure != Failure::none &&
                   reader.error().failure != Failure::trailing_data);
        FUZZ_CHECK(!reader.error().reason.empty());
        // Failed stays failed and reads nothing until reset.
        const std::size_t after = out.size();
        FUZZ_CHECK(!reader.feed("GET / HTTP/1.1\r\n\r\n", out));
        FUZZ_CHECK(out.size() == after && reader.failed());
        if (!cut_run.failed) {
            cut_run.failed = true;
            cut_run.messages.assign(out.begin(), out.end());
        }
        reader.reset();
        FUZZ_CHECK(!reader.failed() && !reader.pending());
        FUZZ_CHECK(reader.error().failure == Failure::none);
    }
    if (!cut_run.failed) {
        cut_run.messages = std::move(out);
        cut_run.pending = reader.pending();
    }

    // Cut and whole runs must agree, except where chunk boundaries are part
    // of the meaning: a response read to the end of its chunk, and
    // expect_no_body() calls, which sit between chunks.
    const bool no_body_calls = std::any_of(chunks.begin(), chunks.end(), [](const Chunk& c) { return c.no_body; });
    if (kind == Kind::request || !no_body_calls) {
        StreamReader whole_reader(kind, limits);
        Run whole;
        whole.failed = !whole_reader.feed(stream, whole.messages);
        whole.pending = !whole.failed && whole_reader.pending();
        check_delivered(kind, whole.messages, 0);
        const std::size_t framed = std::min(framed_prefix(kind, whole.messages), framed_prefix(kind, cut_run.messages));
        if (framed == whole.messages.size() && framed == cut_run.messages.size()) {
            FUZZ_CHECK(whole.failed == cut_run.failed);
            FUZZ_CHECK(whole.pending == cut_run.pending);
        } else {
            FUZZ_CHECK(whole.messages.size() >= framed && cut_run.messages.size() >= framed);
        }
        for (std::size_t i = 0; i < framed; ++i) {
            FUZZ_CHECK(fuzz::same(whole.messages[i], cut_run.messages[i]));
        }
    }
    return 0;
}

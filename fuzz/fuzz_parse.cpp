// One-shot parse of untrusted bytes. The first byte picks request or
// response; the rest is the message. Besides surviving any input, a message
// that parses cleanly must come out of the stream reader the same way, since
// the server and the client read with the one and test with the other.
#include "check.hpp"
#include "http/parser.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

using namespace tessera::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Kind kind = (data[0] & 1) ? Kind::response : Kind::request;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    const ParseResult r = parse(kind, input);
    const Message& m = r.message;
    FUZZ_CHECK(r.empty_input == input.empty());
    FUZZ_CHECK(!r.empty_input || r.error.failure == Failure::none);
    // Size limits belong to the stream reader only.
    FUZZ_CHECK(r.error.failure != Failure::header_too_large);
    FUZZ_CHECK(r.error.failure != Failure::message_too_large);
    if (r.error.failure == Failure::parse) {
        // A pause is how the parser stops at a message end, never a failure.
        FUZZ_CHECK(r.error.name.starts_with("HPE_"));
        FUZZ_CHECK(r.error.name != "HPE_OK" && r.error.name != "HPE_PAUSED" &&
                   r.error.name != "HPE_PAUSED_UPGRADE");
    }
    if (r.error.failure == Failure::trailing_data) FUZZ_CHECK(m.complete && !m.upgrade);
    // A request line without a version is HTTP/0.9 to llhttp: complete, version unseen.
    if (m.complete && kind == Kind::request) FUZZ_CHECK(m.method_seen);
    // llhttp 8 takes a status line without digits ("HTTP/1.1 \r\n"): status stays 0.
    if (m.complete && kind == Kind::response) FUZZ_CHECK(m.version_seen);

    if (r.error.failure == Failure::none && m.complete && !m.upgrade) {
        StreamReader reader(kind);
        std::vector<Message> out;
        FUZZ_CHECK(reader.feed(input, out));
        FUZZ_CHECK(out.size() == 1);
        FUZZ_CHECK(fuzz::same(out[0], m));
        FUZZ_CHECK(!reader.pending());
    }
    return 0;
}

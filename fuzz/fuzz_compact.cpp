// The compact form. The first byte picks request or response (bit 0) and an
// output bound (the rest of it, times 8); the rest is used twice: as compact
// input, which must decode within its bounds or to nothing, and as a message,
// which must come back byte for byte whenever the encoder takes it. The
// decoded bytes, when any, are encoded again, so messages the fuzzer finds
// through either door reach the round trip.
#include "check.hpp"
#include "http/compact.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

using namespace tessera::http;

namespace {

constexpr std::string_view kHost = "0123456789abcdef0123456789abcdef.rns";
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

std::optional<std::string> encode(bool request, std::string_view m) {
    return request ? compact::encode_request(m, kHost) : compact::encode_response(m);
}

std::optional<std::string> decode(bool request, std::string_view c, std::size_t max_size) {
    return request ? compact::decode_request(c, kHost, max_size) : compact::decode_response(c, max_size);
}

void round_trip(bool request, std::string_view message) {
    const std::optional<std::string> c = encode(request, message);
    if (!c) return;
    FUZZ_CHECK(decode(request, *c, message.size()) == message);
    if (!message.empty()) FUZZ_CHECK(!decode(request, *c, message.size() - 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool request = (data[0] & 1) == 0;
    const std::size_t bound = std::size_t{data[0]} / 2 * 8;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    const std::optional<std::string> whole = decode(request, input, kUnbounded);
    const std::optional<std::string> bounded = decode(request, input, bound);
    // The bound refuses exactly the outputs longer than it.
    FUZZ_CHECK(bounded == (whole && whole->size() <= bound ? whole : std::nullopt));

    round_trip(request, input);
    if (whole) round_trip(request, *whole);
    return 0;
}

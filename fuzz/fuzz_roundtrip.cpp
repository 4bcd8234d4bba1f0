// Byte form round trip: a message built from fuzzer data is serialized and
// parsed back (one-shot, and by a stream reader fed two pieces). The byte
// form refuses exactly the messages that cannot be written safely. Where it
// is valid HTTP, the parse must give back the method, target, version,
// status, reason, header values and body, with the framing the serializer
// promises; whatever it writes with honest framing never reads as more
// than one message nor with other fields. Separately, the chunked coding
// of any body must decode to that body.
//
// Input: control bytes are taken from the end (FuzzedDataProvider's
// integers), the strings from the front, each ended by a backslash and one
// more character, in order: first, second, third start-line piece, then a
// name and a value per header; the rest is the body. A hand-written seed
// reads like "GET\ /a\ HTTP/1.1\ Host\ x\ body" plus control bytes.
#include "check.hpp"
#include "http/message.hpp"
#include "http/parser.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace tessera::http;

namespace {

using Header = std::pair<std::string, std::string>;

// Request methods llhttp accepts in HTTP/1.x requests, less CONNECT and PRI,
// whose messages end at the header section (tunnel, HTTP/2 preface).
constexpr std::array<std::string_view, 33> kMethods = {
    "DELETE", "GET", "HEAD", "POST", "PUT", "OPTIONS", "TRACE", "COPY", "LOCK", "MKCOL",
    "MOVE", "PROPFIND", "PROPPATCH", "SEARCH", "UNLOCK", "BIND", "REBIND", "UNBIND", "ACL",
    "REPORT", "MKACTIVITY", "CHECKOUT", "MERGE", "M-SEARCH", "NOTIFY", "SUBSCRIBE",
    "UNSUBSCRIBE", "PATCH", "PURGE", "MKCALENDAR", "LINK", "UNLINK", "SOURCE"};

constexpr std::string_view kTchar =
    "!#$%&'*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// pchar less percent-encoding, plus "/" and "?"; "%" is added with two hex digits.
constexpr std::string_view kPathChar =
    "-._~!$&'()*+,;=:@/?0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kHostChar = "-.0123456789abcdefghijklmnopqrstuvwxyz";

bool is_tchar(unsigned char c) { return kTchar.find(static_cast<char>(c)) != std::string_view::npos; }
bool is_hex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Field content: visible ASCII, space, tab and obs-text.
bool is_field_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }
bool is_ws(char c) { return c == ' ' || c == '\t'; }

using fuzz::iequals;

bool valid_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(c); });
}

bool valid_field_value(std::string_view s) {
    if (!s.empty() && (is_ws(s.front()) || is_ws(s.back()))) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return is_field_char(c); });
}

bool valid_path(std::string_view s) {
    if (s.empty() || s[0] != '/') return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
            i += 2;
        } else if (kPathChar.find(static_cast<char>(c)) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// origin-form, absolute-form with a plain host name, or "*" for OPTIONS.
bool valid_target(std::string_view method, std::string_view s) {
    if (s == "*") return method == "OPTIONS";
    for (std::string_view scheme : {"http://", "https://"}) {
        if (!s.starts_with(scheme)) continue;
        s.remove_prefix(scheme.size());
        std::size_t host = 0;
        while (host < s.size() && kHostChar.find(s[host]) != std::string_view::npos) ++host;
        if (host == 0) return false;
        s.remove_prefix(host);
        if (s.starts_with(':')) {
            std::size_t port = 1;
            while (port < s.size() && is_digit(s[port])) ++port;
            if (port == 1) return false;
            s.remove_prefix(port);
        }
        return s.empty() || valid_path(s);
    }
    return valid_path(s);
}

bool valid_version(std::string_view s) { return s == "HTTP/1.1" || s == "HTTP/1.0"; }

// The test's own reading of digits, independent of the core's http::decimal.
std::optional<std::size_t> digits_value(std::string_view s) {
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::size_t n = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

// Statuses whose responses never carry a body, 101 (an upgrade) left out.
bool bodiless_not_upgrade(int status) { return (status / 100 == 1 && status != 101) || status == 204 || status == 304; }

struct Built {
    bool response = false;
    std::string first, second, third;
    std::vector<Header> headers;
    std::optional<std::string> body;
};

bool breaks_line(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// The last coding a Transfer-Encoding field lists ("" when none).
std::string_view last_coding(std::string_view value) {
    std::vector<std::string_view> codings;
    std::size_t at = 0;
    while (at <= value.size()) {
        std::size_t comma = value.find(',', at);
        if (comma == value.npos) comma = value.size();
        std::string_view c = value.substr(at, comma - at);
        while (!c.empty() && is_ws(c.front())) c.remove_prefix(1);
        while (!c.empty() && is_ws(c.back())) c.remove_suffix(1);
        if (!c.empty()) codings.push_back(c);
        at = comma + 1;
    }
    return codings.empty() ? std::string_view() : codings.back();
}

// Whether the byte form must refuse the message.
// RFC 9110 5.6.2's tchar, spelled out apart from the serializer's table.
bool method_token(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

bool refused(const Built& m) {
    if (breaks_line(m.first) || breaks_line(m.second) || breaks_line(m.third)) return true;
    if (!m.response && !m.first.starts_with("HTTP/") && !method_token(m.first)) return true;
    constexpr std::string_view kWs = " \t";
    if (m.first.empty() || m.first.find_first_of(kWs) != m.first.npos || m.second.find_first_of(kWs) != m.second.npos) {
        return true;
    }
    if (!m.response && !m.first.starts_with("HTTP/") && (m.second.empty() || m.third.find_first_of(kWs) != m.third.npos)) return true;
    const std::string* length = nullptr;
    bool coding = false;
    std::string_view last;
    for (const Header& h : m.headers) {
        if (h.first.empty() || breaks_line(h.first) || breaks_line(h.second)) return true;
        if (h.first.find_first_of(" \t:") != h.first.npos) return true;
        if (iequals(h.first, "content-length")) {
            if (length && *length != h.second) return true;
            length = &h.second;
        }
        if (iequals(h.first, "transfer-encoding")) {
            coding = true;
            if (!last_coding(h.second).empty()) last = last_coding(h.second);
        }
    }
    return m.body && coding && !iequals(last, "chunked");
}

// The headers as the serializer promises to write them.
std::vector<Header> wire_headers(const Built& m, bool& chunked) {
    bool coding = false, has_length = false;
    for (const Header& h : m.headers) {
        coding = coding || iequals(h.first, "transfer-encoding");
        has_length = has_length || iequals(h.first, "content-length");
    }
    chunked = coding && m.body;
    std::vector<Header> out;
    bool length_written = false;
    for (const Header& h : m.headers) {
        if (iequals(h.first, "content-length")) {
            if (coding || length_written) continue;
            length_written = true;
        }
        if (chunked && iequals(h.first, "transfer-encoding") && iequals(h.second, "chunked")) {
            out.emplace_back(h.first, "chunked");
        } else {
            out.push_back(h);
        }
    }
    if (m.body && !coding && !has_length) out.emplace_back("Content-Length", std::to_string(m.body->size()));
    return out;
}

// Whether the framing written says where the message ends: the body's own
// length, chunked coding, or no body and no framing at all.
bool honest_framing(const Built& m, const std::vector<Header>& wire, bool chunked) {
    if (chunked) return true;
    bool coding = false;
    for (const Header& h : wire) {
        if (iequals(h.first, "transfer-encoding")) coding = true;
        if (iequals(h.first, "content-length") && digits_value(h.second) != (m.body ? m.body->size() : std::size_t{0})) {
            return false;
        }
    }
    return !coding;
}

// Whether the byte form is a single valid HTTP/1.1 message whose parse has
// to give the message back.
bool valid_http(const Built& m, const std::vector<Header>& wire, bool chunked) {
    if (m.response) {
        if (!valid_version(m.first) || m.second.size() != 3 || !digits_value(m.second)) return false;
        const int status = static_cast<int>(*digits_value(m.second));
        if (status < 100 || status == 101) return false;
        if (!valid_field_value(m.third)) return false;
        if (bodiless_not_upgrade(status) && m.body) return false;
    } else {
        if (std::find(kMethods.begin(), kMethods.end(), m.first) == kMethods.end()) return false;
        if (!valid_target(m.first, m.second) || !valid_version(m.third)) return false;
    }
    std::size_t te = 0, cl = 0;
    for (const Header& h : wire) {
        if (!valid_token(h.first) || !valid_field_value(h.second)) return false;
        // An upgrade ends the message at its header section.
        if (iequals(h.first, "upgrade")) return false;
        if (iequals(h.first, "transfer-encoding")) ++te;
        if (iequals(h.first, "content-length")) {
            ++cl;
            if (digits_value(h.second) != (m.body ? m.body->size() : std::size_t{0})) return false;
        }
    }
    if (!m.body) return te == 0 && cl == 0;
    return chunked ? (te == 1 && cl == 0) : (te == 0 && cl == 1);
}

// Maps arbitrary bytes into an alphabet, so most built messages are valid.
std::string mapped(std::string s, std::string_view alphabet) {
    for (char& c : s) c = alphabet[static_cast<unsigned char>(c) % alphabet.size()];
    return s;
}

std::string field_mapped(std::string s) {
    for (char& c : s) {
        if (!is_field_char(c)) c = static_cast<char>(0x20 + static_cast<unsigned char>(c) % 0x5f);
    }
    return s;
}

Built build(FuzzedDataProvider& fdp) {
    Built m;
    const auto flags = fdp.ConsumeIntegral<std::uint8_t>();
    const auto extra = fdp.ConsumeIntegral<std::uint8_t>();
    const std::size_t n_headers = fdp.ConsumeIntegralInRange<std::size_t>(0, 8);
    const std::size_t repeat = fdp.ConsumeIntegralInRange<std::size_t>(1, 1024);
    const std::size_t framing_at = fdp.ConsumeIntegral<std::uint8_t>();
    const auto te_case = fdp.ConsumeIntegral<std::uint8_t>();
    const auto pick = fdp.ConsumeIntegral<std::uint8_t>();

    m.response = flags & 1;
    const bool map = flags & 2;
    const bool has_body = flags & 4;
    const bool add_te = flags & 8;
    const bool add_length = flags & 16;
    const bool add_stale_length = flags & 32;
    const std::string_view version = (flags & 64) ? "HTTP/1.0" : "HTTP/1.1";

    m.first = fdp.ConsumeRandomLengthString(32);
    m.second = fdp.ConsumeRandomLengthString(256);
    m.third = fdp.ConsumeRandomLengthString(64);
    for (std::size_t i = 0; i < n_headers; ++i) {
        std::string name = fdp.ConsumeRandomLengthString(32);
        std::string value = fdp.ConsumeRandomLengthString(128);
        if (map) {
            name = name.empty() ? "X" : mapped(std::move(name), kTchar);
            value = field_mapped(std::move(value));
        }
        m.headers.emplace_back(std::move(name), std::move(value));
    }
    std::string body = fdp.ConsumeRemainingBytesAsString();

    if (map) {
        if (m.response) {
            unsigned code = 200;
            if (m.second.size() >= 2) {
                code = 100u + (static_cast<unsigned char>(m.second[0]) * 256u + static_cast<unsigned char>(m.second[1])) % 500u;
            }
            m.third = field_mapped(std::move(m.first));
            m.first = version;
            m.second = std::to_string(code);
        } else {
            const std::string path = "/" + mapped(std::move(m.second), kPathChar);
            switch (extra % 4) {
                case 0: m.second = "*"; break;
                case 1: m.second = "http://" + mapped(m.third, kHostChar) + ((extra & 4) ? ":8080" : "") + path; break;
                default: m.second = path;
            }
            m.first = kMethods[pick % kMethods.size()];
            m.third = version;
        }
    }

    if (has_body) {
        // Repeating the body takes it past the 4096-byte chunks.
        std::string repeated = body;
        for (std::size_t i = 1; i < repeat && repeated.size() < 64 * 1024; ++i) repeated += body;
        m.body = std::move(repeated);
    }
    std::vector<Header> framing;
    if (add_te) {
        std::string value = "chunked";
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (te_case & (1u << i)) value[i] = static_cast<char>(value[i] - 'a' + 'A');
        }
        framing.emplace_back("Transfer-Encoding", std::move(value));
    }
    if (add_length) framing.emplace_back("Content-Length", std::to_string(m.body ? m.body->size() : 0));
    if (add_stale_length) framing.emplace_back("Content-Length", std::to_string((m.body ? m.body->size() : 0) + 1));
    const std::size_t where = std::min(framing_at, m.headers.size());
    m.headers.insert(m.headers.begin() + static_cast<std::ptrdiff_t>(where), framing.begin(), framing.end());
    return m;
}

void check_parsed(const Built& m, const std::vector<Header>& wire, const Message& p) {
    FUZZ_CHECK(p.complete);
    FUZZ_CHECK(!p.upgrade);
    FUZZ_CHECK(p.version_seen);
    const std::string_view version = m.response ? m.first : m.third;
    FUZZ_CHECK(p.major == 1 && p.minor == version.back() - '0');
    if (m.response) {
        FUZZ_CHECK(p.status == static_cast<int>(*digits_value(m.second)));
        FUZZ_CHECK(p.reason == m.third);
        FUZZ_CHECK(p.reason_seen == !m.third.empty());
    } else {
        FUZZ_CHECK(p.method_seen && p.method == m.first);
        FUZZ_CHECK(p.url == m.second);
    }
    FUZZ_CHECK(p.headers == wire);
    // No body byte on the wire reads as no body.
    if (m.body && !m.body->empty()) FUZZ_CHECK(p.body == m.body);
    else FUZZ_CHECK(!p.body);
}

void check_chunked(std::string_view body) {
    const std::string coded = encode_chunked(body);
    FUZZ_CHECK(coded.size() == chunked_size(body));
    std::string into(coded.size(), '\0');
    FUZZ_CHECK(encode_chunked_into(body, into.data()) == into.data() + into.size());
    FUZZ_CHECK(into == coded);
    for (const Kind kind : {Kind::request, Kind::response}) {
        const std::string head = kind == Kind::request
                                     ? "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                     : "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        const ParseResult r = parse(kind, head + coded);
        FUZZ_CHECK(r.error.failure == Failure::none);
        FUZZ_CHECK(r.message.complete);
        FUZZ_CHECK(r.message.body.value_or(std::string()) == body);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fdp(data, size);
    const std::size_t cut_seed = fdp.ConsumeIntegral<std::uint16_t>();
    const Built m = build(fdp);

    std::vector<HeaderView> views;
    for (const Header& h : m.headers) views.push_back({h.first, h.second});
    std::optional<std::string_view> body;
    if (m.body) body = *m.body;
    const MessageView view{m.first, m.second, m.third, views, body, m.response};

    std::string bytes;
    try {
        bytes = serialize(view);
    } catch (const SerializeError&) {
        FUZZ_CHECK(refused(m));
        bool size_threw = false;
        try {
            (void)serialized_size(view);
        } catch (const SerializeError&) {
            size_threw = true;
        }
        FUZZ_CHECK(size_threw);
        if (m.body) check_chunked(*m.body);
        return 0;
    }
    FUZZ_CHECK(!refused(m));
    FUZZ_CHECK(bytes.size() == serialized_size(view));
    std::string into(bytes.size(), '\0');
    FUZZ_CHECK(serialize_into(view, into.data()) == into.data() + into.size());
    FUZZ_CHECK(into == bytes);

    const Kind kind = m.response ? Kind::response : Kind::request;
    const ParseResult r = parse(kind, bytes);
    bool chunked = false;
    const std::vector<Header> wire = wire_headers(m, chunked);
    // Never a second message nor forged fields, whatever was written.
    const std::optional<std::size_t> status = m.response ? digits_value(m.second) : std::nullopt;
    const bool bodiless_answer = status && (*status / 100 == 1 || *status == 204 || *status == 304);
    if (honest_framing(m, wire, chunked) && !bodiless_answer) {
        StreamReader reader(kind);
        std::vector<Message> out;
        reader.feed(bytes, out);
        FUZZ_CHECK(out.size() <= 1);
        if (out.size() == 1 && !out[0].upgrade) {
            FUZZ_CHECK(out[0].headers.size() == wire.size() && out[0].trailers.empty());
            for (std::size_t i = 0; i < wire.size(); ++i) FUZZ_CHECK(out[0].headers[i].first == wire[i].first);
            if (!m.response) FUZZ_CHECK(out[0].method == m.first && out[0].url == m.second);
        }
    }
    if (valid_http(m, wire, chunked)) {
        FUZZ_CHECK(r.error.failure == Failure::none);
        // A response without length and body is only over when the stream ends.
        const bool open_ended = m.response && !m.body && !bodiless_not_upgrade(static_cast<int>(*digits_value(m.second)));
        if (open_ended) {
            FUZZ_CHECK(!r.message.complete && r.message.headers == wire && !r.message.body);
        } else {
            check_parsed(m, wire, r.message);
        }

        // The stream reader, with the bytes cut in two, reads the same message.
        StreamReader reader(kind);
        std::vector<Message> out;
        const std::size_t cut = cut_seed % (bytes.size() + 1);
        FUZZ_CHECK(reader.feed(std::string_view(bytes).substr(0, cut), out));
        FUZZ_CHECK(reader.feed(std::string_view(bytes).substr(cut), out));
        FUZZ_CHECK(out.size() == 1 && !reader.pending());
        check_parsed(m, wire, out[0]);
    }

    if (m.body) check_chunked(*m.body);
    if (m.response && digits_value(m.second)) FUZZ_CHECK(!reason_text(static_cast<long>(*digits_value(m.second))).empty());
    return 0;
}

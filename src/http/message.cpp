#include "message.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace tessera::http {

namespace {

constexpr std::size_t kChunk = 4096;
constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";
constexpr std::string_view kChunked = "chunked";

std::size_t hex_digits(std::size_t n) {
    std::size_t digits = 1;
    while (n >>= 4) ++digits;
    return digits;
}

char* put(char* out, std::string_view s) {
    if (!s.empty()) std::memcpy(out, s.data(), s.size());  // an empty view may carry a null pointer
    return out + s.size();
}

char* put_hex(char* out, std::size_t n) {
    return std::to_chars(out, out + 16, n, 16).ptr;
}

// CR, LF and NUL end or cut a line wherever they stand; a space or tab also
// ends a method, target or version, and starts a folded line in a field
// name; a colon ends a field name.
enum : unsigned char { kBreaksLine = 1, kOws = 2, kColon = 4 };

constexpr auto kCharFlags = [] {
    std::array<unsigned char, 256> t{};
    t['\r'] = t['\n'] = t['\0'] = kBreaksLine;
    t[' '] = t['\t'] = kOws;
    t[':'] = kColon;
    return t;
}();

bool bytes_flagged(const char* p, std::size_t n, unsigned char wanted) {
    for (std::size_t i = 0; i < n; ++i) {
        if (kCharFlags[static_cast<unsigned char>(p[i])] & wanted) return true;
    }
    return false;
}

// True when some byte of `s` has one of the `wanted` flags. These checks
// read most of a small message, so they go eight bytes at a time: every
// flagged byte but the colon lies below 0x0E (line breaks) or 0x21 (with
// spaces and tabs), and only a word that has such a byte, or a colon when
// colons count, is looked at byte by byte.
bool has_flag(std::string_view s, unsigned char wanted) {
    constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
    const std::uint64_t below = kOnes * ((wanted & kOws) ? 0x21 : 0x0E);
    const char* p = s.data();
    std::size_t n = s.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        std::uint64_t maybe = (w - below) & ~w & kHighs;  // some byte below the bound
        if (wanted & kColon) {
            const std::uint64_t x = w ^ (kOnes * ':');
            maybe |= (x - kOnes) & ~x & kHighs;  // some byte a colon
        }
        if (maybe && bytes_flagged(p, 8, wanted)) return true;
    }
    return bytes_flagged(p, n, wanted);
}

bool clean(std::string_view s, bool token) { return !has_flag(s, token ? kBreaksLine | kOws : kBreaksLine); }

void require(bool ok, const char* what) {
    if (!ok) throw SerializeError(what);
}

// The sizes first: most names differ there, and iequals is an out-of-line call.
bool is_transfer_encoding(std::string_view name) {
    return name.size() == kTransferEncoding.size() && iequals(name, kTransferEncoding);
}
bool is_content_length(std::string_view name) {
    return name.size() == kContentLength.size() && iequals(name, kContentLength);
}

}  // namespace

// The headers as written: Content-Length fields are dropped beside a
// Transfer-Encoding field and written once otherwise; with a chunked body,
// a Transfer-Encoding value that is just "chunked" is written in its
// canonical form. Without framing fields, every field as given.
template <typename F>
void PreparedMessage::for_written(F&& write) const {
    if (!framing_fields_) {
        for (const HeaderView& h : msg_.headers) write(h.name, h.value);
        return;
    }
    bool length_written = false;
    for (const HeaderView& h : msg_.headers) {
        if (is_content_length(h.name)) {
            if (drop_lengths_ || length_written) continue;
            length_written = true;
            write(h.name, h.value);
        } else if (chunked_ && is_transfer_encoding(h.name) && iequals(h.value, kChunked)) {
            write(h.name, kChunked);
        } else {
            write(h.name, h.value);
        }
    }
}

PreparedMessage::PreparedMessage(const MessageView& msg) : msg_(msg) {
    check_message(msg);
    const FieldFraming framing = read_framing(msg.headers);
    framing_fields_ = framing.transfer_encoding || framing.length;
    drop_lengths_ = framing.transfer_encoding;
    if (msg.body) {
        if (framing.transfer_encoding) {
            require(framing.chunked, "Transfer-Encoding must end in chunked for a message with a body");
            chunked_ = true;
        } else if (!framing.length) {
            length_size_ = static_cast<std::size_t>(
                std::to_chars(length_, length_ + sizeof length_, msg.body->size()).ptr - length_);
        }
    }
    std::size_t n = msg.first.size() + msg.second.size() + msg.third.size() + 4;  // two spaces, CRLF
    for_written([&](std::string_view name, std::string_view value) {
        n += name.size() + value.size() + 4;  // ": " and CRLF
    });
    if (length_size_) n += kContentLength.size() + length_size_ + 4;
    n += 2;  // the empty line
    if (msg.body) n += chunked_ ? chunked_size(*msg.body) : msg.body->size();
    size_ = n;
}

char* PreparedMessage::write(char* out) const {
    out = put(out, msg_.first);
    *out++ = ' ';
    out = put(out, msg_.second);
    *out++ = ' ';
    out = put(out, msg_.third);
    out = put(out, kCrlf);
    for_written([&](std::string_view name, std::string_view value) {
        out = put(out, name);
        out = put(out, ": ");
        out = put(out, value);
        out = put(out, kCrlf);
    });
    if (length_size_) {
        out = put(out, kContentLength);
        out = put(out, ": ");
        out = put(out, {length_, length_size_});
        out = put(out, kCrlf);
    }
    out = put(out, kCrlf);
    if (msg_.body) out = chunked_ ? encode_chunked_into(*msg_.body, out) : put(out, *msg_.body);
    return out;
}

std::string_view reason_text(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 416: return "Range Not Satisfiable";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "Unknown";
    }
}

std::size_t chunked_size(std::string_view body) {
    std::size_t full = body.size() / kChunk;
    std::size_t rest = body.size() % kChunk;
    std::size_t n = full * (hex_digits(kChunk) + kChunk + 4) + kLastChunk.size();
    if (rest) n += hex_digits(rest) + rest + 4;
    return n;
}

char* encode_chunked_into(std::string_view body, char* out) {
    for (std::size_t at = 0; at < body.size(); at += kChunk) {
        std::size_t piece = body.size() - at < kChunk ? body.size() - at : kChunk;
        out = put_hex(out, piece);
        out = put(out, kCrlf);
        out = put(out, body.substr(at, piece));
        out = put(out, kCrlf);
    }
    return put(out, kLastChunk);
}

std::string encode_chunk(std::string_view piece) {
    std::string out(hex_digits(piece.size()) + piece.size() + 4, '\0');
    char* p = put_hex(out.data(), piece.size());
    p = put(p, kCrlf);
    p = put(p, piece);
    put(p, kCrlf);
    return out;
}

std::string_view last_chunk() { return kLastChunk; }

std::string encode_chunked(std::string_view body) {
    std::string out(chunked_size(body), '\0');
    encode_chunked_into(body, out.data());
    return out;
}

FieldFraming read_framing(std::span<const HeaderView> headers) {
    FieldFraming f;
    for (const HeaderView& h : headers) {
        if (is_transfer_encoding(h.name)) {
            f.transfer_encoding = true;
            // Codings listed by later fields follow those of earlier ones.
            const std::string_view last = last_element(h.value);
            if (!last.empty()) f.chunked = iequals(last, kChunked);
        } else if (is_content_length(h.name)) {
            require(!f.length || *f.length == h.value, "Conflicting Content-Length fields");
            f.length = h.value;
        }
    }
    return f;
}

void check_message(const MessageView& msg) {
    // No request method starts so: a view not marked a response is one by its version.
    if (msg.response || msg.first.starts_with("HTTP/")) {
        require(!msg.first.empty() && clean(msg.first, true), "Invalid character in version");
        require(clean(msg.second, true), "Invalid character in status");
        require(clean(msg.third, false), "Invalid character in reason");
    } else {
        require(!msg.first.empty(), "Empty method");
        require(is_token(msg.first), "Invalid character in method");
        require(!msg.second.empty(), "Empty target");  // the version would read as the target
        require(clean(msg.second, true), "Invalid character in target");
        require(clean(msg.third, true), "Invalid character in version");
    }
    for (const HeaderView& h : msg.headers) {
        require(!h.name.empty(), "Empty header name");
        require(!has_flag(h.name, kBreaksLine | kOws | kColon), "Invalid character in header name");
        require(clean(h.value, false), "Invalid character in header value");
    }
}

std::size_t serialized_size(const MessageView& msg) { return PreparedMessage(msg).size(); }

char* serialize_into(const MessageView& msg, char* out) { return PreparedMessage(msg).write(out); }

std::string serialize(const MessageView& msg) {
    const PreparedMessage prepared(msg);
    std::string out(prepared.size(), '\0');
    prepared.write(out.data());
    return out;
}

}  // namespace tessera::http

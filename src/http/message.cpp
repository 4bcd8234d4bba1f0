#include "message.hpp"

#include <charconv>
#include <cstring>

namespace tessera::http {

namespace {

constexpr std::size_t kChunk = 4096;
constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";
constexpr std::string_view kTransferEncoding = "Transfer-Encoding";
constexpr std::string_view kContentLength = "Content-Length";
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

bool is_chunked_value(std::string_view value) {
    if (value.size() != kChunked.size()) return false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kChunked[i]) return false;
    }
    return true;
}

// How the body travels; decided once from the headers, used by both passes.
struct Framing {
    bool chunked = false;      // body goes out chunked, "Content-Length" entries dropped
    bool add_length = false;   // a "Content-Length" line is appended
    char length[24] = {};      // its digits
    std::size_t length_size = 0;
};

Framing decide(const MessageView& msg) {
    Framing f;
    if (!msg.body) return f;
    bool has_length = false;
    for (const HeaderView& h : msg.headers) {
        if (h.name == kTransferEncoding && is_chunked_value(h.value)) f.chunked = true;
        else if (h.name == kContentLength) has_length = true;
    }
    if (!f.chunked && !has_length) {
        f.add_length = true;
        f.length_size = static_cast<std::size_t>(
            std::to_chars(f.length, f.length + sizeof f.length, msg.body->size()).ptr - f.length);
    }
    return f;
}

// With chunked framing, entries named exactly "Content-Length" are left out
// and a matching "Transfer-Encoding" value is written in its canonical form.
bool skipped(const Framing& f, const HeaderView& h) { return f.chunked && h.name == kContentLength; }

std::string_view written_value(const Framing& f, const HeaderView& h) {
    if (f.chunked && h.name == kTransferEncoding && is_chunked_value(h.value)) return kChunked;
    return h.value;
}

std::size_t size_with(const MessageView& msg, const Framing& f) {
    std::size_t n = msg.first.size() + msg.second.size() + msg.third.size() + 4;  // two spaces, CRLF
    for (const HeaderView& h : msg.headers) {
        if (skipped(f, h)) continue;
        n += h.name.size() + written_value(f, h).size() + 4;  // ": " and CRLF
    }
    if (f.add_length) n += kContentLength.size() + f.length_size + 4;
    n += 2;  // the empty line
    if (msg.body) n += f.chunked ? chunked_size(*msg.body) : msg.body->size();
    return n;
}

}  // namespace

std::string_view reason_text(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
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

std::string encode_chunked(std::string_view body) {
    std::string out(chunked_size(body), '\0');
    encode_chunked_into(body, out.data());
    return out;
}

std::size_t serialized_size(const MessageView& msg) { return size_with(msg, decide(msg)); }

char* serialize_into(const MessageView& msg, char* out) {
    const Framing f = decide(msg);
    out = put(out, msg.first);
    *out++ = ' ';
    out = put(out, msg.second);
    *out++ = ' ';
    out = put(out, msg.third);
    out = put(out, kCrlf);
    for (const HeaderView& h : msg.headers) {
        if (skipped(f, h)) continue;
        out = put(out, h.name);
        out = put(out, ": ");
        out = put(out, written_value(f, h));
        out = put(out, kCrlf);
    }
    if (f.add_length) {
        out = put(out, kContentLength);
        out = put(out, ": ");
        out = put(out, {f.length, f.length_size});
        out = put(out, kCrlf);
    }
    out = put(out, kCrlf);
    if (msg.body) out = f.chunked ? encode_chunked_into(*msg.body, out) : put(out, *msg.body);
    return out;
}

std::string serialize(const MessageView& msg) {
    const Framing f = decide(msg);
    std::string out(size_with(msg, f), '\0');
    serialize_into(msg, out.data());
    return out;
}

}  // namespace tessera::http

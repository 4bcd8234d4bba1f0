// Byte form of HTTP/1.1 messages: start line, header section, framing, chunked coding.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessera::http {

// Thrown by the byte form when a message cannot be written safely (a CR,
// LF or NUL where it would forge the message's structure, a space in a
// method, target or field name, conflicting framing fields); nothing is
// written then.
struct SerializeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct HeaderView {
    std::string_view name;
    std::string_view value;
};

// A message to serialize, as UTF-8 pieces. The start line is
// "<first> <second> <third>": method, target, version for a request;
// version, status digits, reason for a response.
struct MessageView {
    std::string_view first, second, third;
    std::span<const HeaderView> headers;
    std::optional<std::string_view> body;  // nullopt: no body (not the same as empty)
};

// Default reason phrase for a status code; "Unknown" when the table has none.
std::string_view reason_text(long status);

// Size of encode_chunked(body), and the coding itself (4096-byte chunks,
// lower-case hex sizes, no extensions, no trailers).
std::size_t chunked_size(std::string_view body);
char* encode_chunked_into(std::string_view body, char* out);
std::string encode_chunked(std::string_view body);

// Exact size of the byte form, and the byte form written to `out`
// (which must hold serialized_size(msg) bytes). Framing, when the body is
// present: a "Transfer-Encoding" entry (name matched exactly) whose whole
// value is "chunked" in any case makes the body chunked, its value written
// as "chunked" and any "Content-Length" entry dropped; otherwise a missing
// "Content-Length" is appended with the body's length. A given
// "Content-Length" is written unchanged.
std::size_t serialized_size(const MessageView& msg);
char* serialize_into(const MessageView& msg, char* out);
std::string serialize(const MessageView& msg);

}  // namespace tessera::http

// Byte form of HTTP/1.1 messages: start line, header section, framing, chunked coding.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fields.hpp"

namespace tessera::http {

// Thrown by the byte form when a message cannot be written safely (a CR,
// LF or NUL where it would forge the message's structure, a space in a
// target or field name, a method that is not a token, conflicting framing
// fields); nothing is written then.
struct SerializeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A message to serialize, as UTF-8 pieces. The start line is
// "<first> <second> <third>": method, target, version for a request;
// version, status digits, reason for a response.
struct MessageView {
    std::string_view first, second, third;
    std::span<const HeaderView> headers;
    std::optional<std::string_view> body;  // nullopt: no body (not the same as empty)
    // A response (also when `first` starts with "HTTP/"): the pieces are
    // checked and named in errors as version, status and reason.
    bool response = false;
};

// The framing fields of a header section, whatever the case of their names.
struct FieldFraming {
    bool transfer_encoding = false;          // a Transfer-Encoding field is present
    bool chunked = false;                    // ... and the last coding it lists is chunked
    std::optional<std::string_view> length;  // the Content-Length value (every such field agrees)
};

// Reads the framing fields; throws SerializeError when Content-Length
// fields disagree.
FieldFraming read_framing(std::span<const HeaderView> headers);

// Throws SerializeError, naming what is wrong, when a message cannot be
// written safely: CR, LF or NUL in any piece; a method that is not a token
// (RFC 9110 tchar: letters, digits and !#$%&'*+-.^_`|~); a space or tab in a
// target, version, a response's status or a field name; a colon in a field
// name; an empty method, target or field name, or an empty version in a
// response.
void check_message(const MessageView& msg);

// Default reason phrase for a status code; "Unknown" when the table has none.
std::string_view reason_text(long status);

// Size of encode_chunked(body), and the coding itself (4096-byte chunks,
// lower-case hex sizes, no extensions, no trailers).
std::size_t chunked_size(std::string_view body);
char* encode_chunked_into(std::string_view body, char* out);
std::string encode_chunked(std::string_view body);
// One chunk of a body sent in pieces (its size line, the piece, CRLF; the
// piece must not be empty), and the last chunk that ends such a body.
std::string encode_chunk(std::string_view piece);
std::string_view last_chunk();

// Exact size of the byte form, and the byte form written to `out`
// (which must hold serialized_size(msg) bytes). All three check the
// message first (check_message) and write nothing when it fails.
// Framing fields are recognised whatever the case of their names:
// - with a Transfer-Encoding field, every Content-Length field is dropped;
//   a body goes out in chunked coding, which the last coding listed must
//   be (else SerializeError), and a field whose whole value is "chunked" in
//   any case is written as "chunked";
// - Content-Length fields that repeat one value are written once (the
//   first), different values throw; a given value is written unchanged;
// - no framing field and a body: "Content-Length" is appended.
// A message without a body gets no framing field added: with the framing
// fields it holds it is the head of a body sent later, in pieces.
std::size_t serialized_size(const MessageView& msg);
char* serialize_into(const MessageView& msg, char* out);
std::string serialize(const MessageView& msg);

// The same in two steps that check the message and read its framing once:
// construction throws SerializeError as above; size() is serialized_size,
// write() serialize_into. The view (and what it points into) must outlive it.
class PreparedMessage {
public:
    explicit PreparedMessage(const MessageView& msg);
    std::size_t size() const { return size_; }
    char* write(char* out) const;

private:
    template <typename F>
    void for_written(F&& write) const;

    const MessageView& msg_;
    bool framing_fields_ = false;  // a Content-Length or Transfer-Encoding field is present
    bool drop_lengths_ = false;    // ... a Transfer-Encoding field: no Content-Length field is written
    bool chunked_ = false;         // the body goes out in chunked coding
    char length_[24] = {};         // an appended Content-Length value, when length_size_ != 0
    std::size_t length_size_ = 0;
    std::size_t size_ = 0;
};

}  // namespace tessera::http

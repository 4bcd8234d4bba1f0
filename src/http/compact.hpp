// Compact form of an HTTP/1.1 message, for the single-packet exchange
// between tessera peers: the head as one-byte references to a fixed table
// of common start lines and field lines, literals for the rest, then the
// body as it is. Decoding gives back exactly the bytes that were encoded
// (spacing, case, order, repeats, folded lines); whatever the table cannot
// express travels as literal text. The table is fixed by its version (see
// compact.cpp): entries are only ever appended, with a new version.
//
// Layout: the start line (see compact.cpp), then field lines each starting
// with a code byte, then 0x00, then the body to the end of the input.
// Lengths are LEB128 varints, never past the end of the input.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessera::http::compact {

// The table version this build encodes and decodes.
inline constexpr unsigned kVersion = 1;

// The whole message (head and body) in its HTTP/1.1 byte form -> compact
// form. nullopt when the message is not one this form carries: not exactly
// one complete message (cut short, bytes after it, a response framed by
// the end of the stream, an answer to HEAD that announces a length), a
// Transfer-Encoding field, an upgrade or CONNECT. The caller then sends the
// byte form on the stream instead. `host` is the Host value that names the
// server itself (`<32 hex>.rns`); such a field costs one byte.
std::optional<std::string> encode_request(std::string_view message, std::string_view host);
std::optional<std::string> encode_response(std::string_view message);

// Compact form -> exactly the byte form that was encoded (with the same
// `host`). nullopt on any malformed input, and when the output would be
// longer than `max_size` bytes.
std::optional<std::string> decode_request(std::string_view compact, std::string_view host, std::size_t max_size);
std::optional<std::string> decode_response(std::string_view compact, std::size_t max_size);

}  // namespace tessera::http::compact

// What server and client use of tessera.types.
#pragma once

#include <optional>
#include <string_view>

#include "common.hpp"
#include "http/parser.hpp"

namespace tessera {

// HttpRequest / HttpResponse objects built from what the parser reported,
// exactly as HttpRequest.parse / HttpResponse.parse build them (strict UTF-8,
// lower-cased header names, later duplicates winning in the first place).
nb::object request_from_message(const http::Message& message);
nb::object response_from_message(const http::Message& message);

// The byte form of a message object: the fast path for HttpRequest and
// HttpResponse, bytes(obj) for anything else (so errors surface as the
// byte form raises them).
nb::bytes message_bytes(nb::handle message);

// HttpResponse(status, body=body) with every other field at its default.
nb::object make_response(int status, std::optional<std::string_view> body);

// HttpRequest(method=..., path=..., headers=..., body=...).
nb::object make_request(nb::handle method, nb::handle path, nb::handle headers, nb::handle body);

// Raises HttpParserError with error.reason as its message, and for
// Failure::parse llhttp's error (name and reason) attached as its cause.
[[noreturn]] void raise_parser_error(const http::Error& error);

nb::handle http_parser_error_type();
bool is_response(nb::handle object);

}  // namespace tessera

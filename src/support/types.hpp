// What server and client use of tessera.types.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common.hpp"
#include "http/message.hpp"
#include "http/parser.hpp"

namespace tessera {

// HttpRequest / HttpResponse objects built from what the parser reported,
// exactly as HttpRequest.parse / HttpResponse.parse build them (strict UTF-8,
// lower-cased header names; a repeated name's values joined with ", " in
// order, Set-Cookie keeping the last; trailer fields only where the header
// section lacks the name; every field received kept for header_items()).
nb::object request_from_message(const http::Message& message);
nb::object response_from_message(const http::Message& message);

// The byte form of a message object: the fast path for HttpRequest and
// HttpResponse, bytes(obj) for anything else (so errors surface as the
// byte form raises them). A message the core refuses to write raises
// HttpSerializerError.
nb::bytes message_bytes(nb::handle message);

// The pieces of an HttpRequest or HttpResponse as the core writes them, for
// the connection model: view() stays valid while this object lives. Raises
// as bytes(message) would; TypeError for any other object. Needs the GIL to
// be made and destroyed.
struct ViewStore;
class MessageParts {
public:
    explicit MessageParts(nb::handle message);
    ~MessageParts();
    MessageParts(const MessageParts&) = delete;
    MessageParts& operator=(const MessageParts&) = delete;
    const http::MessageView& view() const;

private:
    std::unique_ptr<ViewStore> store_;
};

// Raises tessera.types.HttpSerializerError with the error's text. Any
// http::SerializeError that reaches Python through a binding is turned into
// it as well.
[[noreturn]] void raise_serializer_error(const http::SerializeError& error);
nb::handle http_serializer_error_type();

// HttpResponse(status, body=body) with every other field at its default.
nb::object make_response(int status, std::optional<std::string_view> body);

// A request's head for code that passes it on: method, target and every
// header field as header_items() gives them (each field received, repeated
// names kept, unless the headers were assigned since), values in their
// text form as bytes() writes them. An HttpRequest is read from its record;
// any other object through those attributes. Raises what str() raises.
struct RequestHead {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> fields;
};
RequestHead request_head(nb::handle request);

// HttpRequest(method, target, headers=..., body=...).
nb::object make_request(nb::handle method, nb::handle target, nb::handle headers, nb::handle body);

// HttpRequest.path of a request whose target is `target`: the part before
// the first '?', percent-decoded (as an ASGI scope's path). TypeError for a
// target that is not a str.
nb::object request_path(nb::handle target);

// Raises HttpParserError with error.reason as its message, and for
// Failure::parse llhttp's error (name and reason) attached as its cause.
[[noreturn]] void raise_parser_error(const http::Error& error);

nb::handle http_parser_error_type();
bool is_response(nb::handle object);

}  // namespace tessera

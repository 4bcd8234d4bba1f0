// A request's way from its arrival to its answer, whatever carried it: the
// handler's call (on a worker, or as a task on the handlers' loop), the
// server's own answers when there is none to send, and the access log.
// What frames and writes an answer belongs to the carrier (protocol.hpp for
// the link's stream).
//
// Threads: everything here runs with the GIL, on a worker or on the
// handlers' loop; nothing waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/parser.hpp"
#include "support/common.hpp"

namespace tessera {

class LinkProtocol;
class Upload;

using Clock = std::chrono::steady_clock;

// What a link's protocol needs of its server (HttpServer): the routes, the
// loop the handlers' tasks run on and the link table.
class Host {
public:
    // The server's Python object: work that outlives a call keeps it.
    virtual nb::object python() = 0;
    // The handler's answer to `request` from the peer of `link` (or the
    // server's own: 401/403, 404), or an awaitable of it. Raises what the
    // handler raises.
    virtual nb::object handle_request(nb::handle link, nb::handle request) = 0;
    // The size limit of a request to a streamed route (none for other
    // routes). Link's lock and GIL held; never throws.
    virtual std::optional<std::size_t> stream_limit(const http::Message& head) = 0;
    // The loop the handlers' tasks run on.
    virtual nb::object handler_loop() = 0;
    // The set of handlers' tasks not yet done (the loop keeps only weak
    // references).
    virtual nb::handle tasks() = 0;
    // Takes the link out of the table; false when it was out already.
    virtual bool forget(const LinkProtocol& link) = 0;
    // The server's name as a request's Host field gives it ("<hash>.rns",
    // ":PORT" unless 80): what the compact form of requests abbreviates.
    virtual const std::string& host_name() = 0;

protected:
    ~Host() = default;
};

// One unit of work on a link, answered strictly in arrival order.
struct Item {
    enum class Kind { request, reject } kind;
    http::Message message;  // request
    int status = 0;         // reject: the answer's status and text
    std::string text;
    std::shared_ptr<Upload> upload;  // request to a streamed route: its body, as it arrives
    Clock::time_point started;       // when the request's head (or what was rejected) arrived
    std::optional<std::uint16_t> exchange_id;  // came as a packet of tessera's exchange, with this id
    bool takes_resource = false;  // ... whose client takes the answer as a Resource
};

// What went out for an answer, for the access log.
struct Sent {
    nb::object status;         // the status of the answer written
    std::uint64_t body = 0;    // body bytes handed to the link
};

// The message's name for a value: "str", "NoneType", ...
nb::str class_name(nb::handle value);

// The handler's result for `message` (an answer, or an awaitable of one),
// or the server's own answer when there is none to send: 400 for a request
// that cannot be made, 500 for a handler that raised.
nb::object respond(Host& host, nb::handle link, const http::Message& message, const std::shared_ptr<Upload>& upload);

// Runs the handler's awaitable as a task on the handlers' loop, in
// `context`; once it is done, `done` gets its result (error None) or its
// error on a worker.
using TaskDone = std::function<void(nb::object result, nb::object error)>;
void await_on_loop(Host& host, nb::object awaitable, nb::object context, TaskDone done);

// A handler's failure: logged, answered 500 with a short text.
nb::object failed(nb::handle link, nb::handle log_text, const std::string& text);
nb::object handler_failed(nb::handle link, nb::handle error);

// The handler's result when it is an answer, else a 500.
nb::object checked_answer(nb::handle link, nb::handle result);

// One access log line for the item's answer.
void log_access(nb::handle link, const Item& item, const Sent& sent);

}  // namespace tessera

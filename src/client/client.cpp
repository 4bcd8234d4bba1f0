// tessera.client: HttpClient and TransportError.
//
// Plan. A client owns at most one link at a time and runs one exchange on it
// at a time. Its operations (connect, request, close) are tessera awaitables
// whose waits suspend the awaiting task: nothing here blocks the event loop.
//   - The loop thread runs the steps: it frames the request, hands the
//     channel what its window takes at once, and waits on a Signal.
//   - The stack's threads call on_established and on_closed, and the link
//     stream calls on_ready as pieces arrive (on the stack's receive
//     thread, in order; with the stack's own buffer on a fresh thread per
//     message, so two may run at once). They update the link's state under
//     its mutex, in arrival order, and set the waiting step's Signal once
//     something it waits for happened.
//   - A sender thread writes the rest of a request the window did not take
//     (write_all waits for the window); a path thread waits for the path.
//     Both report through the same state and Signal.
// The answer is read while the request is still being sent: an answer that
// ends before the upload (a 413) is returned, and the link, whose stream is
// out of step, is torn down; that also stops the sender.
// Lock order: ClientLink::mutex, taken with lock_releasing_gil, then the
// link stream's (reading happens under the mutex). Signals are set
// after the mutex is released.
// Worst cases: a server that goes silent (request_timeout, counted from the
// link's last traffic), a link that never comes up (kLinkAttempts tries,
// each within connect_timeout), a cancelled wait (the link is torn
// down, so a late answer can never reach the next request, which
// reconnects), a loop closed while a stack thread reports (ignored).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "client.hpp"
#include "http/connection.hpp"
#include "http/parser.hpp"
#include "reticulum/exchange.hpp"
#include "reticulum/identity.hpp"
#include "reticulum/stack.hpp"
#include "support/awaitable.hpp"
#include "support/bodies.hpp"
#include "support/support.hpp"
#include "support/types.hpp"

namespace tessera {

namespace {

constexpr std::size_t kMaxResponseHeaderBytes = 64 * 1024;
constexpr std::size_t kDestinationBytes = 16;  // Reticulum's truncated hash
constexpr double kNoDeadline = std::numeric_limits<double>::infinity();

PyObject* g_transport_error = nullptr;  // tessera.client.TransportError, kept for the process

[[noreturn]] void transport_error(const std::string& message, nb::handle cause = nb::handle()) {
    raise_with_cause(g_transport_error, message, cause);
}

[[noreturn]] void serializer_error(const http::SerializeError& error) {
    raise_with_cause(nb::module_::import_("tessera.types").attr("HttpSerializerError"), error.what());
}

[[noreturn]] void value_error(nb::handle message) {
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw nb::python_error();
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The name of a destination as a host: "<hex hash>.rns", with ":PORT"
// unless the port is HTTP's own.
std::string host_name(nb::bytes hash, long port) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string name;
    for (std::size_t i = 0; i < hash.size(); ++i) {
        auto byte = static_cast<unsigned char>(hash.c_str()[i]);
        name += digits[byte >> 4];
        name += digits[byte & 15];
    }
    name += ".rns";
    if (port != 80) name += ":" + std::to_string(port);
    return name;
}

// A destination hash as given: bytes, or hexadecimal text, bare or in the
// angle brackets of the server's log.
nb::bytes destination_from(nb::handle given) {
    nb::object hash;
    if (nb::isinstance<nb::str>(given)) {
        nb::object text = given.attr("strip")();
        std::string_view view = utf8(text);
        if (view.size() >= 2 && view.front() == '<' && view.back() == '>') text = text[nb::slice(1, -1)];
        try {
            hash = nb::module_::import_("builtins").attr("bytes").attr("fromhex")(text);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            value_error(nb::str("destination hash is not hexadecimal: {!r}").format(given));
        }
    } else {
        hash = nb::module_::import_("builtins").attr("bytes")(given);
    }
    std::size_t size = nb::len(hash);
    if (size != kDestinationBytes) {
        value_error(nb::str("destination hash must be {} bytes ({} hexadecimal digits), not {}")
                        .format(kDestinationBytes, 2 * kDestinationBytes, size));
    }
    return nb::borrow<nb::bytes>(hash);
}

// A request's pieces as the connection frames them, and the objects whose
// bytes they point into.
struct Outgoing {
    std::deque<std::string> texts;  // a deque: growing it moves no string
    std::vector<http::HeaderView> fields;
    http::MessageView view;

    std::string_view text(nb::handle value) { return texts.emplace_back(utf8(text_of(value))); }

    // The request (method, target, headers, body) of HttpClient.request,
    // written as bytes(HttpRequest(...)) would write it.
    std::unique_ptr<MessageParts> parts;
    Outgoing(nb::handle method, nb::handle path, nb::handle headers, nb::handle body_given)
        : parts(std::make_unique<MessageParts>(make_request(method, path, headers, body_given))) {
        view = parts->view();
    }

    // A request given as bytes, read back into its pieces.
    explicit Outgoing(const http::Message& m) {
        view.first = texts.emplace_back(m.method);
        view.second = texts.emplace_back(m.url);
        view.third = texts.emplace_back("HTTP/" + std::to_string(m.major) + "." + std::to_string(m.minor));
        for (const auto& [name, value] : m.headers) fields.push_back({name, value});
        view.headers = {fields.data(), fields.size()};
        if (m.body) view.body = texts.emplace_back(*m.body);
    }
};

// What ended a request's wait other than its response.
enum class Fault { none, read_failed, too_large, parse, unexpected, ended };

// One link and what lives as long as it: its stream, the reader that
// assembles answers from the stream's notifications, the outcome of the
// exchange in progress, and the Signal of the step waiting for it.
struct ClientLink {
    ClientLink(std::size_t max_response, std::string destination, bool may_exchange)
        // The size limit is kept here, not by the connection: it holds for
        // whole answers only, not for streamed ones.
        : conn({kMaxResponseHeaderBytes, SIZE_MAX}),
          max_response(max_response),
          destination(std::move(destination)),
          may_exchange(may_exchange) {}

    std::mutex mutex;
    bool established = false;
    bool closed = false;
    std::shared_ptr<rns::LinkStream> stream;  // made once the link is up, reused for every request
    http::ClientConnection conn;  // what was asked, and the answers read so far
    std::size_t max_response;
    std::optional<http::Message> partial;  // the answer being read: its head and the body so far
    bool awaiting = false;  // a request is on the wire and its answer not yet taken
    bool sending = false;   // part of the request is not yet handed to the channel
    bool send_lost = false; // the send ended because the link went
    nb::object send_error;  // any other error of the send
    bool keep_raw = false;
    std::optional<http::Message> response;
    std::string raw;  // the response's bytes, when keep_raw
    Fault fault = Fault::none;
    http::Error error;  // what the connection reported
    nb::object cause;  // the error of a failed read
    std::shared_ptr<Signal> waiter;
    // A streamed answer (HttpClient.stream): its body pieces wait here for
    // the reader instead of being assembled, and no size limit applies.
    bool streaming = false;
    std::deque<std::string> pieces;
    bool asked_head = false;  // the exchange in progress is a HEAD request: its answer has no body
    bool heard = false;       // some of the answer to the exchange in progress arrived
    double last_heard = 0;    // when (steady clock) the peer last sent anything on the link

    // tessera's own exchange (reticulum/exchange.hpp) on this link: what the
    // server speaks (from its announce, or the field of its first answer
    // here), and the request in flight as a packet, resent until answered.
    std::string destination;  // the server's hash, raw
    bool may_exchange;        // the client's option
    rns::PeerSpeaks speaks;
    bool frames_on = false;   // the link's receive is wrapped
    bool stream_answered = false;  // an answer came over the stream (the first one says what the server speaks)
    bool frame_heard = false;      // some frame came on this link
    bool first_sent = false;       // a request was sent on this link
    std::uint16_t next_id = 0;
    std::optional<std::uint16_t> pending;  // the request id in flight as a packet
    std::string frame;         // ... its frame, for resending
    int tries = 0;             // sends of it so far
    bool working = false;      // the server said it is in progress
    bool resent = false;
    bool measures = false;     // its round trip is one of the link's (see measured)
    double sent_at = 0, last_sent_at = 0, rto = 0;
    double held_rto = 0;  // a doubled RTO kept for the next requests (see send_as_packet)
    static constexpr double kMaxHeldRto = 60;
    double srtt = 0, rttvar = 0;  // the exchanges' round trip on this link, smoothed, and its variation
    double setup_rtt = 0;         // the link's set-up round trip, as the stack measured it
    std::optional<std::uint16_t> resource_id;  // the answer in flight as a Resource, accepted
    bool resource_compact = false;             // ... in compact form

    // Under the mutex: one exchange's round trip, never a resent one's (its
    // answer may be to either send), as TCP keeps its own (RFC 6298). The
    // first variation is not half the sample, as there: the set-up measured
    // this path's round trip already, so the first variation is the
    // difference, never under an eighth of the sample. A steady radio link
    // so gets a tight RTO from its first exchange on, where half the sample
    // would take some ten exchanges to wear off.
    void measured(double sample) {
        held_rto = 0;
        if (srtt == 0) {
            srtt = sample;
            rttvar = setup_rtt > 0 ? std::max(std::abs(sample - setup_rtt), sample / 8) : sample / 2;
        } else {
            rttvar = 0.75 * rttvar + 0.25 * std::abs(srtt - sample);
            srtt = 0.875 * srtt + 0.125 * sample;
        }
    }

    // Under the mutex: an answer came after a resend, with no word of the
    // server's between (so the path, not its handler, was slow). Came it
    // sooner after the last send than half a round trip, it answers an
    // earlier send; came it later than RTO would allow, the path is slower
    // than RTO: either way the round trip outgrew RTO and the doubled one is
    // kept. Came it a round trip after, a packet was lost on a path as fast
    // as before, which keeps no more than RTO.
    void answered_after_resend(double at) {
        double since = at - last_sent_at;
        double base = srtt > 0 ? srtt + 4 * rttvar : 2 * setup_rtt;
        held_rto = since < srtt / 2 || since > base ? std::min(rto, kMaxHeldRto) : 0;
    }

    bool answered() const { return response || fault != Fault::none || closed; }
    // A streamed answer's reader has something to take: its head, a piece, its end or a failure.
    bool stream_news() const { return streaming && (partial || !pieces.empty()); }

    // Under the mutex: the waiter, to be set once the mutex is released.
    std::shared_ptr<Signal> wake() { return std::move(waiter); }

    // Called by the link stream as pieces arrive (see the plan): reading and
    // feeding happen under the mutex, in order.
    void on_ready() {
        nb::object link;  // set when the link must go: its stream is out of step
        std::shared_ptr<Signal> woken;
        {
            std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(mutex);
            if (closed || !stream) return;
            last_heard = now();
            read_arrived(link);
            if (answered() || link.is_valid() || stream_news()) woken = wake();
        }
        if (woken) woken->set();
        if (link.is_valid()) rns::teardown(link);
    }

    // Under the mutex: reads what the stream holds and feeds it to the
    // exchange in progress. Sets `link` when the link must be torn down.
    void read_arrived(nb::object& link) {
        bool at_end = false;
        std::string data;
        nb::object error;
        try {
            stream->read(data, &at_end);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            error = nb::borrow(e.value());
        } catch (const std::exception& e) {
            error = nb::module_::import_("builtins").attr("RuntimeError")(e.what());
        }
        bool open = awaiting && !response && fault == Fault::none;
        if (error.is_valid()) {
            if (open) {
                fault = Fault::read_failed;
                cause = error;
                return;
            }
            link = stream->link();
        }
        if (!data.empty()) {
            if (open) {
                heard = true;
                pending.reset();  // an answer on the stream ends the resending too
                if (!feed(data, true)) link = stream->link();
            } else {
                link = stream->link();  // bytes nobody asked for: a late or surplus answer
            }
        }
        if (at_end && !link.is_valid()) {
            if (awaiting && !response && fault == Fault::none) {
                fault = Fault::ended;
            } else {
                link = stream->link();
            }
        }
    }

    // A whole answer whose Content-Length is over the limit fails at once,
    // before any of its body is read.
    bool announced_too_large(const http::Message& head) const {
        if (asked_head || http::bodiless_status(head.status)) return false;
        return http::content_length(head.headers).value_or(0) > max_response;
    }

    // Assembles the answer from the connection's events. False when the
    // stream is out of step (bytes past the answer, or a failure).
    bool feed(std::string_view chunk, bool from_stream) {
        if (keep_raw) raw.append(chunk);
        std::vector<http::Event> events;
        bool ok = conn.receive(chunk, events);
        for (http::Event& event : events) {
            if (event.kind == http::Event::Kind::head) {
                partial = std::move(event.head);
                if (from_stream && !std::exchange(stream_answered, true)) learn_speaks(*partial);
                if (!streaming && announced_too_large(*partial)) {
                    fault = Fault::too_large;
                    return false;
                }
            } else if (event.kind == http::Event::Kind::body && partial) {
                if (streaming) {
                    stream->hold(event.data.size());  // credit follows the reader's pace
                    pieces.push_back(std::move(event.data));
                    continue;
                }
                if (!partial->body) partial->body.emplace();
                if (event.data.size() > max_response - partial->body->size()) {
                    fault = Fault::too_large;
                    return false;
                }
                partial->body->append(event.data);
            } else if (event.kind == http::Event::Kind::end && partial) {
                partial->trailers = std::move(event.trailers);
                partial->complete = true;
                response = std::move(partial);
                partial.reset();
                return ok && conn.outstanding() == 0;
            }
        }
        if (!ok) {
            error = conn.error();
            switch (error.failure) {
            case http::Failure::parse: fault = Fault::parse; break;
            case http::Failure::unexpected: fault = Fault::unexpected; break;
            default: fault = Fault::too_large; break;
            }
        }
        return ok;
    }

    // The first answer over the stream says whether the server speaks the
    // exchange (from the next request on); what it says is kept for the
    // client's next links too.
    void learn_speaks(const http::Message& head) {
        if (!may_exchange) return;
        std::optional<rns::PeerSpeaks> said;
        for (const auto& [name, value] : head.headers) {
            if (http::iequals(name, rns::kExchangeField)) said = rns::parse_exchange_field(value);
        }
        if (said && said->exchange) speaks = *said;
        if (said && said->credit && stream) stream->peer_speaks_credit();
        rns::note_peer_speaks(destination, said.value_or(rns::PeerSpeaks{}));
    }

    // A frame of the exchange arrived (the stack's receive thread): the
    // answer to the request in flight, or word that it follows on the
    // stream or is in progress. Anything else (a late copy) is dropped.
    void on_frame(std::string_view bytes) {
        nb::object link;  // set when the link must go
        std::shared_ptr<Signal> woken;
        {
            std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(mutex);
            std::optional<rns::Frame> frame = rns::unpack_frame(bytes);
            if (closed || !stream || !frame || frame->kind == rns::FrameKind::request) return;
            last_heard = now();
            frame_heard = true;
            if (pending != frame->id || !awaiting || response || fault != Fault::none) return;
            if (frame->kind == rns::FrameKind::working) {
                working = true;
                return;
            }
            if (!resent && measures) measured(now() - sent_at);
            else if (resent && !working) answered_after_resend(now());
            pending.reset();
            if (frame->kind == rns::FrameKind::answer) {
                take_whole(rns::answer_from_payload(frame->payload, max_response + kMaxResponseHeaderBytes), link);
            }
            if (answered() || link.is_valid() || stream_news()) woken = wake();
        }
        if (woken) woken->set();
        if (link.is_valid()) rns::teardown(link);
    }

    // Under the mutex: a whole answer that came other than on the stream
    // (nothing: it was malformed). Sets `link` when the link must go.
    void take_whole(const std::optional<std::string>& answer, nb::object& link) {
        heard = true;
        if (!answer) {
            fault = Fault::unexpected;
            error = http::Error{http::Failure::unexpected, "", "Malformed answer"};
            link = stream->link();
        } else if (!feed(*answer, false) || !response) {
            if (fault == Fault::none) {
                fault = Fault::unexpected;
                error = http::Error{http::Failure::unexpected, "", "Answer incomplete"};
            }
            link = stream->link();
        }
    }

    // A Resource advertised on the link (the stack's receive thread): taken
    // when it is the answer to the request in flight (which it
    // acknowledges), refused otherwise. One too big fails the request.
    bool on_resource_offered(std::string_view request_id, std::size_t size) {
        nb::object link;
        std::shared_ptr<Signal> woken;
        bool accepted = false;
        {
            std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(mutex);
            std::optional<rns::Frame> frame = rns::unpack_frame(request_id);
            if (closed || !stream || !frame || frame->kind != rns::FrameKind::answer_as_resource ||
                frame->payload.size() != 1 || pending != frame->id || !awaiting || streaming || response ||
                fault != Fault::none) {
                return false;
            }
            last_heard = now();
            frame_heard = true;
            pending.reset();  // not measured: the server prepared the Resource meanwhile
            if (size > max_response + kMaxResponseHeaderBytes) {
                fault = Fault::too_large;
                link = stream->link();
                woken = wake();
            } else {
                resource_id = frame->id;
                resource_compact = frame->payload[0] == static_cast<char>(rns::ResourceForm::compact);
                accepted = true;
            }
        }
        if (woken) woken->set();
        if (link.is_valid()) rns::teardown(link);
        return accepted;
    }

    // The accepted Resource's parts arriving keep the request's silence
    // timer from running out.
    void on_resource_progress() {
        std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(mutex);
        last_heard = now();
    }

    // The accepted Resource ended: its bytes are the answer; a Resource that
    // failed fails the request as a lost link does (the link goes).
    void on_resource_concluded(std::optional<std::string> data) {
        nb::object link;
        std::shared_ptr<Signal> woken;
        {
            std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(mutex);
            if (closed || !stream || !resource_id) return;
            resource_id.reset();
            if (!awaiting || response || fault != Fault::none) return;
            last_heard = now();
            if (!data) {
                link = stream->link();
            } else if (resource_compact) {
                take_whole(rns::answer_from_payload(*data, max_response + kMaxResponseHeaderBytes), link);
            } else {
                take_whole(data, link);
            }
            if (answered() || link.is_valid()) woken = wake();
        }
        if (woken) woken->set();
        if (link.is_valid()) rns::teardown(link);
    }

    void on_established() {
        std::shared_ptr<Signal> woken;
        {
            std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(mutex);
            established = true;
            woken = wake();
        }
        if (woken) woken->set();
    }

    // The link is gone: take what arrived before it went (the last answer's
    // notification may not have run yet), wake whoever waits, and let go of
    // the stream, which (through its ready callback) refers back here.
    void on_closed() {
        std::shared_ptr<rns::LinkStream> dropped;
        std::shared_ptr<Signal> woken;
        {
            std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(mutex);
            if (!closed && stream && awaiting && !response && fault == Fault::none) {
                nb::object ignored;
                read_arrived(ignored);
            }
            closed = true;
            dropped = std::move(stream);
            woken = wake();
        }
        if (woken) woken->set();
    }

    // The sender thread is done, with `error` if it failed.
    void on_sent(nb::handle error, bool lost) {
        std::shared_ptr<Signal> woken;
        {
            std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(mutex);
            sending = false;
            send_lost = lost;
            if (error.is_valid() && !lost) send_error = nb::borrow(error);
            woken = wake();
        }
        if (woken) woken->set();
    }

    bool is_closed() {
        std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(mutex);
        return closed;
    }
};

using StatePtr = std::shared_ptr<ClientLink>;

// Suspends the task until `ready` (checked under the state's mutex) holds,
// then runs `then`; at the deadline runs `expired` instead. `on_error` takes
// what ends the wait otherwise (a cancellation).
Step wait_state(StatePtr st, double deadline, std::function<bool(ClientLink&)> ready, std::function<Step()> then,
                std::function<Step()> expired, OnError on_error, bool timed_out = false) {
    auto is_ready = [&] {
        std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(st->mutex);
        return ready(*st);
    };
    if (!timed_out && is_ready()) return then();
    std::shared_ptr<Signal> signal = Signal::make();  // made outside the lock: it calls into asyncio
    {
        std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(st->mutex);
        if (ready(*st)) {
            signal.reset();
        } else if (timed_out || now() >= deadline) {
            st->waiter.reset();
            lock.unlock();
            return expired();
        } else {
            st->waiter = signal;
        }
    }
    if (!signal) return then();
    double seconds = std::isinf(deadline) ? -1.0 : std::max(deadline - now(), 0.0);
    return Step::await(
        signal->wait(seconds),
        [=](nb::object got) { return wait_state(st, deadline, ready, then, expired, on_error, !nb::cast<bool>(got)); },
        on_error);
}

// Turns a complete answer into the operation's result.
using Convert = std::function<nb::object(http::Message& response, std::string& raw)>;

class HttpClient {
public:
    HttpClient(nb::object destination_hash, long port, nb::object identity_path, double connect_timeout,
               double request_timeout, double read_timeout, std::size_t max_response_size, bool identify,
               bool exchange)
        : destination_hash_(destination_from(destination_hash)),
          port_(port),
          identity_path_(rns::identity_path_or_default(identity_path)),
          connect_timeout_(connect_timeout),
          request_timeout_(request_timeout),
          read_timeout_(read_timeout),
          max_response_size_(max_response_size),
          identify_(identify),
          exchange_(exchange) {
        if (port < 0 || port > 65535) value_error(nb::str("port must be between 0 and 65535, not {}").format(port));
    }

    // The link while it lasts; None once closed from either side.
    nb::object link() const {
        if (link_.is_none() || !state_ || state_->is_closed()) return nb::none();
        return link_;
    }

    nb::object load_or_create_identity() {
        if (!identity_.is_none()) return identity_;
        nb::object identity =
            rns::load_or_create_identity(identity_path_, [this](nb::handle created) { identity_ = nb::borrow(created); });
        identity_ = identity;
        return identity;
    }

    // ---- connecting ----

    // Link set-up is tried this often: on a lossy radio link one lost
    // request or proof must not fail the connect. Each try ends when the
    // stack gives the link up (its establishment time-out follows the first
    // hop's bit rate and the hop count) or after connect_timeout.
    static constexpr int kLinkAttempts = 3;

    Step connect(nb::handle self) {
        drop_link();
        load_or_create_identity();
        // A known path is used as it is: a path request costs a round on the
        // air, and the announce answering it, sent ahead of the link's proof,
        // inflates the link's first round trip, from which its channel takes
        // its window (a window of 1 past 1.45 s).
        if (rns::has_path(destination_hash_)) return connect_on_path(self, 1);
        nb::object hash = destination_hash_;
        double timeout = connect_timeout_;
        return Step::await(off_loop([hash, timeout] { return nb::bool_(rns::find_path(hash, timeout)); }),
                           [self](nb::object found) {
                               if (!nb::cast<bool>(found)) transport_error("Timeout waiting for path to server");
                               return client_of(self).connect_on_path(self, 1);
                           });
    }

    // One try at the link; a try that fails starts the next while any are left.
    Step retry_or_fail(nb::handle self, int attempt) {
        drop_link();
        if (attempt < kLinkAttempts) return connect_on_path(self, attempt + 1);
        transport_error("Connection timeout");
    }

    Step connect_on_path(nb::handle self, int attempt) {
        nb::object server_identity = rns::recall_identity(destination_hash_);
        if (server_identity.is_none()) transport_error("Could not recall server identity");
        nb::object destination = rns::outbound_destination(server_identity, port_);
        // The hash names the server and its port: another port is another
        // destination, whose link would only ever time out.
        nb::object expected = destination_hash_.attr("hex")();
        if (!rns::destination_hexhash(destination).equal(expected)) {
            transport_error(nb::cast<std::string>(
                nb::str("Destination <{}> does not match port {}").format(expected, port_)));
        }

        auto st = std::make_shared<ClientLink>(
            max_response_size_, std::string(destination_hash_.c_str(), destination_hash_.size()), exchange_);
        nb::object established = nb::cpp_function([st](nb::handle) { st->on_established(); });
        nb::object link = rns::open_link(destination, established);
        link_ = link;
        state_ = st;
        rns::set_link_closed_callback(link, nb::cpp_function([st](nb::handle) { st->on_closed(); }));
        return wait_state(
            st, now() + connect_timeout_, [](ClientLink& s) { return s.established || s.closed; },
            [self, st, attempt] {
                // A link that ends before it is up never answered: a time-out too.
                if (st->is_closed()) return client_of(self).retry_or_fail(self, attempt);
                return client_of(self).link_up(st);
            },
            [self, attempt] { return client_of(self).retry_or_fail(self, attempt); },
            [self](nb::python_error& error) -> Step {
                client_of(self).drop_link();
                rethrow(error);
            });
    }

    Step link_up(const StatePtr& st) {
        std::shared_ptr<rns::LinkStream> stream = rns::LinkStream::open(link_, 1, 0);
        rns::PeerSpeaks speaks = exchange_ ? rns::peer_speaks(destination_hash_) : rns::PeerSpeaks{};
        bool closed;
        {
            std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(st->mutex);
            closed = st->closed;
            if (!closed) st->stream = stream;
            st->speaks = speaks;
        }
        // Nothing arrives before the first request, which follows.
        if (!closed) {
            stream->on_ready([st](std::size_t) { st->on_ready(); });
            if (speaks.credit) stream->peer_speaks_credit();
        }
        if (closed) {
            drop_link();
            transport_error("Connection closed");
        }
        // Before any request: the identification is handed to the interface
        // before this returns, and what is written on the link later follows
        // it on the same path, so the server knows the identity by the time
        // the first request's bytes arrive.
        if (identify_) rns::identify(link_, identity_);
        return Step::done();
    }

    // An answer with "Connection: close" is its link's last: the server ends
    // the link once it is delivered, so a request sent on it meanwhile would
    // be lost with it. The next request connects again instead.
    static bool closes_link(const http::Message& answer) { return http::has_token(answer.headers, "Connection", "close"); }

    // Tears the link down (if any) and forgets it.
    void drop_link() {
        nb::object link = std::move(link_);
        link_ = nb::none();
        StatePtr st = std::move(state_);
        if (!link.is_valid() || link.is_none()) return;
        rns::teardown(link);  // may call on_closed before it returns: no lock held here
        if (st) st->on_closed();
    }

    // ---- exchanges ----

    // A request's fields: a Host field unless the caller gave one, and the
    // Content-Type `content_type` (when given) unless the caller gave one
    // (names in any case). The caller's mapping is never changed: a new dict
    // is made when something is added.
    nb::object with_defaults(nb::handle headers, const char* content_type = nullptr) {
        bool empty = headers.is_none() || !nb::cast<bool>(nb::bool_(headers));
        bool host = false, type = content_type == nullptr;
        if (!empty) {
            for (nb::handle name : headers) {
                if (!nb::isinstance<nb::str>(name)) continue;
                std::string_view text = utf8(name);
                host = host || http::iequals(text, "host");
                type = type || http::iequals(text, "content-type");
            }
        }
        if (host && type) return nb::borrow(headers);
        nb::dict fields;
        if (!host) fields["Host"] = host_name(destination_hash_, port_);
        if (!empty) fields.attr("update")(headers);
        if (!type) fields["Content-Type"] = content_type;
        return fields;
    }

    // Puts the request on the wire and takes its answer off it, suspending
    // the task meanwhile. What the window does not take at once is sent by a
    // thread of its own while the answer is watched for. `given`, when set,
    // are the request's bytes to send as they are (its answer's bytes are
    // kept then).
    // Frames the request and puts it on the wire: what the channel's window
    // takes at once here, the rest, and a body given in pieces, from a
    // sender thread of its own. Returns the link's state, awaiting the answer
    // (its body in pieces when `streaming`).
    StatePtr begin_exchange(const Outgoing& request, const std::string* given, std::shared_ptr<BodySource> source,
                            bool streaming, std::string* head = nullptr) {
        if (link().is_none()) transport_error("Not connected");
        http::Framing framing;
        StatePtr st = state_;
        std::shared_ptr<rns::LinkStream> stream;
        auto wire = std::make_shared<std::string>();
        {
            std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(st->mutex);
            if (st->closed || !st->stream) {
                lock.unlock();
                drop_link();
                transport_error("Connection closed");
            }
            // One exchange at a time per client: a second one would take the
            // first one's answer.
            if (st->awaiting) {
                throw nb::builtin_exception(nb::exception_type::runtime_error,
                                            "another request is in progress on this client");
            }
            stream = st->stream;
            try {
                *wire = st->conn.request(request.view, &framing, source != nullptr);
            } catch (const http::SerializeError& e) {
                lock.unlock();
                serializer_error(e);
            }
            if (given) *wire = *given;
            if (head) *head = wire->substr(0, wire->find("\r\n\r\n") + 4);
            st->partial.reset();
            st->response.reset();
            st->raw.clear();
            st->keep_raw = given != nullptr;
            st->fault = Fault::none;
            st->cause = nb::object();
            st->send_error = nb::object();
            st->send_lost = false;
            st->streaming = streaming;
            st->asked_head = request.view.first == "HEAD";
            st->heard = false;
            st->pieces.clear();
            st->awaiting = true;
            st->sending = true;
            st->pending.reset();
            st->resource_id.reset();
        }
        if (source && !framing.body) {  // nothing may follow the head
            source->close();
            source.reset();
        }
        if (!source) {
            bool sent_as_packet = false;
            try {
                sent_as_packet = send_as_packet(st, *wire);
            } catch (nb::python_error& e) {
                st->on_sent(e.value(), false);
                return st;
            }
            if (sent_as_packet) {
                st->on_sent(nb::handle(), false);
                return st;
            }
        }
        std::optional<std::size_t> sent;
        try {
            sent = stream->write_ready(wire->data(), wire->size());
        } catch (nb::python_error& e) {
            if (source) source->close();
            st->on_sent(e.value(), e.matches(PyExc_ConnectionError));
        }
        if (sent && source) {
            send_rest(st, stream, wire, *sent, std::move(source), framing);
        } else if (sent == wire->size()) {
            st->on_sent(nb::handle(), false);
        } else if (sent) {
            spawn([st, stream, wire, sent = *sent] {
                try {
                    stream->write_all(wire->data() + sent, wire->size() - sent);
                } catch (nb::python_error& e) {
                    st->on_sent(e.value(), e.matches(PyExc_ConnectionError));
                    return;
                }
                st->on_sent(nb::handle(), false);
            });
        }
        return st;
    }

    // ---- tessera's own exchange ----

    // Resending: the first resend after RTO, each next one after twice as
    // long. RTO is the smoothed round trip of this link's exchanges plus four
    // times its variation, as TCP's: on a steady radio link barely more than
    // one exchange, so a lost packet costs little more than a round trip;
    // before the first exchange, twice the link's set-up round trip (the
    // first request also waits behind the set-up's last packet, which the
    // stack sends as the link comes up; so that exchange is not measured).
    // Never under kMinRto, which covers a busy server's own time; a resend
    // that finds the request in progress is told so and stops the counting.
    // An answer that shows the round trip outgrew RTO (answered_after_resend)
    // leaves the doubled RTO to the next requests until one is answered
    // without a resend and so measured (as TCP keeps its backed-off timer),
    // rather than every request be resent, none measured, for good.
    // Without a word from the server after kTries sends, the link is taken
    // as dead.
    static constexpr double kMinRto = 0.5;
    static constexpr int kTries = 5;

    // Sends the request as one packet of the exchange when the server
    // speaks it and the request fits; false to send it on the stream.
    bool send_as_packet(const StatePtr& st, const std::string& wire) {
        std::uint8_t context;
        bool frames_on, resources, takes_resource;
        {
            std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(st->mutex);
            if (!st->may_exchange || !st->speaks.exchange) return false;
            context = st->speaks.context;
            frames_on = st->frames_on;
            resources = st->speaks.resource;
            // A streamed answer is read as it comes; a Resource comes whole.
            takes_resource = resources && !st->streaming;
        }
        nb::object link = link_;
        std::optional<std::string> payload = rns::request_payload(wire, host_name(destination_hash_, port_));
        if (!payload || payload->size() + rns::kFrameHeader > rns::frame_room(link)) return false;
        if (!frames_on) {
            std::weak_ptr<ClientLink> weak = st;
            std::optional<rns::ResourceReceiver> receiver;
            if (resources) {
                receiver = rns::ResourceReceiver{
                    [weak](std::string_view request_id, std::size_t size) {
                        StatePtr s = weak.lock();
                        return s && s->on_resource_offered(request_id, size);
                    },
                    [weak] {
                        if (StatePtr s = weak.lock()) s->on_resource_progress();
                    },
                    [weak](std::optional<std::string> data) {
                        if (StatePtr s = weak.lock()) s->on_resource_concluded(std::move(data));
                    }};
            }
            bool installed = rns::receive_frames(
                link, context,
                [weak](std::string_view frame) {
                    if (StatePtr s = weak.lock()) s->on_frame(frame);
                },
                false, {}, std::move(receiver));
            std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(st->mutex);
            st->frames_on = installed;
            if (!installed) {
                st->speaks.exchange = false;  // a stack whose links take no wrap
                return false;
            }
        }
        std::string frame;
        double rto;
        std::uint16_t id;
        {
            std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(st->mutex);
            id = st->next_id++;
            st->pending = id;
            st->frame = rns::pack_frame(rns::FrameKind::request, id, *payload, takes_resource);
            st->tries = 1;
            st->working = st->resent = false;
            st->measures = id != 0 || st->stream_answered;  // not the link's first request
            st->sent_at = st->last_sent_at = now();
            if (st->setup_rtt == 0) st->setup_rtt = rns::link_rtt_seconds(link);
            st->rto = std::max({st->srtt > 0 ? st->srtt + 4 * st->rttvar : 2 * st->setup_rtt, kMinRto, st->held_rto});
            frame = st->frame;
            rto = st->rto;
        }
        rns::send_frame(link, context, frame);
        resend_later(st, id, rto);
        return true;
    }

    static void resend_later(const StatePtr& st, std::uint16_t id, double after) {
        std::weak_ptr<ClientLink> weak = st;
        auto wait = std::chrono::duration_cast<rns::Clock::duration>(std::chrono::duration<double>(after));
        rns::run_at(rns::Clock::now() + wait, [weak, id] { resend(weak, id); });
    }

    // On the timer: sends the request again, a fresh packet (a copy of the
    // same bytes would be dropped by relays as a duplicate), unless it was
    // answered meanwhile. Once the server said it is at work, resends go on
    // (each answered by the server's word or its answer) without counting.
    static void resend(const std::weak_ptr<ClientLink>& weak, std::uint16_t id) {
        StatePtr st = weak.lock();
        if (!st) return;
        nb::object link;
        std::string frame;
        std::uint8_t context = 0;
        double next = 0;
        bool give_up = false, silent = false;
        {
            std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(st->mutex);
            if (st->closed || !st->stream || st->pending != id) return;
            link = st->stream->link();
            if (!st->working && st->tries >= kTries) {
                give_up = true;
                silent = !st->frame_heard;
            } else {
                if (!st->working) ++st->tries;
                st->resent = true;
                st->rto *= 2;
                st->last_sent_at = now();
                next = st->rto;
                frame = st->frame;
                context = st->speaks.context;
            }
        }
        if (give_up) {
            // Nothing of the exchange ever came on this link: the server may
            // not speak it (any more); the next link asks over the stream.
            if (silent) rns::note_peer_speaks(st->destination, rns::PeerSpeaks{});
            rns::teardown(link);
            return;
        }
        try {
            rns::send_frame(link, context, frame);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;  // a link closed meanwhile: its end wakes the exchange
            return;
        }
        resend_later(st, id, next);
    }

    // Against a server without the exchange, a lost last packet of the
    // link's set-up (which the stack never resends) leaves the server's end
    // deaf: its channel drops the request unproved, and the client's
    // channel would give up only after some 13 of its resend times (30 s at
    // 5,000 bit/s). So the first request on a link, when it may be sent
    // again, is watched: unproved and unanswered after 3 round trips (at
    // least kMinRto), the link goes and the request is sent on a new one.
    void watch_first_request(const StatePtr& st) {
        bool first;
        {
            std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(st->mutex);
            first = !std::exchange(st->first_sent, true);
            if (st->pending) return;  // a packet of the exchange: resent until answered
        }
        if (!first) return;
        double wait = std::max(3 * rns::link_rtt_seconds(link_), kMinRto);
        double wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        std::weak_ptr<ClientLink> weak = st;
        auto after = std::chrono::duration_cast<rns::Clock::duration>(std::chrono::duration<double>(wait));
        rns::run_at(rns::Clock::now() + after, [weak, wall] {
            StatePtr st = weak.lock();
            if (!st) return;
            nb::object link;
            {
                std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(st->mutex);
                if (st->closed || !st->stream || !st->awaiting || st->heard) return;
                link = st->stream->link();
            }
            if (rns::link_last_proof(link) < wall) rns::teardown(link);
        });
    }

    // The sender thread of a request whose body comes in pieces: the rest of
    // its head, then the body. The source is closed (its file released, its
    // generator stopped) whatever happens; a link that goes ends the send.
    static void send_rest(const StatePtr& st, std::shared_ptr<rns::LinkStream> stream, std::shared_ptr<std::string> wire,
                          std::size_t sent, std::shared_ptr<BodySource> source, http::Framing framing) {
        spawn([st, stream, wire, sent, source, framing]() mutable {
            nb::object error;
            bool lost = false;
            try {
                stream->write_all(wire->data() + sent, wire->size() - sent);
                send_body(*stream, *source, framing);
            } catch (nb::python_error& e) {
                error = nb::borrow(e.value());
                lost = e.matches(PyExc_ConnectionError);
            }
            source->close();
            source.reset();
            st->on_sent(error, lost);
        });
    }

    // `again`, when set, sends the request once more on a new link should
    // this one end before any of the answer came.
    Step exchange(nb::handle self, const Outgoing& request, const std::string* given, Convert convert,
                  std::shared_ptr<BodySource> source = {}, std::function<Step()> again = {}) {
        StatePtr st = begin_exchange(request, given, std::move(source), false);
        if (again) watch_first_request(st);
        // Until the request is sent, only an answer or the end of the link
        // ends the wait; a send that failed because the link went waits for
        // the link's end, which takes in whatever answer came before it.
        auto sent_or_answered = [](ClientLink& s) {
            return s.answered() || (!s.sending && !s.send_lost) || (s.send_error.is_valid());
        };
        OnError cancelled = [self, st](nb::python_error& error) -> Step {
            client_of(self).settle(st);
            rethrow(error);
        };
        auto finish = [self, st, convert, again](bool timed_out) {
            return client_of(self).finish(st, timed_out, convert, again);
        };
        std::shared_ptr<rns::LinkStream> stream = stream_of(st);
        double rtt = stream ? rns::link_rtt_seconds(stream->link()) : 0.0;
        double silence = std::max(request_timeout_, kSilenceRoundTrips * rtt);
        return wait_state(
            st, kNoDeadline, sent_or_answered,
            [self, st, silence, finish, cancelled] {
                return client_of(self).await_answer(self, st, now(), silence, finish, cancelled);
            },
            [finish] { return finish(true); }, cancelled);
    }

    // The request time-out bounds silence, not the exchange: a long answer
    // on a slow link is waited for as long as its pieces (or the proofs of
    // the request's) keep coming. It is never shorter than this many round
    // trips, so that the channel may resend a lost piece twice: it resends
    // after 2.5 round trips times (pieces in flight + 1.5), up to 16.25 round
    // trips with a slow link's window of 5, and a lost resend 1.5 times later.
    static constexpr double kSilenceRoundTrips = 41;

    // Waits for the answer until the link has carried nothing for `silence`
    // seconds since `since` (steady clock): each time the deadline passes,
    // traffic seen since moves it on.
    template <typename Finish>
    Step await_answer(nb::handle self, const StatePtr& st, double since, double silence, const Finish& finish,
                      const OnError& cancelled) {
        return wait_state(
            st, since + silence, [](ClientLink& s) { return s.answered() || s.send_error.is_valid(); },
            [finish] { return finish(false); },
            [self, st, since, silence, finish, cancelled] {
                double last = std::max(since, last_traffic(st));
                if (last + silence > now()) {
                    return client_of(self).await_answer(self, st, last, silence, finish, cancelled);
                }
                return finish(true);
            },
            cancelled);
    }

    // When (steady clock) the link last carried payload either way; 0 when
    // it is gone or the stack does not say.
    static std::shared_ptr<rns::LinkStream> stream_of(const StatePtr& st) {
        std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(st->mutex);
        return st->stream;
    }

    // When (steady clock) the server last sent anything on the link, the
    // proofs of the request's packets included. (The stack's own record of
    // the link's data counts what this end sends too.)
    static double last_traffic(const StatePtr& st) {
        std::shared_ptr<rns::LinkStream> stream;
        double heard;
        {
            std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(st->mutex);
            stream = st->stream;
            heard = st->last_heard;
        }
        double proof = stream ? rns::link_last_proof(stream->link()) : 0.0;
        if (proof <= 0) return heard;
        double wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        return std::max(heard, now() - (wall - proof));
    }

    // A wait that ended other than by its answer (a cancellation): the
    // link goes, so nothing of this exchange can reach the next request.
    void settle(const StatePtr& st) {
        {
            std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(st->mutex);
            st->awaiting = false;
        }
        drop_link();
    }

    Step finish(const StatePtr& st, bool timed_out, const Convert& convert, const std::function<Step()>& again = {}) {
        std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(st->mutex);
        st->awaiting = false;
        bool heard = st->heard;
        std::optional<http::Message> response = std::move(st->response);
        st->response.reset();
        bool sending = st->sending, closed = st->closed;
        Fault fault = st->fault;
        http::Error error = st->error;
        nb::object cause = std::move(st->cause), send_error = std::move(st->send_error);
        st->cause = nb::object();
        st->send_error = nb::object();
        std::string raw;
        raw.swap(st->raw);
        lock.unlock();

        if (response) {
            // Answered before the whole request was sent: the stream is out
            // of step (and tearing the link down stops the sender).
            if (sending || closes_link(*response)) drop_link();
            return Step::done(convert(*response, raw));
        }
        drop_link();
        if (send_error.is_valid() && !closed) reraise(send_error);
        if (timed_out) transport_error("Request timeout");
        switch (fault) {
        case Fault::read_failed:
            transport_error("Request failed: " + nb::cast<std::string>(text_of(cause)), cause);
        case Fault::too_large:
            transport_error("Response too large");
        case Fault::parse:
            raise_parser_error(error);
        case Fault::unexpected:
            transport_error(error.reason);
        case Fault::ended:
            transport_error("No response received");
        case Fault::none:
            break;
        }
        // The link ended with nothing of the answer: on a lossy radio link,
        // most often because the stack lost the last packet of the link's
        // set-up, so the server never took the request in.
        if (again && closed && !heard) return again();
        transport_error("Connection closed");
    }

    static HttpClient& client_of(nb::handle self) { return nb::cast<HttpClient&>(self); }

    int traverse(visitproc visit, void* arg) {
        Py_VISIT(identity_.ptr());
        Py_VISIT(link_.ptr());
        return 0;
    }

    void clear() {
        nb::object identity = std::move(identity_), link = std::move(link_);
        identity_ = nb::none();
        link_ = nb::none();
    }

    nb::bytes destination_hash_;
    long port_;
    std::string identity_path_;
    double connect_timeout_;
    double request_timeout_;
    double read_timeout_;
    std::size_t max_response_size_;
    bool identify_;
    bool exchange_;  // tessera's own exchange with servers that speak it
    nb::object identity_ = nb::none();
    nb::object link_ = nb::none();
    StatePtr state_;
};

HttpClient& client_of(nb::handle self) { return HttpClient::client_of(self); }

nb::object connect_op(nb::object self) {
    nb::handle s = self;
    return make_async([s]() { return client_of(s).connect(s); }, {self});
}

nb::object close_op(nb::object self) {
    nb::handle s = self;
    return make_async(
        [s]() {
            client_of(s).drop_link();
            return Step::done();
        },
        {self});
}

// What the client's methods take besides the method, as the request to
// send: `params` (a mapping or (name, value) pairs, percent-encoded as a
// form is, or a str taken as an encoded query) appended to the path's query,
// and `json` (any value json.dumps takes) as a UTF-8 body with Content-Type
// application/json unless the headers give one.
struct Given {
    nb::object target, headers, body;
};

Given given_request(HttpClient& client, nb::handle path, nb::handle headers, nb::handle body, nb::handle json,
                    nb::handle params) {
    Given given{nb::borrow(path), nb::object(), nb::borrow(body)};
    if (!params.is_none()) {
        nb::object query = nb::isinstance<nb::str>(params)
                               ? nb::borrow(params)
                               : nb::module_::import_("urllib.parse").attr("urlencode")(params, nb::arg("doseq") = true);
        if (!nb::isinstance<nb::str>(path)) {
            throw nb::type_error(nb::str("params need the path as text, not {}").format(path.type().attr("__name__")).c_str());
        }
        std::string_view before = utf8(path), added = utf8(query);
        if (!added.empty()) {
            const char* joint = before.find('?') == std::string_view::npos ? "?"
                                : before.ends_with('?') || before.ends_with('&') ? ""
                                                                                 : "&";
            given.target = nb::str("{}{}{}").format(path, joint, query);
        }
    }
    const char* content_type = nullptr;
    if (!json.is_none()) {
        if (!body.is_none()) throw nb::value_error("give a request either `body` or `json`, not both");
        nb::object text = nb::module_::import_("json").attr("dumps")(json, nb::arg("ensure_ascii") = false,
                                                                      nb::arg("separators") = nb::make_tuple(",", ":"));
        given.body = text.attr("encode")("utf-8");
        content_type = "application/json";
    }
    given.headers = client.with_defaults(headers, content_type);
    return given;
}

bool idempotent(std::string_view method) {
    for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"}) {
        if (method == m) return true;
    }
    return false;
}

// The running event loop of this thread, or None.
nb::object running_loop() { return nb::module_::import_("asyncio").attr("_get_running_loop")(); }

nb::object request_op(nb::object self, nb::object path, nb::object method, nb::object headers, nb::object body,
                      nb::object json, nb::object params) {
    Given given = given_request(client_of(self), path, headers, body, json, params);
    nb::handle s = self, p = given.target, m = method, h = given.headers, b = given.body;
    return make_async(
        [s, p, m, h, b]() {
            bool pieces = BodySource::streamed(b);
            auto request = std::make_shared<Outgoing>(m, p, h, pieces ? nb::none() : b);
            // Checked before connecting: a request that cannot be written fails at once.
            try {
                http::check_message(request->view);
                http::serialized_size(request->view);
            } catch (const http::SerializeError& e) {
                serializer_error(e);
            }
            Convert convert = [](http::Message& response, std::string&) { return response_from_message(response); };
            // A request that is idempotent (RFC 9110 9.2.2) and whose body
            // is at hand is sent once more, on a new link, when its link ends
            // before any of the answer came.
            std::function<Step()> again;
            if (!pieces && idempotent(request->view.first)) {
                again = [s, request, convert] {
                    return Step::await(s.attr("connect")(), [s, request, convert](nb::object) {
                        return client_of(s).exchange(s, *request, nullptr, convert);
                    });
                };
            }
            auto send = [s, request, b, pieces, convert, again](nb::object) {
                std::shared_ptr<BodySource> source;
                if (pieces) source = BodySource::make(b, running_loop());
                return client_of(s).exchange(s, *request, nullptr, convert, source, again);
            };
            if (client_of(s).link().is_none()) return Step::await(s.attr("connect")(), send);
            return send(nb::none());
        },
        {self, given.target, method, given.headers, given.body});
}

// A request given as bytes, sent as it is; its answer's bytes are returned.
nb::object send_request_op(nb::object self, nb::bytes data) {
    nb::handle s = self;
    http::ParseResult parsed = http::parse(http::Kind::request, {data.c_str(), data.size()});
    if (parsed.error.failure != http::Failure::none) raise_parser_error(parsed.error);
    auto request = std::make_shared<Outgoing>(parsed.message);
    auto given = std::make_shared<std::string>(data.c_str(), data.size());
    return make_async(
        [s, request, given]() {
            return client_of(s).exchange(s, *request, given.get(), [](http::Message&, std::string& raw) {
                return nb::bytes(raw.data(), raw.size());
            });
        },
        {self});
}

// ---- HttpClient.stream(): an answer whose body is read in pieces ----
//
// The object stream() returns; `async with` sends the request and waits for
// the answer's head (request_timeout after the request is sent), then the
// body's pieces come by `async for` as they arrive (read_timeout between
// two). Leaving the block before the body's end tears the link down (the
// next request connects again), so nothing of this answer can reach it.
class StreamResponse {
public:
    enum class Phase { fresh, open, done };

    nb::object client_, method_, path_, headers_, body_;  // the request, until sent
    StatePtr st_;
    nb::object head_ = nb::none();  // status line and header section, as an HttpResponse without a body
    std::string request_head_;      // the request's head as sent
    Phase phase_ = Phase::fresh;
    // Sent once more on a new link should its link end before any of the
    // answer came (as HttpClient.request does), when set.
    std::shared_ptr<Outgoing> again_;

    HttpClient& client() { return client_of(client_); }

    nb::object field(const char* name) {
        if (head_.is_none()) {
            throw nb::builtin_exception(nb::exception_type::runtime_error,
                                        "the answer's head is read by `async with` first");
        }
        return head_.attr(name);
    }

    static StreamResponse& of(nb::handle self) { return nb::cast<StreamResponse&>(self); }

    // __aenter__: connect if need be, send the request, wait for the head.
    static Step enter(nb::handle self) {
        StreamResponse& r = of(self);
        if (r.phase_ != Phase::fresh) {
            throw nb::builtin_exception(nb::exception_type::runtime_error, "a streamed answer is entered once");
        }
        bool pieces = BodySource::streamed(r.body_);
        auto request = std::make_shared<Outgoing>(r.method_, r.path_, r.headers_, pieces ? nb::none() : r.body_);
        try {
            http::check_message(request->view);
            http::serialized_size(request->view);
        } catch (const http::SerializeError& e) {
            serializer_error(e);
        }
        if (!pieces && idempotent(request->view.first)) r.again_ = request;
        auto send = [self, request, pieces](nb::object) { return of(self).send(self, *request, pieces); };
        if (r.client().link().is_none()) return Step::await(r.client_.attr("connect")(), send);
        return send(nb::none());
    }

    Step send(nb::handle self, const Outgoing& request, bool pieces) {
        std::shared_ptr<BodySource> source;
        if (pieces) source = BodySource::make(body_, running_loop());
        StatePtr st = client().begin_exchange(request, nullptr, source, true, &request_head_);
        if (again_) client().watch_first_request(st);
        st_ = st;
        phase_ = Phase::open;
        auto sent_or_news = [](ClientLink& s) {
            return s.answered() || s.partial || (!s.sending && !s.send_lost) || s.send_error.is_valid();
        };
        auto has_head = [](ClientLink& s) { return s.answered() || s.partial || s.send_error.is_valid(); };
        OnError cancelled = [self](nb::python_error& error) -> Step {
            of(self).abandon();
            rethrow(error);
        };
        auto opened = [self](bool timed_out) { return of(self).opened(self, timed_out); };
        double timeout = client().request_timeout_;
        return wait_state(
            st, kNoDeadline, sent_or_news,
            [st, timeout, has_head, opened, cancelled] {
                return wait_state(st, now() + timeout, has_head, [opened] { return opened(false); },
                                  [opened] { return opened(true); }, cancelled);
            },
            [opened] { return opened(true); }, cancelled);
    }

    Step opened(nb::handle self, bool timed_out) {
        std::optional<http::Message> head;
        {
            std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(st_->mutex);
            if (!timed_out && !st_->send_error.is_valid()) {
                if (st_->partial) head = st_->partial;
                else if (st_->response) head = st_->response;
            }
        }
        if (!head) {
            phase_ = Phase::done;
            std::function<Step()> again;
            if (std::shared_ptr<Outgoing> request = std::exchange(again_, nullptr)) {
                again = [self, request] {
                    return Step::await(of(self).client_.attr("connect")(),
                                       [self, request](nb::object) { return of(self).send(self, *request, false); });
                };
            }
            // No head: the exchange's own outcome (a time-out, a failure) is raised.
            return client().finish(
                st_, timed_out,
                [](http::Message&, std::string&) -> nb::object { transport_error("Connection closed"); }, again);
        }
        again_.reset();
        head->body.reset();
        head_ = response_from_message(*head);
        return Step::done(nb::borrow(self));
    }

    // __anext__: the next piece as it arrives.
    Step next(nb::handle self) {
        if (phase_ != Phase::open) {
            PyErr_SetNone(PyExc_StopAsyncIteration);
            throw nb::python_error();
        }
        StatePtr st = st_;
        std::optional<std::string> piece;
        bool ended = false, failed = false, drop = false;
        {
            std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(st->mutex);
            if (!st->pieces.empty()) {
                piece = std::move(st->pieces.front());
                st->pieces.pop_front();
                if (st->stream) st->stream->release(piece->size());
            } else if (st->response) {
                ended = true;
                drop = st->sending || HttpClient::closes_link(*st->response);
                st->awaiting = false;
            } else if (st->fault != Fault::none || st->closed) {
                failed = true;
            }
        }
        if (piece) return Step::done(nb::bytes(piece->data(), piece->size()));
        if (ended) {
            phase_ = Phase::done;
            // Answered before the request's end (out of step), or the link's last answer.
            if (drop) client().drop_link();
            PyErr_SetNone(PyExc_StopAsyncIteration);
            throw nb::python_error();
        }
        if (failed) {
            phase_ = Phase::done;
            return client().finish(st, false, [](http::Message&, std::string&) -> nb::object {
                transport_error("Connection closed");
            });
        }
        return wait_state(
            st, now() + client().read_timeout_,
            [](ClientLink& s) { return !s.pieces.empty() || s.answered(); },
            [self] { return of(self).next(self); },
            [self]() -> Step {
                of(self).abandon();
                transport_error("Read timeout");
            },
            [self](nb::python_error& error) -> Step {
                of(self).abandon();
                rethrow(error);
            });
    }

    // Leaves the answer: kept when read to its end, else the link goes.
    void abandon() {
        if (phase_ == Phase::fresh) return;
        bool whole = false;
        if (st_) {
            std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(st_->mutex);
            whole = phase_ == Phase::done && !st_->awaiting;
            st_->awaiting = false;
            st_->pieces.clear();
        }
        phase_ = Phase::done;
        if (!whole) client().drop_link();
    }
};

nb::object stream_op(nb::object self, nb::object method, nb::object path, nb::object headers, nb::object body,
                     nb::object json, nb::object params) {
    Given given = given_request(client_of(self), path, headers, body, json, params);
    StreamResponse r;
    r.client_ = self;
    r.method_ = method;
    r.path_ = given.target;
    r.headers_ = given.headers;
    r.body_ = given.body;
    return nb::cast(std::move(r), nb::rv_policy::move);
}

int client_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    return nb::inst_ptr<HttpClient>(self)->traverse(visit, arg);
}

int client_clear(PyObject* self) {
    if (nb::inst_ready(self)) nb::inst_ptr<HttpClient>(self)->clear();
    return 0;
}

PyType_Slot client_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(client_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(client_clear)},
    {0, nullptr},
};

}  // namespace

void bind_stream(nb::module_& m) {
    using R = StreamResponse;
    // Leaving the block and aclose() both give the rest of the answer up.
    auto abandon = [](nb::object self) {
        nb::handle h = self;
        return make_async(
            [h]() {
                R::of(h).abandon();
                return Step::done();
            },
            {self});
    };
    nb::class_<R>(m, "StreamResponse",
                  "An answer read in pieces, made by HttpClient.stream(): `async with` sends the\n"
                  "request and reads the status line and headers; `async for` then yields the body's\n"
                  "pieces as they arrive. Leaving the block before the body's end tears the link down.")
        .def_prop_ro("status", [](R& r) { return r.field("status"); }, nb::sig("def status(self) -> int"),
                     "The status code.")
        .def_prop_ro("reason", [](R& r) { return r.field("reason"); }, nb::sig("def reason(self) -> str"),
                     "The reason phrase.")
        .def_prop_ro("version", [](R& r) { return r.field("version"); }, nb::sig("def version(self) -> str"),
                     "The HTTP version, \"HTTP/1.1\".")
        .def_prop_ro("headers", [](R& r) { return r.field("headers"); },
                     nb::sig("def headers(self) -> dict[str, str]"),
                     "The header fields: a tessera.types.Headers (names in lower case, found in any case).")
        .def(
            "raise_for_status",
            [](nb::object self) {
                R::of(self).field("raise_for_status")();
                return self;
            },
            nb::sig("def raise_for_status(self) -> StreamResponse"),
            "Raise tessera.types.HttpStatusError when the status is 4xx or 5xx (its `response` the\n"
            "head, without the body); else return this answer.")
        .def_prop_ro("_request_head", [](R& r) { return nb::bytes(r.request_head_.data(), r.request_head_.size()); },
                     "The request's head as it was sent.")
        .def(
            "__aenter__",
            [](nb::object self) {
                nb::handle h = self;
                return make_async([h]() { return R::enter(h); }, {self});
            },
            nb::sig("def __aenter__(self) -> collections.abc.Awaitable[StreamResponse]"))
        .def(
            "__aexit__",
            [abandon](nb::object self, nb::handle, nb::handle, nb::handle) { return abandon(self); },
            nb::arg("exc_type").none(), nb::arg("exc").none(), nb::arg("traceback").none(),
            nb::sig("def __aexit__(self, exc_type: type[BaseException] | None, exc: BaseException | None, "
                    "traceback: types.TracebackType | None) -> collections.abc.Awaitable[None]"))
        .def("__aiter__", [](nb::object self) { return self; },
             nb::sig("def __aiter__(self) -> collections.abc.AsyncIterator[bytes]"))
        .def(
            "__anext__",
            [](nb::object self) {
                nb::handle h = self;
                return make_async([h]() { return R::of(h).next(h); }, {self});
            },
            nb::sig("def __anext__(self) -> collections.abc.Awaitable[bytes]"))
        .def(
            "aclose",
            abandon,
            nb::sig("def aclose(self) -> collections.abc.Awaitable[None]"),
            "Leave the answer: the link is kept when the body was read to its end, else torn down.");
}

// The types of a request body and of query parameters, as the signatures give them.
#define BODY_TYPE \
    "bytes | collections.abc.Iterable[bytes] | collections.abc.AsyncIterable[bytes] | typing.BinaryIO"
// (Values of any type: typed more narrowly, a dict literal of str and int
// values is inferred as dict[str, object] and refused.)
#define PARAMS_TYPE \
    "collections.abc.Mapping[str, typing.Any] | collections.abc.Iterable[tuple[str, typing.Any]] | str"
#define WITHOUT_BODY_SIG(name) \
    "def " name "(self, path: str, headers: collections.abc.Mapping[str, str] | None = None, *, " \
    "params: " PARAMS_TYPE " | None = None) -> collections.abc.Awaitable[tessera.types.HttpResponse]"
#define WITH_BODY_SIG(name) \
    "def " name "(self, path: str, body: " BODY_TYPE " | None = None, " \
    "headers: collections.abc.Mapping[str, str] | None = None, *, json: typing.Any = None, " \
    "params: " PARAMS_TYPE " | None = None) -> collections.abc.Awaitable[tessera.types.HttpResponse]"

// The client's shorthand methods, each request() with its method.
auto without_body(const char* method) {
    return [method](nb::object self, nb::object path, nb::object headers, nb::object params) {
        return self.attr("request")(path, method, headers, nb::arg("params") = params);
    };
}

auto with_body(const char* method) {
    return [method](nb::object self, nb::object path, nb::object body, nb::object headers, nb::object json,
                    nb::object params) {
        return self.attr("request")(path, method, headers, body, nb::arg("json") = json, nb::arg("params") = params);
    };
}

void init_client(nb::module_& m) {
    g_transport_error = PyErr_NewExceptionWithDoc("tessera.client.TransportError",
                                                  "Exception raised for transport errors.", PyExc_Exception, nullptr);
    if (!g_transport_error) throw nb::python_error();
    m.attr("TransportError") = nb::handle(g_transport_error);

    nb::class_<HttpClient>(m, "HttpClient", "HTTP/1.1 client using RNS for transport.", nb::type_slots(client_slots))
        .def(nb::init<nb::object, long, nb::object, double, double, double, std::size_t, bool, bool>(),
             nb::arg("destination_hash"), nb::arg("port"), nb::arg("identity_path").none() = nb::none(),
             nb::arg("connect_timeout") = 30.0, nb::arg("request_timeout") = 60.0, nb::arg("read_timeout") = 30.0,
             nb::kw_only(), nb::arg("max_response_size") = 64 * 1024 * 1024, nb::arg("identify") = false,
             nb::arg("exchange") = true,
             nb::sig("def __init__(self, destination_hash: str | bytes, port: int, identity_path: str | None = None, "
                     "connect_timeout: float = 30.0, request_timeout: float = 60.0, read_timeout: float = 30.0, *, "
                     "max_response_size: int = 67108864, identify: bool = False, exchange: bool = True) -> None"),
             "Create a client; nothing touches the network until `connect` (or the first request).\n\n"
             "Args:\n"
             "    destination_hash: The server's destination hash, bytes or hexadecimal text\n"
             "    port: The server's port number; must be the one its destination was made for\n"
             "    identity_path: Identity file (default None: ~/.tessera/identity, created on first use)\n"
             "    connect_timeout: Seconds each of the path wait and the link wait may take (default 30.0)\n"
             "    request_timeout: Seconds the link may carry nothing while an answer is awaited, once\n"
             "        the request is sent (default 60.0; never less than 41 of the link's round trips)\n"
             "    read_timeout: Seconds a streamed answer (`stream`) may go between two pieces of its body\n"
             "        before TransportError \"Read timeout\" (default 30.0)\n"
             "    max_response_size: Largest response accepted, head and body, in bytes (default 67108864,\n"
             "        64 MiB); a larger one raises TransportError\n"
             "    identify: Prove the client's identity (from its identity file) to the server on each link,\n"
             "        before the first request (default False: the client stays anonymous)\n"
             "    exchange: With a server that says it speaks it, send a request and take its answer as\n"
             "        single packets when each fits one, and a larger whole answer as a Resource (default\n"
             "        True); False keeps to the link stream")
        .def_prop_ro("_destination_hash", [](HttpClient& c) { return c.destination_hash_; })
        .def_prop_ro("_port", [](HttpClient& c) { return c.port_; })
        .def_prop_ro("_identity_path", [](HttpClient& c) { return c.identity_path_; })
        .def_rw("_connect_timeout", &HttpClient::connect_timeout_)
        .def_rw("_request_timeout", &HttpClient::request_timeout_)
        .def_rw("_read_timeout", &HttpClient::read_timeout_)
        .def_rw("_max_response_size", &HttpClient::max_response_size_)
        .def_prop_ro("_identify", [](HttpClient& c) { return c.identify_; })
        .def_prop_ro("_exchange", [](HttpClient& c) { return c.exchange_; })
        .def_prop_ro("_identity", [](HttpClient& c) { return c.identity_; })
        .def_prop_ro("_link", &HttpClient::link)
        .def_static("_default_identity_path", &rns::default_identity_path, "Get default identity path.")
        .def("_load_or_create_identity", &HttpClient::load_or_create_identity,
             "Load existing identity or create new one.")
        .def("connect", &connect_op, nb::sig("def connect(self) -> collections.abc.Awaitable[None]"), "Connect to the server.")
        .def("close", &close_op, nb::sig("def close(self) -> collections.abc.Awaitable[None]"), "Close the connection.")
        .def_prop_ro("is_connected", [](HttpClient& c) { return !c.link().is_none(); },
                     "Check if client is connected.")
        .def("request", &request_op, nb::arg("path"), nb::arg("method") = "GET",
             nb::arg("headers").none() = nb::none(), nb::arg("body").none() = nb::none(), nb::kw_only(),
             nb::arg("json").none() = nb::none(), nb::arg("params").none() = nb::none(),
             nb::sig("def request(self, path: str, method: str = 'GET', "
                     "headers: collections.abc.Mapping[str, str] | None = None, "
                     "body: " BODY_TYPE " | None = None, *, json: typing.Any = None, "
                     "params: " PARAMS_TYPE " | None = None) -> "
                     "collections.abc.Awaitable[tessera.types.HttpResponse]"),
             "Send an HTTP request.\n\n"
             "Args:\n"
             "    path: Request path, with a query if any\n"
             "    method: HTTP method (GET, POST, etc.), a token: HttpSerializerError otherwise\n"
             "    headers: Additional headers\n"
             "    body: Request body\n"
             "    json: A value sent as JSON (UTF-8) in place of `body`, with Content-Type\n"
             "        application/json unless `headers` give one\n"
             "    params: Query parameters appended to the path's query: a mapping or (name, value)\n"
             "        pairs (a list value gives the name once per item), percent-encoded as a form\n"
             "        is (urllib.parse.urlencode); a str is taken as an encoded query\n\n"
             "Returns:\n"
             "    HttpResponse object\n\n"
             "Raises:\n"
             "    TransportError: If request fails\n"
             "    HttpSerializerError: If the request cannot be written (before anything is sent)")
        .def("stream", &stream_op, nb::arg("method"), nb::arg("path"), nb::arg("headers").none() = nb::none(),
             nb::arg("body").none() = nb::none(), nb::kw_only(), nb::arg("json").none() = nb::none(),
             nb::arg("params").none() = nb::none(),
             nb::sig("def stream(self, method: str, path: str, headers: collections.abc.Mapping[str, str] | None = None, "
                     "body: " BODY_TYPE " | None = None, *, json: typing.Any = None, "
                     "params: " PARAMS_TYPE " | None = None) -> StreamResponse"),
             "Send a request and read its answer in pieces, in the manner of httpx::\n\n"
             "    async with client.stream(\"GET\", \"/big\") as response:\n"
             "        async for piece in response:\n"
             "            ...\n\n"
             "max_response_size does not apply. The body may be bytes, an iterable or\n"
             "asynchronous iterable of bytes, or a binary file, sent in pieces (chunked unless\n"
             "headers give a Content-Length). json and params as for `request`.")
        .def("_send_request", &send_request_op, nb::arg("data"), "Send request data and wait for response.")
        .def("get", without_body("GET"), nb::arg("path"), nb::arg("headers").none() = nb::none(), nb::kw_only(),
             nb::arg("params").none() = nb::none(), nb::sig(WITHOUT_BODY_SIG("get")), "Send GET request.")
        .def("head", without_body("HEAD"), nb::arg("path"), nb::arg("headers").none() = nb::none(), nb::kw_only(),
             nb::arg("params").none() = nb::none(), nb::sig(WITHOUT_BODY_SIG("head")),
             "Send HEAD request (the answer has no body).")
        .def("post", with_body("POST"), nb::arg("path"), nb::arg("body").none() = nb::none(),
             nb::arg("headers").none() = nb::none(), nb::kw_only(), nb::arg("json").none() = nb::none(),
             nb::arg("params").none() = nb::none(), nb::sig(WITH_BODY_SIG("post")), "Send POST request.")
        .def("put", with_body("PUT"), nb::arg("path"), nb::arg("body").none() = nb::none(),
             nb::arg("headers").none() = nb::none(), nb::kw_only(), nb::arg("json").none() = nb::none(),
             nb::arg("params").none() = nb::none(), nb::sig(WITH_BODY_SIG("put")), "Send PUT request.")
        .def("patch", with_body("PATCH"), nb::arg("path"), nb::arg("body").none() = nb::none(),
             nb::arg("headers").none() = nb::none(), nb::kw_only(), nb::arg("json").none() = nb::none(),
             nb::arg("params").none() = nb::none(), nb::sig(WITH_BODY_SIG("patch")), "Send PATCH request.")
        .def("delete",
             [](nb::object self, nb::object path, nb::object headers, nb::object body, nb::object json, nb::object params) {
                 return with_body("DELETE")(self, path, body, headers, json, params);
             },
             nb::arg("path"), nb::arg("headers").none() = nb::none(),
             nb::kw_only(), nb::arg("body").none() = nb::none(), nb::arg("json").none() = nb::none(),
             nb::arg("params").none() = nb::none(),
             nb::sig("def delete(self, path: str, headers: collections.abc.Mapping[str, str] | None = None, *, "
                     "body: " BODY_TYPE " | None = None, json: typing.Any = None, params: " PARAMS_TYPE " | None = None) -> "
                     "collections.abc.Awaitable[tessera.types.HttpResponse]"),
            "Send DELETE request.")
        .def(
            "__aenter__",
            [](nb::object self) {
                nb::handle s = self;
                return make_async(
                    [s]() {
                        return Step::await(s.attr("connect")(), [s](nb::object) { return Step::done(nb::borrow(s)); });
                    },
                    {self});
            },
            nb::sig("def __aenter__(self) -> collections.abc.Awaitable[typing.Self]"), "Async context manager entry.")
        .def(
            "__aexit__",
            [](nb::object self, nb::handle, nb::handle, nb::handle) {
                nb::handle s = self;
                return make_async(
                    [s]() { return Step::await(s.attr("close")(), [](nb::object) { return Step::done(); }); }, {self});
            },
            nb::arg("_exc_type").none(), nb::arg("_exc_val").none(), nb::arg("_exc_tb").none(),
            nb::sig("def __aexit__(self, _exc_type: type[BaseException] | None, _exc_val: BaseException | None, "
                    "_exc_tb: types.TracebackType | None) -> collections.abc.Awaitable[None]"),
            "Async context manager exit.");

    bind_stream(m);
}

}  // namespace tessera

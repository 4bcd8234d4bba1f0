// One accepted link's protocol: reading its stream, answering its requests,
// its time-outs.
//
// Plan. The link's stream (the Reticulum layer's, reading stream 0 and
// answering on stream 1) feeds the link's connection state (http/connection)
// under the link's lock; so do the requests of tessera's exchange (single
// packets, on_frame). The connection's events become a queue of work,
// answered strictly in arrival order, one at a time. The handler's call,
// the server's own answers and the access log are the exchange's
// (exchange.hpp), shared with any other carrier of requests.
//
// Threads. The ready callback runs on the stack's receive thread (or, with
// the stack's own buffer, on a fresh thread per arriving message). A ready
// notification reads and feeds the connection under the link's lock, then,
// unless the link is being answered already, hands the answering of its
// queue to the process's workers (reticulum/threads.hpp: a bounded pool,
// whatever the number of links): one worker at a time answers a link, in
// order. A handler runs on that worker. An awaitable it returns (a
// coroutine) runs as a task on the server's handlers' loop; no worker waits
// for it, and the link's answering resumes on a worker once the task is
// done. The read and idle time-outs are looked at on the timer's thread
// (look()), which hands a 408 to the workers and tells the server of idle
// links. An answer that ends the link is followed by a teardown once the
// channel has delivered it.
//
// The stream of a link that speaks the exchange opens only when needed: as
// its first CHANNEL packet arrives (open_stream(), called by the link's
// wrapped receive before the stack takes the packet) or when an answer goes
// on it, whichever comes first, once, under the link's lock. Small
// exchanges between tessera peers never touch the channel, so such a link
// holds no Channel nor stream while it is idle. Other links open it at once.
//
// Lock order: the link's lock (LinkProtocol's own), then the stream's
// locks or the server's link table's lock. No lock is held while a handler
// runs, while an answer is written or while a link is torn down (a
// teardown calls the server's _on_close, which takes the table's lock).
//
// An answer to a request of tessera's exchange goes back as one packet when
// it fits one; else, whole and not too big for memory, on a link of small
// packets, as a Resource to a client that takes one; else on the stream (a
// packet says so first).
//
// A streamed route has its own size limit, given to the connection from
// the request's head; its handler is called once the head is read and
// takes the body as it arrives through an Upload (uploads.cpp), which the
// reader fills under the link's lock.
//
// Worst cases: a slow handler holds its link's later requests (other links
// go on); a streamed route's handler that falls more than max_request_size
// bytes behind a peer that takes no credit has its upload cut and the link
// ends (one that takes it waits for the handler); a peer that
// pipelines is bounded by the connection (503, then the link closes); a
// peer that stalls half way through a request is answered 408 after the
// read time-out; a handler that raises, returns something that is not an
// answer, or an answer that cannot be written, gets 500.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include "access.hpp"
#include "protocol.hpp"
#include "uploads.hpp"
#include "http/message.hpp"
#include "reticulum/stack.hpp"
#include "reticulum/threads.hpp"
#include "support/awaitable.hpp"
#include "support/bodies.hpp"
#include "support/support.hpp"
#include "support/types.hpp"

namespace tessera {

namespace {

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// How long an answer that ends a link may take to be delivered before the
// link is torn down regardless.
constexpr double kDeliveryWait = 5.0;

// Runs one answer's work: an error outside the answer's own guards ends
// that answer only; the link's later requests go on.
void guarded(const std::function<void()>& work) { rns::run_reporting(work, "tessera: answering a request"); }

}  // namespace

// What reading a link's requests and framing their answers takes. Made
// when a request begins and let go once the link is idle again (nothing
// partly read, nothing unanswered), so an idle link holds none of it: a
// connection in that state is as good as a new one.
struct Reading {
    explicit Reading(std::size_t max_request) : connection(http::Limits{kMaxHeaderBytes, max_request}) {}

    bool idle() const {
        return !upload && !connection.partial() && connection.unanswered() == 0 && !connection.must_close();
    }

    http::ServerConnection connection;
    http::Message request;  // the request being read, its body assembled from the pieces
    Clock::time_point request_started;  // ... when its head arrived
    std::shared_ptr<Upload> upload;  // the streamed request being read, until its end
};

LinkProtocol::LinkProtocol(Host& host, nb::handle link, std::size_t max_request, std::optional<std::uint8_t> exchange)
    : host_(host),
      link_(nb::borrow(link)),
      max_request_(max_request),
      stream_(exchange ? nullptr : rns::LinkStream::open(link, 0, 1)),
      exchange_(exchange),
      field_due_(exchange.has_value()) {}

LinkProtocol::~LinkProtocol() = default;

void LinkProtocol::start() {
    // The ready callback goes on only now that the protocol is in the
    // table, and never once it is out (the callback would keep the
    // protocol alive).
    {
        std::unique_lock<std::mutex> lock = this->lock();
        started_ = true;
        if (!stream_ || removed_) return;
        listen();
    }
    read_and_answer();  // bytes that arrived before the callback was on
}

void LinkProtocol::removed() {
    std::unique_lock<std::mutex> lock = this->lock();
    ended_ = true;
    removed_ = true;
    queue_.clear();
    if (reading_ && reading_->upload) {
        reading_->upload->fail("Link closed");
        reading_->upload.reset();
    }
    if (stream_) stream_->close();
}

void LinkProtocol::drop() {
    if (host_.forget(*this)) removed();
    rns::teardown(link_);
}

// ---- the link's stream ----

std::shared_ptr<rns::LinkStream> LinkProtocol::stream() {
    std::unique_lock<std::mutex> lock = this->lock();
    return stream_;
}

void LinkProtocol::open_stream() {
    std::unique_lock<std::mutex> lock = this->lock();
    open_locked();
}

const std::shared_ptr<rns::LinkStream>& LinkProtocol::open_locked() {
    if (!stream_ && !removed_) {
        stream_ = rns::LinkStream::open(link_, 0, 1);
        if (started_) listen();
    }
    return stream_;
}

void LinkProtocol::listen() {
    nb::object server = host_.python();
    std::shared_ptr<LinkProtocol> self = shared_from_this();
    stream_->on_ready([server, self](std::size_t ready) { self->on_ready(ready); });
}

std::shared_ptr<rns::LinkStream> LinkProtocol::writable_stream() {
    std::unique_lock<std::mutex> lock = this->lock();
    if (std::shared_ptr<rns::LinkStream> stream = open_locked()) return stream;
    PyErr_SetString(PyExc_ConnectionError, "Link closed");
    throw nb::python_error();
}

// ---- reading ----

void LinkProtocol::on_ready(std::size_t ready) {
    if (log_enabled("tessera.server", kLogDebug)) {
        log_line(nb::str("Reader ready {}: {}").format(rns::link_text(link_), ready), "tessera.server", kLogDebug);
    }
    read_and_answer();
}

void LinkProtocol::read_and_answer() {
    if (ended_) return;
    std::unique_lock<std::mutex> lock = this->lock();
    if (ended_ || !stream_) return;
    // Reading and feeding under the link's lock keeps the bytes in arrival order.
    std::string data;
    if (!stream_->read(data)) return;
    last_byte_ = Clock::now();
    std::vector<http::Event> events;
    reading_of().connection.receive(data, events);
    if (!take(events)) {
        // An upload's handler fell too far behind: the rest cannot be held.
        lock.unlock();
        drop();
        return;
    }
    // Handlers never run on the thread that delivered the bytes (with
    // tessera's own link stream, the stack's receive thread): a worker
    // answers (a streamed upload's handler waits there for pieces this
    // thread goes on delivering).
    answer_soon(std::move(lock));
}

// Turns the connection's events into work: whole requests for the
// handlers, streamed ones as soon as their head is read (their body
// goes to the handler as it arrives), or the rejection that ends the
// link (after which the connection reads nothing more). Under the
// link's lock. False when an upload was cut: the link must go.
bool LinkProtocol::take(std::vector<http::Event>& events) {
    Reading& r = *reading_;
    for (http::Event& event : events) {
        switch (event.kind) {
        case http::Event::Kind::head:
            if (event.limit) {
                r.upload = std::make_shared<Upload>(max_request_, stream_);
                queue_.push_back({Item::Kind::request, std::move(event.head), 0, {}, r.upload, last_byte_, {}});
                break;
            }
            r.request = std::move(event.head);
            r.request_started = last_byte_;
            break;
        case http::Event::Kind::body:
            if (r.upload) {
                if (!r.upload->put(std::move(event.data))) return false;
                break;
            }
            if (!r.request.body) r.request.body.emplace();
            r.request.body->append(event.data);
            break;
        case http::Event::Kind::end:
            if (r.upload) {
                r.upload->end();
                r.upload.reset();
                break;
            }
            r.request.trailers = std::move(event.trailers);
            r.request.complete = true;
            queue_.push_back({Item::Kind::request, std::exchange(r.request, {}), 0, {}, {}, r.request_started, {}});
            break;
        case http::Event::Kind::reject:
            if (r.upload) {
                r.upload->fail(event.text);
                r.upload.reset();
            }
            queue_.push_back({Item::Kind::reject, {}, event.status, std::move(event.text), {}, last_byte_, {}});
            ended_ = true;
            break;
        }
    }
    return true;
}

// The link's reading state, made if it has none (under the link's lock).
Reading& LinkProtocol::reading_of() {
    if (!reading_) {
        reading_ = std::make_unique<Reading>(max_request_);
        Host* host = &host_;
        reading_->connection.set_limit_for([host](const http::Message& head) { return host->stream_limit(head); });
    }
    return *reading_;
}

// ---- answering ----

// Has a worker answer the link's queue unless one does already (or a
// handler's task is pending). Under the link's lock, which it lets go.
void LinkProtocol::answer_soon(std::unique_lock<std::mutex> lock) {
    if (dispatching_ || queue_.empty()) return;
    dispatching_ = true;
    lock.unlock();
    nb::object server = host_.python();
    std::shared_ptr<LinkProtocol> self = shared_from_this();
    rns::run_on_worker([server, self] { self->answer_queue(); });
}

// On a worker: answers the link's queue in order until it is empty or a
// handler's task is left pending on the loop (which resumes it).
void LinkProtocol::answer_queue() {
    for (;;) {
        Item item;
        {
            std::unique_lock<std::mutex> lock = this->lock();
            if (queue_.empty()) {
                // An idle link holds no room for work and no reading state.
                std::vector<Item>().swap(queue_);
                if (reading_ && reading_->idle()) reading_.reset();
                dispatching_ = false;
                quiet_since_ = Clock::now();
                return;
            }
            item = std::move(queue_.front());
            queue_.erase(queue_.begin());
        }
        bool done = true;
        guarded([&] { done = answer(item); });
        if (!done) return;
    }
}

// False when the handler's answer is a task left on the loop.
bool LinkProtocol::answer(Item& item) {
    if (item.kind == Item::Kind::request) {
        nb::object result, context;
        {
            PeerScope peer(link_);  // current_peer() for the handler and what it awaits
            result = respond(host_, link_, item.message, item.upload);
            if (is_awaitable(result)) context = nb::module_::import_("contextvars").attr("copy_context")();
        }
        if (context.is_valid()) {
            nb::object server = host_.python();
            std::shared_ptr<LinkProtocol> self = shared_from_this();
            auto pending = std::make_shared<Item>(std::move(item));
            await_on_loop(host_, result, context, [server, self, pending](nb::object value, nb::object error) {
                guarded([&] { self->finish(*pending, error.is_none() ? value : handler_failed(self->link_, error)); });
                self->answer_queue();
            });
            return false;
        }
        finish(item, result);
        return true;
    }
    log_access(link_, item, send(item, make_response(item.status, item.text)));
    // The link ends once the peer has the answer.
    if (host_.forget(*this)) removed();
    if (std::shared_ptr<rns::LinkStream> stream = this->stream()) {
        stream->end_after_delivery(kDeliveryWait);
    } else {
        rns::teardown(link_);  // it went in a packet of the exchange: nothing to wait for
    }
    return true;
}

// Sends the handler's answer (a 500 for anything else), lets go of its
// upload and logs it.
void LinkProtocol::finish(const Item& item, nb::handle result) {
    if (item.upload) item.upload->leave();
    log_access(link_, item, send(item, checked_answer(link_, result)));
}

// ---- writing answers on the stream ----

// The link's connection answers its requests in order, whichever way they
// came: it knows which request an answer is for. An answer to a request of
// the exchange goes back as one packet when it fits one, else it follows
// on the stream (a packet says so first, acknowledging the request).
Sent LinkProtocol::send(const Item& item, nb::handle response) {
    if (BodySource::streamed(response.attr("body"))) {
        if (item.exchange_id) {
            std::string frame = rns::pack_frame(rns::FrameKind::answer_on_stream, *item.exchange_id);
            keep_reply(*item.exchange_id, frame);
            send_frame(frame);
        }
        return send_streamed(response);
    }
    return send_whole(response, item.exchange_id, item.takes_resource);
}

Sent LinkProtocol::send_whole(nb::handle response, std::optional<std::uint16_t> exchange_id, bool takes_resource) {
    std::string data;
    Sent sent{nb::borrow(response.attr("status"))};
    auto replace = [&](nb::handle log_text) {
        nb::object error = failed(link_, nb::str("answer cannot be written: {}").format(log_text), "Answer cannot be written");
        data = frame(error, sent.body);
        sent.status = error.attr("status");
    };
    try {
        data = frame(response, sent.body);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        replace(e.value());
    } catch (const http::SerializeError& e) {
        replace(nb::str(e.what()));
    }
    if (exchange_id) {
        std::optional<std::string> payload = rns::answer_payload(data);
        std::string frame;
        std::size_t room = rns::frame_room(link_);
        if (payload && payload->size() + rns::kFrameHeader <= room) {
            frame = rns::pack_frame(rns::FrameKind::answer, *exchange_id, *payload);
        } else if (takes_resource && data.size() <= rns::kResourceMost && room <= rns::kResourceRoomMost) {
            send_resource(*exchange_id, payload ? std::move(*payload) : std::move(data), payload.has_value());
            return sent;
        } else {
            frame = rns::pack_frame(rns::FrameKind::answer_on_stream, *exchange_id);
            payload.reset();
        }
        keep_reply(*exchange_id, frame);
        send_frame(frame);
        if (payload) return sent;
    }
    try {
        data = with_exchange_field(std::move(data));
        writable_stream()->write_all(data.data(), data.size());
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        drop();
    }
    return sent;
}

// An answer whose body is an iterable, an asynchronous iterable or a
// file: its head framed with the body to follow (the Content-Length the
// handler gave, else chunked), then each piece as it is produced, so
// memory holds one piece whatever the size. An answer that cannot be
// framed is replaced by a 500; once the head is out, a producer that
// fails or a link that goes can only end the link. The producer is
// closed in every case (no body is read at all for HEAD, 304, ...).
Sent LinkProtocol::send_streamed(nb::handle response) {
    std::unique_ptr<BodySource> source;
    http::Framing framing;
    std::string head;
    std::optional<std::string> refused;
    try {
        // An asynchronous iterator is driven on the handlers' loop, as their tasks are.
        nb::object body = response.attr("body");
        source = BodySource::make(body, nb::hasattr(body, "__aiter__") ? host_.handler_loop() : nb::none());
        nb::object bare = nb::module_::import_("tessera.types").attr("HttpResponse")(
            response.attr("status"), response.attr("reason"), response.attr("version"), response.attr("headers"));
        MessageParts parts(bare);
        std::unique_lock<std::mutex> lock = this->lock();
        head = reading_of().connection.answer(parts.view(), &framing, true);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        refused = nb::cast<std::string>(text_of(e.value()));
    } catch (const http::SerializeError& e) {
        refused = e.what();
    }
    if (refused) {
        if (source) source->close();
        return send_whole(failed(link_, nb::str("answer cannot be written: {}").format(nb::str(refused->c_str())),
                                 "Answer cannot be written"));
    }
    Sent sent{nb::borrow(response.attr("status"))};
    bool whole = false;
    try {
        head = with_exchange_field(std::move(head));
        std::shared_ptr<rns::LinkStream> stream = writable_stream();
        stream->write_all(head.data(), head.size());
        if (framing.body) send_body(*stream, *source, framing, &sent.body);
        whole = true;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) {
            source->close();
            throw;
        }
        if (!e.matches(PyExc_ConnectionError)) {
            log_line(nb::str("{} Error: body failed: {}: {}").format(rns::link_text(link_), class_name(e.value()),
                                                                    e.value()));
        }
    }
    source->close();
    if (whole) return sent;
    // The answer is cut short: only the link's end tells the peer.
    drop();
    return sent;
}

// The byte form of the answer to the link's oldest unanswered request,
// framed by the connection (no body after HEAD, 1xx, 204 or 304; every
// other answer framed). Values convert as bytes(response) converts them.
// `body` is set to the size of the body it carries.
std::string LinkProtocol::frame(nb::handle response, std::uint64_t& body) {
    MessageParts parts(response);
    std::unique_lock<std::mutex> lock = this->lock();
    http::Framing framing;
    std::string data = reading_of().connection.answer(parts.view(), &framing);
    body = framing.body && parts.view().body ? parts.view().body->size() : 0;
    return data;
}

// ---- time-outs: a request that stalls half way is answered 408, an idle link ends ----

bool LinkProtocol::look(Clock::time_point now, double read_timeout, std::optional<double> idle_timeout) {
    auto stall = std::chrono::duration<double>(read_timeout);
    auto idle = std::chrono::duration<double>(idle_timeout.value_or(0));
    std::unique_lock<std::mutex> lock = this->lock();
    if (ended_) return false;
    replies_.prune(now);
    if (reading_ && reading_->connection.partial()) {
        // A peer is not stalled while a streamed handler is behind: credit holds it.
        auto heard = last_byte_;
        if (reading_->upload) heard = std::max(heard, reading_->upload->taken_at());
        if (now - heard < stall) return false;
        std::vector<http::Event> events;
        reading_->connection.time_out(events);
        take(events);
        answer_soon(std::move(lock));
    } else if (idle_timeout && !dispatching_ && queue_.empty() && now - std::max(quiet_since_, last_byte_) >= idle) {
        ended_ = true;  // what arrives from now on is not read
        return true;
    }
    return false;
}

// ---- tessera's exchange ----

namespace {

// An answer is kept for repeats of its request as long as the client may
// still send one: its resends come after 1, 2, 4, 8 and 16 times its RTO
// (3 round trips, at least half a second), and each repeat answered keeps
// the answer again as long.
Clock::duration reply_keep(nb::handle link) {
    double rto = std::max(3 * rns::link_rtt_seconds(link), 0.5);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(16 * rto));
}

}  // namespace

void LinkProtocol::on_frame(std::string_view bytes) {
    std::optional<rns::Frame> frame = rns::unpack_frame(bytes);
    if (!frame || frame->kind != rns::FrameKind::request || ended_) return;
    Clock::duration keep = reply_keep(link_);
    std::unique_lock<std::mutex> lock = this->lock();
    if (ended_ || !exchange_) return;
    // A request half read from the stream is not to be interleaved with:
    // a client sends one request at a time, so this one is dropped.
    if (reading_ && reading_->connection.partial()) return;
    auto now = Clock::now();
    switch (replies_.note(frame->id, now, keep)) {
    case rns::Replies::Seen::stale:
        return;
    case rns::Replies::Seen::working:
        lock.unlock();
        send_frame_soon(rns::pack_frame(rns::FrameKind::working, frame->id));
        return;
    case rns::Replies::Seen::answered: {
        std::string again = *replies_.answer_of(frame->id);
        lock.unlock();
        send_frame_soon(std::move(again));  // encrypted afresh
        return;
    }
    case rns::Replies::Seen::fresh:
        break;
    }
    std::optional<std::string> request =
        rns::request_from_payload(frame->payload, host_.host_name(), max_request_ + kMaxHeaderBytes);
    if (!request) return;  // no answer: the client gives the link up after its tries
    last_byte_ = now;
    std::vector<http::Event> events;
    Reading& r = reading_of();
    r.connection.receive(*request, events);
    std::size_t before = queue_.size();
    bool kept = take(events);
    for (std::size_t i = before; i < queue_.size(); ++i) {
        queue_[i].exchange_id = frame->id;
        queue_[i].takes_resource = frame->takes_resource;
    }
    if (!kept || r.connection.partial()) {  // an upload cut, or a packet that held less than a request
        lock.unlock();
        drop();
        return;
    }
    answer_soon(std::move(lock));
}

void LinkProtocol::send_frame_soon(std::string frame) {
    nb::object server = host_.python();
    std::shared_ptr<LinkProtocol> self = shared_from_this();
    rns::run_on_worker([server, self, frame = std::move(frame)] { self->send_frame(frame); });
}

void LinkProtocol::send_frame(const std::string& frame) {
    try {
        rns::send_frame(link_, *exchange_, frame);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        drop();
    }
}

// The answer as a Resource. A repeat of its request meanwhile is told that
// the answer is in progress; the client gives the request up if the
// Resource fails at its end, so nothing else is kept. A client that refused
// it waits for no other answer: the link goes, as the client's own
// failure would end it.
void LinkProtocol::send_resource(std::uint16_t id, std::string data, bool compact) {
    keep_reply(id, rns::pack_frame(rns::FrameKind::working, id));
    auto form = static_cast<char>(compact ? rns::ResourceForm::compact : rns::ResourceForm::bytes);
    std::string announced = rns::pack_frame(rns::FrameKind::answer_as_resource, id, std::string_view(&form, 1));
    nb::object server = host_.python();
    std::weak_ptr<LinkProtocol> weak = weak_from_this();
    try {
        rns::send_resource(link_, data, announced, [server, weak](bool complete, bool refused) {
            std::shared_ptr<LinkProtocol> self = weak.lock();
            if (!self || complete) return;
            if (log_enabled("tessera.server", kLogDebug)) {
                log_line(nb::str("Answer as a Resource {} {}").format(refused ? "refused" : "failed",
                                                                      rns::link_text(self->link_)),
                         "tessera.server", kLogDebug);
            }
            if (refused) self->drop();
        });
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        drop();
    }
}

void LinkProtocol::keep_reply(std::uint16_t id, const std::string& frame) {
    Clock::duration keep = reply_keep(link_);
    std::unique_lock<std::mutex> lock = this->lock();
    replies_.answered(id, frame, Clock::now(), keep);
}

// The first answer over the stream of a link that speaks the exchange says
// so: a client that never heard the server's announce takes the exchange
// from its next request on. The field goes last in the head.
std::string LinkProtocol::with_exchange_field(std::string head) {
    {
        std::unique_lock<std::mutex> lock = this->lock();
        if (!std::exchange(field_due_, false)) return head;
    }
    std::size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) return head;
    std::string field = std::string(rns::kExchangeField) + ": " + rns::exchange_field_value(rns::own_speaks(true)) + "\r\n";
    head.insert(end + 2, field);
    return head;
}

}  // namespace tessera

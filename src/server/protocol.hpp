// One accepted link's protocol: its requests read from the link's stream
// (and tessera's exchange), answered in arrival order, one at a time. The
// plan is in protocol.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchange.hpp"
#include "http/connection.hpp"
#include "reticulum/exchange.hpp"
#include "reticulum/stream.hpp"
#include "reticulum/threads.hpp"
#include "support/common.hpp"

namespace tessera {

struct Reading;

// One accepted link, from its arrival in the server's table to its removal.
class LinkProtocol : public std::enable_shared_from_this<LinkProtocol> {
public:
    // `exchange`: the context of tessera's exchange when the link speaks it
    // (its receive is wrapped: open_stream() is called before its first
    // CHANNEL packet, and the stream opens only then or when an answer goes
    // on it); without it the stream opens at once. GIL held.
    LinkProtocol(Host& host, nb::handle link, std::size_t max_request, std::optional<std::uint8_t> exchange);
    ~LinkProtocol();

    const nb::object& link() const { return link_; }
    // The link's stream; none while it is not open yet.
    std::shared_ptr<rns::LinkStream> stream();
    // A CHANNEL packet is about to reach the stack (its receive thread, GIL
    // held): the stream opens now unless it is open (or the link removed).
    void open_stream();

    // Once the link is in the server's table: reads from here on (and what
    // arrived before). GIL held.
    void start();
    // The link is out of the table: it reads nothing more, its work is
    // dropped, its upload fails. Closing its stream also breaks the cycle
    // link -> reader -> ready callback -> protocol.
    void removed();
    // Out of the table (unless out already), then torn down.
    void drop();

    // On the timer's thread, nothing here waits: a request stalled for
    // `read_timeout` is answered 408 (by a worker). True when the link has
    // been idle for `idle_timeout`: it reads nothing more, the server
    // closes it.
    bool look(Clock::time_point now, double read_timeout, std::optional<double> idle_timeout);

    // A whole request (or a streamed one's head, or a rejection) arrived on
    // this link: queued under the link's lock (lock()), then answer_soon()
    // has a worker answer the queue in order. Each answer goes out through
    // send(item, response). The link's stream is one carrier of them.
    std::unique_lock<std::mutex> lock() { return rns::lock_releasing_gil(mutex_); }
    void answer_soon(std::unique_lock<std::mutex> lock);
    // Writes the answer to the item's request whole, or nothing of it: an
    // answer that cannot be framed is replaced by a 500. A failed write
    // ends the link. A body given as pieces goes out as it is produced.
    Sent send(const Item& item, nb::handle response);

    // A frame of tessera's exchange arrived (the stack's receive thread,
    // GIL held): a new request is queued as one from the stream is; a
    // repeat is answered from the replies kept (or told it is in progress)
    // by a worker.
    void on_frame(std::string_view bytes);

private:
    // ---- tessera's exchange ----
    void send_frame_soon(std::string frame);
    void send_frame(const std::string& frame);  // GIL held; a failure ends the link
    void keep_reply(std::uint16_t id, const std::string& frame);
    void send_resource(std::uint16_t id, std::string data, bool compact);
    std::string with_exchange_field(std::string head);

    // ---- the link's stream ----
    // Under the link's lock: the stream, opened if it is not (none once the
    // link is removed without one); listen() puts its ready callback on.
    const std::shared_ptr<rns::LinkStream>& open_locked();
    void listen();
    // The stream to write an answer on, opened if need be; raises
    // ConnectionError "Link closed" when the link is removed without one.
    std::shared_ptr<rns::LinkStream> writable_stream();

    // ---- reading the link's stream ----
    void on_ready(std::size_t ready);
    void read_and_answer();
    bool take(std::vector<http::Event>& events);
    Reading& reading_of();

    // ---- answering ----
    void answer_queue();
    bool answer(Item& item);
    void finish(const Item& item, nb::handle result);

    // ---- writing answers on the stream ----
    // `exchange_id`: the answer to a request of the exchange.
    Sent send_whole(nb::handle response, std::optional<std::uint16_t> exchange_id = std::nullopt,
                    bool takes_resource = false);
    Sent send_streamed(nb::handle response);
    std::string frame(nb::handle response, std::uint64_t& body);

    Host& host_;
    nb::object link_;
    std::size_t max_request_;
    std::mutex mutex_;  // the link's lock, see lock()
    // Guarded by the link's lock:
    std::shared_ptr<rns::LinkStream> stream_;  // once open
    bool started_ = false;  // in the server's table: the stream's ready callback may go on
    bool removed_ = false;  // out of the table: no stream opens from now on
    std::unique_ptr<Reading> reading_;  // see reading_of()
    std::vector<Item> queue_;  // a few at most (the connection bounds pipelining); no memory while empty
    // A worker is answering this link's queue, or a handler's task is
    // pending on the loop (the answering resumes when it is done).
    bool dispatching_ = false;
    Clock::time_point last_byte_ = Clock::now();
    // The last byte read or answer finished: idle_timeout counts from it.
    Clock::time_point quiet_since_ = Clock::now();
    // Read without the lock for an early way out, hence atomic.
    std::atomic<bool> ended_{false};  // no longer served: removed, or its last answer is queued
    // tessera's exchange: its context while the link speaks it; whether the
    // next answer over the stream is the first (it says so in a field); the
    // answers kept for repeats. Under the link's lock.
    std::optional<std::uint8_t> exchange_;
    bool field_due_ = false;
    rns::Replies replies_;
};

}  // namespace tessera

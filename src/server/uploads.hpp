// Request bodies handed to a handler in pieces as they arrive (routes
// registered with stream=True). See uploads.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "reticulum/stream.hpp"
#include "support/awaitable.hpp"
#include "support/common.hpp"

namespace tessera {

// The pieces of one request's body between the link's reader and the handler.
class Upload {
public:
    // `bound`: the most bytes the handler may fall behind the link by,
    // unless `stream` grants credit: then what the handler has not taken
    // is held back from the credit, and the sender waits for the handler.
    Upload(std::size_t bound, std::weak_ptr<rns::LinkStream> stream) : bound_(bound), stream_(std::move(stream)) {}

    // Reader side, GIL held, never waits.
    // The next piece. False when it would put the handler more than `bound`
    // bytes behind a sender that takes no credit: the upload fails then
    // (the owner ends the link).
    bool put(std::string&& piece);
    // The body is complete.
    void end();
    // The body will never be complete (the link went, the request was
    // rejected): the handler's next read raises ConnectionError(`why`).
    // Pieces not yet taken are dropped. Nothing once ended or failed.
    void fail(std::string why);

    // Handler side.
    // The next piece, None at the end (as a Step of an awaitable: it waits
    // for the reader, suspending the task or, without a loop, blocking with
    // the GIL released). Raises ConnectionError once failed.
    static Step next(std::shared_ptr<Upload> self);
    // The handler is done with the body: later pieces are dropped.
    void leave();

    // When the handler last took a piece, or now while pieces wait for it
    // (a peer paused by the credit is not stalled). GIL held.
    std::chrono::steady_clock::time_point taken_at();

private:
    enum class State { open, ended, failed, left };
    std::shared_ptr<Signal> wake_locked();
    void let_go(std::size_t bytes);  // the handler took, or will never take, these bytes

    std::mutex mutex_;  // taken after the link's lock; guards what follows
    std::deque<std::string> pieces_;
    std::size_t held_ = 0;  // bytes in pieces_
    std::size_t bound_;
    std::weak_ptr<rns::LinkStream> stream_;
    std::chrono::steady_clock::time_point taken_at_ = std::chrono::steady_clock::now();
    State state_ = State::open;
    std::string error_;
    std::shared_ptr<Signal> waiter_;
};

// A tessera.server.RequestStream over `upload`: what a streamed route's
// handler finds as `request.body`.
nb::object request_stream(std::shared_ptr<Upload> upload);

void init_uploads(nb::module_& m);

}  // namespace tessera

// Request bodies in pieces: the queue between a link's reader and a
// streamed route's handler, and RequestStream, the handler's view of it.
//
// Plan. The reader (the stack's threads, under the link's lock, GIL held)
// puts pieces in as the connection yields them; the handler (on the link's
// answering thread, in its own event loop or none) takes them out with
// `async for` or `for`. A waiting handler is woken through a Signal.
//
// The reader never waits. Toward a peer that takes credit (the link
// stream grants it), the pieces queued here are held back from the credit,
// so the sender waits for the handler and the queue holds a credit window
// at most. A peer without it goes on at the link's rate whatever the
// handler does (the channel acknowledges what arrives, read or not): a
// handler that falls more than `bound` bytes behind it (the server's
// max_request_size, the most a whole-body request may hold) has its upload
// cut, and the link ends.
//
// Lock order: the link's lock, then an upload's mutex. Nothing Python runs
// under the mutex (the handler side takes it with the GIL released); a
// Signal is set after the mutex is released.
//
// Worst cases: a handler that never reads holds `bound` bytes, then its
// upload is cut (with credit, a window, and its sender waits); a link that
// stalls is answered 408 by the server's read time-out, which fails the
// upload, so no read waits for ever.
#include "uploads.hpp"

#include <utility>

#include "reticulum/stack.hpp"

namespace tessera {

std::shared_ptr<Signal> Upload::wake_locked() { return std::move(waiter_); }

void Upload::let_go(std::size_t bytes) {
    if (bytes == 0) return;
    if (auto stream = stream_.lock()) stream->release(bytes);
}

std::chrono::steady_clock::time_point Upload::taken_at() {
    std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(mutex_);
    return held_ > 0 ? std::chrono::steady_clock::now() : taken_at_;
}

bool Upload::put(std::string&& piece) {
    std::shared_ptr<Signal> woken;
    bool fits = true;
    std::shared_ptr<rns::LinkStream> stream = stream_.lock();
    bool paced = stream && stream->grants_credit();
    {
        std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(mutex_);
        if (state_ != State::open) return true;  // left by the handler: dropped
        if (!paced && held_ + piece.size() > bound_) {
            fits = false;
            state_ = State::failed;
            error_ = "Upload cut: the handler fell more than " + std::to_string(bound_) + " bytes behind the link";
            pieces_.clear();
            held_ = 0;
        } else {
            held_ += piece.size();
            if (stream) stream->hold(piece.size());
            pieces_.push_back(std::move(piece));
        }
        woken = wake_locked();
    }
    if (woken) woken->set();
    return fits;
}

void Upload::end() {
    std::shared_ptr<Signal> woken;
    {
        std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(mutex_);
        if (state_ == State::open) state_ = State::ended;
        woken = wake_locked();
    }
    if (woken) woken->set();
}

void Upload::fail(std::string why) {
    std::shared_ptr<Signal> woken;
    std::size_t dropped;
    {
        std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(mutex_);
        if (state_ != State::open) return;
        state_ = State::failed;
        error_ = std::move(why);
        pieces_.clear();
        dropped = std::exchange(held_, 0);
        woken = wake_locked();
    }
    let_go(dropped);
    if (woken) woken->set();
}

void Upload::leave() {
    std::size_t dropped;
    {
        std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(mutex_);
        if (state_ == State::open || state_ == State::ended) state_ = State::left;
        pieces_.clear();
        dropped = std::exchange(held_, 0);
    }
    let_go(dropped);
}

Step Upload::next(std::shared_ptr<Upload> self) {
    std::optional<std::string> piece;
    State state;
    std::string error;
    {
        std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(self->mutex_);
        if (!self->pieces_.empty()) {
            piece = std::move(self->pieces_.front());
            self->pieces_.pop_front();
            self->held_ -= piece->size();
            self->taken_at_ = std::chrono::steady_clock::now();
        }
        state = self->state_;
        error = self->error_;
    }
    if (piece) {
        self->let_go(piece->size());
        return Step::done(nb::bytes(piece->data(), piece->size()));
    }
    if (state == State::failed) {
        PyErr_SetString(PyExc_ConnectionError, error.c_str());
        throw nb::python_error();
    }
    if (state != State::open) {
        PyErr_SetNone(PyExc_StopAsyncIteration);
        throw nb::python_error();
    }
    std::shared_ptr<Signal> signal = Signal::make();  // made outside the mutex: it calls into asyncio
    {
        std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(self->mutex_);
        if (self->pieces_.empty() && self->state_ == State::open) self->waiter_ = signal;
        else signal.reset();
    }
    if (!signal) return next(std::move(self));
    return Step::await(signal->wait(-1), [self](nb::object) { return next(self); });
}

namespace {

struct RequestStream {
    std::shared_ptr<Upload> upload;

    nb::object anext() const {
        std::shared_ptr<Upload> up = upload;
        return make_async([up] { return Upload::next(up); });
    }
};

}  // namespace

nb::object request_stream(std::shared_ptr<Upload> upload) {
    return nb::cast(RequestStream{std::move(upload)}, nb::rv_policy::move);
}

void init_uploads(nb::module_& m) {
    nb::class_<RequestStream>(
        m, "RequestStream",
        "The body of a request to a streamed route (``route(..., stream=True)``), in pieces as\n"
        "they arrive: ``async for piece in request.body`` in a coroutine, ``for piece in\n"
        "request.body`` in a plain function. Iteration raises ConnectionError when the body\n"
        "cannot be complete: the link went, the request was rejected (over the route's\n"
        "max_size: 413; stalled past read_timeout: 408), or the handler fell more than the\n"
        "server's max_request_size bytes behind a client that takes no credit (tessera's\n"
        "flow control, with which a slow handler pauses the client instead), which cuts\n"
        "the upload and ends the link. Once the handler returns, the rest of the body is\n"
        "dropped.")
        .def("__aiter__", [](nb::object self) { return self; },
             nb::sig("def __aiter__(self) -> collections.abc.AsyncIterator[bytes]"))
        .def("__anext__", &RequestStream::anext, nb::sig("def __anext__(self) -> collections.abc.Awaitable[bytes]"),
             "The next piece as it arrives.")
        .def("__iter__", [](nb::object self) { return self; },
             nb::sig("def __iter__(self) -> collections.abc.Iterator[bytes]"))
        .def(
            "__next__",
            [](const RequestStream& s) {
                try {
                    return run_without_loop(s.anext());
                } catch (nb::python_error& e) {
                    if (e.matches(PyExc_StopAsyncIteration)) throw nb::stop_iteration();
                    throw;
                }
            },
            nb::sig("def __next__(self) -> bytes"),
            "The next piece, waiting for it (the GIL released); not for use inside a coroutine.");
}

}  // namespace tessera

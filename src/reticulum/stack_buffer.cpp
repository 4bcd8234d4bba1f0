// The stack's own buffer (RawChannelReader/Writer) as a LinkStream: where
// TESSERA_STACK_BUFFER=1 asks for it, or a stack's channel cannot carry
// tessera's stream. The plan is in stream.hpp.
//
// The stack's reader calls back on a fresh thread per message and its
// writer compresses every piece it is handed, even into a full window; it
// has no "window open" notification and no delivery notification, so both
// are waited for by asking the channel, in short pauses. One writer at a
// time (write_mutex_, taken GIL-aware).
#include <algorithm>
#include <chrono>
#include <thread>

#include "stack.hpp"
#include "stream.hpp"
#include "threads.hpp"

namespace tessera::rns {
namespace {

[[noreturn]] void link_closed_error() {
    PyErr_SetString(PyExc_ConnectionError, "Link closed");
    throw nb::python_error();
}

// What one read asks the stack's reader for; it hands what it holds, up to this.
constexpr long kReadSize = 64 * 1024;

class StackBuffer final : public LinkStream {
public:
    StackBuffer(nb::handle link, nb::handle channel, int receive_stream, int send_stream)
        : LinkStream(link), channel_(nb::borrow(channel)) {
        nb::object stack_module = stack();
        reader_ = stack_module.attr("RawChannelReader")(receive_stream, channel_);
        writer_ = stack_module.attr("RawChannelWriter")(send_stream, channel_);
        if (nb::hasattr(channel_, "is_ready_to_send")) ready_to_send_ = channel_.attr("is_ready_to_send");
        // One stream message carries the channel's MDU less the stream header.
        long mdu = nb::cast<long>(channel_.attr("mdu")) - 2;
        piece_ = static_cast<std::size_t>(std::max(mdu, 32L));
    }

    // The stack calls a Python callable; this one runs the C++ callback.
    void on_ready(Ready ready) override {
        nb::object callback = nb::cpp_function(
            [ready = std::move(ready)](long count) {
                parking_at_exit([&] {
                    run_reporting([&] { ready(static_cast<std::size_t>(std::max(count, 0L))); },
                                  "tessera: a link stream's notification");
                });
            },
            nb::arg("ready"));
        reader_.attr("add_ready_callback")(callback);
        ready_ = callback;
    }

    bool read(std::string& out, bool* at_end) override {
        if (closed()) return false;
        bool got = false;
        for (;;) {
            nb::object chunk = reader_.attr("read")(kReadSize);
            if (chunk.is_none()) break;
            if (nb::len(chunk) == 0) {  // a raw reader's end of stream
                if (at_end) *at_end = true;
                break;
            }
            nb::bytes bytes = nb::isinstance<nb::bytes>(chunk) ? nb::borrow<nb::bytes>(chunk)
                                                                : nb::bytes(nb::module_::import_("builtins").attr("bytes")(chunk));
            out.append(bytes.c_str(), bytes.size());
            got = true;
        }
        return got;
    }

    void close() override {
        closed_ = true;
        nb::object ready = std::move(ready_);
        if (ready.is_valid()) reader_.attr("remove_ready_callback")(ready);
    }

    void write_all(const char* data, std::size_t size) override {
        std::unique_lock<std::mutex> lock = lock_releasing_gil(write_mutex_);
        // The stack's writer compresses every piece it is handed before it finds
        // the window full, so a full window is waited out by asking the channel
        // (cheap) rather than by retrying the write. Short pauses: on a fast
        // link the window opens within a round trip.
        constexpr auto first_pause = std::chrono::microseconds(100);
        constexpr auto longest_pause = std::chrono::microseconds(2000);
        constexpr int fine_polls = 20;  // a couple of milliseconds at the finest step
        auto pause = first_pause;
        int polls = 0;
        std::size_t pos = 0;
        while (pos < size) {
            if (ready_to_send()) {
                long sent = nb::cast<long>(writer_.attr("write")(nb::bytes(data + pos, std::min(piece_, size - pos))));
                if (sent > 0) {
                    pos += static_cast<std::size_t>(sent);
                    pause = first_pause;
                    polls = 0;
                    continue;
                }
            }
            // The window is full, or the link is gone.
            if (link_closed(link_)) link_closed_error();
            ReleasedGil release;
            std::this_thread::sleep_for(pause);
            if (++polls > fine_polls) pause = std::min(pause * 2, longest_pause);
        }
    }

    std::size_t write_ready(const char* data, std::size_t size) override {
        std::unique_lock<std::mutex> lock = lock_releasing_gil(write_mutex_);
        std::size_t pos = 0;
        while (pos < size) {
            long sent = 0;
            if (ready_to_send()) {
                sent = nb::cast<long>(writer_.attr("write")(nb::bytes(data + pos, std::min(piece_, size - pos))));
            }
            if (sent <= 0) {
                if (link_closed(link_)) link_closed_error();
                break;
            }
            pos += static_cast<std::size_t>(sent);
        }
        return pos;
    }

    void flush() override {}  // the stack's writer keeps nothing back

    // The channel keeps each message it sent in its transmit ring until the
    // peer proves receipt (Channel._packet_tx_op takes it out); a stack
    // without that ring delivers at once. Nothing notifies this, hence the
    // pauses.
    bool wait_delivered(double timeout) override {
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(std::clamp(timeout, 0.0, 3600.0));
        for (;;) {
            if (delivered_now()) return true;
            if (link_closed(link_) || std::chrono::steady_clock::now() >= deadline) return false;
            ReleasedGil release;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    bool delivered_now() override {
        nb::object ring = nb::getattr(channel_, "_tx_ring", nb::none());
        return ring.is_none() || nb::len(ring) == 0;
    }

private:
    bool ready_to_send() { return !ready_to_send_.is_valid() || nb::cast<bool>(ready_to_send_()); }

    nb::object channel_, reader_, writer_, ready_;
    nb::object ready_to_send_;  // the channel's window test, where the stack has one
    std::size_t piece_ = 400;
    std::mutex write_mutex_;
};

}  // namespace

std::shared_ptr<LinkStream> open_stack_buffer(nb::handle link, nb::handle channel, int receive_stream,
                                              int send_stream) {
    return std::make_shared<StackBuffer>(link, channel, receive_stream, send_stream);
}

}  // namespace tessera::rns

// tessera's own byte stream over a link's channel, in exactly the wire form
// of the stack's buffer (RNS.Buffer): StreamDataMessage pieces, a two-byte
// header (stream id in the low 14 bits, 0x8000 end of stream, 0x4000 bz2
// data) and the data. A peer using the stack's RawChannelReader/Writer
// reads and writes the same stream.
//
// Where the stack's types are bypassed, and why: the stack's writer tries
// bz2 up to three times on every piece, even a tiny one, and has no "window
// open" notification (a sender polls); its reader decompresses with the GIL
// held and starts a thread per message. Here:
//   - The reader is one channel message handler per link. It registers a
//     subclass of the stack's StreamDataMessage that keeps a piece packed
//     (StreamPiece, made once per stack module), so the header and the bz2
//     data are decoded here, with libbz2 and the GIL released, on the thread
//     the channel delivers on (the stack's receive thread). It appends to a
//     buffer and calls the ready callback there, without starting threads:
//     whoever reads must do no more than read and hand work on (the
//     workers of threads.hpp run what may wait).
//   - The writer packs pieces itself and hands them to Channel.send. A piece
//     carries min(channel.mdu - 2, 16384) bytes; a compressed one at most
//     16,384 once inflated (a stock reader refuses more, and its stream
//     stalls). Compression is decided once per piece: none for pieces under
//     1 KiB or when a sample of the data shows it will not shrink; otherwise
//     bz2 once, on a small pool of C++ threads, a few pieces ahead of the one
//     being sent. Compressed output that does not fit, or does not shrink,
//     is sent as it was.
//   - A full window is waited out on a condition variable that the sent
//     packets' receipt callbacks notify (chained after the channel's own,
//     and chained again after a resend, which puts the channel's back). The
//     wait wakes at least every half second to notice a link that went.
//   - A write of whole pieces keeps a short tail back (the carry) while
//     messages are still outstanding, so that a producer's pieces that are
//     not multiples of a piece do not each cost a short message. The carry
//     leaves first with the next write, at the next delivery (sent from the
//     receipt's callback when no writer holds the sending side, else by the
//     writer as it lets go), or at flush()/wait_delivered().
//   - The stack proves every channel packet with a whole packet (hash and
//     signature, 115 bytes) before the message reaches the reader. On a slow
//     link that proof would go on the air ahead of the answer to a request
//     (0.77 s at 1,200 bit/s). On a link whose round trip (known once it is
//     up) is 100 ms or more, the stream stands in for the link's
//     prove_packet: the proof of a channel packet is held back until this
//     stream's next send (so the answer goes first), the next channel
//     packet, close(), or a quarter of the round trip (at most 250 ms, well
//     inside the sender's resend time), whichever comes first. One proof is
//     held at a time, so a burst of pieces is proved as it arrives; on
//     faster links the stack proves as it always does.
// Switch: TESSERA_STACK_BUFFER=1 in the environment makes new links use the
// stack's RawChannelReader/Writer instead (see LinkStream in stack.hpp).
//
// Threads: the handler runs on the channel's delivering thread (one at a
// time per channel, in order, under the channel's lock); writes on any
// tessera thread, one writer at a time (LinkStream's write lock); pool
// threads only compress, never touching Python.
// Locks: LinkStream's write lock, then send_mutex_ (the sending side,
// held across sends and window waits; writers take it GIL-aware, receipt
// callbacks only try it). read_mutex_ (buffer, callback) and wait_mutex_
// (delivery count) are leaves, held only for plain C++ work (they are
// taken with the GIL held, so no holder may wait for the GIL).
// Worst cases: a corrupt compressed piece (or one inflating past 16 KiB)
// tears the link down; a peer that never acknowledges: the channel's own
// retries tear the link down, and a waiting writer notices within half a
// second and raises ConnectionError "Link closed".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cxxabi.h>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <nanobind/nanobind.h>

namespace tessera::rns {

namespace nb = nanobind;

// The stack's largest decompressed piece (RawChannelWriter.MAX_CHUNK_LEN).
constexpr std::size_t kMaxPiece = 16 * 1024;

// Whether the stack and the link's channel can carry tessera's own stream
// (a channel with message handlers and send, and the stack's RNS.Channel).
bool channel_stream_supported(nb::handle channel);

class ChannelStream : public std::enable_shared_from_this<ChannelStream> {
public:
    // Registers the stream's reader on the link's channel. GIL held.
    static std::shared_ptr<ChannelStream> open(nb::handle link, nb::handle channel, int receive_stream,
                                               int send_stream);

    void on_ready(nb::handle callback);
    // Stops the ready notifications and lets go of the callback; arriving
    // pieces are dropped from now on. The channel's handler stays (taking
    // it off needs the channel's lock, which a delivering thread holds
    // while it calls the ready callback, which takes the caller's locks).
    void close();

    // Everything received so far, or None. `at_end` is set once the peer
    // ended its stream and everything before the end was read.
    nb::object read(bool* at_end);
    // GIL held at entry; released while compressing or waiting for the
    // window. Raises ConnectionError "Link closed". The caller serializes
    // writers. A short tail after whole pieces may stay behind as the carry
    // (see below) until the next write, delivery or flush().
    void write_all(const char* data, std::size_t size);
    // Sends the carry, waiting for the window. Raises like write_all.
    void flush();
    // Hands over what the window takes now, up to the first piece worth
    // compressing (it runs on an event loop's thread, which must not wait
    // for bz2: write_all sends the rest). Raises like write_all.
    std::size_t write_ready(const char* data, std::size_t size);
    // True once every message sent on the channel (the carry first) was
    // acknowledged; false when the link closed or `timeout` passed. GIL
    // held; released while waiting.
    bool wait_delivered(double timeout);
    // The same without waiting: sends the carry if the window takes it, and
    // says whether everything was acknowledged. GIL held.
    bool delivered_now();

    // Called by the channel (receive thread), by receipt callbacks and by close().
    bool handle(nb::handle message);
    void notify();
    // In place of the link's prove_packet (receive thread); holds a channel
    // packet's proof back as described above.
    void prove(nb::handle packet);
    // Sends the held proof: now, or (`due_only`, from the timer) if its time is up.
    void release_proof(bool due_only);
    nb::handle link() const { return link_; }

    ChannelStream(nb::handle link, nb::handle channel, int receive_stream, int send_stream);

private:
    nb::bytes pack(bool compressed, const char* data, std::size_t size) const;
    bool try_send(nb::handle piece);
    void send(nb::handle piece);  // waits for the window
    bool wait_for_delivery(std::uint64_t seen, double seconds);
    void send_pieces(const char* data, std::size_t size);  // waits for the window
    void send_carry();
    bool outstanding() const;  // messages sent and not yet acknowledged

    // Holds the sending side (GIL-aware); on letting go, sends the carry
    // should a delivery have come meanwhile.
    class Sending {
    public:
        explicit Sending(ChannelStream& stream);
        ~Sending();
        Sending(const Sending&) = delete;
        Sending& operator=(const Sending&) = delete;

    private:
        ChannelStream& stream_;
        std::unique_lock<std::mutex> lock_;
    };

    nb::object link_, channel_, send_, piece_type_, track_, notify_;
    int receive_stream_, send_stream_;
    std::size_t piece_ = 400;

    std::mutex read_mutex_;
    std::string buffer_;
    bool eof_ = false;
    bool closed_ = false;
    nb::object ready_;

    std::mutex wait_mutex_;
    std::condition_variable delivered_cv_;
    std::uint64_t delivered_ = 0;  // deliveries (and other wake-ups) seen so far

    // The sending side: writers hold it throughout (Sending); a delivery
    // only tries it. carry_ is a short tail kept back after whole pieces
    // while messages are outstanding; it leaves first with the next write,
    // at the next delivery, or at flush().
    std::mutex send_mutex_;
    std::string carry_;
    std::atomic<bool> carry_due_{false};      // a delivery asks for the carry
    std::atomic<std::thread::id> sender_{};  // the holder of send_mutex_, if any

    // The channel packet whose proof is held back, and until when; touched
    // only with the GIL held.
    nb::object held_;
    std::chrono::steady_clock::time_point held_until_;
};

// Sends now the proofs that streams on `link` (None: on any link) hold
// back, as before the link is torn down. GIL held.
void release_held_proofs(nb::handle link);

// The Python type of the streams' callbacks, in `package`.
void bind_stream(nb::module_& package);

// Exit parking. Python 3.12 and 3.13 end a daemon thread that takes the
// GIL once the interpreter finalizes by a forced unwind (pthread_exit),
// which C++ frames (noexcept destructors, nanobind's catch-all) turn into
// std::terminate or a crash. A thread running tessera's C++ code parks
// instead: it sleeps until the process ends, as Python 3.14 has every such
// thread do. The main thread is never ended, and never parks.

// Sleeps until the process ends.
[[noreturn]] void park();
// Takes the GIL back (PyEval_RestoreThread) on a thread that let it go:
// once the interpreter finalizes, or should it end the thread meanwhile, the
// thread parks instead (not the main thread, which is never ended).
void restore_gil(PyThreadState* state);
// Notes the interpreter's main thread (with the GIL, at import), which never parks.
void remember_main_thread();

// Runs `body` (the body of a thread, or of a callback a stack thread runs):
// should a Python call in it end the thread as above (a call that let the
// GIL go and took it back after finalization began), the thread parks here
// rather than unwind into the frames that called it.
template <class Body>
decltype(auto) parking_at_exit(Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (abi::__forced_unwind&) {
        park();
    }
}

// nb::gil_scoped_release for a wait on a thread that may still run as the
// interpreter ends: the GIL is taken back by restore_gil() (parking once
// the interpreter finalizes). A thread that parks keeps what it holds, so
// use it only where no lock the main thread may wait for is held.
class ReleasedGil {
public:
    ReleasedGil() : state_(PyEval_SaveThread()) {}
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;
    ~ReleasedGil() { restore_gil(state_); }

private:
    PyThreadState* state_;
};

}  // namespace tessera::rns

// One link's byte stream, as both ends use it: a reader on one stream id of
// the link's channel and a writer on another, made once per link and reused
// (the channel hands a stream's data to the first reader only).
//
// Plan. LinkStream is what the layers above use; open() makes tessera's own
// stream over the channel (ChannelStream, stream.cpp: the plan below), the
// one every link runs on. The stack's own buffer (RawChannelReader/Writer,
// stack_buffer.cpp) stands in for it only where asked: TESSERA_STACK_BUFFER=1
// in the environment (to compare with, or fall back to, the stack's
// release), or a stack whose channel cannot carry tessera's stream (a fake
// stack without a Channel). Both speak the same wire form, so a peer on the
// stack's buffer talks to either.
//
// Threads: tessera's own stream calls the ready callback on the stack's
// receive thread, once per arriving piece, in order: the callback must only
// read and hand work on (to the workers of threads.hpp). The stack's buffer
// calls it on a fresh thread per message, so two notifications may run at
// once. Whoever reads holds lock() across the read and the handling of what
// it read, so the bytes are handled in arrival order. write_all() may run on
// any thread but the receive thread; one writer at a time.
// end_after_delivery() has the timer look for the delivery.
//
// Lock order: the stream's read lock, then the stream's own locks (leaves
// for reading; the sending side, see below); the stack's buffer never holds
// its locks while it calls back, tessera's own stream holds only the
// channel's (a Python lock no holder of the read lock waits for). The
// stream's locks are taken with the GIL released when contended.
//
// Worst cases: a peer that never acknowledges (the wait for delivery gives
// up after its bound, then tears down); a link torn down while a write
// waits for the window (ConnectionError "Link closed").
//
// ChannelStream, the production stream: tessera's own, over the link's
// channel, in exactly the wire form of the stack's buffer (RNS.Buffer):
// StreamDataMessage pieces, a two-byte header (stream id in the low 14
// bits, 0x8000 end of stream, 0x4000 bz2 data) and the data. A peer using
// the stack's RawChannelReader/Writer reads and writes the same stream.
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
//   - Flow control. The channel proves a piece as it arrives, before
//     anyone reads it, so by itself a reader cannot slow its sender down.
//     Credit, a channel message type of tessera's own (0x0102, an 8-byte
//     absolute offset into the stream's bytes, inflated), says how far the
//     peer may send. Every stream registers the type (taking one is always
//     safe), but grants only once it knows the peer takes it: it received
//     a Credit, or its owner called peer_speaks_credit() (a client whose
//     server said so: PeerSpeaks, exchange.hpp). An unknown message type
//     stalls a stock peer's channel for good, so a peer never heard of gets
//     none, and a stream that never received a Credit sends without limit
//     (one told its peer takes it sends a window ahead of the first grant).
//     The receiver grants consumed + window, consumed being what read()
//     handed out less what its owner still holds for the application
//     (hold/release), whenever that moved on by a quarter of the window;
//     the first grant goes only once the stream carried 16 KiB either way,
//     so small exchanges cost no Credit. The window is
//     4 × bandwidth × rtt (twice the usual: a grant's round trip during a
//     bulk transfer is well past the link's idle one), the bandwidth being
//     what the channel carries at most (the stack's largest window for the
//     link's round trip, of pieces, per round trip), within 64 KiB and
//     4 MiB: 3 MiB on TCP, 64 KiB on radio. A sender that got a
//     Credit sends no piece past its offset: it waits as for the window,
//     woken by the next Credit or noticing the link's end. Grants are
//     idempotent (the largest counts). A Credit is sent from the timer's
//     thread, from a delivery's callback, or by a writer ahead of its next
//     piece (a grant that did not fit the window goes first), never by the
//     channel's handler (under the channel's lock, a send could wait for a
//     sender that waits for that lock).
//
// Threads: the handler runs on the channel's delivering thread (one at a
// time per channel, in order, under the channel's lock); writes on any
// tessera thread, one writer at a time (the sending side below); the bz2
// pool's threads are plain C++ threads that only compress, never touching
// Python (nor the interpreter's exit: they wait on a C++ condition).
// Locks: send_mutex_ (the sending side, held across sends and window
// waits; writers take it GIL-aware, receipt callbacks only try it).
// buffer_mutex_ (buffer, callback) and wait_mutex_ (delivery count) are
// leaves, held only for plain C++ work (they are taken with the GIL held,
// so no holder may wait for the GIL).
// Worst cases: a corrupt compressed piece (or one inflating past 16 KiB)
// tears the link down; a peer that never acknowledges: the channel's own
// retries tear the link down, and a waiting writer notices within half a
// second and raises ConnectionError "Link closed"; a peer that grants no
// more credit holds its writer until the link goes (keep-alives keep an
// idle link up meanwhile).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nanobind/nanobind.h>

#include "threads.hpp"

namespace tessera::rns {

namespace nb = nanobind;

class LinkStream : public std::enable_shared_from_this<LinkStream> {
public:
    // The stream of `link` reading `receive_stream` and writing
    // `send_stream`: tessera's own, or the stack's buffer where asked (see
    // the plan). No ready callback yet: the owner stores the stream first,
    // then calls on_ready(), so a notification never finds it missing. GIL held.
    static std::shared_ptr<LinkStream> open(nb::handle link, int receive_stream, int send_stream);

    virtual ~LinkStream() = default;
    LinkStream(const LinkStream&) = delete;
    LinkStream& operator=(const LinkStream&) = delete;

    // Called with the count of bytes ready to read, on the thread that
    // delivered them, with the GIL (see Threads above).
    using Ready = std::function<void(std::size_t ready)>;
    virtual void on_ready(Ready ready) = 0;

    // The link's read lock (GIL-aware, see lock_releasing_gil).
    std::unique_lock<std::mutex> lock() { return lock_releasing_gil(read_mutex_); }

    // Appends everything ready to read to `out`; false when nothing was (or
    // the stream is closed). `at_end`, when given, is set once the sender
    // has ended its stream. GIL held.
    virtual bool read(std::string& out, bool* at_end = nullptr) = 0;
    // Writes all of `data` in pieces of one channel message, waiting for the
    // channel's window (GIL released, no busy loop). Raises ConnectionError
    // "Link closed" when the link is gone before everything was handed over.
    virtual void write_all(const char* data, std::size_t size) = 0;
    // Writes pieces of `data` while the channel's window takes them, never
    // waiting (nor compressing: tessera's own stream stops at the first
    // piece worth compressing, for write_all to send); returns how many
    // bytes were handed over. Raises like write_all.
    virtual std::size_t write_ready(const char* data, std::size_t size) = 0;
    // Sends what write_all kept back (a short tail after whole pieces, which
    // otherwise leaves with the next write or delivery), waiting for the
    // window. Raises like write_all.
    virtual void flush() = 0;

    // Stops reading and the ready notifications, and lets go of the
    // callback, which otherwise keeps whatever it refers to alive as long as
    // the link object lives. (The stack reader's own close() is not used: it
    // takes the reader's lock, then the channel's, the reverse of the order
    // in which an arriving message takes them.)
    virtual void close() = 0;
    bool closed() const { return closed_.load(); }

    // Waits (GIL released) until every message sent on the link's channel
    // has been acknowledged by the peer, the link closed, or `timeout`
    // seconds passed. True when everything was delivered.
    virtual bool wait_delivered(double timeout) = 0;
    // Closes the stream and tears the link down once what was sent has been
    // delivered (or after `timeout` seconds): a link's teardown drops every
    // message not yet acknowledged, such as a last answer. Returns at once;
    // the timer looks every few milliseconds.
    void end_after_delivery(double timeout);
    // Whether everything sent has been acknowledged, without waiting (a
    // short tail kept back is sent first, if the window takes it). GIL held.
    virtual bool delivered_now() = 0;

    // Flow control (tessera's own stream; the stack's buffer has none and
    // ignores these). The peer is known to take Credit messages: from now
    // on this stream grants credit as its bytes are consumed. GIL held.
    virtual void peer_speaks_credit() {}
    // Whether this stream grants credit (its peer sent one, or
    // peer_speaks_credit() was called): a reader that holds bytes back
    // pauses the sender instead of piling them up.
    virtual bool grants_credit() const { return false; }
    // Of the bytes read() handed out, `bytes` wait in the owner's queue for
    // the application (hold), or the application took them (release):
    // credit follows what the application consumed. GIL held.
    virtual void hold(std::size_t bytes) { (void)bytes; }
    virtual void release(std::size_t bytes) { (void)bytes; }

    nb::object link() const { return link_; }

protected:
    explicit LinkStream(nb::handle link) : link_(nb::borrow(link)) {}

    nb::object link_;
    std::atomic<bool> closed_{false};

private:
    std::mutex read_mutex_;  // in-order reading, see lock()
};

// TESSERA_STACK_BUFFER=1 in the environment: every link on the stack's buffer.
bool stack_buffer_asked();

// The stack's RawChannelReader/Writer as a LinkStream (stack_buffer.cpp).
std::shared_ptr<LinkStream> open_stack_buffer(nb::handle link, nb::handle channel, int receive_stream,
                                              int send_stream);


// Sends now the proofs that streams on `link` (None: on any link) hold
// back, as before the link is torn down. GIL held.
void release_held_proofs(nb::handle link);

// The streams' Python types (_LinkStream, the callbacks' holder) in `package`.
void bind_stream(nb::module_& package);

}  // namespace tessera::rns

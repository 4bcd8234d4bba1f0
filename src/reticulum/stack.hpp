// The one place that calls the Reticulum stack (`RNS`). Everything else goes
// through these functions, so a test can install a small fake stack with
// tessera._set_stack(). All functions need the GIL unless they say otherwise.
//
// Plan: thin calls for identities, paths, destinations and links, and one
// LinkStream per link (below, with its threads, locks and worst cases).
// Nothing here keeps state beyond the stack module in use.
//
// Exit: a program attached to a shared instance is ended by the stack's own
// exit path (RNS.exit: os._exit with status 0) from the thread of its local
// interface, whose socket the stack's exit handler closes as the program
// ends. So that the program's own status stands, RNS.exit is wrapped when
// the stack is first imported: from another thread once the main thread
// has finished, it returns (stack.cpp). Threads that run tessera's C++ code
// park rather than be ended as the interpreter finalizes (stream.hpp).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/function.h>
#include <nanobind/stl/string.h>

#include "stream.hpp"

namespace tessera::rns {

namespace nb = nanobind;

nb::object stack();  // the stack module in use

// Locks `mutex` for a thread that holds the GIL. Uncontended it never drops
// the GIL (a drop can hand the GIL to another thread for a whole switch
// interval); contended, it waits with the GIL released, since the holder
// may need the GIL to finish.
std::unique_lock<std::mutex> lock_releasing_gil(std::mutex& mutex);

// Starts the stack for this process and returns its instance. Where the
// stack would end the process because it cannot start (an interface port
// another program holds, an unreadable configuration), throws
// StackStartError saying why in one line instead; its log of the start is
// printed only once it is up. (A program that starts the stack itself gets
// the stack's own behaviour.)
struct StackStartError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
nb::object start_stack(nb::handle config_dir, bool verbose);

// Identities.
nb::object new_identity();
nb::object identity_from_file(const std::string& path);
void identity_to_file(nb::handle identity, const std::string& path);
nb::object recall_identity(nb::handle destination_hash);

// Paths.
void request_path(nb::handle destination_hash);
bool has_path(nb::handle destination_hash);
bool await_path(nb::handle destination_hash, double timeout);
// Asks for a path and waits for it, at most `timeout` seconds, the GIL
// released between looks (call it where waiting is allowed); gives up early
// once `cancelled` (when given) says so. On its own stack a program asks
// three times, spread over the time-out: a request or the announce
// answering it may be lost on the air. Attached to a shared instance it
// asks every second or two, at random: the instance keeps one pending
// answer per destination, so programs asking together crowd each other out.
bool find_path(nb::handle destination_hash, double timeout, const std::function<bool()>& cancelled = {});

// Destinations named "HTTP" with the port as their one aspect.
nb::object inbound_destination(nb::handle identity, long port);
nb::object outbound_destination(nb::handle identity, long port);
void set_accepts_links(nb::handle destination, bool accept);
void set_link_established_callback(nb::handle destination, nb::handle callback);
void announce(nb::handle destination);
// Announces with `app_data` (bytes) riding along, for every node to keep.
void announce(nb::handle destination, nb::handle app_data);
nb::object destination_hexhash(nb::handle destination);
void deregister(nb::handle destination);
// The hash (bytes) of the "HTTP" destination for `port` of `identity`:
// what an announce of that port by that identity must be addressed to.
nb::object http_destination_hash(nb::handle identity, long port);
// Hops to a destination as the path table has it (the stack's "unknown",
// 128, when it has none).
int hops_to(nb::handle destination_hash);

// Announces heard. `receive(destination_hash, identity, app_data)` is
// called for every announce (and path response) the node takes in, on a
// fresh thread of the stack's per announce, with the GIL: it must not
// block. The identity may be None, the app data None or any bytes: both
// come from the network. Returns the handler to give to
// deregister_announce_handler().
using AnnounceReceiver = std::function<void(nb::handle, nb::handle, nb::handle)>;
nb::object register_announce_handler(AnnounceReceiver receive);
void deregister_announce_handler(nb::handle handler);

// The msgpack codec the stack itself uses (its vendored umsgpack), for
// announce data. unpack raises on malformed input.
nb::bytes msgpack_pack(nb::handle value);
nb::object msgpack_unpack(nb::handle data);

// Links.
nb::object open_link(nb::handle destination, nb::handle established_callback);
void teardown(nb::handle link);
void set_link_closed_callback(nb::handle link, nb::handle callback);
bool link_closed(nb::handle link);
nb::str link_text(nb::handle link);
// The link's measured round trip in seconds; 0 until the stack has measured it.
double link_rtt_seconds(nb::handle link);
// When (time.time() seconds) payload last crossed the link in either
// direction, proofs of its packets included and keep-alives not; 0 when the
// stack does not say.
double link_last_traffic(nb::handle link);

// Keep-alives (server side of a link): the stack's link answers its
// initiator's keep-alive only once its own interval, drawn from its own
// round-trip estimate, has passed since it last sent; the initiator draws
// its interval from its own, smaller estimate, and takes a link that stays
// unanswered for two of its intervals as gone. Under load the two disagree
// and live idle links end. This has the link answer every keep-alive (the
// stack never sends them closer than Link.KEEPALIVE_MIN apart), its own
// time before it takes the link as stale unchanged.
void answer_every_keepalive(nb::handle link);

// Who is at the other end of a link, and how far. Each gives None where
// the link (or a stand-in for one) does not know.
// identify(): the link's initiator proves `identity` to the peer only; the
// packet is handed to the interface before this returns, ahead of whatever
// is written on the link afterwards.
void identify(nb::handle link, nb::handle identity);
nb::object remote_identity_hash(nb::handle link);  // hex text, once the peer identified
nb::object link_id_hex(nb::handle link);
nb::object link_rtt(nb::handle link);   // seconds, a float
nb::object link_hops(nb::handle link);  // hops the link's setup travelled, an int

// One link's byte stream, as both ends use it: a reader on one stream id of
// the link's channel and a writer on another, made once per link and reused
// (the channel hands a stream's data to the first reader only). It is
// tessera's own stream (stream.hpp), in the wire form of the stack's buffer;
// with TESSERA_STACK_BUFFER=1 in the environment, or a stack whose channel
// cannot carry it, the stack's RawChannelReader/Writer.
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
// Lock order: the stream's read lock, then the reader's own lock (a leaf);
// the stack's buffer never holds its locks while it calls back, tessera's
// own stream holds only the channel's (a Python lock no holder of the read
// lock waits for). The stream's locks are taken with the GIL released when
// contended.
//
// Worst cases: a peer that never acknowledges (the wait for delivery gives
// up after its bound, then tears down); a link torn down while a write
// waits for the window (ConnectionError "Link closed").
class LinkStream {
public:
    // No ready callback yet: the owner stores the stream first, then calls
    // on_ready(), so a notification never finds the stream missing.
    LinkStream(nb::handle link, int receive_stream, int send_stream);
    // The same, with the ready callback set at once (when `ready_callback`
    // is not None).
    LinkStream(nb::handle link, int receive_stream, int send_stream, nb::handle ready_callback);

    void on_ready(nb::handle callback);

    // The link's read lock (GIL-aware, see lock_releasing_gil).
    std::unique_lock<std::mutex> lock() { return lock_releasing_gil(state_->read_mutex); }

    // Everything ready to read, or None when nothing is (or the stream is
    // closed). `at_end`, when given, is set once the sender has ended its stream.
    nb::object read(long hint, bool* at_end = nullptr);
    // Writes all of `data` in pieces of one channel message, waiting for the
    // channel's window (GIL released, no busy loop). Raises ConnectionError
    // "Link closed" when the link is gone before everything was handed over.
    void write_all(const char* data, std::size_t size);
    // Writes pieces of `data` while the channel's window takes them, never
    // waiting (nor compressing: tessera's own stream stops at the first
    // piece worth compressing, for write_all to send); returns how many
    // bytes were handed over. Raises like write_all.
    std::size_t write_ready(const char* data, std::size_t size);
    // Sends what write_all kept back (a short tail after whole pieces, which
    // otherwise leaves with the next write or delivery), waiting for the
    // window. Raises like write_all.
    void flush();

    // Stops reading and the ready notifications, and lets go of the
    // callback, which otherwise keeps whatever it refers to alive as long as
    // the link object lives. (The stack reader's own close() is not used: it
    // takes the reader's lock, then the channel's, the reverse of the order
    // in which an arriving message takes them.)
    void close();
    bool closed() const { return state_->closed.load(); }

    // Waits (GIL released) until every message sent on the link's channel
    // has been acknowledged by the peer, the link closed, or `timeout`
    // seconds passed. True when everything was delivered.
    bool wait_delivered(double timeout);
    // Closes the stream and tears the link down once what was sent has been
    // delivered (or after `timeout` seconds): a link's teardown drops every
    // message not yet acknowledged, such as a last answer. Returns at once;
    // the timer looks every few milliseconds.
    void end_after_delivery(double timeout);

    nb::object link() const { return link_; }

private:
    struct State {
        std::mutex read_mutex;   // in-order reading, see lock()
        std::mutex write_mutex;  // one writer at a time; taken with the GIL released
        std::atomic<bool> closed{false};
    };

    nb::object link_, channel_;
    std::shared_ptr<ChannelStream> own_;  // tessera's own stream, or null
    // The stack's buffer, without own_:
    nb::object reader_, writer_, ready_;
    nb::object ready_to_send_;  // the channel's window test, where the stack has one
    std::size_t piece_ = 400;
    // Held by pointer so the stream can be moved into its Python object.
    std::unique_ptr<State> state_ = std::make_unique<State>();
};

// The name the client uses.
using Buffer = LinkStream;

void bind(nb::module_& package);

}  // namespace tessera::rns

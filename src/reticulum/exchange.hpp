// tessera's own exchange between tessera peers: a request and its answer,
// each small enough for one packet, travel as single link DATA packets of a
// context value of tessera's own, unproved; the answer acknowledges the
// request. Everything else (large bodies, peers that do not speak it) keeps
// to the link stream.
//
// Plan.
//   - Frames, one per packet: [kind 1 B][request id 2 B, big-endian][payload].
//     REQUEST and ANSWER carry a whole message in compact form (payload
//     functions below); ANSWER_ON_STREAM says the answer is too big for a
//     packet and follows on the link stream in byte form (it acknowledges
//     the request); WORKING says the request is in progress (the client
//     stops counting its tries). Request ids increase per link.
//   - An answer too big for a packet but whole and at most kResourceMost
//     bytes, on a link of small packets (kResourceRoomMost), goes as the
//     stack's Resource instead, to a client whose REQUEST says it takes one
//     (kTakesResource in its kind byte, sent only to a server that says it
//     speaks it): the Resource encrypts once and sends
//     raw parts, fewer packets than the stream's proved messages. Its
//     advertisement carries an ANSWER_AS_RESOURCE frame ([kind][id][form]:
//     the compact form, else the byte form) as its request id, so the client
//     accepts exactly the Resource of its request in flight and refuses any
//     other; the advertisement acknowledges the request.
//   - Receiving (exchange.py): a per-link wrap of the link's receive that
//     runs the stack's own first, then decrypts a packet of our context and
//     hands the plaintext to a FrameReceiver on the stack's receive thread,
//     which only takes it in and hands work on (threads.hpp's workers). A
//     server wraps each link as it is requested, so that the first valid
//     packet on a link whose last set-up packet was lost activates it; the
//     same wrap lets the server open a link's channel only when its first
//     CHANNEL packet arrives (most links between tessera peers never need
//     one).
//   - Sending: one packet, no receipt, a fresh encryption each time (a
//     resend of the same raw bytes would be dropped by relays' duplicate
//     filter).
//   - Negotiation, never assumed: a server says what it speaks in its
//     announce (announce.hpp: a capability int and the context byte) and in
//     the field `Tessera-Exchange: 42[; credit][; resource]` of the first
//     answer on each link's stream. PeerSpeaks is the one record of what a peer speaks;
//     peer_speaks() is where a client asks it (its link stream's credit, too).
//   - Replies: what a server keeps of a link's recent exchanges, so that a
//     request resent after its answer was lost is answered again from here
//     and its handler runs once.
//
// Threads: install and send with the GIL; a FrameReceiver runs on the
// stack's receive thread with the GIL, and so do a ResourceReceiver's
// offered and progress (its concluded, and send_resource's done, on threads
// of the stack's). The record of peers has a mutex of
// its own, a leaf (never held while calling Python). Replies has no lock:
// its owner's guards it.
//
// Worst cases: a stack whose links take no attribute (install returns
// false: the mode stays off); a frame that is malformed or for no request in
// progress is dropped; a stale request id (older than the newest seen and
// no longer kept) is dropped rather than run a second time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

namespace tessera::rns {

namespace nb = nanobind;

// The context value of the exchange's packets (rns 1.5.7 uses 0x00-0x0E and
// 0xFA-0xFF); advertised with the mode, so a peer takes it from there.
constexpr std::uint8_t kExchangeContext = 0x2A;

enum class FrameKind : std::uint8_t { request = 1, answer = 2, answer_on_stream = 3, working = 4, answer_as_resource = 5 };
constexpr std::size_t kFrameHeader = 3;
// In a REQUEST's kind byte: the client takes an answer as a Resource.
constexpr std::uint8_t kTakesResource = 0x80;
// The largest answer sent as a Resource: it is held whole in memory at
// both ends (and the stack splits a larger one into segments).
constexpr std::size_t kResourceMost = 1000 * 1024;
// Only on a link whose packets are small (a radio's, 431 bytes: a 300 KiB
// answer takes a third of the stream's time) does a Resource win; on one
// with the TCP interface's large packets (256 KiB) the stream's few
// messages are quicker than the Resource's rounds and its compression
// (bench/bench_resource.py).
constexpr std::size_t kResourceRoomMost = 16 * 1024;
// ANSWER_AS_RESOURCE's payload: the form of the bytes in the Resource.
enum class ResourceForm : std::uint8_t { bytes = 0, compact = 1 };

struct Frame {
    FrameKind kind;
    std::uint16_t id;
    std::string_view payload;  // into the unpacked bytes
    bool takes_resource = false;  // a REQUEST's flag
};
std::string pack_frame(FrameKind kind, std::uint16_t id, std::string_view payload = {}, bool takes_resource = false);
std::optional<Frame> unpack_frame(std::string_view bytes);

// Serial-number order of request ids (they wrap at 65,536): `a` comes after `b`.
inline bool id_after(std::uint16_t a, std::uint16_t b) {
    auto d = static_cast<std::uint16_t>(a - b);
    return d != 0 && d < 0x8000;
}

// What a peer speaks beyond the plain stream.
struct PeerSpeaks {
    bool exchange = false;
    std::uint8_t context = kExchangeContext;
    bool credit = false;  // the link stream's flow control
    bool resource = false;  // answers as a Resource to a client that takes them
};
// Bits of the announce's capability int.
constexpr long kSpeaksExchange = 1, kSpeaksCredit = 2, kSpeaksResource = 4;

// What this process speaks as a server: with the exchange on, the exchange,
// answers as a Resource and the link stream's credit; off, nothing beyond
// the plain stream.
PeerSpeaks own_speaks(bool exchange);

// The answer field that says so, on the first answer over each link's stream.
constexpr std::string_view kExchangeField = "Tessera-Exchange";
std::string exchange_field_value(const PeerSpeaks& speaks);  // "42", "42; credit", "42; credit; resource"
// The field's value read back; nothing when it does not say the exchange.
std::optional<PeerSpeaks> parse_exchange_field(std::string_view value);

// What the peer at `destination_hash` (bytes) speaks: what its links last
// said in the field (note_peer_speaks), else what its last announce heard
// says, else nothing. GIL held.
PeerSpeaks peer_speaks(nb::handle destination_hash);
// Records what a peer said on a link (or, `exchange` false, that it did not
// answer the exchange at all); `destination_hash` its raw bytes. Any thread.
void note_peer_speaks(std::string_view destination_hash, const PeerSpeaks& speaks);

// The payload of a REQUEST or ANSWER: the message in its compact form, or
// nothing when the form does not carry it. The decoders refuse (nothing) a
// malformed payload or one whose message exceeds `max_size` bytes.
std::optional<std::string> request_payload(std::string_view message, std::string_view host);
std::optional<std::string> answer_payload(std::string_view message);
std::optional<std::string> request_from_payload(std::string_view payload, std::string_view host,
                                                std::size_t max_size);
std::optional<std::string> answer_from_payload(std::string_view payload, std::size_t max_size);

// Frames arriving on a link, on the stack's receive thread, with the GIL.
using FrameReceiver = std::function<void(std::string_view frame)>;
// A client's answers as a Resource: `offered` is asked of each Resource
// advertised on the link (its request id, its size; true accepts it, false
// refuses it), on the stack's receive thread; `progress` runs as its parts
// arrive; `concluded` once it ends, with its bytes, or nothing when it
// failed (on a thread of the stack's). All with the GIL.
struct ResourceReceiver {
    std::function<bool(std::string_view request_id, std::size_t size)> offered;
    std::function<void()> progress;
    std::function<void(std::optional<std::string> data)> concluded;
};
// Wraps `link`'s receive (see the plan); `promote` for a server's link
// still in HANDSHAKE. `opening`, when given, runs on the stack's receive
// thread, with the GIL, as a CHANNEL packet arrives, before the stack sees
// it, until it returns true: a server opens a link's stream only then (or
// when it answers on it). `resources` for a client's link that takes answers
// as a Resource. False when the stack's link takes no wrap. GIL held.
bool receive_frames(nb::handle link, std::uint8_t context, FrameReceiver receive, bool promote,
                    std::function<bool()> opening = {}, std::optional<ResourceReceiver> resources = std::nullopt);
// Calls `requested(link)` for every link `destination` accepts, before the
// link's first packet after its request (GIL held, on the stack's thread).
// False when the destination takes no wrap. GIL held.
bool on_link_requested(nb::handle destination, std::function<void(nb::handle link)> requested);
// The hooks' Python type (_FrameHooks) in `package`.
void bind_exchange(nb::module_& package);
// Sends one frame on `link` (see the plan). GIL held.
void send_frame(nb::handle link, std::uint8_t context, std::string_view frame);
// Sends `data` on `link` as a Resource whose advertisement carries
// `request_id`; `done(complete, refused)` once it ended (on a thread of the
// stack's, GIL held): whole, or refused by the peer, or else failed. Raises
// what the stack raises (a closed link). GIL held.
void send_resource(nb::handle link, std::string_view data, std::string_view request_id,
                   std::function<void(bool complete, bool refused)> done);
// The largest frame one packet of `link` carries (0 when the stack does not say).
std::size_t frame_room(nb::handle link);

// A server's memory of one link's recent exchanges. Each request id is
// noted as it arrives: the first time it is fresh (run its handler); while
// it runs, a repeat is `working`; once answered, a repeat is `answered`
// (send answer_of() again) for as long as the client may resend it; an id
// older than the newest seen that is no longer kept is stale (dropped:
// never run twice). At most kKept ids are kept.
class Replies {
public:
    using Clock = std::chrono::steady_clock;
    enum class Seen { fresh, working, answered, stale };
    static constexpr std::size_t kKept = 32;

    Seen note(std::uint16_t id, Clock::time_point now, Clock::duration keep);
    // The answer frame of `id`, kept until `keep` after its last sending.
    void answered(std::uint16_t id, std::string frame, Clock::time_point now, Clock::duration keep);
    const std::string* answer_of(std::uint16_t id) const;
    // Lets go of answers past their time (and of all memory once none is left).
    void prune(Clock::time_point now);
    bool empty() const { return entries_.empty(); }

private:
    struct Entry {
        std::uint16_t id;
        bool done;
        std::string frame;
        Clock::time_point until;
    };
    Entry* find(std::uint16_t id);
    std::vector<Entry> entries_;  // oldest first; no memory while empty
    std::optional<std::uint16_t> newest_;
};

}  // namespace tessera::rns

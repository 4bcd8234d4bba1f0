// The one place that calls the Reticulum stack (`RNS`). Everything else goes
// through these functions, so a test can install a small fake stack with
// tessera._set_stack(). All functions need the GIL unless they say otherwise.
//
// Plan: thin calls for identities, paths, destinations and links; a link's
// byte stream is stream.hpp's LinkStream, tessera's threads and the exit
// rule are threads.hpp's, announces announce.hpp's. Nothing here keeps
// state beyond the stack module in use.
//
// Exit: a program attached to a shared instance is ended by the stack's own
// exit path (RNS.exit: os._exit with status 0) from the thread of its local
// interface, whose socket the stack's exit handler closes as the program
// ends. So that the program's own status stands, RNS.exit is wrapped when
// the stack is first imported: from another thread once the main thread
// has finished, it returns (stack.cpp). Threads that run tessera's C++ code
// park rather than be ended as the interpreter finalizes (threads.hpp).
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/function.h>
#include <nanobind/stl/string.h>

#include "stream.hpp"
#include "threads.hpp"

namespace tessera::rns {

namespace nb = nanobind;

nb::object stack();  // the stack module in use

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
// Announces with `app_data` (bytes) riding along, for every node to keep;
// the destination's answers to path requests carry it from then on too.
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
// When (time.time() seconds) the peer last proved a packet sent on the
// link; 0 when the stack does not say.
double link_last_proof(nb::handle link);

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

// tessera._set_stack and the layer's Python types, in `package`.
void bind(nb::module_& package);

}  // namespace tessera::rns

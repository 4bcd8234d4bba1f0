// What a server's announces carry (the mesh's word for a tessera server) and when they go out; the plan is in announce.cpp.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nanobind/nanobind.h>

#include "exchange.hpp"

namespace tessera::rns {

namespace nb = nanobind;

// What a server's announces carry as application data: msgpack of
// [b"tessera", 1, name or None, port, capabilities, exchange context]: the
// capabilities an int of exchange.hpp's kSpeaks* bits, the context the
// exchange's packets use. A reader takes version 1 with any fields appended
// after the first four (older servers send only those); another version is
// another format.
constexpr std::size_t kMaxNameBytes = 64;  // UTF-8
// A server name as given (None, or text of 1 to kMaxNameBytes bytes without
// control characters); raises ValueError or TypeError otherwise.
std::optional<std::string> checked_server_name(nb::handle name);
nb::bytes announce_app_data(const std::optional<std::string>& name, long port, const PeerSpeaks& speaks);
struct AnnouncedServer {
    std::optional<std::string> name;
    long port = 0;
    PeerSpeaks speaks;  // nothing beyond the stream unless the announce says so
};
// The server an announce's app data describes, or nothing when they are not
// in the format above (any bytes may come from the network).
std::optional<AnnouncedServer> parse_announce_app_data(nb::handle app_data);

// Seconds to wait before `destination` may be announced so that nodes take
// the announce (none when it may go out now).
double announce_delay(nb::handle destination);
// Announces `destination` now, with `app_data` unless it is None, and
// notes the second.
void announce_now(nb::handle destination, nb::handle app_data = nb::none());

// Announces a destination again every `interval` seconds on a daemon
// thread of its own, from start() until stop() (or destruction), each time
// with the same app data.
class Announcer {
public:
    ~Announcer() { stop(); }
    void start(nb::object destination, double interval, nb::object app_data = nb::none());  // with the GIL
    void stop();                                           // any thread, GIL or not

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool stop = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace tessera::rns

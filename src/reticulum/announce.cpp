// When a server's destination is announced: once as it starts, then again
// every announce interval while it runs, so that paths to it that nodes
// dropped (or that expired) come back without anyone asking.
//
// Plan. The stack stamps each announce with the whole second it was emitted
// in, and a node that holds a path replaces it only with an announce from a
// later second: one from the same second is dropped, and the node keeps a
// path that may be stale (a server restarted at once, on a new interface).
// So an announce goes out only in a later second than this process's last
// announce of the same destination, and than the second in which this
// process loaded tessera: a previous process serving the same identity made
// its last announce before that. At most a second's wait, at start.
//
// Threads. announce_delay() and announce_now() run with the GIL, from the
// server's start and from the Announcer's thread; the table of seconds has
// a mutex of its own, never held while calling Python. The Announcer's
// thread sleeps on its condition variable with the GIL released and takes
// the GIL only to announce.
//
// The app data say what the destination serves, for directories of sites:
// a format tag, a version, the server's name (or none) and its port; and
// what it speaks beyond the plain stream, for tessera clients. A directory
// checks the port against the destination hash itself, since anyone may put
// any port in the data.
//
// Worst cases: a wall clock set back makes a node drop announces until it
// passes the second it held (nothing here can help that); an interval under
// a second is met as a second.
#include "announce.hpp"

#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <string_view>

#include "stack.hpp"
#include "threads.hpp"

namespace tessera::rns {
namespace {

double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

constexpr const char* kFormatTag = "tessera";  // of the announces' app data
constexpr long kFormatVersion = 1;

const double g_loaded = wall_now();  // when the extension was loaded

std::mutex g_seconds_mutex;
std::map<std::string, long long> g_last_second;  // destination hash -> second of its last announce

std::string hash_of(nb::handle destination) { return nb::cast<std::string>(nb::str(destination_hexhash(destination))); }

}  // namespace

double announce_delay(nb::handle destination) {
    std::string hash = hash_of(destination);
    long long last = static_cast<long long>(std::floor(g_loaded));
    {
        std::unique_lock<std::mutex> lock = lock_releasing_gil(g_seconds_mutex);
        if (auto it = g_last_second.find(hash); it != g_last_second.end()) last = std::max(last, it->second);
    }
    double now = wall_now();
    // Into the next second, with a little room for clocks that read a second's edge differently.
    return now >= static_cast<double>(last + 1) ? 0.0 : static_cast<double>(last + 1) - now + 0.01;
}

std::optional<std::string> checked_server_name(nb::handle name) {
    if (name.is_none()) return std::nullopt;
    if (!nb::isinstance<nb::str>(name)) {
        throw nb::type_error(("name must be a str, not " + nb::cast<std::string>(nb::str(name.type().attr("__name__"))))
                                 .c_str());
    }
    std::string text = nb::cast<std::string>(name);
    if (text.empty() || text.size() > kMaxNameBytes) {
        throw nb::value_error(("name must be 1 to " + std::to_string(kMaxNameBytes) + " bytes of UTF-8, not " +
                               std::to_string(text.size()))
                                  .c_str());
    }
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) throw nb::value_error("name must not hold control characters");
    }
    return text;
}

nb::bytes announce_app_data(const std::optional<std::string>& name, long port, const PeerSpeaks& speaks) {
    nb::object tag = nb::bytes(kFormatTag);
    nb::object text = name ? nb::object(nb::str(name->data(), name->size())) : nb::none();
    if (!speaks.exchange && !speaks.credit) return msgpack_pack(nb::make_tuple(tag, kFormatVersion, text, port));
    long capabilities = (speaks.exchange ? kSpeaksExchange : 0) | (speaks.credit ? kSpeaksCredit : 0) |
                        (speaks.resource ? kSpeaksResource : 0);
    return msgpack_pack(nb::make_tuple(tag, kFormatVersion, text, port, capabilities, long{speaks.context}));
}

std::optional<AnnouncedServer> parse_announce_app_data(nb::handle app_data) {
    // Ours are some 80 bytes; anything much larger is not worth unpacking.
    if (!nb::isinstance<nb::bytes>(app_data) || nb::len(app_data) > 512) return std::nullopt;
    nb::object fields;
    try {
        fields = msgpack_unpack(app_data);
    } catch (nb::python_error&) {
        return std::nullopt;  // not msgpack at all
    }
    if (!nb::isinstance<nb::list>(fields) || nb::len(fields) < 4) return std::nullopt;
    nb::list list = nb::borrow<nb::list>(fields);
    if (!nb::isinstance<nb::bytes>(list[0])) return std::nullopt;
    nb::bytes tag = nb::borrow<nb::bytes>(list[0]);
    if (std::string_view(tag.c_str(), tag.size()) != kFormatTag) return std::nullopt;
    // An exact int: Python's bool is one too, and neither number may be a bool.
    auto integer = [](nb::handle value) -> std::optional<long> {
        if (!PyLong_CheckExact(value.ptr())) return std::nullopt;
        int overflow = 0;
        long number = PyLong_AsLongAndOverflow(value.ptr(), &overflow);
        if (overflow) return std::nullopt;
        return number;
    };
    if (integer(list[1]) != kFormatVersion) return std::nullopt;
    std::optional<long> port = integer(list[3]);
    if (!port || *port < 0 || *port > 65535) return std::nullopt;
    AnnouncedServer server{std::nullopt, *port, {}};
    if (nb::len(list) >= 6) {
        std::optional<long> capabilities = integer(list[4]), context = integer(list[5]);
        if (capabilities && context && *context >= 0 && *context <= 255) {
            server.speaks.exchange = (*capabilities & kSpeaksExchange) != 0;
            server.speaks.credit = (*capabilities & kSpeaksCredit) != 0;
            server.speaks.resource = (*capabilities & kSpeaksResource) != 0;
            server.speaks.context = static_cast<std::uint8_t>(*context);
        }
    }
    if (!list[2].is_none()) {
        if (!nb::isinstance<nb::str>(list[2])) return std::nullopt;
        try {
            server.name = nb::cast<std::string>(list[2]);
        } catch (const std::exception&) {
            return std::nullopt;  // text that has no UTF-8 form
        }
        if (server.name->empty() || server.name->size() > kMaxNameBytes) return std::nullopt;
    }
    return server;
}

void announce_now(nb::handle destination, nb::handle app_data) {
    std::string hash = hash_of(destination);
    if (app_data.is_none()) announce(destination);
    else announce(destination, app_data);
    long long second = static_cast<long long>(std::floor(wall_now()));
    std::unique_lock<std::mutex> lock = lock_releasing_gil(g_seconds_mutex);
    long long& last = g_last_second[hash];
    last = std::max(last, second);
}

void Announcer::start(nb::object destination, double interval, nb::object app_data) {
    stop();
    auto state = std::make_shared<State>();
    state_ = state;
    start_thread("tessera announce", [destination, state, interval, app_data]() {
        auto period = std::chrono::duration<double>(std::max(interval, 1.0));
        for (;;) {
            {
                ReleasedGil release;
                std::unique_lock<std::mutex> lock(state->mutex);
                if (state->cv.wait_for(lock, period, [&] { return state->stop; })) return;
            }
            bool stopped = false;
            run_reporting(
                [&] {
                    double delay = announce_delay(destination);
                    if (delay > 0) {
                        ReleasedGil release;
                        std::unique_lock<std::mutex> lock(state->mutex);
                        stopped = state->cv.wait_for(lock, std::chrono::duration<double>(delay),
                                                     [&] { return state->stop; });
                    }
                    if (!stopped) announce_now(destination, app_data);
                },
                "tessera: announcing");
            if (stopped) return;
        }
    });
}

void Announcer::stop() {
    std::shared_ptr<State> state = std::move(state_);
    if (!state) return;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->stop = true;
    }
    state->cv.notify_all();
}

}  // namespace tessera::rns

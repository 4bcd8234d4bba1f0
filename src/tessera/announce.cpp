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
// Worst cases: a wall clock set back makes a node drop announces until it
// passes the second it held (nothing here can help that); an interval under
// a second is met as a second.
#include "announce.hpp"

#include <chrono>
#include <cmath>
#include <map>
#include <string>

#include "reticulum/stack.hpp"

namespace tessera {
namespace {

double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const double g_loaded = wall_now();  // when the extension was loaded

std::mutex g_seconds_mutex;
std::map<std::string, long long> g_last_second;  // destination hash -> second of its last announce

std::string hash_of(nb::handle destination) { return nb::cast<std::string>(nb::str(rns::destination_hexhash(destination))); }

}  // namespace

double announce_delay(nb::handle destination) {
    std::string hash = hash_of(destination);
    long long last = static_cast<long long>(std::floor(g_loaded));
    {
        std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(g_seconds_mutex);
        if (auto it = g_last_second.find(hash); it != g_last_second.end()) last = std::max(last, it->second);
    }
    double now = wall_now();
    // Into the next second, with a little room for clocks that read a second's edge differently.
    return now >= static_cast<double>(last + 1) ? 0.0 : static_cast<double>(last + 1) - now + 0.01;
}

void announce_now(nb::handle destination) {
    std::string hash = hash_of(destination);
    rns::announce(destination);
    long long second = static_cast<long long>(std::floor(wall_now()));
    std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(g_seconds_mutex);
    long long& last = g_last_second[hash];
    last = std::max(last, second);
}

void Announcer::start(nb::object destination, double interval) {
    stop();
    auto state = std::make_shared<State>();
    state_ = state;
    nb::object run = nb::cpp_function([destination, state, interval]() {
        auto period = std::chrono::duration<double>(std::max(interval, 1.0));
        for (;;) {
            {
                nb::gil_scoped_release release;
                std::unique_lock<std::mutex> lock(state->mutex);
                if (state->cv.wait_for(lock, period, [&] { return state->stop; })) return;
            }
            try {
                double delay = announce_delay(destination);
                if (delay > 0) {
                    nb::gil_scoped_release release;
                    std::unique_lock<std::mutex> lock(state->mutex);
                    if (state->cv.wait_for(lock, std::chrono::duration<double>(delay), [&] { return state->stop; })) return;
                }
                announce_now(destination);
            } catch (nb::python_error& e) {
                e.discard_as_unraisable("tessera: announcing");
            }
        }
    });
    nb::module_::import_("threading")
        .attr("Thread")(nb::arg("target") = run, nb::arg("name") = "tessera announce", nb::arg("daemon") = true)
        .attr("start")();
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

}  // namespace tessera

// When a server's destination is announced; the plan is in announce.cpp.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "common.hpp"

namespace tessera {

// Seconds to wait before `destination` may be announced so that nodes take
// the announce (none when it may go out now).
double announce_delay(nb::handle destination);
// Announces `destination` now and notes the second.
void announce_now(nb::handle destination);

// Announces a destination again every `interval` seconds on a daemon
// thread of its own, from start() until stop() (or destruction).
class Announcer {
public:
    ~Announcer() { stop(); }
    void start(nb::object destination, double interval);  // with the GIL
    void stop();                                           // any thread, GIL or not

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool stop = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace tessera

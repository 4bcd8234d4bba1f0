// serve_forever(), __aenter__ and __aexit__ of the servers.
//
// Plan. Each is a tessera awaitable run by the awaiting task on its loop.
// serve_forever() waits on the HttpServer's _stopped(), which its stop()
// ends; a cancellation (Ctrl-C under asyncio.run, a task cancelled) stops
// the server on the way out and goes on as the cancellation. Threads: the
// loop's only. Worst case: the server stopped from another task while
// serve_forever() waits (it returns; nothing to stop).
#include "serving.hpp"

#include "awaitable.hpp"
#include "support.hpp"

namespace tessera {

namespace {

bool running(nb::handle self) { return nb::cast<bool>(self.attr("is_running")); }

}  // namespace

nb::object serve_forever(nb::handle self, nb::handle server) {
    auto wait = [self, server](nb::object) {
        return Step::await(
            server.attr("_stopped")(), [](nb::object) { return Step::done(); },
            [self](nb::python_error& e) {
                nb::object error = nb::borrow(e.value());
                if (!running(self)) reraise(error);
                return Step::await(self.attr("stop")(), [error](nb::object) -> Step { reraise(error); });
            });
    };
    return make_async(
        [self, wait]() {
            if (!running(self)) return Step::await(self.attr("start")(), wait);
            return wait(nb::none());
        },
        {nb::borrow(self), nb::borrow(server)});
}

nb::object enter_serving(nb::handle self) {
    return make_async(
        [self]() {
            auto result = [self](nb::object) { return Step::done(nb::borrow(self)); };
            if (running(self)) return result(nb::none());
            return Step::await(self.attr("start")(), result);
        },
        {nb::borrow(self)});
}

nb::object exit_serving(nb::handle self) {
    return make_async(
        [self]() {
            if (!running(self)) return Step::done();
            return Step::await(self.attr("stop")(), [](nb::object) { return Step::done(); });
        },
        {nb::borrow(self)});
}

}  // namespace tessera

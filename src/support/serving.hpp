// Running a server from asyncio code: serve_forever() and `async with`,
// for HttpServer and tessera.asgi.AsgiServer alike. See serving.cpp.
#pragma once

#include "common.hpp"

namespace tessera {

// `self` has start(), stop() and is_running; `server` is the HttpServer
// that carries its requests (self, or the one it holds). serve_forever()
// starts self unless it runs, waits until `server` stops, and stops self
// when the wait ends any other way (a cancellation). Awaitables, as
// start() and stop().
nb::object serve_forever(nb::handle self, nb::handle server);
nb::object enter_serving(nb::handle self);  // __aenter__: start unless running; the result is self
nb::object exit_serving(nb::handle self);   // __aexit__: stop unless stopped already

}  // namespace tessera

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

// Binds __aenter__ and __aexit__ (enter_serving, exit_serving) on a server class.
template <class T>
void bind_async_with(nb::class_<T>& cls, const char* enter_doc, const char* exit_doc) {
    cls.def("__aenter__", &enter_serving, nb::sig("def __aenter__(self) -> collections.abc.Awaitable[typing.Self]"),
            enter_doc)
        .def("__aexit__", [](nb::handle self, nb::handle, nb::handle, nb::handle) { return exit_serving(self); },
             nb::arg("exc_type").none(), nb::arg("exc").none(), nb::arg("traceback").none(),
             nb::sig("def __aexit__(self, exc_type: type[BaseException] | None, exc: BaseException | None, "
                     "traceback: types.TracebackType | None) -> collections.abc.Awaitable[None]"),
             exit_doc);
}

}  // namespace tessera

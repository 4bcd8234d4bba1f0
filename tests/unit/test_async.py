"""The package's awaitable operations under asyncio: awaited, run, made
tasks, cancelled by a time-out, and awaiting other awaitables."""

import asyncio
import collections.abc
import gc
import weakref

import pytest

from tessera.asgi import AsgiServer
from tessera.server import HttpServer, await_in_sync
from tessera.types import HttpResponse


class Sentinel:
    pass


class Writer:
    def __init__(self):
        self.data = b""

    def write(self, data):
        self.data += data

    def flush(self):
        pass


def test_operations_are_coroutines_to_asyncio(fake_stack):
    op = HttpServer(1).stop()
    assert isinstance(op, collections.abc.Coroutine)
    assert asyncio.iscoroutine(op)
    op.close()


@pytest.mark.parametrize("run", [
    lambda op: asyncio.run(op),
    lambda op: asyncio.run(asyncio.wait_for(op, 5)),
    lambda op: asyncio.run(_as_task(op)),
    lambda op: await_in_sync(op),
])
def test_send_awaits_a_handler_coroutine_however_it_is_run(run):
    async def handler_result():
        await asyncio.sleep(0.01)  # really suspends: the loop must drive it
        return HttpResponse(201, body=b"later")

    writer = Writer()
    assert run(HttpServer(1)._send_response(writer, handler_result())) is None
    assert writer.data == b"HTTP/1.1 201 Created\r\nContent-Length: 5\r\n\r\nlater"


async def _as_task(op):
    return await asyncio.create_task(op)


def test_timeout_cancels_what_the_operation_awaits():
    cancelled = []

    async def never():
        try:
            await asyncio.sleep(60)
        except asyncio.CancelledError:
            cancelled.append(True)
            raise

    writer = Writer()
    with pytest.raises(asyncio.TimeoutError):
        asyncio.run(asyncio.wait_for(HttpServer(1)._send_response(writer, never()), 0.05))
    assert cancelled == [True] and writer.data == b""


def test_errors_of_the_awaited_object_propagate():
    async def boom():
        await asyncio.sleep(0)
        raise LookupError("from the handler")

    with pytest.raises(LookupError, match="from the handler"):
        asyncio.run(HttpServer(1)._send_response(Writer(), boom()))


def test_a_finished_operation_cannot_be_resumed(fake_stack):
    op = HttpServer(1).stop()
    with pytest.raises(StopIteration):
        op.send(None)
    with pytest.raises(RuntimeError):
        op.send(None)
    with pytest.raises(KeyError):
        HttpServer(1).stop().throw(KeyError("before start"))


# What a handler or an application keeps of its server (an operation not
# awaited, a decorator) holds the server where the collector sees it: the
# cycle handler -> kept -> server -> handler is freed.
@pytest.mark.parametrize("kind", ["start", "stop", "route", "asgi start", "asgi stop"])
def test_what_a_handler_keeps_of_its_server_is_collected_with_it(kind):
    sentinel = Sentinel()
    if kind.startswith("asgi"):
        async def owner(scope, receive, send):
            pass

        server = AsgiServer(owner, 1)
        owner.kept = getattr(server, kind.split()[1])()
    else:
        def owner(request):
            return HttpResponse(200)

        server = HttpServer(1)
        server.add_handler("/", owner)
        owner.kept = server.route("/other") if kind == "route" else getattr(server, kind)()
    owner.sentinel = sentinel
    alive = weakref.ref(sentinel)
    del server, owner, sentinel
    gc.collect()
    assert alive() is None

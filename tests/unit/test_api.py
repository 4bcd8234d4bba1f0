"""serve_forever() and `async with` for HttpServer and AsgiServer, against
the small fake stack: their lifecycle needs no network (tests/peers/
api_server.py and the README's examples serve through them over a real one)."""

import asyncio

import pytest

from tessera.asgi import AsgiServer
from tessera.server import HttpServer


async def until(predicate):
    while not predicate():
        await asyncio.sleep(0.01)


def lifespan_app(events):
    async def app(scope, receive, send):
        if scope["type"] == "lifespan":
            while True:
                message = await receive()
                events.append(message["type"])
                await send({"type": message["type"] + ".complete"})
                if message["type"] == "lifespan.shutdown":
                    return
    return app


@pytest.fixture(params=["HttpServer", "AsgiServer"])
def made(request, fake_stack, tmp_path):
    """A server of either kind, the events of its application's lifespan, and its HttpServer."""
    events = []
    identity = str(tmp_path / "id")
    if request.param == "HttpServer":
        server = HttpServer(80, identity_path=identity)
        return server, events, server
    server = AsgiServer(lifespan_app(events), 80, identity_path=identity)
    return server, events, server.server


def test_serve_forever_starts_and_a_cancellation_stops_it(made):
    server, events, http = made

    async def main():
        task = asyncio.create_task(server.serve_forever())
        await until(lambda: server.is_running)
        destination = http._destination
        assert destination.accepting
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return destination

    destination = asyncio.run(main())
    assert not server.is_running and destination.accepting is False
    assert events in ([], ["lifespan.startup", "lifespan.shutdown"])


def test_serve_forever_returns_once_stopped_elsewhere(made):
    server, events, _ = made

    async def main():
        await server.start()
        task = asyncio.create_task(server.serve_forever())  # running already: not started again
        await asyncio.sleep(0)
        assert not task.done()
        await server.stop()
        await asyncio.wait_for(task, 5)

    asyncio.run(main())
    assert not server.is_running
    assert events in ([], ["lifespan.startup", "lifespan.shutdown"])


def test_async_with_starts_and_stops_on_the_way_out(made):
    server, events, _ = made

    async def main():
        async with server as entered:
            assert entered is server and server.is_running
        assert not server.is_running
        with pytest.raises(KeyError):
            async with server:
                raise KeyError("inside")  # not swallowed
        assert not server.is_running
        async with server:
            await server.stop()  # stopped inside: leaving stops nothing more

    asyncio.run(main())
    assert events in ([], ["lifespan.startup", "lifespan.shutdown"] * 3)

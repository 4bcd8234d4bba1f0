"""Bodies in pieces over real Reticulum on loopback: answers produced by
iterables, asynchronous iterables and files; the client's stream() and its
bodies in pieces; streamed routes taking uploads in pieces; serve_file's
validators and ranges. The server is tests/peers/large_server.py in a
process of its own."""

import asyncio
import email.utils
import gc
import hashlib
import os
import random
import sys

import pytest
import RNS

from conftest import PEERS
from tessera import HttpClient, HttpRequest, HttpResponse
from tessera.client import TransportError

sys.path.insert(0, str(PEERS))
from bodies import PIECE, generated as pieces  # noqa: E402


@pytest.fixture
def www(tmp_path):
    root = tmp_path / "www"
    root.mkdir()
    return root


@pytest.fixture
def server(start_server, www):
    return start_server(app="large_server.py", extra=["--root", str(www)])


@pytest.fixture
def client(server, tmp_path):
    return HttpClient(server.hexhash, server.port, identity_path=str(tmp_path / "client-id"),
                      max_response_size=1024)


def run(coro):
    return asyncio.run(coro)


MIB = 1024 * 1024


@pytest.fixture
def small_server(start_server, www):
    """max_request_size 2 MiB: streamed routes take more, whole-body ones do not."""
    return start_server(app="large_server.py", extra=["--root", str(www), "--max-request-size", str(2 * MIB)])


@pytest.fixture
def small_client(small_server, tmp_path):
    return HttpClient(small_server.hexhash, small_server.port, identity_path=str(tmp_path / "client-id"))


def chunks(data: bytes, size: int = 100_000):
    for at in range(0, len(data), size):
        yield data[at:at + size]


@pytest.mark.parametrize("path, size, chunked", [
    ("/upload", 16 * MIB, False),     # async for, under a Content-Length
    ("/upload-sync", 4 * MIB, True),  # for in a plain function, chunked
])
def test_streamed_route_takes_a_body_over_max_request_size_in_pieces(small_client, path, size, chunked):
    data = random.Random(size).randbytes(size)

    async def go():
        answer = await small_client.post(path, chunks(data) if chunked else data)
        await small_client.close()
        return answer
    answer = run(go())
    assert answer.status == 200
    assert answer.headers["x-sha256"] == hashlib.sha256(data).hexdigest()
    assert answer.headers["x-size"] == str(size)
    assert answer.headers["x-body-type"] == "RequestStream"
    assert int(answer.headers["x-pieces"]) > 16  # handed on as they arrived, not whole


def test_upload_limits_per_route(small_client, small_server):
    cases = [  # path, body, status, body type seen by the handler
        ("/upload-small", os.urandom(MIB // 2), 200, "RequestStream"),
        ("/upload-small", os.urandom(2 * MIB), 413, None),          # announced length over its max_size
        ("/upload-small", chunks(os.urandom(2 * MIB)), 413, None),  # chunked: cut at its max_size
        ("/upload-whole", os.urandom(MIB), 200, "bytes"),           # a whole body, as before
        ("/upload-whole", os.urandom(3 * MIB), 413, None),          # max_request_size still applies
    ]

    async def go():
        answers = [await small_client.post(path, body) for path, body, _, _ in cases]
        await small_client.close()
        return answers
    for (path, _, status, kind), answer in zip(cases, run(go())):
        assert (path, answer.status) == (path, status)
        assert answer.headers.get("x-body-type") == kind
    # The handler cut short by the 413 saw its iteration fail.
    small_server.expect_stdout(lambda line: line == "upload failed: Request too large", 30.0, "the failed upload")


def test_link_closing_mid_upload_ends_the_handlers_iteration_with_an_error(small_client, small_server):
    def produce():
        yield from chunks(os.urandom(MIB))
        raise RuntimeError("producer failed")  # the client tears the link down

    async def go():
        with pytest.raises(RuntimeError, match="producer failed"):
            await small_client.post("/upload", produce())
    run(go())
    small_server.expect_stdout(lambda line: line == "upload failed: Link closed", 30.0, "the failed upload")


def test_repr_of_a_message_whose_body_comes_in_pieces():
    def produce():
        yield b"x"
    assert repr(HttpResponse(200, body=produce())).endswith("body=<generator>)")
    assert repr(HttpResponse(200, body=b"abc")).endswith("body_len=3)")
    assert repr(HttpRequest("PUT", "/", body=iter([b"x"]))).endswith("body=<list_iterator>)")


@pytest.mark.parametrize("path, framing", [
    ("/gen/3000000", ("transfer-encoding", "chunked")),
    ("/agen/3000000", ("transfer-encoding", "chunked")),
    ("/sized/3000000", ("content-length", "3000000")),
    ("/gen/1", ("transfer-encoding", "chunked")),
])
def test_answers_produced_in_pieces_arrive_whole(client, path, framing):
    async def go():
        async with client.stream("GET", path) as response:
            assert response.status == 200
            assert response.headers[framing[0]] == framing[1]
            got = bytearray()
            async for piece in response:
                got += piece
        # The link is kept after a body read to its end.
        again = await client.request("/gen/5")
        await client.close()
        return bytes(got), again
    got, again = run(go())
    assert got == pieces(int(path.rsplit("/", 1)[1]))  # over max_response_size: no limit when streamed
    assert again.body == pieces(5)


def test_a_producer_waiting_after_a_large_piece_still_has_that_piece_arrive_whole(client, server, tmp_path):
    # Pieces that are not multiples of the link's piece leave short tails;
    # the one after the first piece must arrive while the producer waits
    # (it resumes only once the client has the whole first piece).
    sizes = (PIECE, 40_000, 100_001, 7)  # large_server.py's PAUSED_SIZES
    data = random.Random(7).randbytes(sum(sizes))
    other = HttpClient(server.hexhash, server.port, identity_path=str(tmp_path / "other-id"))

    async def go():
        async with client.stream("GET", "/paused") as response:
            assert response.headers["content-length"] == str(len(data))
            pieces_in = aiter(response)
            got = bytearray()
            while len(got) < PIECE:
                got += await asyncio.wait_for(anext(pieces_in), 30)
            assert bytes(got) == data[:PIECE]
            assert (await other.get("/resume")).body == b"resumed"
            async for piece in pieces_in:
                got += piece
        await other.close()
        await client.close()
        return bytes(got)
    assert run(go()) == data


def test_body_shorter_than_its_length_ends_the_link_and_the_next_request_reconnects(client):
    async def go():
        with pytest.raises(TransportError):
            await client.get("/short/100000")
        answer = await client.get("/gen/10")
        await client.close()
        return answer
    assert run(go()).body == pieces(10)


def test_streamed_answer_left_half_way_stops_the_producer_and_the_next_request_is_right(client, server):
    async def go():
        async with client.stream("GET", "/endless") as response:
            got = 0
            async for piece in response:
                got += len(piece)
                if got > 1_000_000:
                    break
        answer = await client.get("/gen/100")
        await client.close()
        return answer
    answer = run(go())
    assert answer.status == 200 and answer.body == pieces(100)
    server.expect_stdout(lambda line: line == "closed endless", 30.0, "the producer closed")


def test_request_bodies_in_pieces(client, tmp_path):
    data = os.urandom(2_000_003)
    file = tmp_path / "up.bin"
    file.write_bytes(data)

    def produce():
        for at in range(0, len(data), 100_000):
            yield data[at:at + 100_000]

    async def aproduce():
        for piece in produce():
            await asyncio.sleep(0)
            yield piece

    async def go():
        answers = [await client.post("/upload", produce()), await client.post("/upload", aproduce())]
        with open(file, "rb") as f:
            answers.append(await client.post("/upload", f, {"Content-Length": str(len(data))}))
            assert f.closed
        async with client.stream("POST", "/upload", body=produce()) as response:
            answers.append(response)
        await client.close()
        return answers
    for answer in run(go()):
        assert answer.headers["x-sha256"] == hashlib.sha256(data).hexdigest()


def test_serve_file_conditions_and_ranges(client, www):
    data = os.urandom(100_000)
    (www / "f.bin").write_bytes(data)

    async def go():
        whole = await client.get("/files/f.bin")
        etag, modified = whole.headers["etag"], whole.headers["last-modified"]
        later = email.utils.formatdate(os.stat(www / "f.bin").st_mtime + 60, usegmt=True)
        cases = {
            "whole": ({}, 200, data),
            "etag matches": ({"If-None-Match": etag}, 304, None),
            "weak etag in a list": ({"If-None-Match": f'"x", W/{etag}'}, 304, None),
            "other etag": ({"If-None-Match": '"x"'}, 200, data),
            "not modified since": ({"If-Modified-Since": later}, 304, None),
            "modified since": ({"If-Modified-Since": "Mon, 01 Jan 1990 00:00:00 GMT"}, 200, data),
            "range": ({"Range": "bytes=10-19"}, 206, data[10:20]),
            "open range": ({"Range": "bytes=99990-"}, 206, data[99990:]),
            "suffix range": ({"Range": "bytes=-5"}, 206, data[-5:]),
            "range past the end": ({"Range": "bytes=100000-"}, 416, None),
            "if-range matches": ({"Range": "bytes=0-0", "If-Range": etag}, 206, data[:1]),
            "if-range by date": ({"Range": "bytes=0-0", "If-Range": modified}, 206, data[:1]),
            "if-range stale": ({"Range": "bytes=0-0", "If-Range": '"old"'}, 200, data),
            "several ranges": ({"Range": "bytes=0-1,5-6"}, 200, data),
        }
        got = {}
        for name, (headers, _, _) in cases.items():
            got[name] = await client.get("/files/f.bin", headers)
        head = await client.request("/files/f.bin", method="HEAD")
        missing = await client.get("/files/nothing")
        await client.close()
        return cases, got, head, missing, etag

    client._max_response_size = 1 << 20
    cases, got, head, missing, etag = run(go())
    for name, (_, status, body) in cases.items():
        answer = got[name]
        assert answer.status == status, name
        if status == 304:
            assert answer.body in (None, b"") and answer.headers["etag"] == etag, name
        elif status == 416:
            assert answer.headers["content-range"] == "bytes */100000", name
        else:
            assert answer.body == body, name
    assert got["range"].headers["content-range"] == "bytes 10-19/100000"
    assert head.status == 200 and head.headers["content-length"] == "100000" and not head.body
    assert missing.status == 404


def test_pieces_sent_are_freed_without_the_cycle_collector(small_client):
    """A delivered piece's packet (and its bytes) goes when the channel lets it
    go, not whenever the cycle collector runs: else a sender holds hundreds."""
    data = os.urandom(2 * MIB)

    async def go():
        answer = await small_client.post("/upload", data)
        await small_client.close()
        return answer
    gc.collect()
    gc.disable()
    try:
        answer = run(go())
        gc.set_debug(gc.DEBUG_SAVEALL)
        gc.collect()
        left = [o for o in gc.garbage if isinstance(o, RNS.Packet) and o.context == RNS.Packet.CHANNEL]
    finally:
        gc.set_debug(0)
        gc.garbage.clear()
        gc.enable()
    assert answer.headers["x-sha256"] == hashlib.sha256(data).hexdigest()
    assert len(left) < 8, f"{len(left)} sent channel packets left to the cycle collector"

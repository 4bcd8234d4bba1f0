"""Repeated header fields end to end over real Reticulum: a handler sends two
Set-Cookie fields, a client sends a field twice, and each side sees all of
them."""

import asyncio
import json

from tessera.client import HttpClient


def test_repeated_fields_reach_the_other_side(start_server, tmp_path):
    server = start_server(app="fields_server.py", name="fields")

    async def exchanges():
        async with HttpClient(server.hexhash, server.port, identity_path=str(tmp_path / "client-id")) as client:
            return await client.get("/cookies"), await client.get("/show", {"X-Dup": ["1", "2"], "X-One": "x"})

    cookies, shown = asyncio.run(exchanges())
    assert [value for name, value in cookies.header_items() if name == "set-cookie"] == ["a=1; Path=/", "b=2"]
    assert cookies.headers["set-cookie"] == "b=2"
    seen = json.loads(shown.body)
    assert (seen["headers"]["x-dup"], seen["headers"]["x-one"]) == ("1, 2", "x")
    assert [pair for pair in seen["items"] if pair[0].startswith("x-")] == [["x-dup", "1"], ["x-dup", "2"], ["x-one", "x"]]

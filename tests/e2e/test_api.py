"""The request and answer API: json= and params= on the client's methods,
routes and files found by the path without the query, raise_for_status(), a
method that is not a token (refused before anything is sent), end to end over
real Reticulum (unit/test_api.py has the servers' lifecycle)."""

import asyncio
import json

import pytest

from tessera.client import HttpClient
from tessera.types import HttpSerializerError, HttpStatusError


@pytest.fixture
def api(start_server, tmp_path):
    files = tmp_path / "files"
    files.mkdir()
    (files / "a.txt").write_bytes(b"alpha\n")
    (files / "a b.txt").write_bytes(b"spaced\n")
    (tmp_path / "secret").write_bytes(b"secret\n")
    return start_server(app="api_server.py", name="api", extra=["--files", str(files), "--max-request-size", "4096"])


def exchanges(server, tmp_path, run):
    async def main():
        async with HttpClient(server.hexhash, server.port, identity_path=str(tmp_path / "client-id")) as client:
            return await run(client)
    return asyncio.run(main())


CALLS = {
    "params encoded as a form": (
        lambda c: c.get("/echo/a", params={"q": "x y&z", "n": 3, "tag": ["a", "b"]}),
        {"method": "GET", "target": "/echo/a?q=x+y%26z&n=3&tag=a&tag=b", "path": "/echo/a",
         "query": "q=x+y%26z&n=3&tag=a&tag=b"}),
    "params join the path's query": (
        lambda c: c.get("/echo/a?x=1", params=[("y", "\u00e9")]), {"target": "/echo/a?x=1&y=%C3%A9"}),
    "params after a bare question mark": (
        lambda c: c.get("/echo/a?", params={"y": "1"}), {"target": "/echo/a?y=1"}),
    "params as an encoded query": (
        lambda c: c.delete("/echo/a", params="raw=%20"), {"method": "DELETE", "target": "/echo/a?raw=%20"}),
    "no params, no change": (lambda c: c.get("/echo/a", params={}), {"target": "/echo/a", "query": ""}),
    "json as the body": (
        lambda c: c.post("/echo/j", json={"\u00e9": [1, None]}),
        {"method": "POST", "content_type": "application/json", "body": '{"\u00e9":[1,null]}'}),
    "json under a given Content-Type": (
        lambda c: c.put("/echo/j", headers={"content-TYPE": "application/x+json"}, json=[1]),
        {"content_type": "application/x+json", "body": "[1]"}),
    "json and params on request()": (
        lambda c: c.request("/echo/r", "PATCH", json="s", params={"a": "b"}),
        {"method": "PATCH", "target": "/echo/r?a=b", "body": '"s"', "content_type": "application/json"}),
    "path percent-decoded, query as sent": (
        lambda c: c.get("/echo/a%20b?x=%20"), {"path": "/echo/a b", "query": "x=%20"}),
}


def test_json_and_params_and_what_the_handler_reads(api, tmp_path):
    async def run(client):
        answers = [await call(client) for call, _ in CALLS.values()]
        async with client.stream("POST", "/echo/s", json={"k": 1}, params={"p": "1"}) as streamed:
            body = b"".join([piece async for piece in streamed])
            streamed_type = streamed.headers.get("Content-Type")
        return answers, body, streamed_type

    answers, streamed, streamed_type = exchanges(api, tmp_path, run)
    for (name, (_, expected)), answer in zip(CALLS.items(), answers):
        assert answer.status == 200, name
        assert answer.headers.get("Content-Type") == "application/json", name
        seen = answer.json()
        assert {k: seen[k] for k in expected} == expected, name
    assert streamed_type == "application/json"
    seen = json.loads(streamed)
    assert (seen["target"], seen["content_type"], seen["body"]) == ("/echo/s?p=1", "application/json", '{"k":1}')


def test_body_and_json_together_are_refused_at_once():
    client = HttpClient("00" * 16, 80)
    with pytest.raises(ValueError, match="either `body` or `json`"):
        client.post("/x", b"body", json={"a": 1})
    with pytest.raises(TypeError, match="path as text"):
        client.get(b"/x", params={"a": 1})


def test_routes_and_files_see_the_path_without_the_query(api, tmp_path):
    async def run(client):
        files = [await client.get(path) for path in ("/files/a.txt?x=1", "/files/a%20b.txt", "/files/..%2Fsecret")]
        # Taken by the streamed route, query and all (its handler reads a RequestStream).
        upload = await client.put("/upload?name=n", b"x" * 3000)
        return files, upload

    files, upload = exchanges(api, tmp_path, run)
    assert [(r.status, r.body) for r in files[:2]] == [(200, b"alpha\n"), (200, b"spaced\n")]
    assert files[2].status == 404
    assert (upload.status, upload.text) == (201, "3000 name=n")


def test_raise_for_status(api, tmp_path):
    async def run(client):
        missing = await client.get("/status/404")
        with pytest.raises(HttpStatusError) as error:
            missing.raise_for_status()
        fine = (await client.get("/status/200")).raise_for_status().text
        async with client.stream("GET", "/status/503") as streamed:
            with pytest.raises(HttpStatusError) as streamed_error:
                streamed.raise_for_status()
        return missing, error.value, fine, streamed_error.value

    missing, error, fine, streamed_error = exchanges(api, tmp_path, run)
    assert str(error) == "Client error: 404 Not Found" and error.response is missing
    assert error.response.body == b"as asked" and fine == "as asked"
    assert str(streamed_error) == "Server error: 503 Service Unavailable"
    assert streamed_error.response.status == 503 and streamed_error.response.body is None


def test_a_method_that_is_not_a_token_never_reaches_the_server(api, tmp_path):
    async def run(client):
        fresh = HttpClient(api.hexhash, api.port, identity_path=str(tmp_path / "client-id"))
        with pytest.raises(HttpSerializerError, match="method"):
            await fresh.request("GET", "/items/4")  # the arguments swapped: the method is "/items/4"
        assert fresh._link is None  # nothing was sent: not even a link was opened
        await client.get("/echo/first")
        link = client._link
        with pytest.raises(HttpSerializerError, match="method"):
            await client.request("GET", "/items/4")
        await client.get("/echo/second")
        return client._link is link

    assert exchanges(api, tmp_path, run)  # the link went on
    api.expect_stdout(lambda line: " GET /echo/second " in line, what="the second request's access line")
    requests = [line for line in api.stdout_lines if line.startswith("<")]
    assert [line.split()[1:3] for line in requests] == [["GET", "/echo/first"], ["GET", "/echo/second"]]

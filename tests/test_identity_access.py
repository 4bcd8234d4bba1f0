"""Who calls: a client that identifies on its link, what a handler sees of
its peer, and allow lists, answered at once (401 anonymous, 403 unlisted)."""

import asyncio
import json
import subprocess
import sys
import time

import pytest
import RNS

from conftest import wait_for
from tessera import HttpClient, HttpServer
from tessera.server import current_peer


@pytest.fixture
def identities(tmp_path):
    """Client identity files: name -> (path, identity hash in hex)."""
    out = {}
    for name in ("listed", "unlisted"):
        identity = RNS.Identity()
        path = tmp_path / f"{name}-identity"
        identity.to_file(str(path))
        out[name] = (path, identity.hash.hex())
    return out


def ask(server, path, identity, identify, method="GET", body=None):
    """One request on a link of its own; returns the response and the link's id."""
    async def run():
        async with HttpClient(server.hash, server.port, identity_path=str(identity), identify=identify,
                              request_timeout=20) as client:
            response = await client.request(path, method, body=body)
            return response, client._link.link_id.hex()
    return asyncio.run(run())


def whoami(server, identity, identify, path="/whoami"):
    response, link_id = ask(server, path, identity, identify)
    assert response.status == 200
    return json.loads(response.body), link_id


@pytest.fixture
def peers(start_server, identities):
    return start_server(app="peer_server.py", name="peers", extra=["--route-allow", identities["listed"][1]])


@pytest.mark.parametrize("path", ["/whoami", "/whoami-async"])
@pytest.mark.parametrize("identify", [True, False])
def test_handler_sees_its_peer(peers, identities, identify, path):
    identity, expected = identities["listed"]
    peer, link_id = whoami(peers, identity, identify, path)
    assert peer["identity"] == (expected if identify else None)
    assert peer["link_id"] == link_id
    assert peer["hops"] == 1
    assert peer["rtt"] > 0


def test_no_peer_outside_a_handler():
    assert current_peer() is None


def write_allow(path, *hashes):
    lines = ["# who may call", ""] + [f"<{h}>  # a client" for h in hashes]
    path.write_text("\n".join(lines) + "\n")


@pytest.fixture
def allow_file(tmp_path, identities):
    path = tmp_path / "allow"
    write_allow(path, identities["listed"][1])
    return path


@pytest.fixture
def guarded(start_server, allow_file):
    return start_server(extra=["--allow", str(allow_file)], name="guarded")


def check_refusal(response, status):
    assert response.status == status
    if status == 401:
        assert response.headers["www-authenticate"] == "Reticulum-Identify"
        assert b"identification" in response.body
    elif status == 403:
        assert b"not allowed" in response.body


# Every answer comes at once: a refusal is never dropped, so the request never
# waits out its time-out (which would fail it with TransportError).
@pytest.mark.parametrize("who, identify, status", [
    ("listed", True, 200),
    ("unlisted", True, 403),
    ("listed", False, 401),
])
def test_server_allow_list(guarded, identities, who, identify, status):
    response, _ = ask(guarded, "/anything", identities[who][0], identify)
    check_refusal(response, status)
    if status == 200:
        assert response.body == b"Hello world!"


@pytest.mark.parametrize("path, who, identify, status", [
    ("/private", "listed", True, 200),
    ("/private", "unlisted", True, 403),
    ("/private", "listed", False, 401),
    ("/whoami", "unlisted", False, 200),  # other routes stay open
])
def test_route_allow_list(peers, identities, path, who, identify, status):
    response, _ = ask(peers, path, identities[who][0], identify)
    check_refusal(response, status)


def test_allow_file_change_takes_effect(guarded, identities, allow_file):
    def status(who):
        return ask(guarded, "/", identities[who][0], True)[0].status

    assert (status("listed"), status("unlisted")) == (200, 403)
    write_allow(allow_file, identities["listed"][1], identities["unlisted"][1])
    assert (status("listed"), status("unlisted")) == (200, 200)
    write_allow(allow_file, identities["unlisted"][1])
    assert (status("listed"), status("unlisted")) == (403, 200)
    allow_file.unlink()  # a list that cannot be read admits no one
    assert (status("listed"), status("unlisted")) == (403, 403)


@pytest.mark.parametrize("allow, error", [
    (["zz"], ValueError),
    (["ab" * 15], ValueError),
    ([b"short"], ValueError),
    ([12], ValueError),
    (12, TypeError),
])
def test_bad_allow_list_is_refused_at_once(allow, error):
    with pytest.raises(error):
        HttpServer(8080, allow=allow)
    with pytest.raises(error):
        HttpServer(8080).route("/", allow=allow)


def test_bad_allow_file_is_refused(tmp_path):
    bad = tmp_path / "allow"
    bad.write_text("ab" * 16 + "\nnot a hash\n")
    with pytest.raises(ValueError, match="line 2"):
        HttpServer(8080, allow=bad)
    with pytest.raises(FileNotFoundError):
        HttpServer(8080, allow=tmp_path / "missing")


def test_command_line_allow_file_missing_is_a_usage_error(tmp_path):
    run = subprocess.run([sys.executable, "-m", "tessera.server", "8080", "--allow", str(tmp_path / "missing"),
                          "--identity", str(tmp_path / "id")], capture_output=True, text=True, timeout=60)
    assert run.returncode == 2
    assert run.stderr.startswith("Error: ") and "missing" in run.stderr


# ---- announces ----

@pytest.fixture
def timed_announces(fake_stack):
    """The fake stack's destinations (all of one hash, as one identity's are)
    note the wall-clock time of each announce."""
    times = []

    class Destination(fake_stack.Destination):
        def __init__(self, *args):
            super().__init__(*args)
            self.hexhash = "ab" * 16

        def announce(self, app_data=None):
            times.append(time.time())

    fake_stack.Destination = Destination
    return times


def test_restart_announces_in_a_later_second(timed_announces, tmp_path):
    # Nodes drop an announce from the second they already hold: a restart
    # must announce in a later one.
    server = HttpServer(8080, identity_path=str(tmp_path / "id"))
    asyncio.run(server.start())
    asyncio.run(server.stop())
    asyncio.run(server.start())
    asyncio.run(server.stop())
    first, second = timed_announces
    assert int(second) > int(first)


def test_announces_again_at_its_interval(timed_announces, tmp_path):
    server = HttpServer(8080, identity_path=str(tmp_path / "id"), announce_interval=1)
    asyncio.run(server.start())
    try:
        wait_for(lambda: len(timed_announces) >= 3, 10, "announces")
    finally:
        asyncio.run(server.stop())
    assert all(int(b) > int(a) for a, b in zip(timed_announces, timed_announces[1:]))

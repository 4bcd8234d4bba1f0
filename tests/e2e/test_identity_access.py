"""Who calls: a client that identifies on its link, what a handler sees of
its peer, and allow lists, answered at once (401 anonymous, 403 unlisted);
unit/test_identity_access.py has the lists' checks that need no network."""

import asyncio
import json
import subprocess
import sys

import pytest
import RNS

from tessera import HttpClient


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


def test_command_line_allow_file_missing_is_a_usage_error(tmp_path):
    run = subprocess.run([sys.executable, "-m", "tessera.server", "8080", "--allow", str(tmp_path / "missing"),
                          "--identity", str(tmp_path / "id")], capture_output=True, text=True, timeout=60)
    assert run.returncode == 2
    assert run.stderr.startswith("Error: ") and "missing" in run.stderr

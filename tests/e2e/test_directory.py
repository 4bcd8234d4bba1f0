"""Finding sites: servers announce their name and port, and a node's
directory lists what it heard, as a page and as JSON."""

import html.parser
import json
import subprocess
import sys

import pytest

import tessera
from conftest import wait_for
from RNS.vendor import umsgpack


@pytest.fixture
def listening(node):
    """This node's directory, listening, and the announce handler it gave the stack."""
    Transport = node.rns.Transport
    before = list(Transport.announce_handlers)
    directory = tessera._Directory()
    directory.start()
    (handler,) = [h for h in Transport.announce_handlers if h not in before]
    yield directory, handler
    directory.stop()
    assert handler not in Transport.announce_handlers


@pytest.fixture
def directory(listening):
    return listening[0]


@pytest.fixture
def hear(listening):
    """Hands the directory an announce as the stack does: (hash, identity, app data)."""
    return listening[1].received_announce


def listed(directory, server):
    return next((s for s in directory.sites() if s["hash"] == server.hexhash), None)


def test_named_and_unnamed_servers_are_listed(directory, start_server):
    named = start_server(port=80, extra=["--name", "Field notes"], name="named")
    unnamed = start_server(port=8080, name="unnamed")
    first = wait_for(lambda: listed(directory, named), 15, "the named server in the directory")
    second = wait_for(lambda: listed(directory, unnamed), 15, "the unnamed server in the directory")
    assert {k: first[k] for k in ("name", "port", "hops", "url")} == {
        "name": "Field notes", "port": 80, "hops": 1, "url": f"http://{named.hexhash}.rns/"}
    assert {k: second[k] for k in ("name", "port", "hops", "url")} == {
        "name": None, "port": 8080, "hops": 1, "url": f"http://{unnamed.hexhash}.rns:8080/"}
    page = directory.html("127.0.0.1:8118")
    assert f'href="http://{named.hexhash}.rns/">Field notes</a>' in page
    assert f'href="http://{unnamed.hexhash}.rns:8080/"' in page
    sites = json.loads(directory.json())["sites"]
    assert {s["hash"] for s in sites} >= {named.hexhash, unnamed.hexhash}


def test_every_announce_carries_the_name(directory, start_server):
    server = start_server(extra=["--name", "again", "--announce-interval", "1"])
    first = wait_for(lambda: listed(directory, server), 15, "the server in the directory")
    later = wait_for(lambda: (s := listed(directory, server)) and s["heard"] > first["heard"] and s, 15,
                     "a later announce")
    assert (first["name"], later["name"]) == ("again", "again")


def test_a_name_too_long_is_a_usage_error(tmp_path):
    run = subprocess.run([sys.executable, "-m", "tessera.server", "80", "--name", "é" * 33,
                          "--identity", str(tmp_path / "id")], capture_output=True, text=True, timeout=60)
    assert run.returncode == 2
    assert run.stderr.startswith("Error: name must be 1 to 64 bytes")


# ---- what the network sends is checked and escaped ----

def crafted(node, name="site", port=80, claimed_port=None, data=None):
    """An announce as the stack would hand it on: (hash, identity, app data)."""
    RNS = node.rns
    identity = RNS.Identity()
    destination_hash = RNS.Destination.hash(identity, "HTTP", str(port))
    if data is None:
        data = umsgpack.packb([b"tessera", 1, name, port if claimed_port is None else claimed_port])
    return destination_hash, identity, data


class Cells(html.parser.HTMLParser):
    """The text of each table cell, and the tags seen."""

    def __init__(self, page):
        super().__init__()
        self.cells, self.tags, self._cell = [], [], None
        self.feed(page)

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        if tag == "td":
            self._cell = ""

    def handle_endtag(self, tag):
        if tag == "td":
            self.cells.append(self._cell)
            self._cell = None

    def handle_data(self, data):
        if self._cell is not None:
            self._cell += data


@pytest.mark.parametrize("name", [
    '<script>alert("owned")</script>',
    "Tom's \"café\" & <b>bar</b>",
    "tabs\tnewlines\n\\backslash\x01\x7f",
    "雪だるま ☃ \U0001f600",
])
def test_names_are_escaped_in_the_page_and_the_json(directory, hear, node, name):
    destination_hash, identity, data = crafted(node, name=name)
    hear(destination_hash, identity, data)
    page = directory.html('<i>"host"</i>')
    cells = Cells(page)
    assert name in cells.cells
    assert "script" not in cells.tags and "b" not in cells.tags and cells.tags.count("i") == 0
    (site,) = [s for s in json.loads(directory.json())["sites"] if s["hash"] == destination_hash.hex()]
    assert site["name"] == name


@pytest.mark.parametrize("case", [
    pytest.param(dict(data=b"plain app data"), id="other-bytes"),
    pytest.param(dict(data=b"\xc1\x94"), id="not-msgpack"),
    pytest.param(dict(data=umsgpack.packb([b"lxmf", 1, "site", 80])), id="other-tag"),
    pytest.param(dict(data=umsgpack.packb([b"tessera", 2, "site", 80])), id="other-version"),
    pytest.param(dict(data=umsgpack.packb([b"tessera", True, "site", 80])), id="bool-version"),
    pytest.param(dict(data=umsgpack.packb([b"tessera", 1, "site"])), id="no-port"),
    pytest.param(dict(data=umsgpack.packb([b"tessera", 1, "x" * 65, 80])), id="name-too-long"),
    pytest.param(dict(data=umsgpack.packb([b"tessera", 1, b"site", 80])), id="name-not-text"),
    pytest.param(dict(data=umsgpack.packb({"tessera": 1})), id="a-map"),
    pytest.param(dict(port=80, claimed_port=8080), id="port-not-its-hash"),
])
def test_announces_not_ours_or_claiming_another_port_are_ignored(directory, hear, node, case):
    bad = crafted(node, **case)
    hear(*bad)
    good = crafted(node, name="good", port=8080)
    hear(*good)
    ours = {bad[0].hex(), good[0].hex()}
    sites = [(s["hash"], s["name"], s["port"]) for s in directory.sites() if s["hash"] in ours]
    assert sites == [(good[0].hex(), "good", 8080)]


def test_an_announce_of_another_identity_or_none_is_ignored(directory, hear, node):
    destination_hash, _, data = crafted(node)
    hear(destination_hash, node.rns.Identity(), data)
    hear(destination_hash, None, data)
    assert destination_hash.hex() not in {s["hash"] for s in directory.sites()}

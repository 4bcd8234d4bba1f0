"""An identity file that exists but is no identity is reported, never
replaced: server and client refuse to start, and the file stays as it was."""

import asyncio
import os

import pytest

from tessera.client import HttpClient
from tessera.server import HttpServer

SERVER_HASH = "00112233445566778899aabbccddeeff"


def start_server(path):
    asyncio.run(HttpServer(4321, identity_path=path).start())


def start_client(path):
    asyncio.run(HttpClient(SERVER_HASH, 4321, identity_path=path, connect_timeout=1).connect())


@pytest.mark.parametrize("start", [start_server, start_client], ids=["server", "client"])
@pytest.mark.parametrize(
    "content",
    [b"not a key, but somebody's notes\n", b"", bytes(range(256)) * 3],
    ids=["text", "empty", "binary"],
)
def test_a_file_that_is_no_identity_is_left_alone(tmp_path, start, content):
    path = tmp_path / "identity"
    path.write_bytes(content)
    os.chmod(path, 0o644)
    before = os.stat(path)
    with pytest.raises(ValueError, match=f"^{path} is not a Reticulum identity file$"):
        start(str(path))
    after = os.stat(path)
    assert path.read_bytes() == content
    assert (after.st_mode, after.st_mtime_ns, after.st_ino) == (before.st_mode, before.st_mtime_ns, before.st_ino)


def test_a_directory_in_its_place_is_left_alone(tmp_path):
    path = tmp_path / "identity"
    (path / "inside").mkdir(parents=True)
    with pytest.raises(ValueError, match="is not a Reticulum identity file"):
        start_server(str(path))
    assert os.listdir(path) == ["inside"]

"""Allow lists refused at once when they are not lists of identity hashes,
and no peer outside a handler (e2e/test_identity_access.py calls a server)."""

import pytest

from tessera import HttpServer
from tessera.server import current_peer


def test_no_peer_outside_a_handler():
    assert current_peer() is None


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

"""Bodies made alike in every process: for the interop tests random bytes
(incompressible) and text (bz2 takes it to a fraction); what large_server.py's
generators produce."""

import hashlib
import random
from pathlib import Path

PIECE = 64 * 1024


def make_body(kind: str, size: int) -> bytes:
    rng = random.Random(size)
    if kind == "random":
        return rng.randbytes(size)
    words = "link channel stream piece window packet proof answer request header body".split()
    text = " ".join(rng.choice(words) for _ in range(size // 4 + 1)).encode()
    return text[:size]


def generated(n: int) -> bytes:
    """N incompressible bytes as large_server.py's generators produce them (pieces of 64 KiB, seed N)."""
    rng = random.Random(n)
    return b"".join(rng.randbytes(min(PIECE, n - at)) for at in range(0, n, PIECE))


def sha256_file(path: Path) -> str:
    """A file's SHA-256, read a MiB at a time (downloads of hundreds of MiB)."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while piece := f.read(1024 * 1024):
            digest.update(piece)
    return digest.hexdigest()

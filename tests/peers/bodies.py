"""Bodies for the interop tests, made alike in every process: random bytes
(incompressible) and text (bz2 takes it to a fraction)."""

import random


def make_body(kind: str, size: int) -> bytes:
    rng = random.Random(size)
    if kind == "random":
        return rng.randbytes(size)
    words = "link channel stream piece window packet proof answer request header body".split()
    text = " ".join(rng.choice(words) for _ in range(size // 4 + 1)).encode()
    return text[:size]

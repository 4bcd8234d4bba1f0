"""Bodies for the benchmarks, the same in every process: random bytes
(incompressible) and JSON-like text lines (bz2 takes them to about a fifth)."""

import functools
import random

_WORDS = ("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november oscar papa "
          "quebec romeo sierra tango uniform victor whiskey xray yankee zulu reticulum link channel stream "
          "piece window packet proof receipt answer request header body server client").split()


@functools.lru_cache(maxsize=4)
def random_body(size: int) -> bytes:
    return random.Random(size).randbytes(size)


@functools.lru_cache(maxsize=4)
def text_body(size: int) -> bytes:
    rng = random.Random(size)
    lines, total, n = [], 0, 0
    while total < size:
        line = (f'{{"id": {n}, "name": "{rng.choice(_WORDS)} {rng.choice(_WORDS)}", '
                f'"score": {rng.random():.4f}, "tags": ["{rng.choice(_WORDS)}", "{rng.choice(_WORDS)}"]}}\n')
        lines.append(line)
        total += len(line)
        n += 1
    return "".join(lines).encode()[:size]


def body(kind: str, size: int) -> bytes:
    return text_body(size) if kind == "text" else random_body(size)

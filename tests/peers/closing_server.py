"""A peer that takes links to HTTP.PORT and ends each one as soon as request
bytes arrive, as a server that goes away mid-exchange would:
closing_server.py PORT --identity FILE --config DIR"""

import sys
from pathlib import Path

import RNS

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from loopback import plain_server  # noqa: E402

buffers = []


def on_link(link):
    buffers.append(RNS.Buffer.create_bidirectional_buffer(0, 1, link.get_channel(), lambda ready: link.teardown()))


plain_server(on_link)

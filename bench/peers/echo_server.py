"""The baseline: a bare RNS server on the same kind of buffer tessera uses
(receive stream 0, send stream 1), with the least framing a benchmark needs:
"SINK n\\n" then n bytes is answered "ok"; "SOURCE n\\n" is answered with n
random bytes, "TEXT n\\n" with n bytes of text ("PREPARE n\\n" makes both
ahead and answers "ok"); anything else is echoed. It
also answers Reticulum's own request/response on the path "/echo", and
proves every plain packet sent on a link (the raw packet rate).
echo_server.py PORT --identity FILE --config DIR"""

import sys
import threading
from pathlib import Path

import RNS

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from loopback import plain_server  # noqa: E402
from payloads import random_body, text_body  # noqa: E402


# The stack calls a response generator only if it takes exactly 5 or 6 parameters.
def echo(path, data, request_id, link_id, remote_identity, requested_at):
    return data


def on_link(link):
    lock = threading.Lock()
    state = {"sink": 0}

    def ready(count):
        with lock:
            buffer = state["buffer"]
            data = buffer.read(count) or b""
            while data:
                if state["sink"]:
                    take = min(state["sink"], len(data))
                    state["sink"] -= take
                    data = data[take:]
                    if not state["sink"]:
                        buffer.write(b"ok")
                        buffer.flush()
                    continue
                if data.startswith((b"SINK ", b"SOURCE ", b"TEXT ", b"PREPARE ")):
                    line, _, data = data.partition(b"\n")
                    verb, size = line.split()
                    if verb == b"SINK":
                        state["sink"] = int(size)
                    elif verb == b"PREPARE":
                        random_body(int(size))
                        text_body(int(size))
                        buffer.write(b"ok")
                        buffer.flush()
                    elif verb == b"TEXT":
                        buffer.write(text_body(int(size)))
                        buffer.flush()
                    else:
                        buffer.write(random_body(int(size)))
                        buffer.flush()
                    continue
                buffer.write(data)
                buffer.flush()
                data = b""

    state["buffer"] = RNS.Buffer.create_bidirectional_buffer(0, 1, link.get_channel(), ready)


def setup(destination):
    destination.register_request_handler("/echo", echo, RNS.Destination.ALLOW_ALL)
    destination.set_proof_strategy(RNS.Destination.PROVE_ALL)


plain_server(on_link, setup=setup)

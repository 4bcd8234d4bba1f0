"""The baseline: a bare RNS server that echoes every byte back on the same
kind of buffer tessera uses (receive stream 0, send stream 1), and answers
Reticulum's own request/response on the path "/echo".
echo_server.py PORT --identity FILE --config DIR"""

import argparse
import sys
import threading
import time

import RNS


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--identity")
    parser.add_argument("--config")
    args = parser.parse_args()
    RNS.Reticulum(args.config, RNS.LOG_WARNING)
    identity = RNS.Identity()
    destination = RNS.Destination(identity, RNS.Destination.IN, RNS.Destination.SINGLE, "HTTP", str(args.port))
    destination.register_request_handler("/echo", lambda path, data, *rest: data, RNS.Destination.ALLOW_ALL)

    def on_link(link):
        lock = threading.Lock()
        holder = {}

        def ready(count):
            with lock:
                data = holder["buffer"].read(count)
                if data:
                    holder["buffer"].write(data)
                    holder["buffer"].flush()

        holder["buffer"] = RNS.Buffer.create_bidirectional_buffer(0, 1, link.get_channel(), ready)

    destination.set_link_established_callback(on_link)
    destination.announce()
    print(f"Destination hash: {destination.hexhash}", file=sys.stderr, flush=True)
    while True:
        time.sleep(1)


main()

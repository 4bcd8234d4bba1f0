"""A peer that takes links to HTTP.PORT and ends each one as soon as request
bytes arrive, as a server that goes away mid-exchange would:
closing_server.py PORT --identity FILE --config DIR"""

import argparse
import sys
import time

import RNS


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--identity")
    parser.add_argument("--config")
    args = parser.parse_args()
    RNS.Reticulum(args.config, RNS.LOG_WARNING)
    destination = RNS.Destination(RNS.Identity(), RNS.Destination.IN, RNS.Destination.SINGLE, "HTTP", str(args.port))
    buffers = []

    def on_link(link):
        buffers.append(RNS.Buffer.create_bidirectional_buffer(0, 1, link.get_channel(), lambda ready: link.teardown()))

    destination.set_link_established_callback(on_link)
    destination.announce()
    print(f"Destination hash: {destination.hexhash}", file=sys.stderr, flush=True)
    while True:
        time.sleep(1)


main()

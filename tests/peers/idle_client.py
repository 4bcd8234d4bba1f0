"""A client of its own process for the tests of idle links, connecting to
a server's TCP interface: idle_client.py MODE HASH PORT --config DIR
--identity FILE

tessera     an HttpClient makes one GET, prints "answered", and stays (to
            be killed without a word)
keepalive   a plain RNS link whose node sends its link-set-up round trip
            late, as a busy node does: the server takes the link's round
            trip (and so its keep-alive interval) as far longer than this
            end does. The link sends a keep-alive every 3 seconds and takes
            the server as gone after 7 seconds without a word from it (the
            stack's rule at that interval, its grace shortened). Prints "up"
            once established, "heard" for each answer to a keep-alive, and
            "closed" if the link ends."""

import argparse
import asyncio
import sys
import threading
import time

import RNS


def late_round_trip():
    """Every link-set-up round-trip packet this node sends goes 0.3 s late."""
    send = RNS.Packet.send

    def send_late(packet):
        if packet.context == RNS.Packet.LRRTT:
            time.sleep(0.3)
        return send(packet)

    RNS.Packet.send = send_late


def keepalive(destination_hash: bytes, port: int) -> None:
    late_round_trip()
    RNS.Link.STALE_GRACE = 1
    while not RNS.Transport.has_path(destination_hash):
        RNS.Transport.request_path(destination_hash)
        time.sleep(0.2)
    identity = RNS.Identity.recall(destination_hash)
    destination = RNS.Destination(identity, RNS.Destination.OUT, RNS.Destination.SINGLE, "HTTP", str(port))
    up, closed = threading.Event(), threading.Event()

    def established(link):
        link.keepalive, link.stale_time = 3.0, 6.0
        up.set()

    link = RNS.Link(destination, established_callback=established, closed_callback=lambda link: closed.set())
    if not up.wait(30):
        sys.exit("link not established")
    print("up", flush=True)
    last = link.last_inbound
    while not closed.wait(0.1):
        if link.last_inbound != last:  # nothing but keep-alives crosses this link
            last = link.last_inbound
            print("heard", flush=True)
    print("closed", flush=True)
    while True:
        time.sleep(60)


async def one_request(destination_hash: str, port: int, identity: str) -> None:
    from tessera import HttpClient

    client = HttpClient(destination_hash, port, identity_path=identity)
    response = await client.get("/threads")
    print("answered" if response.status == 200 else f"status {response.status}", flush=True)
    while True:
        await asyncio.sleep(60)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["tessera", "keepalive"])
    parser.add_argument("hash")
    parser.add_argument("port", type=int)
    parser.add_argument("--config")
    parser.add_argument("--identity")
    args = parser.parse_args()
    RNS.Reticulum(args.config, RNS.LOG_WARNING)
    if args.mode == "keepalive":
        keepalive(bytes.fromhex(args.hash), args.port)
    else:
        asyncio.run(one_request(args.hash, args.port, args.identity))


main()

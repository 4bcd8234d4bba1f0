"""The stack's side of tessera's exchange (exchange.cpp runs it once): frames
in link DATA packets of a context value of tessera's own, unproved.

install(rns, link, context, deliver, promote, opening=None): wraps the link's receive, an
attribute the stack's transport calls for every packet of the link. The
stack's own receive runs first (its bookkeeping: counters, last_inbound,
last_data, STALE -> ACTIVE; a context it does not know it ignores); then a
DATA packet of `context` that came in on the link's interface is decrypted
and its plaintext handed to deliver(plaintext), on the stack's receive
thread. With `promote` (a server's link, wrapped while still in HANDSHAKE):
the first packet of `context` or CHANNEL that decrypts under the link's key
proves that the initiator has the key, so a lost last packet of the set-up
(LRRTT) costs nothing: the link is activated through the stack's own
rtt_packet, which measures the round trip, sets the keep-alive and calls the
established callback. A real LRRTT that comes later is dropped (it would call
that callback a second time). With `opening`: each CHANNEL packet calls
opening() first until it returns True (the link's stream is open, or never
will be), so that a stream opened only when needed is there, its message
types registered, before the stack's receive, which drops a CHANNEL packet
on a link without a channel. False when the link takes no attribute (the
exchange then stays off).

send(rns, link, context, data): one packet, no receipt (the answer is the
acknowledgement), then had_outbound so the stack's keep-alive knows the link
carried data. Every call packs afresh: a new IV, so relays' duplicate filter
lets a resend through.

on_link_request(destination, requested): wraps the destination's
incoming_link_request (Destination.receive calls it through the attribute);
requested(link) runs for every link it accepted, before any of the link's
other packets.
"""

from types import SimpleNamespace


def install(rns, link, context, deliver, promote, opening=None):
    original = getattr(link, "receive", None)
    if original is None or not hasattr(link, "decrypt"):
        return False
    Packet, Link = rns.Packet, rns.Link
    DATA, CHANNEL, LRRTT = Packet.DATA, Packet.CHANNEL, Packet.LRRTT
    HANDSHAKE, CLOSED = Link.HANDSHAKE, Link.CLOSED
    packb = None
    opened = opening is None
    if promote:
        from RNS.vendor.umsgpack import packb

    def receive(packet):
        nonlocal opened
        kind, ctx = packet.packet_type, packet.context
        if promote and kind == DATA:
            if link.status == HANDSHAKE:
                if ((ctx == context or ctx == CHANNEL) and packet.receiving_interface == link.attached_interface
                        and link.decrypt(packet.data) is not None):
                    link.rtt_packet(SimpleNamespace(data=link.encrypt(packb(0.0)), hops=packet.hops))
            elif ctx == LRRTT:
                return
        if not opened and ctx == CHANNEL and kind == DATA:
            opened = opening()
        original(packet)
        if (ctx == context and kind == DATA and link.status != CLOSED
                and packet.receiving_interface == link.attached_interface):
            plaintext = link.decrypt(packet.data)
            if plaintext is not None:
                deliver(plaintext)

    try:
        link.receive = receive
    except (AttributeError, TypeError):
        return False
    return True


def send(rns, link, context, data):
    rns.Packet(link, data, context=context, create_receipt=False).send()
    link.had_outbound()


def on_link_request(destination, requested):
    original = getattr(destination, "incoming_link_request", None)
    if original is None or not hasattr(destination, "links"):
        return False

    def incoming_link_request(data, packet):
        before = len(destination.links)
        original(data, packet)
        if len(destination.links) > before:
            requested(destination.links[-1])

    try:
        destination.incoming_link_request = incoming_link_request
    except (AttributeError, TypeError):
        return False
    return True

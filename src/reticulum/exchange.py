"""The stack's side of tessera's exchange (exchange.cpp runs it once): frames
in link DATA packets of a context value of tessera's own, unproved.

install(rns, link, context, deliver, promote, offered, progress, concluded):
wraps the link's receive, an attribute the stack's transport calls for every
packet of the link. The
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
that callback a second time). With `offered` (a client's link that takes
answers as a Resource), each Resource advertised on the link after the stack
passed over it (the stack takes a response only to its own Link.request, and
a link's strategy is to accept none) is offered(request_id, size): accepted
with progress() as its parts come and concluded(bytes or None on failure) at
its end, or refused. A repeat advertisement of one being received is left
alone. False when the link takes no attribute (the exchange then stays off).

send(rns, link, context, data): one packet, no receipt (the answer is the
acknowledgement), then had_outbound so the stack's keep-alive knows the link
carried data. Every call packs afresh: a new IV, so relays' duplicate filter
lets a resend through.

send_resource(rns, link, data, request_id, done): `data` as a Resource marked
as the answer to `request_id`; done(complete, refused) once it ended.

on_link_request(destination, requested): wraps the destination's
incoming_link_request (Destination.receive calls it through the attribute);
requested(link) runs for every link it accepted, before any of the link's
other packets.
"""

from types import SimpleNamespace


def install(rns, link, context, deliver, promote, offered=None, progress=None, concluded=None):
    original = getattr(link, "receive", None)
    if original is None or not hasattr(link, "decrypt"):
        return False
    Packet, Link = rns.Packet, rns.Link
    DATA, CHANNEL, LRRTT = Packet.DATA, Packet.CHANNEL, Packet.LRRTT
    ADVERTISED = getattr(Packet, "RESOURCE_ADV", None) if offered is not None else None
    HANDSHAKE, CLOSED = Link.HANDSHAKE, Link.CLOSED
    packb = None
    if promote:
        from RNS.vendor.umsgpack import packb

    def receive(packet):
        kind, ctx = packet.packet_type, packet.context
        if promote and kind == DATA:
            if link.status == HANDSHAKE:
                if ((ctx == context or ctx == CHANNEL) and packet.receiving_interface == link.attached_interface
                        and link.decrypt(packet.data) is not None):
                    link.rtt_packet(SimpleNamespace(data=link.encrypt(packb(0.0)), hops=packet.hops))
            elif ctx == LRRTT:
                return
        original(packet)
        if (ctx == context and kind == DATA and link.status != CLOSED
                and packet.receiving_interface == link.attached_interface):
            plaintext = link.decrypt(packet.data)
            if plaintext is not None:
                deliver(plaintext)
        elif (ctx == ADVERTISED and kind == DATA and link.status != CLOSED
                and packet.receiving_interface == link.attached_interface):
            take_resource(rns, link, packet, offered, progress, concluded)

    try:
        link.receive = receive
    except (AttributeError, TypeError):
        return False
    return True


def take_resource(rns, link, packet, offered, progress, concluded):
    plaintext = getattr(packet, "plaintext", None) or link.decrypt(packet.data)
    if plaintext is None:
        return
    try:
        advertised = rns.ResourceAdvertisement.unpack(plaintext)
    except Exception:
        return
    if any(r.hash == advertised.h for r in link.incoming_resources):
        return
    packet.plaintext, packet.link = plaintext, link
    if advertised.q is None or not advertised.p or not offered(bytes(advertised.q), advertised.d):
        rns.Resource.reject(packet)
        return

    def ended(resource):
        data = None
        if resource.status == rns.Resource.COMPLETE:
            try:
                data = resource.data.read()
            except (AttributeError, OSError, ValueError):
                data = None
        concluded(data)

    if rns.Resource.accept(packet, callback=ended, progress_callback=lambda resource: progress()) is None:
        concluded(None)


def send_resource(rns, link, data, request_id, done):
    Resource = rns.Resource
    rns.Resource(data, link, request_id=request_id, is_response=True,
                 callback=lambda resource: done(resource.status == Resource.COMPLETE,
                                                resource.status == Resource.REJECTED))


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

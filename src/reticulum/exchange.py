"""The stack's side of tessera's exchange (exchange.cpp runs it once): frames
in link DATA packets of a context value of tessera's own, unproved.

install(rns, link, context, hooks, promote, opens, resources): wraps the
link's receive, an attribute the stack's transport calls for every packet of the link. The
stack's own receive runs first (its bookkeeping: counters, last_inbound,
last_data, STALE -> ACTIVE; a context it does not know it ignores); then a
DATA packet of `context` that came in on the link's interface is decrypted
and its plaintext handed to hooks.deliver(plaintext), on the stack's
receive thread. With `promote` (a server's link, wrapped while still in
HANDSHAKE): the first packet of `context` or CHANNEL that decrypts under
the link's key proves that the initiator has the key, so a lost last packet
of the set-up (LRRTT) costs nothing: the link is activated through the
stack's own rtt_packet, which measures the round trip, sets the keep-alive
and calls the established callback. A real LRRTT that comes later is
dropped (it would call that callback a second time). With `opens`: each
CHANNEL packet calls hooks.open() first until it returns True (the link's
stream is open, or never will be), so that a stream opened only when needed
is there, its message types registered, before the stack's receive, which
drops a CHANNEL packet on a link without a channel. With `resources` (a
client's link that takes answers as a Resource), each Resource advertised on
the link after the stack passed over it (the stack takes a response only to
its own Link.request, and a link's strategy is to accept none) is
hooks.offered(request_id, size): accepted with hooks.progress() as its parts
come and hooks.concluded(bytes or None on failure) at its end, or refused. A
repeat advertisement of one being received is left alone. False when the link
takes no attribute (the exchange then stays off). The wrap is one small
object per link (a server holds many idle links): its type is made once
per stack module.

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


_receive_types = {}


def _receive_type(rns):
    Packet, Link = rns.Packet, rns.Link
    DATA, CHANNEL, LRRTT = Packet.DATA, Packet.CHANNEL, Packet.LRRTT
    ADVERTISED = getattr(Packet, "RESOURCE_ADV", None)
    HANDSHAKE, CLOSED = Link.HANDSHAKE, Link.CLOSED
    from RNS.vendor.umsgpack import packb

    class Receive:
        __slots__ = ("link", "original", "context", "hooks", "promote", "opens", "resources")

        def __call__(self, packet):
            link = self.link
            kind, ctx = packet.packet_type, packet.context
            if self.promote and kind == DATA:
                if link.status == HANDSHAKE:
                    if ((ctx == self.context or ctx == CHANNEL) and packet.receiving_interface == link.attached_interface
                            and link.decrypt(packet.data) is not None):
                        link.rtt_packet(SimpleNamespace(data=link.encrypt(packb(0.0)), hops=packet.hops))
                elif ctx == LRRTT:
                    return
            if self.opens and ctx == CHANNEL and kind == DATA:
                self.opens = not self.hooks.open()
            self.original(packet)
            if (ctx == self.context and kind == DATA and link.status != CLOSED
                    and packet.receiving_interface == link.attached_interface):
                plaintext = link.decrypt(packet.data)
                if plaintext is not None:
                    self.hooks.deliver(plaintext)
            elif (self.resources and ctx == ADVERTISED and kind == DATA and link.status != CLOSED
                    and packet.receiving_interface == link.attached_interface):
                hooks = self.hooks
                take_resource(rns, link, packet, hooks.offered, hooks.progress, hooks.concluded)

    return Receive


def install(rns, link, context, hooks, promote, opens, resources):
    original = getattr(link, "receive", None)
    if original is None or not hasattr(link, "decrypt"):
        return False
    kind = _receive_types.get(rns)
    if kind is None:
        kind = _receive_types[rns] = _receive_type(rns)
    receive = kind()
    receive.link, receive.original, receive.context = link, original, context
    receive.hooks, receive.promote, receive.opens, receive.resources = hooks, promote, opens, resources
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

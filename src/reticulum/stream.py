"""What tessera's link stream needs on the stack's side (stream.cpp runs it
once, and makes the message types once per stack module): the packed piece
type, the Credit type and the receipt tracking, in Python so the closures
that a receipt keeps (and that keep its packet) stay visible to the cycle
collector.
"""


def piece_type(stream_data_message):
    """A subclass of the stack's StreamDataMessage that keeps a piece in its
    wire form; tessera packs and unpacks it."""

    class StreamPiece(stream_data_message):
        def __init__(self, raw=b""):
            self.raw = raw

        def pack(self):
            return self.raw

        def unpack(self, raw):
            self.raw = raw

    return StreamPiece


def credit_type(message_base):
    """Credit, tessera's flow-control message: an 8-byte absolute offset into
    the stream's bytes up to which the peer may send. Unpacking never raises
    (that would stall the channel for good): a malformed one has offset None."""

    class Credit(message_base):
        MSGTYPE = 0x0102

        def __init__(self, offset=None):
            self.offset = offset

        def pack(self):
            return self.offset.to_bytes(8, "big")

        def unpack(self, raw):
            self.offset = int.from_bytes(raw, "big") if len(raw) == 8 else None

    return Credit


def track(packet, notify):
    """Calls notify() after the channel's own callbacks when the packet is
    delivered or times out (a resend gives it the channel's callbacks again)."""
    receipt = packet.receipt
    if not receipt:
        return
    callbacks = receipt.callbacks
    delivery, timeout = callbacks.delivery, callbacks.timeout

    def delivered(r):
        if delivery is not None:
            delivery(r)
        # The channel's callbacks close over the packet, which holds this
        # receipt: a cycle per piece, leaving its bytes to the cycle
        # collector. Done with, they go now and the packet with its envelope.
        r.callbacks.delivery = r.callbacks.timeout = None
        notify()

    def timed_out(r):
        if timeout is not None:
            timeout(r)
        track(packet, notify)
        notify()

    callbacks.delivery, callbacks.timeout = delivered, timed_out
    if receipt.status == receipt.DELIVERED:
        notify()

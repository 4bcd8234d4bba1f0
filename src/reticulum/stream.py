"""What tessera's link stream needs on the stack's side (stream.cpp runs it
once, and makes the piece type once per stack module): the packed piece type
and the receipt tracking, in Python so the closures that a receipt keeps (and
that keep its packet) stay visible to the cycle collector.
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

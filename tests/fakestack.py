"""A small stand-in for the Reticulum stack, for what a real network can't
produce on demand: a teardown that calls the closed callback before it
returns, a send that fails, a window that stays shut, a link that arrives
while the server is stopped, a path that never comes, a peer that has not
acknowledged an answer yet, a piece arriving as a link is set up.

Links, destinations, identities, paths and the channel's delivery are
stand-ins; what travels on a channel is the stack's own (RNS.Channel's
message types and exceptions, RNS.Buffer's StreamDataMessage), so tessera
runs its own link stream on the fake channel as on a real one, and the
stack's RawChannelReader/Writer work on it too (TESSERA_STACK_BUFFER=1).

Install it with `tessera._set_stack(FakeStack())`; the `fake_stack` fixture
does that and puts the real stack back afterwards. The peer's end of a link
is `link.deliver(...)` (pieces arriving) and `link.sent(...)` (what tessera
sent).
"""

from __future__ import annotations

import collections
import threading
import types

import RNS
from RNS.Buffer import StreamDataMessage
from RNS.Channel import CEType, ChannelException


class FakeIdentity:
    created = 0

    def __init__(self):
        FakeIdentity.created += 1
        self.number = FakeIdentity.created

    def to_file(self, path):
        with open(path, "w") as f:
            f.write(f"fake identity {self.number}\n")
        return True


class FakeReceipt:
    SENT = 0x01
    DELIVERED = 0x02

    def __init__(self):
        self.status = FakeReceipt.SENT
        self.callbacks = types.SimpleNamespace(delivery=None, timeout=None)


class FakePacket:
    def __init__(self, raw: bytes):
        self.raw = raw
        self.receipt = FakeReceipt()


class FakeChannel:
    """A link's channel as the stack's behaves towards its user: registered
    message types, handlers run in the order added until one accepts, one at
    a time under the channel's lock on the delivering thread; send() with a
    window (ChannelException ME_LINK_NOT_READY when it is shut), the
    messages sent and not yet acknowledged in `_tx_ring`, and receipts whose
    delivery callbacks run as the peer acknowledges.

    The peer acknowledges each message as it arrives unless `acknowledging`
    is off; then acknowledge() does. `window` limits the messages outstanding
    (None: no limit); `fail`, when set, is raised by send()."""

    def __init__(self, link, mdu: int = 400):
        self.link = link
        self.mdu = mdu
        self.window: int | None = None
        self.acknowledging = True
        self.fail: Exception | None = None
        self.factories: dict[int, type] = {}
        self.handlers: list = []
        self.sent: list[StreamDataMessage] = []  # every message sent, as the peer unpacks it
        self.on_sent = None  # the peer's reaction to each, called with the message on the sender's thread
        self._tx_ring = collections.deque()
        self._lock = threading.RLock()

    def _register_message_type(self, message_class, *, is_system_type=False):
        self.factories[message_class.MSGTYPE] = message_class

    def add_message_handler(self, handler):
        with self._lock:
            if handler not in self.handlers:
                self.handlers.append(handler)

    def remove_message_handler(self, handler):
        with self._lock:
            if handler in self.handlers:
                self.handlers.remove(handler)

    def is_ready_to_send(self) -> bool:
        return self.window is None or len(self._tx_ring) < self.window

    def send(self, message):
        with self._lock:
            if self.fail is not None:
                raise self.fail
            # The stack's answer, too, when the link has closed: it sends nothing.
            if not self.is_ready_to_send() or self.link.status == FakeLink.CLOSED:
                raise ChannelException(CEType.ME_LINK_NOT_READY, "Link is not ready")
            raw = message.pack()
            if len(raw) > self.mdu:
                raise ChannelException(CEType.ME_TOO_BIG, f"Packed message too big for packet: {len(raw)} > {self.mdu}")
            envelope = types.SimpleNamespace(message=message, packet=FakePacket(raw))
            envelope.packet.receipt.callbacks.delivery = lambda receipt: self._delivered(envelope)
            self._tx_ring.append(envelope)
            unpacked = StreamDataMessage()
            unpacked.unpack(raw)  # as a stock reader would: a bad compressed piece raises here
            self.sent.append(unpacked)
        if self.acknowledging:
            self._acknowledge(envelope)
        if self.on_sent is not None:
            self.on_sent(unpacked)
        return envelope

    def acknowledge(self):
        """The peer proves every message outstanding, on the caller's thread."""
        for envelope in list(self._tx_ring):
            self._acknowledge(envelope)

    def _acknowledge(self, envelope):
        receipt = envelope.packet.receipt
        receipt.status = FakeReceipt.DELIVERED
        if receipt.callbacks.delivery is not None:
            receipt.callbacks.delivery(receipt)

    def _delivered(self, envelope):
        with self._lock:
            if envelope in self._tx_ring:
                self._tx_ring.remove(envelope)

    def _shutdown(self):
        """As the link closes: no more handlers, nothing outstanding."""
        with self._lock:
            self.handlers.clear()
            self._tx_ring.clear()

    def receive(self, message):
        """A message arrives from the peer (as the registered type reads it)."""
        raw = message.pack()
        with self._lock:
            arrived = self.factories[message.MSGTYPE]()
            arrived.unpack(raw)
            for handler in list(self.handlers):
                if handler(arrived):
                    return


class FakeLink:
    PENDING = 0x00
    ACTIVE = 0x02
    CLOSED = 0x04

    def __init__(self, destination=None, established_callback=None, establish=True):
        self.destination = destination
        self.status = FakeLink.ACTIVE
        self.closed_callback = None
        self.teardowns = 0
        self.channel = FakeChannel(self)
        if established_callback is not None and establish:
            established_callback(self)

    def get_channel(self):
        return self.channel

    def set_link_closed_callback(self, callback):
        self.closed_callback = callback

    def teardown(self):
        self.teardowns += 1
        if self.status == FakeLink.CLOSED:
            return
        self.status = FakeLink.CLOSED
        self.channel._shutdown()
        # Like the real stack: the closed callback runs before teardown returns.
        if self.closed_callback is not None:
            self.closed_callback(self)

    # The peer's end.
    def deliver(self, data: bytes, stream_id: int = 0, eof: bool = False, compressed: bool = False):
        """Bytes arrive on `stream_id`, in pieces of the channel's size, on the
        caller's thread (the stack's receive thread delivers). `compressed`:
        `data` goes as one piece flagged as bz2 (a peer may send a bad one)."""
        step = self.channel.mdu - StreamDataMessage.HEADER_LEN
        pieces = [data] if compressed or not data else [data[i:i + step] for i in range(0, len(data), step)]
        for i, piece in enumerate(pieces):
            last = i == len(pieces) - 1
            self.channel.receive(StreamDataMessage(stream_id, piece, eof and last, compressed))

    def sent(self, stream_id: int = 1) -> bytes:
        """Everything sent to the peer on `stream_id` so far."""
        return b"".join(m.data for m in list(self.channel.sent) if m.stream_id == stream_id)

    def __str__(self):
        return f"<fake link {id(self):x}>"


class FakeDestination:
    IN = 0x11
    OUT = 0x12
    SINGLE = 0x00

    def __init__(self, identity, direction, kind, app_name, *aspects):
        self.identity = identity
        self.direction = direction
        self.kind = kind
        self.app_name = app_name
        self.aspects = aspects
        self.accepting = None
        self.link_established = None
        self.announces = 0
        self.app_data = None
        self.hexhash = f"{id(identity):032x}"[-32:]

    def accepts_links(self, accept):
        self.accepting = accept

    def set_link_established_callback(self, callback):
        self.link_established = callback

    def announce(self, app_data=None):
        self.announces += 1
        self.app_data = app_data


class FakeTransport:
    def __init__(self):
        self.paths: set[bytes] = set()
        self.path_requests = 0
        self.deregistered = []

    def request_path(self, destination_hash):
        self.path_requests += 1

    def has_path(self, destination_hash):
        return destination_hash in self.paths

    def await_path(self, destination_hash, timeout):
        return destination_hash in self.paths

    def deregister_destination(self, destination):
        self.deregistered.append(destination)


class FakeStack:
    LOG_VERBOSE = 5
    LOG_WARNING = 2
    Link = FakeLink
    Destination = FakeDestination
    # The stack's own: the channel's message types and exceptions, and its buffer.
    Channel = RNS.Channel
    RawChannelReader = RNS.RawChannelReader
    RawChannelWriter = RNS.RawChannelWriter

    def __init__(self):
        self.Transport = FakeTransport()
        self.known: dict[bytes, FakeIdentity] = {}
        stack = self

        class Identity(FakeIdentity):
            @staticmethod
            def from_file(path):
                try:
                    with open(path) as f:
                        text = f.read()
                except OSError:
                    return None
                return Identity() if text.startswith("fake identity") else None

            @staticmethod
            def recall(destination_hash):
                return stack.known.get(destination_hash)

        self.Identity = Identity
        self.started = []

    def Reticulum(self, config_dir, loglevel):
        self.started.append((config_dir, loglevel))
        return object()

"""A small stand-in for the Reticulum stack, for what a real network can't
produce on demand: a teardown that calls the closed callback before it
returns, a write that fails, a link that arrives while the server is stopped,
a path that never comes, a peer that has not acknowledged an answer yet.

Install it with `tessera._set_stack(FakeStack())`; the `fake_stack` fixture
does that and puts the real stack back afterwards.
"""

from __future__ import annotations

import collections
import threading


class FakeIdentity:
    created = 0

    def __init__(self):
        FakeIdentity.created += 1
        self.number = FakeIdentity.created

    def to_file(self, path):
        with open(path, "w") as f:
            f.write(f"fake identity {self.number}\n")
        return True


class FakeChannel:
    mdu = 400

    def __init__(self, link):
        self.link = link
        # Messages sent and not yet acknowledged, as the stack's channel keeps
        # them; the peer acknowledges at once unless `unacknowledged` is set.
        self._tx_ring = collections.deque()
        self.unacknowledged = False
        self.readers: list[FakeReader] = []
        self.writers: list[FakeWriter] = []


class FakeReader:
    def __init__(self, stream_id, channel):
        self.stream_id = stream_id
        self.channel = channel
        self.callbacks = []
        self.data = bytearray()
        self.lock = threading.Lock()
        channel.readers.append(self)

    def add_ready_callback(self, callback):
        self.callbacks.append(callback)

    def remove_ready_callback(self, callback):
        self.callbacks.remove(callback)

    def read(self, count):
        with self.lock:
            if not self.data:
                return None
            out = bytes(self.data[:count])
            del self.data[:count]
            return out

    def deliver(self, data: bytes):
        """Bytes arrive from the peer: notify like the stack, on the caller's thread."""
        with self.lock:
            self.data.extend(data)
            ready = len(self.data)
        for callback in self.callbacks:
            callback(ready)


class FakeWriter:
    def __init__(self, stream_id, channel):
        self.stream_id = stream_id
        self.channel = channel
        self.sent = bytearray()
        self.fail: Exception | None = None
        channel.writers.append(self)

    def write(self, data):
        if self.fail is not None:
            raise self.fail
        if self.channel.link.status == FakeLink.CLOSED:
            return 0
        self.sent.extend(data)
        if self.channel.unacknowledged:
            self.channel._tx_ring.append(bytes(data))
        return len(data)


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
        # Like the real stack: the closed callback runs before teardown returns.
        if self.closed_callback is not None:
            self.closed_callback(self)

    # What the peer sees.
    def reader(self, stream_id):
        return next(r for r in self.channel.readers if r.stream_id == stream_id)

    def writer(self, stream_id):
        return next(w for w in self.channel.writers if w.stream_id == stream_id)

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
    RawChannelReader = FakeReader
    RawChannelWriter = FakeWriter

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

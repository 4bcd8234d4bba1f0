# A Reticulum interface to the simulated air of tools/air.py.
#
# The stack loads this file from a configuration's "interfaces" folder and
# runs it with `Interface` and `RNS` in its globals (see RNS/Reticulum.py);
# it is not imported as a module. Configuration:
#
#   [[Air]]
#     type = AirInterface
#     enabled = yes
#     air_port = 40123        # the air's port on 127.0.0.1
#     node = client           # this node's name on the air (default: the interface's name)
#     bitrate = 1200          # bits per second, as the air is run with
#
# It declares a fixed hardware MTU of 500 bytes like a LoRa radio, so link
# MTU discovery settles on 500 (link.mdu 431, stream pieces of 423 bytes),
# and the configured bit rate, from which the stack derives its time-outs.
# Frames go to the air as a 2-byte big-endian length and the frame; a reader
# thread hands what arrives to the stack. The air paces and drops frames,
# this side never waits for it: process_outgoing only writes to the socket.

import socket
import struct
import threading


class AirInterface(Interface):
    FIXED_MTU = True
    DEFAULT_IFAC_SIZE = 8

    def __init__(self, owner, configuration):
        super().__init__()
        c = Interface.get_config_obj(configuration)
        self.owner = owner
        self.name = c["name"]
        self.node = c["node"] if "node" in c else self.name.replace(" ", "_")
        self.port = int(c["air_port"])
        self.HW_MTU = 500
        self.bitrate = int(c["bitrate"]) if "bitrate" in c else 1200
        self.IN = True
        self.OUT = False
        self.shared_medium = True
        self.write_lock = threading.Lock()
        self.socket = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        self.socket.settimeout(None)
        self.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.socket.sendall(f"node {self.node}\n".encode("ascii"))
        self.online = True
        threading.Thread(target=self.read_loop, daemon=True, name=f"air-{self.node}").start()

    def read_exactly(self, size):
        data = bytearray()
        while len(data) < size:
            chunk = self.socket.recv(size - len(data))
            if not chunk:
                return None
            data.extend(chunk)
        return bytes(data)

    def read_loop(self):
        try:
            while True:
                header = self.read_exactly(2)
                frame = header and self.read_exactly(struct.unpack(">H", header)[0])
                if not frame:
                    break
                self.rxb += len(frame)
                self.owner.inbound(frame, self)
        except OSError:
            pass
        self.online = False
        if not self.detached:
            RNS.log(f"{self} lost its connection to the air", RNS.LOG_ERROR)

    def process_outgoing(self, data):
        if not self.online:
            return
        try:
            with self.write_lock:
                self.socket.sendall(struct.pack(">H", len(data)) + data)
            self.txb += len(data)
        except OSError as e:
            self.online = False
            RNS.log(f"Could not transmit on {self}: {e}", RNS.LOG_ERROR)

    def detach(self):
        self.detached = True
        self.online = False
        try:
            self.socket.shutdown(socket.SHUT_RDWR)
            self.socket.close()
        except OSError:
            pass

    def __str__(self):
        return f"AirInterface[{self.name}/{self.node}]"


interface_class = AirInterface

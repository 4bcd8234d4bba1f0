"""A private loopback Reticulum network for tests, benchmarks and the demo.

This process is one Reticulum node (the stack allows one instance per
process) hosting a TCP server interface on 127.0.0.1; every peer runs as its
own process with a private configuration that connects to it.
"""

from __future__ import annotations

import os
import queue
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_config(directory: Path, interface: str, transport: bool = False) -> Path:
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "config").write_text(
        "[reticulum]\n"
        f"  enable_transport = {'Yes' if transport else 'No'}\n"
        "  share_instance = No\n"
        "  panic_on_interface_error = No\n"
        "[logging]\n"
        "  loglevel = 2\n"
        "[interfaces]\n" + interface
    )
    return directory


def server_interface(port: int) -> str:
    return (
        "  [[Loopback Server]]\n"
        "    type = TCPServerInterface\n"
        "    enabled = yes\n"
        "    listen_ip = 127.0.0.1\n"
        f"    listen_port = {port}\n"
    )


def client_interface(port: int) -> str:
    return (
        "  [[Loopback Client]]\n"
        "    type = TCPClientInterface\n"
        "    enabled = yes\n"
        "    target_host = 127.0.0.1\n"
        f"    target_port = {port}\n"
    )


def shared_config(directory: Path) -> Path:
    """A configuration whose instance is shared (share_instance = Yes), as most
    Reticulum users run it: the first program on it (rnsd) holds the instance
    and later ones attach to it as local clients. Its own random instance
    name (the abstract Unix socket programs attach through) and free loopback
    ports (where the stack attaches over TCP instead) keep parallel runs
    apart. No interfaces: its programs reach each other through the instance."""
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "config").write_text(
        "[reticulum]\n"
        "  enable_transport = No\n"
        "  share_instance = Yes\n"
        f"  instance_name = tessera-{os.urandom(6).hex()}\n"
        f"  shared_instance_port = {free_port()}\n"
        f"  instance_control_port = {free_port()}\n"
        "  panic_on_interface_error = No\n"
        "[logging]\n"
        "  loglevel = 2\n"
        "[interfaces]\n"
    )
    return directory


def wait_for(predicate, timeout: float, what: str):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(0.05)


class Node:
    """This process's Reticulum instance."""

    def __init__(self, root: Path):
        import RNS

        self.rns = RNS
        self.port = free_port()
        self.config = write_config(root / "node", server_interface(self.port))
        self.instance = RNS.Reticulum(str(self.config), RNS.LOG_WARNING)
        # The stack takes over Ctrl-C; give it back to pytest.
        signal.signal(signal.SIGINT, signal.default_int_handler)

    def wait_path(self, destination_hash: bytes, timeout: float = 15.0) -> None:
        RNS = self.rns

        def known():
            if RNS.Transport.has_path(destination_hash):
                return True
            RNS.Transport.request_path(destination_hash)
            return False

        deadline = time.monotonic() + timeout
        while not known():
            if time.monotonic() > deadline:
                raise TimeoutError("no path to the server")
            RNS.Transport.await_path(destination_hash, 0.5)


def end_process(proc: subprocess.Popen, timeout: float = 10.0) -> None:
    """Asks `proc` to end (SIGTERM), killing it if it has not within `timeout` seconds."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Process:
    """A peer process whose output lines are collected as they come."""

    def __init__(self, args: list[str], env: dict[str, str] | None = None, keep_stdout: bool = True):
        self.args = args
        self.proc = subprocess.Popen(
            args,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE if keep_stdout else subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            env={**os.environ, "PYTHONUNBUFFERED": "1", **(env or {})},
        )
        self.stdout: queue.Queue[str] = queue.Queue()
        self.stderr: queue.Queue[str] = queue.Queue()
        self.stdout_lines: list[str] = []
        self.stderr_lines: list[str] = []
        for stream, q in ((self.proc.stdout, self.stdout), (self.proc.stderr, self.stderr)):
            if stream is not None:
                threading.Thread(target=self._pump, args=(stream, q), daemon=True).start()

    @staticmethod
    def _pump(stream, q):
        for raw in stream:
            q.put(raw.decode("utf-8", "replace").rstrip("\n"))
        q.put(None)

    def expect(self, q: queue.Queue, lines: list[str], predicate, timeout: float, what: str) -> str:
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(f"timed out waiting for {what}; stderr: {self.stderr_lines[-20:]}")
            try:
                line = q.get(timeout=remaining)
            except queue.Empty:
                continue
            if line is None:
                q.put(None)
                raise EOFError(f"process ended before {what}; stderr: {self.stderr_lines[-20:]}")
            lines.append(line)
            if predicate(line):
                return line

    def expect_stdout(self, predicate, timeout: float = 15.0, what: str = "output") -> str:
        return self.expect(self.stdout, self.stdout_lines, predicate, timeout, what)

    def expect_stderr(self, predicate, timeout: float = 15.0, what: str = "output") -> str:
        return self.expect(self.stderr, self.stderr_lines, predicate, timeout, what)

    def interrupt(self, timeout: float = 15.0) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class SharedInstance(Process):
    """rnsd, the rns package's daemon, holding the shared instance of a private
    configuration (shared_config); give `config` to programs (--config) to
    attach them to it."""

    def __init__(self, root: Path):
        self.config = shared_config(root)
        super().__init__([sys.executable, "-m", "RNS.Utilities.rnsd", "--config", str(self.config), "-v"])
        line = self.expect_stdout(lambda l: "Started rnsd" in l, 30.0, "rnsd")
        if "connected to another" in line:  # the instance name was taken after all
            self.kill()
            raise RuntimeError(line)


class Server(Process):
    """A tessera server process on the loopback network, announced and reachable."""

    def __init__(self, node: Node, root: Path, args: list[str], port: int, keep_stdout: bool = True):
        self.port = port
        self.config = write_config(root, client_interface(node.port))
        super().__init__(args + ["--config", str(self.config)], keep_stdout=keep_stdout)
        line = self.expect_stderr(lambda l: l.startswith("Destination hash: "), 30.0, "the destination hash")
        self.hexhash = line.split(": ", 1)[1].strip()
        self.hash = bytes.fromhex(self.hexhash)
        node.wait_path(self.hash)


class Proxy(Process):
    """tessera-proxy in its own process, on a node of its own whose TCP
    interface the servers connect to (give it as their node). `timeout` is
    its --timeout: path, link set-up, silence of an answer."""

    def __init__(self, root: Path, *extra: str, timeout: float = 5.0):
        self.port = free_port()  # the node's interface, for servers
        self.identity = root / "proxy-id"
        config = write_config(root / "proxy", server_interface(self.port))
        super().__init__([sys.executable, "-m", "tessera.proxy", "--listen", "127.0.0.1:0", "--config", str(config),
                          "--identity", str(self.identity), "--timeout", str(timeout), *extra])
        line = self.expect_stderr(lambda l: l.startswith("tessera-proxy listening on "), 30.0, "the proxy")
        self.url = line.rsplit(" ", 1)[1]

    def wait_path(self, destination_hash: bytes) -> None:
        """Nothing to wait for: the proxy asks for the path itself."""


class TransportNode(Process):
    """A Reticulum transport node (enable_transport = Yes) in its own process,
    connected to `node` and listening on a TCP port of its own: peers that
    connect to it reach `node` only through it, one hop further. Give it as
    the node of a Server (it has the port to connect to and waits for paths
    on `node`)."""

    def __init__(self, node: Node, root: Path):
        self.node = node
        self.port = free_port()
        self.config = write_config(root, client_interface(node.port) + server_interface(self.port), transport=True)
        super().__init__([sys.executable, __file__, "transport", str(self.config)], keep_stdout=False)
        self.expect_stderr(lambda l: l == "Transport node up", 30.0, "the transport node")

    def wait_path(self, destination_hash: bytes, timeout: float = 30.0) -> None:
        # A transport node answers a path request a moment later, and each new
        # request puts that moment off again: ask seldom.
        RNS = self.node.rns
        deadline = time.monotonic() + timeout
        while not RNS.Transport.await_path(destination_hash, 5.0):
            if time.monotonic() > deadline:
                raise TimeoutError("no path to the server through the transport node")


def peer_arguments(options=None):
    """The command line of a peer process, PORT --identity FILE --config DIR
    (and what `options(parser)` adds), parsed; Reticulum is started on DIR."""
    import argparse

    import RNS

    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--identity")
    parser.add_argument("--config")
    if options is not None:
        options(parser)
    args = parser.parse_args()
    RNS.Reticulum(args.config, RNS.LOG_WARNING)
    return args


def announced(hexhash: str) -> None:
    """Says the peer is up, as Server waits for it (and as tessera-server says it)."""
    print(f"Destination hash: {hexhash}", file=sys.stderr, flush=True)


def serve(build, options=None) -> None:
    """Runs a tessera server process: PORT --identity FILE --config DIR, and
    `options` (see peer_arguments). `build(args)` makes the HttpServer on the
    server's loop; it serves (async with, serve_forever) until Ctrl-C."""
    import asyncio

    args = peer_arguments(options)

    async def main():
        async with build(args) as server:
            announced(server.destination_hash)
            await server.serve_forever()

    asyncio.run(main())


def plain_server(on_link, setup=None) -> None:
    """Runs a bare RNS peer process: PORT --identity FILE --config DIR.

    Publishes the destination HTTP.<PORT>, hands every established link to
    `on_link`, announces, prints the destination hash on standard error the
    way the tessera server does, and serves until killed. `setup`, if given,
    gets the destination before the announce."""
    import RNS

    args = peer_arguments()
    destination = RNS.Destination(RNS.Identity(), RNS.Destination.IN, RNS.Destination.SINGLE, "HTTP", str(args.port))
    if setup is not None:
        setup(destination)
    destination.set_link_established_callback(on_link)
    destination.announce()
    announced(destination.hexhash)
    while True:
        time.sleep(1)


if __name__ == "__main__" and sys.argv[1:2] == ["transport"]:
    import RNS

    RNS.Reticulum(sys.argv[2], RNS.LOG_WARNING)
    print("Transport node up", file=sys.stderr, flush=True)
    while True:
        time.sleep(1)

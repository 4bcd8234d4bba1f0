"""A private network of Reticulum nodes joined by the simulated air (air.py).

Each node has a private configuration whose only interface is AirInterface
(tools/air_interface/AirInterface.py, copied into the configuration's
"interfaces" folder, where the stack loads custom interfaces from). This
process may be one node (RadioNode, for benchmarks: the stack allows one
instance per process); servers and clients run as processes of their own
(RadioServer, RadioClient), so a test process that is already a loopback node
can drive a radio network too.

    with Air(tmp, bitrate=5000, loss=0.0) as air:
        server = RadioServer(air, tmp / "server", [sys.executable, "app_server.py", "80", "--identity", ...], 80)
        client = RadioClient(air, tmp / "client", server, jobs=[{"method": "GET", "path": "/count"}])
        results = client.results()
        frames = air.frames()

`python radio.py client ...` is the client process itself (run_client below).
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from loopback import Node, Process, end_process  # noqa: E402

AIR = HERE / "air.py"
INTERFACE = HERE / "air_interface" / "AirInterface.py"


class AirControl:
    """The air's control connection and frame log: what a node process needs to query the air."""

    def __init__(self, port: int, log: Path):
        self.port = port
        self.log = Path(log)
        self.control = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.control.sendall(b"ctl\n")
        self.answers = self.control.makefile("rb")

    def command(self, **command) -> dict:
        self.control.sendall((json.dumps(command) + "\n").encode())
        answer = json.loads(self.answers.readline())
        if not answer.get("ok"):
            raise RuntimeError(f"air command {command} failed: {answer}")
        return answer

    def drop_next(self, type: str | None = None, context: str | None = None, sender: str | None = None,
                  count: int = 1) -> None:
        """Loses the next `count` frames of the given packet type / context / sender."""
        self.command(cmd="drop_next", type=type, context=context, **{"from": sender}, count=count)

    def set_loss(self, loss: float) -> None:
        self.command(cmd="set", loss=loss)

    def stats(self) -> dict:
        return self.command(cmd="stats")

    def wait_quiet(self, idle: float = 0.3, timeout: float = 120.0) -> float:
        """Waits until nothing has been queued or on the air for `idle` seconds; returns that moment (time.time())."""
        deadline = time.monotonic() + timeout
        quiet_since = None
        while time.monotonic() < deadline:
            if self.stats()["busy"]:
                quiet_since = None
            elif quiet_since is None:
                quiet_since = time.time()
            elif time.time() - quiet_since >= idle:
                return quiet_since
            time.sleep(0.02)
        raise TimeoutError("the air did not go quiet")

    def frames(self, since: float | None = None, until: float | None = None) -> list[dict]:
        """Frames whose air time ended so far, as air.py logs them; optionally those that started in [since, until)."""
        # One read: iterating over a file that grows would give a line being
        # written as two pieces, its head at the end and its tail next.
        with open(self.log) as log:
            lines = log.read().split("\n")[:-1]  # the last is a line not yet ended, or empty
        frames = [json.loads(line) for line in lines]
        return [f for f in frames if (since is None or f["t"] >= since) and (until is None or f["t"] < until)]

    def close(self) -> None:
        try:
            self.control.close()
        except OSError:
            pass


class Air(AirControl):
    """The air process (a child of this one), its frame log and its control connection."""

    def __init__(self, root: Path, bitrate: float, loss: float = 0.0, seed: int = 1, duplex: str = "full",
                 overhead_bytes: int = 0):
        root.mkdir(parents=True, exist_ok=True)
        self.root = root
        self.bitrate = bitrate
        log = root / "air.jsonl"
        log.write_text("")
        self.errors = open(root / "air.err", "wb")
        self.proc = subprocess.Popen(
            [sys.executable, str(AIR), "--bitrate", str(bitrate), "--loss", str(loss), "--seed", str(seed),
             "--duplex", duplex, "--overhead-bytes", str(overhead_bytes), "--log", str(log),
             "--parent", str(os.getpid())],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.errors)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("AIR PORT "):
            self.proc.kill()
            self.errors.close()
            raise RuntimeError(f"the air did not start: {line!r} {(root / 'air.err').read_text()[-2000:]}")
        super().__init__(int(line.split()[2]), log)

    def config(self, directory: Path, name: str) -> Path:
        return write_config(directory, self.port, name, self.bitrate)

    def stop(self) -> None:
        self.close()
        end_process(self.proc)
        self.errors.close()

    def __enter__(self) -> Air:
        return self

    def __exit__(self, *exc) -> None:
        self.stop()


def write_config(directory: Path, air_port: int, name: str, bitrate: float) -> Path:
    """A node configuration whose one interface is the air."""
    (directory / "interfaces").mkdir(parents=True, exist_ok=True)
    shutil.copy(INTERFACE, directory / "interfaces" / INTERFACE.name)
    (directory / "config").write_text(
        "[reticulum]\n"
        "  enable_transport = No\n"
        "  share_instance = No\n"
        "  panic_on_interface_error = No\n"
        "[logging]\n"
        "  loglevel = 2\n"
        "[interfaces]\n"
        "  [[Air]]\n"
        "    type = AirInterface\n"
        "    enabled = yes\n"
        f"    air_port = {air_port}\n"
        f"    node = {name}\n"
        f"    bitrate = {int(bitrate)}\n"
    )
    return directory


class RadioNode(Node):
    """This process's Reticulum instance, on the air (wait_path as loopback.Node)."""

    def __init__(self, air: Air, root: Path, name: str = "node"):
        import signal

        import RNS

        self.rns = RNS
        self.name = name
        self.config = air.config(root / name, name)
        self.instance = RNS.Reticulum(str(self.config), RNS.LOG_WARNING)
        signal.signal(signal.SIGINT, signal.default_int_handler)


class RadioServer(Process):
    """A server process on the air; `node`, if given, waits until it knows the path."""

    def __init__(self, air: Air, root: Path, args: list[str], port: int, name: str = "server",
                 node: RadioNode | None = None, keep_stdout: bool = True):
        self.port = port
        self.name = name
        self.config = air.config(root, name)
        super().__init__(args + ["--config", str(self.config)], keep_stdout=keep_stdout)
        line = self.expect_stderr(lambda l: l.startswith("Destination hash: "), 60.0, "the destination hash")
        self.hexhash = line.split(": ", 1)[1].strip()
        self.hash = bytes.fromhex(self.hexhash)
        if node is not None:
            node.wait_path(self.hash, timeout=60.0)


class RadioClient(Process):
    """A tessera HttpClient in a process of its own on the air, running `jobs` (see run_client)."""

    def __init__(self, air: Air, root: Path, server: RadioServer, jobs: list[dict], options: dict | None = None,
                 name: str = "client"):
        self.name = name
        self.config = air.config(root, name)
        super().__init__([sys.executable, str(Path(__file__).resolve()), "client", "--config", str(self.config),
                          "--destination", server.hexhash, "--port", str(server.port),
                          "--identity", str(root / "identity"), "--jobs", json.dumps(jobs),
                          "--options", json.dumps(options or {})])

    def event(self, kind: str, timeout: float) -> dict:
        line = self.expect_stdout(lambda l: l.startswith("{") and json.loads(l)["event"] == kind, timeout, kind)
        return json.loads(line)

    def results(self, timeout: float = 120.0) -> list[dict]:
        """The outcome of every job, once all are done."""
        self.event("done", timeout)
        events = [json.loads(l) for l in self.stdout_lines if l.startswith("{")]
        return [e for e in events if e["event"] == "job"]


def summarize(frames: list[dict]) -> dict:
    """Packets, bytes and losses of frames, in all and by packet type / context."""
    by_kind: dict[str, list[int]] = {}
    for f in frames:
        key = f["kind"] or f"{f['type']}/{f['context']}"
        entry = by_kind.setdefault(key, [0, 0])
        entry[0] += 1
        entry[1] += f["len"]
    return {"packets": len(frames), "bytes": sum(f["len"] for f in frames),
            "lost": sum(f["lost"] for f in frames), "by_kind": by_kind}


def run_client(argv: list[str]) -> None:
    """The client process: waits for a path to the server, then runs the jobs in order.

    A job is {"method": "GET", "path": "/count", "headers": {...}, "body_size": 0 (or "body": text), "repeat": 1} or
    {"op": "connect"}. Prints one JSON line per event on standard output:
    {"event": "path", "t": ..., "requested": bool} once the path is known, {"event": "job", ...} per job
    run (status, body length and sha256, error text, start and end times, link.mdu, stream piece size),
    and {"event": "done"}."""
    import asyncio
    import hashlib
    import random

    import RNS

    parser = argparse.ArgumentParser(prog="radio.py client")
    parser.add_argument("--config", required=True)
    parser.add_argument("--destination", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--identity", required=True)
    parser.add_argument("--jobs", required=True)
    parser.add_argument("--options", default="{}")
    parser.add_argument("--path-timeout", type=float, default=60.0)
    parser.add_argument("--announce-wait", type=float, default=2.0)
    args = parser.parse_args(argv)
    RNS.Reticulum(args.config, RNS.LOG_WARNING)

    from tessera.client import HttpClient

    def emit(**event) -> None:
        print(json.dumps(event), flush=True)

    destination = bytes.fromhex(args.destination)
    deadline = time.monotonic() + args.path_timeout
    requested = False
    # The server's first announce usually brings the path; ask only when it
    # does not come (this node may have attached after it was on the air).
    ask_at = time.monotonic() + args.announce_wait
    while not RNS.Transport.has_path(destination):
        if time.monotonic() > deadline:
            emit(event="path", t=time.time(), error="no path")
            emit(event="done")
            return
        if time.monotonic() > ask_at:
            RNS.Transport.request_path(destination)
            requested = True
            ask_at = time.monotonic() + 10.0
        time.sleep(0.05)
    emit(event="path", t=time.time(), requested=requested)

    def link_facts(client) -> dict:
        link = client._link
        if link is None:
            return {}
        return {"mdu": link.mdu, "piece": link.get_channel().mdu - 2, "rtt": link.rtt}

    async def run(client: HttpClient) -> None:
        for index, job in enumerate(json.loads(args.jobs)):
            for n in range(int(job.get("repeat", 1))):
                started = time.time()
                result = {"event": "job", "job": index, "n": n, "t0": started}
                try:
                    if job.get("op") == "connect":
                        await client.connect()
                    else:
                        body = random.Random(index).randbytes(job["body_size"]) if job.get("body_size") else None
                        if "body" in job:
                            body = job["body"].encode()
                        response = await client.request(job["path"], job.get("method", "GET"), job.get("headers"),
                                                        body)
                        result.update(status=response.status, length=len(response.body or b""),
                                      sha256=hashlib.sha256(response.body or b"").hexdigest(),
                                      sent_sha256=hashlib.sha256(body or b"").hexdigest(),
                                      text=(response.body or b"")[:1024].decode("utf-8", "replace"),
                                      headers=dict(response.headers.items()))
                    result["ok"] = True
                except Exception as e:  # reported, not raised: the caller judges failures
                    result.update(ok=False, error=f"{type(e).__name__}: {e}")
                result.update(t1=time.time(), **link_facts(client))
                emit(**result)

    client = HttpClient(destination, args.port, args.identity, **json.loads(args.options))
    try:
        asyncio.run(run(client))
    finally:
        emit(event="done")
        try:
            asyncio.run(client.close())
        except Exception:
            pass


if __name__ == "__main__":
    if sys.argv[1:2] == ["client"]:
        run_client(sys.argv[2:])
    else:
        sys.exit("usage: radio.py client --config DIR --destination HEX --port N --identity FILE --jobs JSON")

"""Real web programs on free loopback ports, for the gateway's tests, demo
and benchmark: nginx (Debian's nginx-light) serving a directory of files,
ASGI applications under uvicorn, and curl (Debian's) as a client. Servers
start on a given port too, to bring one up late."""

from __future__ import annotations

import os
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

from loopback import end_process, free_port


# The environment for programs that are not ours: without the sanitizer
# runtime a sanitized test run preloads (it checks tessera, not them).
PLAIN_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
# curl must see no proxy from the environment: only the one given with -x.
CURL_ENV = {k: v for k, v in PLAIN_ENV.items() if not k.lower().endswith("_proxy")}


def curl(*args: str, timeout: float = 120) -> subprocess.CompletedProcess:
    """curl (Debian's) run to the end, its output as bytes."""
    return subprocess.run(["curl", "-sS", *args], capture_output=True, stdin=subprocess.DEVNULL, timeout=timeout,
                          env=CURL_ENV)


def accepting(port: int) -> bool:
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class WebServer:
    """A web server process on 127.0.0.1:`port`, up once it accepts connections."""

    def __init__(self, args: list[str], port: int, log: Path, env: dict[str, str] | None = None):
        self.port = port
        self.url = f"http://127.0.0.1:{port}"
        self.log = log
        with open(log, "ab") as out:
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                         env={**PLAIN_ENV, **(env or {})})
        deadline = time.monotonic() + 30
        while not accepting(port):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"{args[0]} did not start: {log.read_text()[-2000:]}")
            time.sleep(0.02)

    def stop(self) -> None:
        end_process(self.proc)


class Nginx(WebServer):
    """nginx serving the files in `root`, with its configuration, pid file,
    logs and scratch directories all under `tmp`. `hosts` adds virtual
    hosts on the same port (server name -> their root); `root` stays the
    default one."""

    def __init__(self, tmp: Path, root: Path, port: int | None = None, hosts: dict[str, Path] | None = None):
        binary = shutil.which("nginx") or "/usr/sbin/nginx"
        port = port or free_port()
        tmp.mkdir(parents=True, exist_ok=True)
        self.root = root
        # As root the workers would run as nobody, who cannot read a test's files.
        user = "user root;\n" if os.geteuid() == 0 else ""
        (tmp / "nginx.conf").write_text(
            f"{user}daemon off;\nworker_processes 1;\npid {tmp}/nginx.pid;\nerror_log {tmp}/error.log;\n"
            "events { worker_connections 256; }\n"
            "http {\n"
            f"  access_log {tmp}/access.log;\n"
            + "".join(f"  {kind}_temp_path {tmp}/{kind};\n" for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
            + "  types { text/html html; text/css css; image/png png; application/javascript js;"
            " application/json json; text/plain txt; }\n"
            "  default_type application/octet-stream;\n"
            "  sendfile on;\n"
            f"  server {{ listen 127.0.0.1:{port} default_server; root {root}; }}\n"
            + "".join(f"  server {{ listen 127.0.0.1:{port}; server_name {name}; root {path}; }}\n"
                      for name, path in (hosts or {}).items())
            + "}\n"
        )
        super().__init__([binary, "-p", str(tmp), "-e", f"{tmp}/error.log", "-c", str(tmp / "nginx.conf")],
                         port, tmp / "stdout.log")


class Uvicorn(WebServer):
    """An ASGI application ("module:attribute", found in `app_dir`) under uvicorn."""

    def __init__(self, tmp: Path, app: str, app_dir: Path, port: int | None = None):
        port = port or free_port()
        tmp.mkdir(parents=True, exist_ok=True)
        super().__init__([sys.executable, "-m", "uvicorn", app, "--app-dir", str(app_dir), "--host", "127.0.0.1",
                          "--port", str(port), "--log-level", "warning", "--timeout-graceful-shutdown", "1"],
                         port, tmp / "uvicorn.log")

"""make demo: the command-line server and client on a private loopback
Reticulum network (two nodes, TCP on 127.0.0.1, nothing else), a GET and a
POST, then the server stopped; then the gateway: nginx put on the mesh with
`tessera-server --upstream`, its page fetched by curl through
`tessera-proxy`, and the proxy's directory of the sites it heard. Leaves no
process and no file behind."""

from __future__ import annotations

import queue
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from loopback import Process, Proxy, client_interface, free_port, server_interface, write_config  # noqa: E402
from webservers import Nginx, curl  # noqa: E402

PORT = "8080"
ATTEMPTS = 3


def say(text: str = "") -> None:
    print(text, flush=True)


def run_client(destination: str, config: Path, identity: Path, *args: str) -> subprocess.CompletedProcess:
    command = [sys.executable, "-m", "tessera.client", destination, PORT, *args,
               "--config", str(config), "--identity", str(identity)]
    say("$ tessera-client " + shlex.join([destination, PORT, *args]))
    for attempt in range(1, ATTEMPTS + 1):
        result = subprocess.run(command, capture_output=True, stdin=subprocess.DEVNULL, timeout=180)
        # A client that started before the server's interface took its
        # connection may miss the path; a second try finds it.
        if result.returncode == 0 or not result.stderr.startswith(b"Error: ") or attempt == ATTEMPTS:
            break
        say(f"  ({result.stderr.decode().strip()}; trying again)")
    sys.stdout.buffer.write(result.stdout)
    sys.stdout.flush()
    say()
    if result.returncode != 0:
        raise SystemExit(f"client failed with status {result.returncode}: {result.stderr.decode().strip()}")
    return result


def drain(lines: queue.Queue, timeout: float = 5.0) -> list[str]:
    """The lines of an ended process, up to the end of its output."""
    out = []
    while True:
        try:
            line = lines.get(timeout=timeout)
        except queue.Empty:
            return out
        if line is None:
            return out
        out.append(line)


def main() -> int:
    with tempfile.TemporaryDirectory(prefix="tessera-demo-") as tmp:
        root = Path(tmp)
        tcp_port = free_port()
        server_config = write_config(root / "server", server_interface(tcp_port))
        client_config = write_config(root / "client", client_interface(tcp_port))
        say(f"Private Reticulum network: server node on TCP 127.0.0.1:{tcp_port}, client node connects to it.")
        server = Process([sys.executable, "-m", "tessera.server", PORT, "--config", str(server_config),
                          "--identity", str(root / "server-identity")])
        try:
            line = server.expect_stderr(lambda l: l.startswith("Destination hash: "), 60.0, "the server")
            destination = line.split(": ", 1)[1].strip()
            say(f"Server up: {server.stderr_lines[0]}, destination {destination}")
            say()
            identity = root / "client-identity"
            run_client(destination, client_config, identity, "GET", "/hello")
            run_client(destination, client_config, identity, "POST", "/submit", "--body", "Hello over Reticulum",
                       "-H", "Content-Type: text/plain")
            status = server.interrupt()
            say("Server log:")
            for entry in drain(server.stdout):
                say(f"  {entry}")
            if status != 0:
                raise SystemExit(f"server exited with status {status}: {server.stderr_lines[-5:]}")
            say("Server stopped (exit status 0).")
        finally:
            server.kill()
        say()
        gateway(root)
    return 0


def gateway(root: Path) -> None:
    """nginx behind `tessera-server --upstream`, reached with curl through the proxy."""
    www = root / "www"
    www.mkdir()
    (www / "index.html").write_text("<!doctype html><title>Demo</title><h1>Hello from nginx, over the mesh</h1>\n")
    web = Nginx(root / "nginx", www)
    # The proxy's node hosts the TCP interface the gateway's node connects to.
    proxy = Proxy(root / "proxy", timeout=30.0)
    site = None
    try:
        say(f"nginx on {web.url}; tessera-proxy: {proxy.stderr_lines[-1]}")
        site_config = write_config(root / "site", client_interface(proxy.port))
        site = Process([sys.executable, "-m", "tessera.server", PORT, "--upstream", web.url, "--name", "Demo site",
                        "--config", str(site_config), "--identity", str(root / "site-identity")])
        line = site.expect_stderr(lambda l: l.startswith("Destination hash: "), 60.0, "the gateway")
        destination = line.split(": ", 1)[1].strip()
        say(f"$ tessera-server {PORT} --upstream {web.url} --name 'Demo site'   # destination {destination}")
        url = f"http://{destination}.rns:{PORT}/"
        say(f"$ curl -x {proxy.url} {url}")
        got = curl("-x", proxy.url, "-sS", url)
        if got.returncode != 0:
            raise SystemExit(f"curl failed with status {got.returncode}: {got.stderr.decode().strip()}")
        sys.stdout.buffer.write(got.stdout)
        say(f"$ curl {proxy.url}/sites.json")
        say(curl(f"{proxy.url}/sites.json").stdout.decode().strip())
    finally:
        if site is not None:
            site.interrupt()
        proxy.interrupt()
        web.stop()
    say("Gateway stopped.")


if __name__ == "__main__":
    sys.exit(main())

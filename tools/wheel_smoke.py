"""A smoke exchange with tessera as a wheel installed it (tools/wheel-check.sh
runs it with the venv's Python, isolated, from a temporary directory): the
command-line server and client as two processes, each a Reticulum node of
its own on loopback TCP, a request from the command line and one from the
API, then Ctrl-C on the server. Standard library only: nothing here may come
from the source tree."""

import os
import signal
import socket
import subprocess
import sys
import tempfile
from pathlib import Path

import tessera

BIN = Path(sys.prefix) / "bin"


def config(directory: Path, interface: str) -> str:
    directory.mkdir()
    (directory / "config").write_text(
        "[reticulum]\n  enable_transport = No\n  share_instance = No\n  panic_on_interface_error = No\n"
        f"[logging]\n  loglevel = 2\n[interfaces]\n  [[Loopback]]\n    enabled = yes\n{interface}")
    return str(directory)


def main() -> None:
    assert Path(tessera.__file__).is_relative_to(sys.prefix), tessera.__file__
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    root = Path(tempfile.mkdtemp(dir="."))
    server_config = config(root / "server", "    type = TCPServerInterface\n    listen_ip = 127.0.0.1\n"
                                            f"    listen_port = {port}\n")
    client_config = config(root / "client", "    type = TCPClientInterface\n    target_host = 127.0.0.1\n"
                                            f"    target_port = {port}\n")
    server = subprocess.Popen([BIN / "tessera-server", "8080", "--config", server_config, "--identity",
                               root / "server-id"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
    try:
        for line in server.stderr:
            if line.startswith("Destination hash: "):
                destination = line.split(": ", 1)[1].strip()
                break
        else:
            raise SystemExit(f"the server ended ({server.wait()}) before giving its destination")
        client = [BIN / "tessera-client", destination, "8080", "GET", "/", "--config", client_config,
                  "--identity", root / "client-id"]
        answer = subprocess.run(client, capture_output=True, text=True, timeout=60)
        assert answer.returncode == 0 and answer.stdout.endswith("\n\nHello world!"), answer
        code = ("import asyncio, sys, RNS\n"
                "from tessera import HttpClient\n"
                "RNS.Reticulum(sys.argv[1], RNS.LOG_WARNING)\n"
                "async def main():\n"
                "    async with HttpClient(sys.argv[2], 8080, identity_path=sys.argv[3]) as client:\n"
                "        print((await client.get('/')).body.decode())\n"
                "asyncio.run(main())\n")
        api = subprocess.run([sys.executable, "-I", "-c", code, client_config, destination, root / "api-id"],
                             capture_output=True, text=True, timeout=60)
        assert api.returncode == 0 and api.stdout == "Hello world!\n", api
        server.send_signal(signal.SIGINT)
        assert server.wait(30) == 0, server.stderr.read()
    finally:
        if server.poll() is None:
            server.kill()
    print(f"tessera {tessera.__version__} from {Path(tessera.__file__).name}: server, command-line client and "
          f"API client exchanged over loopback Reticulum ({os.path.basename(sys.executable)} "
          f"{sys.version.split()[0]})")


main()

"""The README's examples run as written, and pass `mypy --strict`.

Each code block of an example is marked by the comment before it,
`<!-- example: KIND -->`, and put together as a reader would:
- "server": a program; each "server, added" block goes into it before its
  last line (`asyncio.run(main())`), where a reader adds routes;
- "client": a program; each "client, inside" block goes at the end of its
  `async with HttpClient(...) as client:` block;
- "app main.py": the file of an application served by `tessera-server --app`;
- "alone": a program whose `print(...)  # output` lines say what they print;
- "node A", "node B": the configurations of two Reticulum nodes on one
  machine (Reticulum setup), each program run with its own home directory,
  whose `~/.reticulum/config` it is.
The placeholders a reader fills in are filled in here: the destination hash
the server printed, an identity hash, the `/srv/` directory and the TCP port
of the nodes (4242). Every Python block of the README must be marked.
"""

import contextlib
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import ROOT
from loopback import Process, free_port

README = ROOT / "README.md"
EXAMPLE = re.compile(r"<!-- example: (?P<kind>[^>]+?) -->\n```(?P<lang>\w*)\n(?P<code>.*?)```", re.S)
PRINTED = re.compile(r"^print\(.*\)\s+# (?P<output>.*)$")


def examples() -> dict[str, list[str]]:
    text = README.read_text()
    found: dict[str, list[str]] = {}
    for match in EXAMPLE.finditer(text):
        found.setdefault(match["kind"], []).append(match["code"])
    marked_python = sum(1 for m in EXAMPLE.finditer(text) if m["lang"] == "python")
    assert text.count("```python") == marked_python, "every Python block of the README is marked"
    return found


def server_program(found) -> str:
    lines = found["server"][0].splitlines()
    assert lines[-1] == "asyncio.run(main())"
    added = [line for block in found.get("server, added", []) for line in ["", *block.splitlines(), ""]]
    return "\n".join(lines[:-1] + added + lines[-1:]) + "\n"


def client_program(found) -> str:
    lines = found["client"][0].splitlines()
    start = next(n for n, line in enumerate(lines) if "async with HttpClient(" in line)
    indent = len(lines[start]) - len(lines[start].lstrip()) + 4
    end = start + 1
    while end < len(lines) and (not lines[end].strip() or lines[end].startswith(" " * indent)):
        end += 1
    inside = [" " * indent + line if line else line for block in found.get("client, inside", [])
              for line in block.splitlines()]
    return "\n".join(lines[:end] + inside + lines[end:]) + "\n"


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    """The README's programs, as a reader puts them together, in a directory of their own."""
    found = examples()
    root = tmp_path_factory.mktemp("readme")
    (root / "server.py").write_text(server_program(found))
    (root / "client.py").write_text(client_program(found))
    (root / "alone.py").write_text(found["alone"][0])
    (app,) = found["app main.py"]
    (root / "app").mkdir()
    (root / "app" / "main.py").write_text(app)
    return root, found


def test_the_examples_pass_strict_type_checking(programs):
    root, _ = programs
    # Reticulum's package carries no types: a reader's checks need the same exception.
    (root / "mypy.ini").write_text("[mypy]\nstrict = True\n\n[mypy-RNS.*]\nignore_missing_imports = True\n"
                                   "\n[mypy-RNS]\nignore_missing_imports = True\n")
    run = subprocess.run([sys.executable, "-m", "mypy", "--config-file", "mypy.ini", "--cache-dir", ".cache",
                          "server.py", "client.py", "alone.py", "app/main.py"],
                         cwd=root, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr


def test_the_message_example_prints_what_it_says(programs):
    root, found = programs
    run = subprocess.run([sys.executable, "alone.py"], cwd=root, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    said = [m["output"] for line in found["alone"][0].splitlines() if (m := PRINTED.match(line))]
    assert said and run.stdout.splitlines() == said


def node_home(root: Path, name: str, config: str, port: int) -> Path:
    home = root / name
    (home / ".reticulum").mkdir(parents=True)
    assert "4242" in config
    (home / ".reticulum" / "config").write_text(config.replace("4242", str(port)))
    return home


def test_the_examples_talk_over_two_nodes(programs):
    """The server and the client examples, each a node (node A and node B);
    the application example served by `tessera-server --app` on two nodes of
    their own, called by the command-line client."""
    root, found = programs
    (node_a,), (node_b,) = found["node A"], found["node B"]
    port, app_port = free_port(), free_port()
    srv = root / "srv"
    (srv / "files").mkdir(parents=True)
    (srv / "files" / "big.bin").write_bytes(os.urandom(100_000))
    server_code = (root / "server.py").read_text()
    assert "/srv/" in server_code and "9a1f…identity hash…" in server_code
    (root / "server.py").write_text(server_code.replace("/srv/", f"{srv}/").replace("9a1f…identity hash…", "ab" * 16))

    started = []
    try:
        server = Process([sys.executable, str(root / "server.py")],
                         env={"HOME": str(node_home(root, "server-home", node_a, port))})
        started.append(server)
        app_home = node_home(root, "app-home", node_a, app_port)
        with contextlib.chdir(root / "app"):  # where main.py is, as `--app main:app` wants
            app = Process([sys.executable, "-m", "tessera.server", "80", "--app", "main:app",
                           "--config", str(app_home / ".reticulum")], env={"HOME": str(app_home)})
        started.append(app)

        line = server.expect_stdout(lambda l: l.startswith("destination "), 60, "the destination hash")
        client_code = (root / "client.py").read_text()
        assert "9f3c…destination hash…" in client_code
        (root / "client.py").write_text(client_code.replace("9f3c…destination hash…", line.split()[1]))
        client = subprocess.Popen([sys.executable, str(root / "client.py")], cwd=root, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True,
                                  env={**os.environ, "HOME": str(node_home(root, "client-home", node_b, port))})

        line = app.expect_stderr(lambda l: l.startswith("Destination hash: "), 60, "the app's destination hash")
        app_client_home = node_home(root, "app-client-home", node_b, app_port)
        called = subprocess.run([sys.executable, "-m", "tessera.client", line.split(": ")[1], "80", "GET",
                                 "/items/5?q=mesh", "--config", str(app_client_home / ".reticulum")],
                                capture_output=True, text=True, timeout=120, env={**os.environ, "HOME": str(app_client_home)})
        assert called.returncode == 0, called.stdout + called.stderr
        assert called.stdout.splitlines()[-1] == '{"item_id":5,"q":"mesh"}'

        out, err = client.communicate(timeout=120)
        assert client.returncode == 0, out + err
        printed = [l for l in out.splitlines() if not l.startswith("[")]  # Reticulum's own lines start "[time]"
        assert printed == ["200 OK Hello, mesh!", "{'name': 'lamp', 'watts': 40}", "200 100000"]
        # The file recipe served a target with a query.
        server.expect_stdout(lambda l: " GET /files/big.bin?v=2 200 100000 " in l, 30, "the access line")
    finally:
        for process in started:
            process.interrupt()

"""The package is typed: stubs beside the extension, checked by mypy --strict.

The stubs are generated from the built module (CMakeLists.txt), so these tests
run against what `pip install .` put into the environment.
"""

import ast
import importlib
import importlib.util
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import TESTS


EXAMPLE = TESTS / "typing" / "example.py"
STUBS = Path(importlib.util.find_spec("tessera").origin).parent / "tessera"
ERROR = re.compile(r"^(?P<file>[^:]+):(?P<line>\d+): error: (?P<message>.*)  \[(?P<code>[a-z-]+)\]$")

# Faults a type checker must find, each made in its own copy of the example:
# (text replaced, replacement, mypy's error code on that line).
FAULTS = {
    "port given as text": ('HttpClient(destination, 8080)\n', 'HttpClient(destination, "8080")\n', "arg-type"),
    "answer not awaited": ("created = await client.post(", "created: HttpResponse = client.post(", "assignment"),
    "awaiting a property": ("running: bool = server.is_running", "running: bool = await server.is_running", "misc"),
    "handler answering nothing": ("set_default_handler(fallback)", "set_default_handler(print)", "arg-type"),
    "field read as the wrong type": ("body: bytes = response.body", "body: str = response.body", "assignment"),
    "headers as pairs": ('headers={"Host": "x"}', 'headers=[("Host", "x")]', "arg-type"),
    "size limit as text": ("max_size=1 << 34", 'max_size="16G"', "arg-type"),
    "request body as text": ('iter([b"a", b"b"])', '"ab"', "arg-type"),
    "query read as bytes": ("query: str = request.query", "query: bytes = request.query", "assignment"),
    "path assigned": ("    target: str = request.target\n", '    request.path = "/other"\n', "misc"),
    "params as bare names": ('params=[("dry", "1")]', 'params=["dry"]', "list-item"),
    "json parsed from the error": ("failed: HttpResponse = error.response", "failed: HttpResponse = error", "assignment"),
    "answer text called": ("text: str = response.raise_for_status().text",
                           "text: str = response.raise_for_status().text()", "operator"),
}


def mypy(cwd, *args):
    """Runs mypy --strict in `cwd` (no configuration there); returns its errors, by file name."""
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cwd / ".cache"), *args],
                         cwd=cwd, capture_output=True, text=True, timeout=300)
    errors = {}
    for line in run.stdout.splitlines():
        if match := ERROR.match(line):
            errors.setdefault(Path(match["file"]).name, []).append(match)
    assert run.returncode == (1 if errors else 0), run.stdout + run.stderr
    return errors


@pytest.mark.parametrize("module", ["tessera", "tessera.types", "tessera.server", "tessera.client", "tessera.asgi", "tessera._compat"])
def test_every_module_has_a_stub_declaring_its_names(module):
    name = module.partition(".")[2] or "__init__"
    stub = ast.parse((STUBS / f"{name}.pyi").read_text()).body
    declared = {a.asname for node in stub if isinstance(node, ast.ImportFrom) for a in node.names}
    declared |= {node.target.id for node in stub if isinstance(node, ast.AnnAssign)}
    declared |= {node.name for node in stub if isinstance(node, ast.ClassDef | ast.FunctionDef)}
    runtime = importlib.import_module(module)
    # Names this package defines; helpers imported from the standard library are not its API.
    own = {n for n, v in vars(runtime).items() if not n.startswith("_")
           and getattr(v, "__module__", "tessera").startswith("tessera")}
    assert own <= declared
    stub_all = [ast.literal_eval(node.value) for node in stub if isinstance(node, ast.AnnAssign)
                and node.target.id == "__all__"]
    assert stub_all == ([runtime.__all__] if hasattr(runtime, "__all__") else [])
    assert (STUBS / "py.typed").is_file()


def test_stubs_pass_strict_checking(tmp_path):
    shutil.copytree(STUBS, tmp_path / "tessera")
    assert mypy(tmp_path, "-p", "tessera") == {}


def test_example_passes_and_each_fault_is_caught(tmp_path):
    source = EXAMPLE.read_text()
    shutil.copy(EXAMPLE, tmp_path / "example.py")
    expected = {}
    for n, (name, (old, new, code)) in enumerate(FAULTS.items()):
        assert source.count(old) == 1, name
        (tmp_path / f"fault_{n}.py").write_text(source.replace(old, new))
        expected[f"fault_{n}.py"] = (name, code, source[: source.index(old)].count("\n") + 1)
    errors = mypy(tmp_path, "example.py", *expected)
    assert "example.py" not in errors, [m.string for m in errors["example.py"]]
    for file, (name, code, line) in expected.items():
        found = [(m["code"], int(m["line"])) for m in errors.get(file, [])]
        assert (code, line) in found, (name, [m.string for m in errors.get(file, [])])

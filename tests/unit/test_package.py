import importlib
import importlib.metadata
import subprocess
import sys
import typing
from collections.abc import Callable

import pytest

import tessera
from conftest import ROOT


def test_exports_in_order():
    assert tessera.__all__ == ["HttpRequest", "HttpResponse", "HttpServer", "HttpClient"]


@pytest.mark.parametrize(
    ("name", "module"),
    [("HttpRequest", "types"), ("HttpResponse", "types"), ("HttpServer", "server"), ("HttpClient", "client")],
)
def test_exported_class_is_the_submodule_class(name, module):
    assert getattr(tessera, name) is getattr(getattr(tessera, module), name)


def test_doc_and_version():
    assert tessera.__doc__ == "tessera - HTTP/1.1 over Reticulum Network Stack."
    assert tessera.__version__ == importlib.metadata.version("tessera")
    assert tessera.version is importlib.metadata.version


@pytest.mark.parametrize("name", ["types", "server", "client", "_compat"])
def test_submodule_reachable_by_attribute_and_dotted_name(name):
    module = importlib.import_module(f"tessera.{name}")
    assert module is getattr(tessera, name)
    assert sys.modules[f"tessera.{name}"] is module
    assert module.__name__ == f"tessera.{name}"


def test_from_import_of_submodule_names():
    from tessera.types import HttpRequest, HttpResponse

    assert (HttpRequest, HttpResponse) == (tessera.HttpRequest, tessera.HttpResponse)


def test_importing_types_alone_loads_all_three():
    code = "import sys, tessera.types; print(all(f'tessera.{m}' in sys.modules for m in ('client', 'server')))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "True"


def test_whitelist_fails_on_its_first_name_every_time():
    for _ in range(2):  # a failed import leaves nothing behind that would hide the error
        with pytest.raises(NameError, match="'_'"):
            importlib.import_module("tessera.__whitelist")
        assert "tessera.__whitelist" not in sys.modules


def test_compat_namespace():
    compat = tessera._compat
    assert compat.__all__ == ["override"]
    assert compat.override is typing.override
    assert compat.Callable is Callable
    assert (compat.Any, compat.cast) == (typing.Any, typing.cast)


def test_override_leaves_methods_callable():
    from tessera._compat import override

    class Base:
        def f(self):
            return 1

    class Child(Base):
        @override
        def f(self):
            return 2

    assert Child().f() == 2


def test_the_extension_exports_its_entry_point_alone():
    """llhttp, the HTTP core and Asio stay inside the module (a version
    script), so they never meet another copy of them in the process."""
    symbols = subprocess.run(["nm", "-D", "--defined-only", tessera.__file__], capture_output=True, text=True,
                             check=True).stdout.split()
    assert symbols[1:] == ["T", "PyInit_tessera"]


def test_the_test_extra_names_every_package_the_suite_imports():
    """What tests, tools and benchmarks import from outside the standard
    library and the source tree comes with `pip install tessera[test]`."""
    import ast
    import re

    sources = [p for d in ("tests", "tools", "bench") for p in (ROOT / d).rglob("*.py")]
    local = {p.stem for p in sources} | {"tessera"}
    imported = set()
    for path in sources:
        for node in ast.walk(ast.parse(path.read_text(), str(path))):
            if isinstance(node, ast.Import):
                imported |= {alias.name.split(".")[0] for alias in node.names}
            elif isinstance(node, ast.ImportFrom) and node.level == 0:
                imported.add(node.module.split(".")[0])
    third_party = imported - local - set(sys.stdlib_module_names)
    distributions = importlib.metadata.packages_distributions()
    needed = {distributions[name][0].lower().replace("_", "-") for name in third_party}
    requirements = [r for r in importlib.metadata.requires("tessera") if "extra" not in r or 'extra == "test"' in r]
    offered = {re.match(r"[A-Za-z0-9_.-]+", r).group(0).lower().replace("_", "-") for r in requirements}
    assert needed <= offered, needed - offered

"""Prints requirements from pyproject.toml, one a line, for the groups named:
`build` (the build system's, with cmake and ninja, which a build without
isolation finds in the venv), `run` (the package's dependencies) or any
optional extra (`test`, `asgi`). They are kept in pyproject.toml alone."""

import sys
import tomllib
from pathlib import Path

project = tomllib.loads((Path(__file__).parent.parent / "pyproject.toml").read_text())
groups = {
    "build": project["build-system"]["requires"] + ["cmake", "ninja"],
    "run": project["project"]["dependencies"],
    **project["project"]["optional-dependencies"],
}
for name in sys.argv[1:]:
    print("\n".join(groups[name]))

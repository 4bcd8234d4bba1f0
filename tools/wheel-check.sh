#!/bin/sh
# For each wheel in dist/: a fresh venv of its Python, the wheel installed
# with --only-binary :all: (its dependencies as wheels from PyPI too, no
# compiler), then tools/wheel_smoke.py run by that venv's Python in
# isolated mode from a temporary directory, so tessera comes from the wheel.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
checked=0
for py in $(sh tools/find-python.sh --all); do
    tag=$("$py" -c 'import sys; print(f"cp{sys.version_info[0]}{sys.version_info[1]}")')
    for wheel in dist/tessera-*-"$tag"-"$tag"-manylinux*.whl; do
        [ -f "$wheel" ] || continue
        echo "checking $wheel with $py"
        venv=$tmp/venv-$tag
        "$py" -m venv "$venv"
        "$venv/bin/python" -m pip install -q --only-binary :all: "$root/$wheel"
        mkdir -p "$tmp/run-$tag"
        (cd "$tmp/run-$tag" && "$venv/bin/python" -I "$root/tools/wheel_smoke.py")
        checked=$((checked + 1))
    done
done
[ "$checked" -gt 0 ] || { echo "no wheel in dist/ for the Pythons found (make dist)" >&2; exit 1; }

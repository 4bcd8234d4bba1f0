# Everything the project needs is installed from nothing by these targets.
VENV     ?= .venv
PY       := $(VENV)/bin/python
BUILD    ?= build/cpp
APT_PKGS := node-llhttp g++ make
FUZZ_SECONDS ?= 60

.PHONY: all deps venv install test test-cpp demo bench fuzz test-asan clean

all: install

# Debian packages: llhttp's C sources and a compiler (skipped when present).
deps:
	@missing=""; for p in $(APT_PKGS); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:$$missing"; \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi

$(VENV)/.ready: tools/find-python.sh
	@py=$$(sh tools/find-python.sh) && echo "using $$py" && $$py -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q "scikit-build-core>=0.10" "nanobind>=2.4" cmake ninja "rns>=1.0" "pytest>=8" "h11>=0.14"
	touch $@

venv: $(VENV)/.ready

install: deps venv
	$(PY) -m pip install -q --no-build-isolation --no-deps .

test-cpp: deps venv
	$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja \
	  -DTESSERA_MODULE=OFF -DTESSERA_TESTS=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	$(VENV)/bin/cmake --build $(BUILD)
	$(BUILD)/tessera_core_tests

test: install test-cpp
	$(PY) -m pytest -q

demo: install
	$(PY) tools/demo.py

bench: install
	$(PY) bench/bench_messages.py

clean:
	rm -rf build dist $(VENV)

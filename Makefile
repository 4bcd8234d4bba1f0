# Everything the project needs is installed from nothing by these targets.
# PYTHON picks the interpreter of a new venv (tools/find-python.sh picks the
# newest supported one otherwise): `make test VENV=.venv-312 PYTHON=/path/to/python3.12`.
PYTHON   ?=
VENV     ?= .venv
PY       := $(VENV)/bin/python
BUILD    ?= build/cpp
APT_PKGS := g++ make libbz2-dev libasio-dev
# The suite drives the gateway with real programs: curl, nginx as a web
# server behind it, and headless Chromium through its proxy.
TEST_APT_PKGS := curl nginx-light chromium chromium-driver
# The demo puts nginx on the mesh and fetches its page with curl.
DEMO_APT_PKGS := curl nginx-light
# Only the fuzz targets need clang and its sanitizer and fuzzer runtimes.
FUZZ_APT_PKGS := clang libclang-rt-dev
FUZZ_SECONDS ?= 60
FUZZ_BUILD ?= build/fuzz
# The sanitizer build has a venv and build tree of its own, so it never
# replaces the extension that `make test` uses.
ASAN_VENV  ?= .venv-asan
ASAN_BUILD ?= build/asan

.PHONY: all deps deps-test deps-fuzz venv install test test-fast test-large bench-asgi bench-gateway bench-heads test-cpp demo bench bench-large fuzz test-asan dist dist-check clean

all: install

# Installs the Debian packages given as $(1) that are missing.
define apt_install
	@missing=""; for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:$$missing"; \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi
endef

# Debian packages: a compiler, and llhttp: libllhttp-dev where the
# distribution has it, else the C sources of node-llhttp (skipped when present).
deps:
	$(call apt_install,$(APT_PKGS))
	@if ! dpkg -s libllhttp-dev >/dev/null 2>&1 && ! dpkg -s node-llhttp >/dev/null 2>&1; then \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get update -qq; \
	  if apt-cache show libllhttp-dev >/dev/null 2>&1; then pkg=libllhttp-dev; else pkg=node-llhttp; fi; \
	  echo "installing Debian package: $$pkg"; \
	  DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$pkg; \
	fi

deps-test:
	$(call apt_install,$(TEST_APT_PKGS))

deps-fuzz:
	$(call apt_install,$(FUZZ_APT_PKGS))

$(VENV)/.ready: tools/find-python.sh tools/requirements.py pyproject.toml Makefile
	@py=$$(PYTHON='$(PYTHON)' sh tools/find-python.sh) && echo "using $$py" && \
	if ! $$py -m venv $(VENV); then \
	  echo "installing the venv module for $$py"; \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  ver=$$($$py -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")'); \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq python$$ver-venv; \
	  rm -rf $(VENV) && $$py -m venv $(VENV); \
	fi
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q $$($(PY) tools/requirements.py build run test)
	touch $@

venv: $(VENV)/.ready

install: deps venv
	$(PY) -m pip install -q --no-build-isolation --no-deps .

# The C++ tests run every split of every message: optimised (-O2) they take
# seconds where a Debug build takes minutes; NDEBUG stays off, so assertions
# (and libstdc++'s bounds checks) stay on.
CPP_TEST_BUILD = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g -D_GLIBCXX_ASSERTIONS"

CPP_CONFIGURE = $(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja \
  -DTESSERA_MODULE=OFF -DTESSERA_TESTS=ON $(CPP_TEST_BUILD) >/dev/null

test-cpp: deps venv
	$(CPP_CONFIGURE)
	$(VENV)/bin/cmake --build $(BUILD)
	$(BUILD)/tessera_core_tests

# Bytes per head in the compact form against the byte form, and the link packets they take.
bench-heads: deps venv
	$(CPP_CONFIGURE)
	$(VENV)/bin/cmake --build $(BUILD) --target bench_heads
	$(BUILD)/bench_heads

# The tests mostly wait on the network, so they run in parallel
# (pytest-xdist; one process per CPU unless PYTEST_JOBS says otherwise).
PYTEST_JOBS ?= auto
test: install test-cpp deps-test
	$(PY) -m pytest -q -n $(PYTEST_JOBS)

# The unit tier alone (tests/unit: tessera in this process, the fake stack
# for links; no network, no servers), in seconds. tests/README.md
# says which test goes in which tier.
test-fast: install
	$(PY) -m pytest -q tests/unit

# The large transfers at full size (256 MiB each way); `make test` runs
# them at 16 MiB.
test-large: install
	TESSERA_LARGE_MIB=256 $(PY) -m pytest -q tests/e2e/test_client_cli_large.py

bench-large: install
	$(PY) bench/bench_large.py

demo: install
	$(call apt_install,$(DEMO_APT_PKGS))
	$(PY) tools/demo.py

bench: install
	$(PY) bench/bench_messages.py

bench-gateway: install
	$(call apt_install,$(DEMO_APT_PKGS))
	$(PY) bench/bench_gateway.py

bench-asgi: install
	$(PY) bench/bench_asgi.py

bench-slow-reader: install
	$(call apt_install,curl)
	$(PY) bench/bench_slow_reader.py

# libFuzzer targets of the HTTP core, built with clang, each run for
# FUZZ_SECONDS over a scratch copy of its seed corpus.
fuzz: deps deps-fuzz venv
	$(VENV)/bin/cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTESSERA_MODULE=OFF -DTESSERA_FUZZ=ON \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" >/dev/null
	$(VENV)/bin/cmake --build $(FUZZ_BUILD)
	sh tools/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The C++ tests of the core, then the whole pytest suite against an
# extension built with ASan and UBSan. gcc builds both, so the runtime
# preloaded into the interpreter is the one the extension was built with;
# libstdc++ is preloaded too, since the interpreter does not link it and ASan
# must find the real __cxa_throw when it starts. Python's own allocations
# would bury real reports in leak noise, so leak checking is off for the
# suite (the C++ tests and the fuzz targets check leaks in the core).
# Reports from every process, servers included, go to files; any file fails
# the run. One load test is left out: under the ASan runtime every large
# malloc costs about ten times more, so the bz2 compression Reticulum runs on
# each chunk it sends slows down as much, and 20 links uploading at once
# exhaust the channels' retries (links torn down) before any memory error
# could show; without the runtime it passes with room to spare.
ASAN_DESELECT = tests/e2e/test_hostile.py::test_many_uploading_links_do_not_starve_a_small_request
ASAN_RUNTIME = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libstdc++.so)
ASAN_REPORTS = $(abspath $(ASAN_BUILD))/reports
test-asan: deps deps-test
	$(MAKE) --no-print-directory venv VENV=$(ASAN_VENV)
	$(ASAN_VENV)/bin/cmake -S . -B $(ASAN_BUILD)/cpp -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(ASAN_VENV))/bin/ninja \
	  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DTESSERA_MODULE=OFF -DTESSERA_TESTS=ON \
	  -DTESSERA_SANITIZE=ON $(CPP_TEST_BUILD) >/dev/null
	$(ASAN_VENV)/bin/cmake --build $(ASAN_BUILD)/cpp
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 $(ASAN_BUILD)/cpp/tessera_core_tests
	CC=gcc CXX=g++ $(ASAN_VENV)/bin/python -m pip install -q --no-build-isolation --no-deps \
	  -C build-dir=$(ASAN_BUILD)/module -C cmake.build-type=RelWithDebInfo -C cmake.define.TESSERA_SANITIZE=ON .
	rm -rf $(ASAN_REPORTS) && mkdir -p $(ASAN_REPORTS)
	LD_PRELOAD="$(ASAN_RUNTIME)" PYTHONMALLOC=malloc \
	  ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:log_path=$(ASAN_REPORTS)/asan \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$(ASAN_REPORTS)/ubsan \
	  $(ASAN_VENV)/bin/python -m pytest -q $(addprefix --deselect ,$(ASAN_DESELECT)); rc=$$?; \
	if [ -n "$$(ls -A $(ASAN_REPORTS))" ]; then cat $(ASAN_REPORTS)/*; echo "sanitizer reports in $(ASAN_REPORTS)"; exit 1; fi; \
	exit $$rc

# An sdist and, for each supported Python found, a manylinux wheel that
# installs without a compiler (tools/dist.sh).
dist: deps
	sh tools/dist.sh

# Each wheel in dist/ installed alone (--only-binary :all:) into a fresh
# venv, and a server and a client of it exchanging a request over loopback
# Reticulum, run away from the source tree.
dist-check:
	sh tools/wheel-check.sh

clean:
	rm -rf build dist $(VENV) $(ASAN_VENV)

"""Programs attached to a shared Reticulum instance (rnsd holding it,
share_instance = Yes), as most Reticulum users run them: the command lines
and programs written with the API give the right exit status, and end with
status 0 on Ctrl-C and SIGTERM, every time. Ending such a program used to
race the stack's own exit path (status 0 in about half the runs, or a crash
of a thread the interpreter ended), so each case runs RUNS times at once.
Also: programs that cannot start their stack say why in one line."""

import json
import signal
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import PEERS
from loopback import Process, free_port, server_interface, write_config

RUNS = 8  # a fault of one run in two shows in all but one in 256 tries
CRASHES = ("Traceback", "terminate called", "Fatal Python error", "Segmentation fault")

CLIENT = [sys.executable, "-m", "tessera.client"]
SERVER = [sys.executable, "-m", "tessera.server"]
PROXY = [sys.executable, "-m", "tessera.proxy", "--listen", "127.0.0.1:0"]
API_PEER = [sys.executable, str(PEERS / "api_peer.py")]


def run_all(commands: list[list[str]]) -> list[subprocess.CompletedProcess]:
    def run(args):
        return subprocess.run(args, capture_output=True, stdin=subprocess.DEVNULL, timeout=90)

    with ThreadPoolExecutor(len(commands)) as pool:
        return list(pool.map(run, commands))


@pytest.fixture(scope="module")
def servers(shared_instance, tmp_path_factory):
    """RUNS servers in one program attached to the instance, as (hash, port):
    one for each run of a case."""
    root = tmp_path_factory.mktemp("servers")
    port = free_port() % 50000 + 1
    program = Process(API_PEER + ["serve", str(port), str(RUNS), "--config", str(shared_instance.config),
                                  "--identity", str(root / "id")])
    hashes = [program.expect_stderr(lambda l: l.startswith("Destination hash: "), 30.0, "a server").split(": ")[1]
              for _ in range(RUNS)]
    yield [(h, port + i) for i, h in enumerate(hashes)]
    assert program.interrupt() == 0, program.stderr_lines


# The client's arguments after HASH PORT (a port one past the server's for
# "port"), its exit status, and what its output starts with.
@pytest.mark.parametrize("args, status, output", [
    (["GET", "/status/200", "-r"], 0, b"200\n"),
    (["GET", "/status/404", "-r"], 1, b"404\n"),
    (["GET", "/status/401"], 1, b"HTTP/1.1 401 Unauthorized\n"),
    (["GET", "/status/403"], 1, b"HTTP/1.1 403 Forbidden\n"),
    (["POST", "/status/200", "--data", "x" * 2000], 1, b"HTTP/1.1 413 "),
    (["port", "GET", "/status/200"], 1, b"Error: "),  # naming the port, below
], ids=["200", "404", "401", "403", "413", "port-mismatch"])
def test_client_exit_status_follows_the_answer(shared_instance, servers, tmp_path, args, status, output):
    commands = []
    for i, (destination, port) in enumerate(servers):
        if args[0] == "port":
            port, rest = port + 1, args[1:]
        else:
            rest = args
        commands.append(CLIENT + [destination, str(port), *rest, "--config", str(shared_instance.config),
                                  "--identity", str(tmp_path / f"id{i}")])
    results = run_all(commands)
    assert [r.returncode for r in results] == [status] * RUNS, [r.stderr.decode()[-300:] for r in results]
    for (_, port), r in zip(servers, results):
        assert (r.stdout + r.stderr).startswith(output), r
        assert not any(crash.encode() in r.stderr for crash in CRASHES), r.stderr.decode()
        if args[0] == "port":
            assert str(port + 1).encode() in r.stderr, r.stderr


def test_programs_asking_for_one_destination_at_once_all_find_it(shared_instance, servers, tmp_path):
    # The instance keeps one pending answer per destination: the last asker's.
    destination, port = servers[0]
    results = run_all([CLIENT + [destination, str(port), "GET", "/status/200", "-r", "--config",
                                 str(shared_instance.config), "--identity", str(tmp_path / f"id{i}")]
                       for i in range(RUNS)])
    assert [r.returncode for r in results] == [0] * RUNS, [r.stderr.decode()[-300:] for r in results]


def test_api_programs_keep_their_exit_status(shared_instance, servers, tmp_path):
    """A script's sys.exit(3) after a request with HttpClient, and a server
    program that ends in a traceback."""
    config = ["--config", str(shared_instance.config), "--identity", str(tmp_path / "id")]
    fetches = [API_PEER + ["fetch", destination, str(port)] + config for destination, port in servers]
    port = free_port() % 50000 + 1
    failures = [API_PEER + ["fail", str(port + i)] + config for i in range(RUNS)]
    results = run_all(fetches + failures)
    assert [r.returncode for r in results] == [3] * RUNS + [1] * RUNS, [r.stderr.decode()[-300:] for r in results]
    for r in results[:RUNS]:
        assert r.stdout == b"200\n", r
    for r in results[RUNS:]:
        assert r.stderr.decode().splitlines()[-1] == "RuntimeError: the program failed after starting its server"


def test_programs_on_the_instance_speak_tesseras_exchange(shared_instance, servers, tmp_path):
    """Through rnsd's local interface, small requests go as single packets of
    tessera's own exchange, and a large answer comes whole."""
    destination, port = servers[0]
    run = subprocess.run(API_PEER + ["exchange", destination, str(port), "--config", str(shared_instance.config),
                                     "--identity", str(tmp_path / "id")],
                         capture_output=True, stdin=subprocess.DEVNULL, timeout=90)
    assert run.returncode == 0, run.stderr.decode()[-500:]
    got = json.loads(run.stdout)
    assert got["statuses"] == [200] * 4 and got["length"] == 200_000, got
    assert got["exchange_packets"] >= 2, got  # the first request may go on the stream, the next ones not


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["ctrl-c", "sigterm"])
def test_programs_end_with_status_0_on_ctrl_c_and_sigterm(shared_instance, tmp_path, signum):
    """The server and proxy command lines and a server written with the API,
    each RUNS times at once, attached to the instance, stopped once up."""
    config = ["--config", str(shared_instance.config)]
    port = free_port() % 50000 + 1
    programs = []
    for i in range(RUNS):
        identity = ["--identity", str(tmp_path / f"id{i}-")]
        programs.append((SERVER + [str(port + i)] + config + identity, "Destination hash: "))
        programs.append((API_PEER + ["serve", str(port + RUNS + i), "1"] + config + identity, "Destination hash: "))
        programs.append((PROXY + config + identity, "tessera-proxy listening on "))

    def stop(program):
        args, ready = program
        process = Process(args, keep_stdout=False)
        process.expect_stderr(lambda l: l.startswith(ready), 60.0, "the program to start")
        process.proc.send_signal(signum)
        try:
            status = process.proc.wait(30)
        except subprocess.TimeoutExpired:
            process.kill()
            status = "hung"
        try:
            process.expect_stderr(lambda l: False, 10.0, "the end of the output")
        except EOFError:
            pass
        return args[1:3], status, "\n".join(process.stderr_lines)

    with ThreadPoolExecutor(len(programs)) as pool:
        results = list(pool.map(stop, programs))
    assert [status for _, status, _ in results] == [0] * len(programs), results
    for _, _, stderr in results:
        assert not any(crash in stderr for crash in CRASHES), stderr


@pytest.fixture(scope="module")
def held_config(tmp_path_factory):
    """A configuration of its own instance (share_instance = No) with a TCP
    server interface, used by a running server."""
    root = tmp_path_factory.mktemp("held")
    config = write_config(root / "config", server_interface(free_port()))
    first = Process(SERVER + ["8080", "--config", str(config), "--identity", str(root / "id")])
    first.expect_stderr(lambda l: l.startswith("Destination hash: "), 30.0, "the first server")
    yield config
    assert first.interrupt() == 0


@pytest.mark.parametrize("command", [SERVER + ["8081"], CLIENT + ["00" * 16, "80"], PROXY],
                         ids=["server", "client", "proxy"])
def test_a_second_program_on_a_config_in_use_says_why_in_one_line(held_config, tmp_path, command):
    result = subprocess.run(command + ["--config", str(held_config), "--identity", str(tmp_path / "id")],
                            capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr.decode() == (
        'Error: Reticulum could not start interface "Loopback Server": [Errno 98] Address already in use'
        " (is another program running on this configuration? Give each program its own,"
        " or let them share one instance: share_instance = Yes)\n")

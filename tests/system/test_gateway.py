"""The whole road, with real programs at both ends: curl and headless
Chromium → tessera-proxy → a link over Reticulum → tessera-server --upstream
→ nginx or a uvicorn app, and back. The browser's page pulls a stylesheet, an
image and JSON by fetch(); the test reads what the browser rendered."""

from __future__ import annotations

import hashlib
import json
import os
import shutil
import struct
import sys
import zlib
from pathlib import Path

import pytest

from conftest import PEERS
from loopback import Proxy, Server, free_port
from webservers import PLAIN_ENV, Nginx, Uvicorn, curl

MIB = 1024 * 1024
PAGE = """<!doctype html>
<html><head><title>Mesh page</title><link rel="stylesheet" href="/style.css"></head>
<body><div id="box">box</div><img id="logo" src="/logo.png" alt="logo"><p id="data">loading</p>
<script>
fetch("/data.json").then(r => r.json()).then(j => { document.getElementById("data").textContent = j.message; });
</script></body></html>
"""
STYLE = "#box { width: 123px; color: rgb(10, 20, 30); }\n"
MESSAGE = "fetched over the mesh"


def png(width: int, height: int) -> bytes:
    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    rows = b"".join(b"\x00" + b"\x80\x40\x20" * width for _ in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


class Road:
    """A proxy, and behind it on the mesh three gateways: to nginx serving a
    small site and a 64 MiB file, to the echoing uvicorn app, and to a port
    where nothing listens."""

    def __init__(self, root: Path):
        self.proxy = Proxy(root / "proxy")
        www = root / "www"
        www.mkdir()
        (www / "index.html").write_text(PAGE)
        (www / "style.css").write_text(STYLE)
        (www / "logo.png").write_bytes(png(37, 23))
        (www / "data.json").write_text(json.dumps({"message": MESSAGE}))
        self.big = www / "big.bin"
        with open(self.big, "wb") as f:
            for _ in range(64):
                f.write(os.urandom(MIB))
        self.webservers = [Nginx(root / "nginx", www), Uvicorn(root / "uvicorn", "upstream_app:app", PEERS)]
        self.site, self.app, self.down = (self.gateway(root / name, url) for name, url in (
            ("site", self.webservers[0].url), ("app", self.webservers[1].url),
            ("down", f"http://127.0.0.1:{free_port()}")))

    def gateway(self, root: Path, upstream: str) -> Server:
        port = free_port() % 60000 + 1
        return Server(self.proxy, root, [sys.executable, "-m", "tessera.server", str(port), "--identity",
                                         str(root / "id"), "--upstream", upstream], port)

    @staticmethod
    def url(server: Server, path: str) -> str:
        return f"http://{server.hexhash}.rns:{server.port}{path}"

    def close(self) -> None:
        for server in (self.site, self.app, self.down):
            server.interrupt()
        for web in self.webservers:
            web.stop()
        assert self.proxy.interrupt() == 0, self.proxy.stderr_lines


@pytest.fixture(scope="module")
def road(tmp_path_factory):
    r = Road(tmp_path_factory.mktemp("road"))
    yield r
    r.close()


@pytest.fixture
def chromium():
    webdriver = pytest.importorskip("selenium.webdriver")
    from selenium.webdriver.chrome.service import Service

    binary, driver_path = shutil.which("chromium"), shutil.which("chromedriver")
    if not binary or not driver_path:
        pytest.skip("chromium and chromium-driver are not installed")
    started = []

    def start(proxy: str):
        options = webdriver.ChromeOptions()
        options.binary_location = binary
        for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                         f"--proxy-server={proxy}"):
            options.add_argument(argument)
        driver = webdriver.Chrome(options=options, service=Service(driver_path, env=PLAIN_ENV))
        started.append(driver)
        return driver

    yield start
    for driver in started:
        driver.quit()


def test_a_browser_renders_a_mesh_page(road, chromium):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    browser = chromium(road.proxy.url)
    browser.set_page_load_timeout(60)
    browser.get(road.url(road.site, "/index.html"))
    assert browser.title == "Mesh page"
    WebDriverWait(browser, 60).until(lambda b: b.find_element(By.ID, "data").text == MESSAGE)
    style = browser.execute_script("const s = getComputedStyle(document.getElementById('box'));"
                                   "return [s.width, s.color];")
    assert style == ["123px", "rgb(10, 20, 30)"]
    WebDriverWait(browser, 60).until(lambda b: b.execute_script("return document.getElementById('logo').complete"))
    size = browser.execute_script("const i = document.getElementById('logo'); return [i.naturalWidth, i.naturalHeight];")
    assert size == [37, 23]


def test_a_large_download_through_the_road_is_whole(road, tmp_path):
    out = tmp_path / "big.bin"
    got = curl("-x", road.proxy.url, "-o", str(out), "-w", "%{http_code}", road.url(road.site, "/big.bin"))
    assert (got.returncode, got.stdout) == (0, b"200"), got.stderr
    assert hashlib.sha256(out.read_bytes()).hexdigest() == hashlib.sha256(road.big.read_bytes()).hexdigest()


def test_a_post_through_the_road_arrives_whole(road, tmp_path):
    body = tmp_path / "body.bin"
    body.write_bytes(os.urandom(MIB))
    got = curl("-x", road.proxy.url, "--data-binary", f"@{body}", "-H", "Content-Type: application/octet-stream",
               road.url(road.app, "/echo?x=1"))
    assert got.returncode == 0, got.stderr
    echoed = json.loads(got.stdout)
    assert (echoed["method"], echoed["target"], echoed["length"]) == ("POST", "/echo?x=1", MIB)
    assert echoed["sha256"] == hashlib.sha256(body.read_bytes()).hexdigest()
    assert any(name == "forwarded" for name, _ in echoed["headers"])


def test_cookies_and_a_redirect_survive_the_road(road):
    got = curl("-x", road.proxy.url, "-D", "-", "-o", os.devnull, road.url(road.app, "/cookies"))
    assert got.returncode == 0, got.stderr
    head = got.stdout.decode().split("\r\n")
    assert head[0] == "HTTP/1.1 302 Found"
    fields = [line.split(": ", 1) for line in head[1:] if line]
    assert [value for name, value in fields if name.lower() == "set-cookie"] == ["a=1; Path=/", "b=2; Path=/; HttpOnly"]
    assert [value for name, value in fields if name.lower() == "location"] == ["/landing"]


def test_an_upstream_that_is_down_is_answered_502(road):
    got = curl("-x", road.proxy.url, "-w", "\n%{http_code}", road.url(road.down, "/"))
    assert got.returncode == 0, got.stderr
    assert got.stdout.endswith(b"\n502")
    assert b"Upstream unreachable" in got.stdout

"""The argument parsers of tessera-server, tessera-client and tessera-proxy.

Embedded in the extension at build time (CMakeLists.txt) and run by the
command lines in cli.cpp and proxy_cli.cpp, which keep the rest of
their logic. Each function parses sys.argv and returns the namespace; every
usage error ends the process through argparse (status 2).
"""

import argparse
import re

import tessera


def _version_argument(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--version", action="version", version="%(prog)s " + tessera.__version__)


def _require_utf8(parser: argparse.ArgumentParser, args: argparse.Namespace, *exempt: str) -> None:
    """Arguments go on as text (to the wire, to the stack): bytes that are no
    UTF-8, which Python hands over as surrogates, are a usage error, except in
    the `exempt` ones (bodies and file names taken as the bytes they are)."""
    shown = {action.dest: (action.option_strings or [action.dest])[-1] for action in parser._actions}
    for name, given in vars(args).items():
        for value in given if isinstance(given, list) else [given]:
            if isinstance(value, str) and name not in exempt:
                try:
                    value.encode("utf-8")
                except UnicodeEncodeError:
                    parser.error(f"argument {shown[name]}: not UTF-8: {value!r}")


def server_arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description="HTTP/1.1 server over Reticulum")
    parser.add_argument("port", type=int, help="Port number")
    parser.add_argument("--config", help="RNS config directory")
    parser.add_argument("--identity", help="Identity file path")
    parser.add_argument("-v", "--verbose", action="store_true", help="Enable verbose logging")
    parser.add_argument("--allow", metavar="FILE",
                        help="Admit only the identity hashes in FILE (one a line, # comments; read again when it "
                             "changes)")
    parser.add_argument("--announce-interval", metavar="SECONDS", type=float, default=1800.0,
                        help="Seconds between announces (default: 1800)")
    parser.add_argument("--name", help="A name for directories of sites, announced with the port")
    parser.add_argument("--app", metavar="MODULE:ATTRIBUTE",
                        help="Serve this ASGI or WSGI application (uvicorn's import string)")
    parser.add_argument("--factory", action="store_true", help="--app names a callable that returns the application")
    parser.add_argument("--interface", choices=("auto", "asgi", "wsgi"), default="auto",
                        help="The application's interface (default: auto)")
    parser.add_argument("--root-path", default="", help="The ASGI root_path: where a proxy mounts the application")
    parser.add_argument("--upstream", metavar="URL",
                        help="Forward every request to this web server (http://HOST:PORT)")
    parser.add_argument("--keep-host", action="store_true", help="With --upstream: pass the Host field the peer sent on")
    parser.add_argument("--upstream-timeout", metavar="SECONDS", type=float,
                        help="With --upstream: seconds each wait on it may take (default: 30)")
    parser.add_argument("--directory", metavar="DIR",
                        help="Serve the files under DIR (index.html for a folder, else a listing)")
    parser.add_argument("--max-request-size", metavar="BYTES", type=_size,
                        help="Largest request accepted, head and body (default: 16M); K, M, G: 1024, 1024², 1024³")
    parser.add_argument("--idle-timeout", metavar="SECONDS", type=_idle_timeout, default=300.0,
                        help="Close a link that has carried no request for this long; 0: never (default: 300)")
    parser.add_argument("--no-exchange", dest="exchange", action="store_false",
                        help="Keep to the link stream: neither offer nor take small requests as single packets")
    args = parser.parse_args()
    _require_utf8(parser, args, "directory")
    if args.app is None and args.factory:
        parser.error("--factory needs --app")
    if args.upstream is not None and args.app is not None:
        parser.error("--upstream and --app exclude each other")
    if args.upstream is None and (args.keep_host or args.upstream_timeout is not None):
        parser.error("--keep-host and --upstream-timeout need --upstream")
    if args.directory is not None and (args.app is not None or args.upstream is not None):
        parser.error("--directory, --app and --upstream exclude each other")
    return args


def _idle_timeout(text: str) -> float | None:
    """Seconds, or None for 0 (never)."""
    try:
        seconds = float(text)
    except ValueError:
        seconds = -1.0
    if not 0 <= seconds < float("inf"):
        raise argparse.ArgumentTypeError(f"invalid seconds {text!r}: expected a number, 0 for never")
    return seconds or None


def _size(text: str) -> int:
    """A size in bytes: digits, with K, M or G for 1024, 1024² or 1024³."""
    match = re.fullmatch(r"(\d+)([KMG]?)", text.strip(), re.IGNORECASE)
    if not match or int(match[1]) == 0:
        raise argparse.ArgumentTypeError(f"invalid size {text!r}: expected BYTES, e.g. 1048576 or 64M")
    return int(match[1]) << {"": 0, "K": 10, "M": 20, "G": 30}[match[2].upper()]


def _header_fields(parser: argparse.ArgumentParser, values: list[str] | None) -> dict[str, str]:
    """-H values: "Name: Value" or "Name=Value", whichever separator comes
    first. A name given again (in any case) adds its value to the first, as
    HTTP combines repeated fields."""
    headers: dict[str, str] = {}
    names: dict[str, str] = {}  # lower-cased name -> the name as first given
    for text in values or ():
        sep = min((i for i in (text.find(":"), text.find("=")) if i >= 0), default=-1)
        if sep <= 0:
            parser.error(f"invalid header {text!r}: expected 'Name: Value' or 'Name=Value'")
        name, value = text[:sep], text[sep + 1:]
        if text[sep] == ":":
            value = value.lstrip(" \t")
        first = names.setdefault(name.lower(), name)
        headers[first] = f"{headers[first]}, {value}" if first in headers else value
    return headers


_TOKEN = re.compile(r"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")


def client_arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description="HTTP/1.1 client over Reticulum")
    parser.add_argument("destination", help="Server destination hash (hex, or <hex>)")
    parser.add_argument("port", type=int, help="Server port")
    parser.add_argument("method", nargs="?", default="GET", help="HTTP method")
    parser.add_argument("path", nargs="?", default="/", help="Request path")
    parser.add_argument("--config", help="RNS config directory")
    parser.add_argument("--identity", help="Identity file path")
    parser.add_argument("-v", "--verbose", action="store_true", help="Enable verbose logging")
    parser.add_argument("-H", "--header", action="append", help="Add header (Format: Name: Value)")
    parser.add_argument("--body", help="Request body")
    parser.add_argument("-r", "--response-code", action="store_true", help="Print the response code and exit")
    parser.add_argument("--identify", action="store_true",
                        help="Identify to the server with the identity file (default: anonymous)")
    parser.add_argument("--no-exchange", dest="exchange", action="store_false",
                        help="Keep to the link stream, even with a server that takes small requests as single packets")
    # Transfers: files, resuming, time-outs.
    parser.add_argument("-o", "--output", metavar="FILE",
                        help="Write the body to FILE as it arrives (status line and headers still go to standard "
                             "output); '-o -': as --body-only")
    parser.add_argument("--body-only", action="store_true",
                        help="Only the body on standard output; the status line and headers go to standard error")
    parser.add_argument("-C", dest="resume", choices=("-",),
                        help="'-C -': resume a partial --output file (Range and If-Range; appended on 206, started "
                             "over on 200)")
    parser.add_argument("--continue", dest="resume", action="store_const", const="-", help="Same as -C -")
    parser.add_argument("--data", metavar="DATA",
                        help="Request body: text, @FILE for a file, @- for standard input (files and standard input "
                             "are sent in pieces)")
    parser.add_argument("--json", metavar="DATA",
                        help="JSON request body, given as --data is; sets Content-Type and Accept to "
                             "application/json unless -H gives them")
    parser.add_argument("--timeout", type=float, metavar="SECONDS",
                        help="Time-out of connecting, of waiting for the answer and between two pieces of its body, "
                             "in seconds (default: 30, 60, 30)")
    parser.add_argument("-L", "--location", action="store_true",
                        help="Follow redirects on the same site (303, and 301/302 after a POST, turn the request "
                             "into a GET)")
    parser.add_argument("--max-redirs", type=int, default=10, metavar="NUM",
                        help="With -L: redirects followed at most (default: 10)")
    parser.add_argument("-s", "--silent", action="store_true",
                        help="No progress bar, no head on standard error, no error line (the exit status tells)")
    parser.add_argument("-S", "--show-error", action="store_true", help="With -s: still print the error line")
    _version_argument(parser)
    args = parser.parse_intermixed_args()  # options may come between the positionals too
    _require_utf8(parser, args, "body", "data", "json", "output")
    args.headers = _header_fields(parser, args.header)
    if not _TOKEN.fullmatch(args.method):
        parser.error(f"invalid method {args.method!r}: not an HTTP token (METHOD comes before PATH)")
    if not (args.path.startswith("/") or args.path == "*"):
        parser.error(f"invalid path {args.path!r}: expected /PATH")
    if args.output == "-":
        args.output, args.body_only = None, True
    if args.resume is not None and args.output is None:
        parser.error("-C - needs -o FILE")
    if args.resume is not None and any(name.lower() == "range" for name in args.headers):
        parser.error("-C - and a Range header exclude each other")
    if args.body_only and args.response_code:
        parser.error("-r and --body-only (or -o -) exclude each other")
    if sum(given is not None for given in (args.data, args.body, args.json)) > 1:
        parser.error("give the body with one of --data, --json and --body")
    if args.json is not None:
        args.data = args.json
        for name in ("Content-Type", "Accept"):
            if not any(given.lower() == name.lower() for given in args.headers):
                args.headers[name] = "application/json"
    if args.timeout is not None and not args.timeout > 0:
        parser.error("--timeout must be positive")
    if args.max_redirs < 0:
        parser.error("--max-redirs must be 0 or more")
    return args


def proxy_arguments() -> argparse.Namespace:
    """The namespace keeps the parser, for the usage errors found later."""
    parser = argparse.ArgumentParser(
        prog="tessera-proxy",
        description="HTTP proxy onto mesh hosts: point a browser or curl at it and open "
                    "http://<destination hash>.rns[:PORT]/")
    parser.add_argument("--listen", metavar="HOST:PORT", default="127.0.0.1:8118",
                        help="Where the proxy listens (default: 127.0.0.1:8118)")
    parser.add_argument("--allow-remote", action="store_true",
                        help="Allow listening on an address other hosts can reach")
    parser.add_argument("--forward", action="append", default=[], metavar="HOST:PORT=HASH:PORT",
                        help="Also listen on HOST:PORT and send every request there to the mesh destination "
                             "HASH:PORT (repeatable)")
    parser.add_argument("--identify", action="store_true",
                        help="Identify to servers with the identity file (default: anonymous)")
    parser.add_argument("--identity", help="Identity file path (default: ~/.tessera/identity)")
    parser.add_argument("--config", help="RNS config directory")
    parser.add_argument("--timeout", type=float, default=30.0, metavar="SECONDS",
                        help="Seconds for finding a path, for setting up a link, of silence while an answer is "
                             "awaited, and for a client's request head (default: 30)")
    parser.add_argument("--max-connections", type=int, default=256, metavar="N",
                        help="Client connections served at once; more wait to be accepted (default: 256)")
    parser.add_argument("-v", "--verbose", action="store_true", help="Enable verbose logging")
    _version_argument(parser)
    args = parser.parse_args()
    _require_utf8(parser, args)
    args.parser = parser
    return args

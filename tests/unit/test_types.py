import copy
import gc
import json
import pickle
import types
import weakref
from collections.abc import Mapping

import pytest

import tessera.types as tt
from tessera.types import Headers as CaseInsensitive
from tessera.types import (
    HttpParserError,
    HttpRequest,
    HttpResponse,
    HttpSerializerError,
    HttpStatusError,
    RequestCallbacks,
    ResponseCallbacks,
    encode_chunked,
    reason_text,
)

BODY_5000 = bytes(range(256)) * 19 + bytes(136)
CHUNKED_5000 = b"1000\r\n" + BODY_5000[:4096] + b"\r\n388\r\n" + BODY_5000[4096:] + b"\r\n0\r\n\r\n"


class Headers(Mapping):
    """A mapping that is not a dict: the byte form goes through .items()."""

    def __init__(self, *pairs):
        self._pairs = dict(pairs)

    def __getitem__(self, key):
        return self._pairs[key]

    def __iter__(self):
        return iter(self._pairs)

    def __len__(self):
        return len(self._pairs)


# ---------------------------------------------------------------------------
# Byte form

BYTE_FORMS = {
    "bare request": (HttpRequest("GET", "/"), b"GET / HTTP/1.1\r\n\r\n"),
    "empty body gets a zero length": (
        HttpRequest("POST", "/p", body=b""),
        b"POST /p HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
    ),
    "length appended last": (
        HttpRequest("POST", "/p", headers={"Host": "x"}, body=b"hello"),
        b"POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
    ),
    "chunked rewrites the coding and drops the length": (
        HttpRequest("PUT", "/u", headers={"Transfer-Encoding": "Chunked", "Content-Length": "99"}, body=BODY_5000),
        b"PUT /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + CHUNKED_5000,
    ),
    "coding list ending in chunked": (
        HttpRequest("PUT", "/u", headers={"Transfer-Encoding": "gzip, chunked"}, body=b"abc"),
        b"PUT /u HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
    ),
    "framing names in any case": (
        HttpRequest("PUT", "/u", headers={"transfer-encoding": "chunked", "content-length": "1"}, body=b"abc"),
        b"PUT /u HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
    ),
    "a parsed length is not written twice": (
        HttpRequest.parse(b"POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"),
        b"POST /p HTTP/1.1\r\ncontent-length: 3\r\n\r\nabc",
    ),
    "list values are one field line each": (
        HttpResponse(200, headers={"Set-Cookie": ["a=1", "b=2"], "X": ("x",), "Empty": []}),
        b"HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nX: x\r\n\r\n",
    ),
    "unicode lower case of the value counts": (
        HttpRequest("PUT", "/u", headers={"Transfer-Encoding": "chun\u212aed"}, body=b"ab"),
        b"PUT /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
    ),
    "no body, length beside chunked dropped": (
        HttpRequest("GET", "/", headers={"Transfer-Encoding": "CHUNKED", "Content-Length": "7"}),
        b"GET / HTTP/1.1\r\nTransfer-Encoding: CHUNKED\r\n\r\n",
    ),
    "given length written unchanged": (
        HttpRequest("POST", "/", headers={"Content-Length": "10"}, body=b"abc"),
        b"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
    ),
    "text form of other values, UTF-8": (
        HttpRequest(b"GET", "/\u00fc", "HTTP/1.0", {"X-N": 5, 7: "\u00e9"}, bytearray(b"xy")),
        b"b'GET' /\xc3\xbc HTTP/1.0\r\nX-N: 5\r\n7: \xc3\xa9\r\nContent-Length: 2\r\n\r\nxy",
    ),
    "generic mapping": (
        HttpRequest("GET", "/", headers=Headers(("A", "1"), ("B", "2"))),
        b"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n",
    ),
    "response without body": (HttpResponse(404), b"HTTP/1.1 404 Not Found\r\n\r\n"),
    "empty reason keeps its space": (HttpResponse(200, ""), b"HTTP/1.1 200 \r\n\r\n"),
    "response with body": (
        HttpResponse(201, headers={"Server": "t"}, body=memoryview(b"done")),
        b"HTTP/1.1 201 Created\r\nServer: t\r\nContent-Length: 4\r\n\r\ndone",
    ),
    "status of any type": (HttpResponse("299", "Odd", "HTTP/1.0"), b"HTTP/1.0 299 Odd\r\n\r\n"),
    "huge status": (HttpResponse(10**30, "X"), b"HTTP/1.1 " + str(10**30).encode() + b" X\r\n\r\n"),
}


@pytest.mark.parametrize(("message", "expected"), BYTE_FORMS.values(), ids=BYTE_FORMS.keys())
def test_byte_form(message, expected):
    assert bytes(message) == expected


UNSAFE = {
    "CR LF in a header value": HttpResponse(200, headers={"X": "a\r\nSet-Cookie: evil=1"}),
    "LF in a header value": HttpRequest("GET", "/", headers={"X": "a\nB: 1"}),
    "CR LF in a header name": HttpRequest("GET", "/", headers={"X\r\nEvil": "1"}),
    "space in a header name": HttpRequest("GET", "/", headers={"X Y": "1"}),
    "CR LF in one item of a list value": HttpResponse(200, headers={"Set-Cookie": ["a=1", "b=2\r\nX: 1"]}),
    "space in the target": HttpRequest("GET", "/a b"),
    "a second request in the target": HttpRequest("GET", "/ HTTP/1.1\r\nHost: x\r\n\r\nGET /admin"),
    "LF in the target": HttpRequest("GET", "/a\nb"),
    "NUL in a header value": HttpRequest("GET", "/", headers={"X": "a\x00b"}),
    "NUL in the target": HttpRequest("GET", "/\x00"),
    "CR in the reason": HttpResponse(200, "OK\r\nX: 1"),
    "LF in the reason": HttpResponse(200, "OK\nX: 1"),
    "CR in the method": HttpRequest("GET\r", "/"),
    "space in the method": HttpRequest("GET /x", "/"),
    "a path as the method (arguments swapped)": HttpRequest("/items/4", "GET"),
    "a separator in the method": HttpRequest("GET,POST", "/"),
}


@pytest.mark.parametrize("message", UNSAFE.values(), ids=UNSAFE.keys())
def test_unsafe_messages_are_not_written(message):
    with pytest.raises(HttpSerializerError) as info:
        bytes(message)
    assert str(info.value)


def test_byte_form_leaves_the_message_alone():
    headers = {"Transfer-Encoding": "Chunked", "Content-Length": "99"}
    request = HttpRequest("PUT", "/", headers=headers, body=b"abc")
    first = bytes(request)
    assert bytes(request) == first
    assert request.headers is headers
    assert headers == {"Transfer-Encoding": "Chunked", "Content-Length": "99"}


def test_header_mapping_is_kept_by_reference():
    headers = {}
    request = HttpRequest("GET", "/", headers=headers)
    assert request.headers is headers
    headers["Host"] = "late"
    assert bytes(request) == b"GET / HTTP/1.1\r\nHost: late\r\n\r\n"
    empty = {}
    assert HttpResponse(200, headers=empty).headers is empty


def test_default_header_mappings_are_not_shared():
    a, b = HttpRequest("GET", "/"), HttpRequest("GET", "/")
    a.headers["X"] = "1"
    assert b.headers == {}


@pytest.mark.parametrize(
    "message",
    [
        HttpRequest("GET\ud800", "/"),
        HttpRequest("GET", "/\udc80"),
        HttpRequest("GET", "/", headers={"X\ud800": "v"}),
        HttpRequest("GET", "/", headers={"X": "\udfff"}),
        HttpResponse(200, "O\ud800K"),
    ],
)
def test_unencodable_text_raises_the_encoding_error(message):
    with pytest.raises(UnicodeEncodeError):
        bytes(message)


@pytest.mark.parametrize(
    ("body", "expected"),
    [
        (b"", b"0\r\n\r\n"),
        (b"hello", b"5\r\nhello\r\n0\r\n\r\n"),
        (b"a" * 4096, b"1000\r\n" + b"a" * 4096 + b"\r\n0\r\n\r\n"),
        (b"a" * 4097, b"1000\r\n" + b"a" * 4096 + b"\r\n1\r\na\r\n0\r\n\r\n"),
        (b"b" * 250, b"fa\r\n" + b"b" * 250 + b"\r\n0\r\n\r\n"),
    ],
)
def test_encode_chunked(body, expected):
    assert encode_chunked(body) == expected


@pytest.mark.parametrize(
    ("status", "phrase"),
    [
        (100, "Continue"),
        (200, "OK"),
        (204, "No Content"),
        (304, "Not Modified"),
        (404, "Not Found"),
        (413, "Payload Too Large"),
        (504, "Gateway Timeout"),
        (418, "Unknown"),
        (299, "Unknown"),
        (0, "Unknown"),
        (-200, "Unknown"),
        (10**30, "Unknown"),
    ],
)
def test_reason_text(status, phrase):
    assert reason_text(status) == phrase
    assert HttpResponse(status).reason == phrase


# ---------------------------------------------------------------------------
# Records


def test_constructor_defaults_and_keywords():
    request = HttpRequest(method="GET", target="/x?y")
    assert (request.method, request.target, request.version, request.headers, request.body) == (
        "GET", "/x?y", "HTTP/1.1", {}, None)
    assert HttpRequest(method="GET", path="/x?y") == request  # the keyword's former name
    response = HttpResponse(status=404, reason=None, version="HTTP/1.0", headers=None, body=b"")
    assert (response.version, response.status, response.reason, response.headers, response.body) == (
        "HTTP/1.0", 404, "Not Found", {}, b"")
    assert HttpResponse(200, "").reason == ""


@pytest.mark.parametrize(
    ("cls", "fields"),
    [
        (HttpRequest, ("method", "target", "version", "headers", "body")),
        (HttpResponse, ("version", "status", "reason", "headers", "body")),
    ],
)
def test_fixed_fields_of_any_value(cls, fields):
    assert cls.__slots__ == fields
    message = cls("GET", "/") if cls is HttpRequest else cls(200)
    for value in (None, 3, object(), [1]):
        for field in fields:
            setattr(message, field, value)
            assert getattr(message, field) is value
    with pytest.raises(AttributeError):
        message.extra = 1
    for derived in ("path", "query") if cls is HttpRequest else ("text",):
        with pytest.raises(AttributeError):
            setattr(message, derived, "x")


@pytest.mark.parametrize("cls", [HttpRequest, HttpResponse])
def test_final_and_unhashable(cls):
    assert cls.__final__ is True
    assert cls.__hash__ is None
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        hash(cls("GET", "/") if cls is HttpRequest else cls(200))


def test_cycles_through_headers_are_collected():
    class Marker:
        pass

    marker = Marker()
    alive = weakref.ref(marker)
    headers = {"marker": marker}
    headers["self"] = HttpRequest("GET", "/", headers=headers)
    del marker, headers
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize(
    ("message", "text"),
    [
        (HttpRequest("GET", "/?q"), "HttpRequest(method='GET', target='/?q', version='HTTP/1.1', body_len=0)"),
        (HttpRequest("POST", "/it's", body=b"abc", headers={"H": "v"}),
         "HttpRequest(method='POST', target=\"/it's\", version='HTTP/1.1', body_len=3)"),
        (HttpRequest("GET", "/", body=b""), "HttpRequest(method='GET', target='/', version='HTTP/1.1', body_len=0)"),
        (HttpResponse(404), "HttpResponse(status=404, reason='Not Found', version='HTTP/1.1', body_len=0)"),
        (HttpResponse(200, "", "HTTP/1.0", body=b"12345"),
         "HttpResponse(status=200, reason='', version='HTTP/1.0', body_len=5)"),
    ],
)
def test_text_form(message, text):
    assert repr(message) == text


EQUALITY = {
    "header order does not matter": (
        HttpRequest("GET", "/", headers={"A": "1", "B": "2"}),
        HttpRequest("GET", "/", headers={"B": "2", "A": "1"}),
        True,
    ),
    "no body differs from empty body": (HttpResponse(200), HttpResponse(200, body=b""), False),
    "method": (HttpRequest("GET", "/"), HttpRequest("get", "/"), False),
    "target": (HttpRequest("GET", "/"), HttpRequest("GET", "/a"), False),
    "query": (HttpRequest("GET", "/a?x=1"), HttpRequest("GET", "/a?x=2"), False),
    "version": (HttpRequest("GET", "/"), HttpRequest("GET", "/", "HTTP/1.0"), False),
    "header value": (HttpResponse(200, headers={"A": "1"}), HttpResponse(200, headers={"A": "2"}), False),
    "status": (HttpResponse(200, "OK"), HttpResponse(201, "OK"), False),
    "reason": (HttpResponse(200), HttpResponse(200, "Fine"), False),
    "body": (HttpResponse(200, body=b"a"), HttpResponse(200, body=b"b"), False),
    "same fields": (HttpResponse(200, body=b"a"), HttpResponse(200, "OK", body=b"a"), True),
}


@pytest.mark.parametrize(("a", "b", "equal"), EQUALITY.values(), ids=EQUALITY.keys())
def test_equality(a, b, equal):
    assert (a == b) is equal
    assert (a != b) is not equal


@pytest.mark.parametrize("other", [HttpResponse(200), "GET / HTTP/1.1", None, 0])
def test_other_types_are_never_equal(other):
    request = HttpRequest("GET", "/")
    assert request.__eq__(other) is NotImplemented
    assert request != other
    assert not request == other


# ---------------------------------------------------------------------------
# Parsing

REQUESTS = {
    "no body": (b"GET / HTTP/1.1\r\n\r\n", HttpRequest("GET", "/")),
    "zero length is no body": (
        b"POST /a HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
        HttpRequest("POST", "/a", headers={"content-length": "0"}),
    ),
    "names lower-cased, values kept": (
        b"GET /q?x=1 HTTP/1.1\r\nContent-Type: Text/Plain\r\nX-Emoji: \xf0\x9f\x99\x82\r\n\r\n",
        HttpRequest("GET", "/q?x=1", headers={"content-type": "Text/Plain", "x-emoji": "\U0001f642"}),
    ),
    "repeated names joined in order, in the first place": (
        b"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\na: 3\r\nA: 4\r\n\r\n",
        HttpRequest("GET", "/", headers={"a": "1, 3, 4", "b": "2"}),
    ),
    "chunked body joined": (
        b"PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n",
        HttpRequest("PUT", "/c", headers={"transfer-encoding": "chunked"}, body=b"abcde"),
    ),
    "version 1.0": (b"DELETE /d HTTP/1.0\r\n\r\n", HttpRequest("DELETE", "/d", "HTTP/1.0")),
    # A field counts once llhttp has ended it, which for the last line
    # (a continuation line could follow) takes the next byte.
    "cut inside a header line": (
        b"GET /x HTTP/1.1\r\nHost: a\r\nAccept: t",
        HttpRequest("GET", "/x", headers={"host": "a"}),
    ),
    "cut after a header line": (b"GET /x HTTP/1.1\r\nHost: a\r\n", HttpRequest("GET", "/x")),
    "cut before the target": (b"GET ", HttpRequest("GET", "/")),
    "short body": (
        b"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
        HttpRequest("POST", "/", headers={"content-length": "10"}, body=b"abc"),
    ),
    "upgrade ends the message": (
        b"GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\n\x00\x01binary",
        HttpRequest("GET", "/ws", headers={"connection": "Upgrade", "upgrade": "x"}),
    ),
}


FIELDS = {
    # (bytes, headers mapping, header_items())
    "one field each: items follow the mapping": (
        b"GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n\r\n",
        {"host": "h", "x-a": "1"},
        [("host", "h"), ("x-a", "1")],
    ),
    "repeated field": (
        b"GET / HTTP/1.1\r\nX-Dup: 1\r\nHost: h\r\nx-dup: 2\r\n\r\n",
        {"x-dup": "1, 2", "host": "h"},
        [("x-dup", "1"), ("host", "h"), ("x-dup", "2")],
    ),
    "set-cookie keeps the last in the mapping, all in the items": (
        b"HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Path=/\r\nSet-Cookie: b=2, c\r\nContent-Length: 0\r\n\r\n",
        {"set-cookie": "b=2, c", "content-length": "0"},
        [("set-cookie", "a=1; Path=/"), ("set-cookie", "b=2, c"), ("content-length", "0")],
    ),
    "trailer fields never replace header fields": (
        b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-T: head\r\n\r\n"
        b"1\r\na\r\n0\r\nX-T: trail\r\nX-New: n\r\n\r\n",
        {"transfer-encoding": "chunked", "x-t": "head", "x-new": "n"},
        [("transfer-encoding", "chunked"), ("x-t", "head"), ("x-t", "trail"), ("x-new", "n")],
    ),
}


@pytest.mark.parametrize(("data", "headers", "items"), FIELDS.values(), ids=FIELDS.keys())
def test_parsed_fields(data, headers, items):
    message = (HttpResponse if data.startswith(b"HTTP/") else HttpRequest).parse(data)
    assert message.headers == headers
    assert list(message.headers) == list(headers)  # each name in its first place
    assert message.header_items() == items


def test_header_items_of_a_message_built_in_code():
    response = HttpResponse(200, headers=Headers(("Set-Cookie", ["a=1", "b=2"]), ("X-N", 5)))
    assert response.header_items() == [("Set-Cookie", "a=1"), ("Set-Cookie", "b=2"), ("X-N", 5)]
    response.headers = {"B": "1"}
    assert response.header_items() == [("B", "1")]


def test_received_fields_do_not_change_equality_and_go_with_their_mapping():
    parsed = HttpRequest.parse(b"GET / HTTP/1.1\r\nA: 1\r\nA: 2\r\n\r\n")
    assert parsed == HttpRequest("GET", "/", headers={"a": "1, 2"})
    items = parsed.header_items()
    items.clear()  # a copy
    assert parsed.header_items() == [("a", "1"), ("a", "2")]
    parsed.headers = {"a": "3"}
    assert parsed.header_items() == [("a", "3")]


@pytest.mark.parametrize(("data", "expected"), REQUESTS.values(), ids=REQUESTS.keys())
def test_parse_request(data, expected):
    assert HttpRequest.parse(data) == expected


RESPONSES = {
    "own reason phrase kept": (b"HTTP/1.1 200 Everything fine\r\n\r\n", HttpResponse(200, "Everything fine")),
    "empty phrase gets the default": (b"HTTP/1.1 200 \r\n\r\n", HttpResponse(200)),
    "missing phrase gets the default": (b"HTTP/1.1 404\r\n\r\n", HttpResponse(404)),
    "unknown status": (b"HTTP/1.1 299 \r\n\r\n", HttpResponse(299, "Unknown")),
    "length": (
        b"HTTP/1.0 201 Created\r\nContent-Length: 2\r\n\r\nok",
        HttpResponse(201, version="HTTP/1.0", headers={"content-length": "2"}, body=b"ok"),
    ),
    "chunked": (
        b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nnope\r\n0\r\n\r\n",
        HttpResponse(200, headers={"transfer-encoding": "chunked"}, body=b"nope"),
    ),
    "no length: the rest is body": (b"HTTP/1.1 200 OK\r\n\r\nhello", HttpResponse(200, body=b"hello")),
}


@pytest.mark.parametrize(("data", "expected"), RESPONSES.values(), ids=RESPONSES.keys())
def test_parse_response(data, expected):
    assert HttpResponse.parse(data) == expected


@pytest.mark.parametrize("wrap", [bytes, bytearray, memoryview])
def test_parse_takes_any_buffer(wrap):
    assert HttpRequest.parse(wrap(b"GET / HTTP/1.1\r\n\r\n")) == HttpRequest("GET", "/")


@pytest.mark.parametrize(
    "message",
    [
        HttpRequest("POST", "/p", headers={"Host": "h", "X-A": "1"}, body=b"data"),
        HttpRequest("PUT", "/big", headers={"Transfer-Encoding": "chunked"}, body=BODY_5000),
        HttpResponse(503, headers={"Retry-After": "5"}, body=b""),
        HttpResponse(200, "Fine by me", body=b"\x00\xff"),
    ],
)
def test_byte_form_parses_back(message):
    parsed = type(message).parse(bytes(message))
    expected_headers = {k.lower(): v for k, v in message.headers.items()}
    if message.body is not None and "Transfer-Encoding" not in message.headers:
        expected_headers["content-length"] = str(len(message.body))
    assert parsed.headers == expected_headers
    assert parsed.body == (message.body or None)
    assert repr(parsed) == repr(message)


PARSE_ERRORS = {
    "empty request": (HttpRequest, b"", "Incomplete request", None),
    "no request": (HttpRequest, None, "Incomplete request", None),
    "empty response": (HttpResponse, b"", "Incomplete response", None),
    "method not read": (HttpRequest, b"DELE", "Incomplete request", None),
    "status not read": (HttpResponse, b"HTTP/1.1 20", "Incomplete response", None),
    "status line cut": (HttpResponse, b"HTTP/1.1 200", "Incomplete response", None),
    "unknown method": (HttpRequest, b"FETCH / HTTP/1.1\r\n\r\n", None, "HPE_INVALID_METHOD"),
    "bad chunk size": (
        HttpRequest,
        b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        None,
        "HPE_INVALID_CHUNK_SIZE",
    ),
    "bad header name": (HttpRequest, b"GET / HTTP/1.1\r\nBad(Name: x\r\n\r\n", None, "HPE_INVALID_HEADER_TOKEN"),
    "not a status line": (HttpResponse, b"HTTX/1.1 200 OK\r\n\r\n", None, "HPE_INVALID_CONSTANT"),
    "second request": (
        HttpRequest,
        b"GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
        "Trailing data after message",
        None,
    ),
    "bytes after a response": (
        HttpResponse,
        b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nab",
        "Trailing data after message",
        None,
    ),
}


@pytest.mark.parametrize(("cls", "data", "message", "llhttp_name"), PARSE_ERRORS.values(), ids=PARSE_ERRORS.keys())
def test_parse_errors(cls, data, message, llhttp_name):
    with pytest.raises(HttpParserError) as info:
        cls.parse(data)
    error = info.value
    if llhttp_name is None:
        assert str(error) == message
        assert error.__cause__ is None
    else:
        cause = error.__cause__
        assert type(cause) is tt._LlhttpError
        assert cause.name == llhttp_name
        assert cause.reason == str(error) != ""


@pytest.mark.parametrize(
    ("cls", "data"),
    [
        (HttpRequest, b"GET /\xff HTTP/1.1\r\n\r\n"),
        (HttpRequest, b"GET / HTTP/1.1\r\nX: \xc3\x28\r\n\r\n"),
        (HttpResponse, b"HTTP/1.1 200 \xe9t\xe9\r\n\r\n"),
        (HttpResponse, b"HTTP/1.1 200 OK\r\nX: \xed\xa0\x80\r\n\r\n"),  # an encoded surrogate
    ],
)
def test_undecodable_text_raises_the_decoding_error(cls, data):
    with pytest.raises(UnicodeDecodeError):
        cls.parse(data)


# ---------------------------------------------------------------------------
# Module, errors, callback holders


def test_module_contents_in_order():
    public = [name for name in vars(tt) if not name.startswith("_")]
    assert public == [
        "HttpParserError", "HttpSerializerError", "HttpStatusError", "RequestCallbacks", "ResponseCallbacks",
        "encode_chunked", "Headers", "HttpRequest", "reason_text", "HttpResponse",
    ]
    assert tt.__doc__.splitlines() == [
        "HTTP/1.1 protocol parser and serializer.",
        "",
        "Based on RFC 9112 - HTTP/1.1 Message Syntax and Routing (June 2022)",
        "Uses llhttp for parsing.",
    ]


@pytest.mark.parametrize(
    ("obj", "doc"),
    [
        (HttpParserError, "Exception raised for HTTP parsing errors."),
        (HttpSerializerError, "Exception raised for HTTP serialization errors."),
        (RequestCallbacks, "Callback handler for request parsing."),
        (ResponseCallbacks, "Callback handler for response parsing."),
        (HttpRequest, "Represents an HTTP/1.1 request."),
        (HttpResponse, "Represents an HTTP/1.1 response."),
        (reason_text, "Return default reason phrase for status code."),
        (encode_chunked, "Encode body using chunked transfer encoding."),
        (HttpResponse.parse, "Parse an HTTP/1.1 response from raw bytes."),
        (HttpResponse.parse, "Raw HTTP response bytes"),
        (HttpResponse.parse, "HttpResponse object"),
        (HttpResponse.parse, "HttpParserError: If response is malformed"),
    ],
)
def test_documentation(obj, doc):
    assert doc in obj.__doc__


@pytest.mark.parametrize("error", [HttpParserError, HttpSerializerError, HttpStatusError])
def test_errors_are_plain_exceptions(error):
    assert error.__bases__ == (Exception,)
    assert str(error("text", None) if error is HttpStatusError else error("text")) == "text"


@pytest.mark.parametrize(
    ("cls", "initial", "methods"),
    [
        (
            RequestCallbacks,
            {"method": b"", "url": b"", "version": b"HTTP/1.1", "headers": {}, "body_chunks": []},
            {"on_message_begin", "on_url", "on_header", "on_body", "on_method", "on_version"},
        ),
        (
            ResponseCallbacks,
            {"version": b"HTTP/1.1", "status": 0, "reason": b"", "headers": {}, "body_chunks": []},
            {"on_message_begin", "on_header", "on_body", "on_version", "on_status_code", "on_reason_phrase"},
        ),
    ],
)
def test_callback_holders(cls, initial, methods):
    assert cls.__mro__ == (cls, object)
    holder = cls()
    assert {name: getattr(holder, name) for name in initial} == initial
    assert {name for name in dir(cls) if name.startswith("on_")} == methods

    holder.on_message_begin()
    assert {name: getattr(holder, name) for name in initial} == initial
    holder.on_header(b"A", b"1")
    holder.on_header(b"B", b"2")
    holder.on_header(b"A", b"3")
    assert list(holder.headers.items()) == [(b"A", b"3"), (b"B", b"2")]
    holder.on_body(b"x")
    holder.on_body(b"y")
    assert holder.body_chunks == [b"x", b"y"]
    holder.on_version(b"1.0")
    assert holder.version == b"1.0"


def test_request_holder_events():
    holder = RequestCallbacks()
    holder.on_url(b"/a")
    holder.on_url(b"/b")
    holder.on_method(b"GET")
    assert (holder.url, holder.method) == (b"/b", b"GET")


def test_response_holder_events():
    holder = ResponseCallbacks()
    holder.on_status_code(b"404")
    holder.on_reason_phrase(b"Gone")
    assert (holder.status, holder.reason) == (404, b"Gone")


def test_mapping_proxy_headers_serialize():
    request = HttpRequest("GET", "/", headers=types.MappingProxyType({"A": "1"}))
    assert bytes(request) == b"GET / HTTP/1.1\r\nA: 1\r\n\r\n"


# ---------------------------------------------------------------------------
# Header mappings of received messages


def test_a_received_messages_headers_are_a_dict_found_in_any_case():
    response = HttpResponse.parse(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-N: 1\r\n\r\n")
    headers = response.headers
    assert type(headers) is CaseInsensitive and isinstance(headers, dict)
    assert headers == {"content-type": "text/plain", "x-n": "1"} and list(headers) == ["content-type", "x-n"]
    for name in ("content-type", "Content-Type", "CONTENT-TYPE"):
        assert headers[name] == headers.get(name) == "text/plain" and name in headers
    assert headers.get("Content-Length") is None and headers.get("Content-Length", "0") == "0"
    assert "Content-Length" not in headers
    with pytest.raises(KeyError, match="'Content-Length'"):
        headers["Content-Length"]
    assert HttpRequest.parse(b"GET / HTTP/1.1\r\nHost: h\r\n\r\n").headers.get("HOST") == "h"


def test_names_written_into_a_received_mapping_stay_lower_case():
    headers = CaseInsensitive([("Content-Type", "a")], X_Kw="k")
    assert headers == {"content-type": "a", "x_kw": "k"}
    headers["CONTENT-TYPE"] = "b"
    headers.update({"Via": "v"}, Date="d")
    headers.setdefault("Via", "ignored")
    headers |= {"ETag": "e"}
    assert headers == {"content-type": "b", "x_kw": "k", "via": "v", "date": "d", "etag": "e"}
    assert headers.pop("Date") == "d" and headers.pop("Date", None) is None
    del headers["X_KW"]
    with pytest.raises(KeyError):
        del headers["Missing"]
    both = headers | {"Age": "1"}
    assert type(both) is CaseInsensitive and both["age"] == "1"
    assert type(headers.copy()) is CaseInsensitive and headers.copy() == headers
    assert {"Age": "1"} | headers == {"Age": "1", **headers}  # a dict's own |: a dict
    assert CaseInsensitive({"\u00c4": "x"}) == {"\u00e4": "x"}  # Unicode lower case, as the parser's
    assert CaseInsensitive({3: "x"})[3] == "x"  # keys that are not text are kept as they are
    assert copy.deepcopy(headers) == headers and pickle.loads(pickle.dumps(headers)) == headers


def test_a_mapping_given_to_a_constructed_message_is_its_own():
    given = {"Content-Type": "text/plain"}
    response = HttpResponse(200, headers=given)
    assert response.headers is given and response.headers.get("content-type") is None
    response = HttpResponse(200, headers=CaseInsensitive(given))
    assert response.headers.get("content-type") == "text/plain"
    assert bytes(response) == b"HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\n\r\n"


def test_a_received_mapping_writes_as_a_dict_does():
    parsed = HttpRequest.parse(b"POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab")
    parsed.headers["X-Added"] = "1"
    assert bytes(parsed) == b"POST /p HTTP/1.1\r\nhost: h\r\ncontent-length: 2\r\nx-added: 1\r\n\r\nab"

    class Marker:
        pass

    marker = Marker()
    alive = weakref.ref(marker)
    parsed.headers["marker"] = marker
    parsed.headers["self"] = parsed  # a cycle through the mapping is collected
    del parsed, marker
    gc.collect()
    assert alive() is None


# ---------------------------------------------------------------------------
# Request targets: path and query

TARGETS = {
    # target: (path, query)
    "no query": ("/files/a.txt", "/files/a.txt", ""),
    "query": ("/files/a.txt?x=1&y=2", "/files/a.txt", "x=1&y=2"),
    "empty query": ("/a?", "/a", ""),
    "second question mark is the query's": ("/a?b?c", "/a", "b?c"),
    "path percent-decoded, query as sent": ("/a%20b/%C3%A9?q=%20+", "/a b/\u00e9", "q=%20+"),
    "encoded slash and dots decoded": ("/files/..%2Fsecret", "/files/../secret", ""),
    "encoded question mark stays in the path": ("/what%3F?x", "/what?", "x"),
    "invalid escape kept": ("/100%", "/100%", ""),
    "asterisk form": ("*", "*", ""),
}


@pytest.mark.parametrize(("target", "path", "query"), TARGETS.values(), ids=TARGETS.keys())
def test_path_and_query_are_read_from_the_target(target, path, query):
    request = HttpRequest("GET", target)
    assert (request.path, request.query, request.target) == (path, query, target)
    assert bytes(request) == f"GET {target} HTTP/1.1\r\n\r\n".encode()  # the target as given
    parsed = HttpRequest.parse(bytes(request))
    assert (parsed.path, parsed.query, parsed.target) == (path, query, target)


def test_path_follows_the_target_and_needs_text():
    request = HttpRequest("GET", "/a?x=1")
    request.target = "/b"
    assert (request.path, request.query) == ("/b", "")
    request.target = 5
    with pytest.raises(TypeError, match="int"):
        request.path
    with pytest.raises(TypeError):
        request.query


# ---------------------------------------------------------------------------
# Reading an answer: text, json, raise_for_status

TEXTS = {
    # (Content-Type, body, text)
    "no charset: UTF-8": (None, "\u00e9t\u00e9".encode(), "\u00e9t\u00e9"),
    "charset given": ("text/plain; charset=ISO-8859-1", "\u00e9t\u00e9".encode("latin-1"), "\u00e9t\u00e9"),
    "quoted charset, other parameters": ('text/html;q=1; CharSet="utf-16"', "\u00e9".encode("utf-16"), "\u00e9"),
    "unknown charset: UTF-8": ("text/plain; charset=klingon", b"ok", "ok"),
    "not a text encoding: UTF-8": ("text/plain; charset=base64", b"aGk=", "aGk="),
    "undecodable bytes replaced": ("text/plain", b"a\xffb", "a\ufffdb"),
    "no body": ("text/plain", None, ""),
}


@pytest.mark.parametrize(("content_type", "body", "text"), TEXTS.values(), ids=TEXTS.keys())
def test_text_decodes_by_the_charset_of_content_type(content_type, body, text):
    headers = {"Content-Type": content_type} if content_type else {}
    assert HttpResponse(200, headers=headers, body=body).text == text
    if body is not None:
        wire = bytes(HttpResponse(200, headers=headers, body=body))
        assert HttpResponse.parse(wire).text == text


def test_text_of_a_body_in_pieces_is_refused():
    with pytest.raises(TypeError, match="pieces"):
        HttpResponse(200, body=iter([b"a"])).text


def test_json():
    assert HttpResponse(200, body=b'{"a": [1, 2.5, null]}').json() == {"a": [1, 2.5, None]}
    assert HttpResponse(200, body='{"\u00e9": 1}'.encode("utf-16")).json() == {"\u00e9": 1}
    latin = HttpResponse(200, headers={"content-type": "application/json; charset=latin-1"},
                         body='"\u00e9"'.encode("latin-1"))
    assert latin.json() == "\u00e9"
    assert HttpResponse(200, body=b'{"n": 1.5}').json(parse_float=str) == {"n": "1.5"}
    with pytest.raises(json.JSONDecodeError):
        HttpResponse(200, body=b"<html>").json()


@pytest.mark.parametrize(("status", "error"), [
    (200, None), (204, None), (304, None), (399, None), (600, None),
    (400, "Client error: 400 Bad Request"), (404, "Client error: 404 Not Found"),
    (499, "Client error: 499 Unknown"), (500, "Server error: 500 Internal Server Error"),
    (503, "Server error: 503 Service Unavailable"), ("404", "Client error: 404 Not Found"),
])
def test_raise_for_status(status, error):
    response = HttpResponse(status, reason=None if isinstance(status, int) else "Not Found")
    if error is None:
        assert response.raise_for_status() is response
        return
    with pytest.raises(HttpStatusError) as info:
        response.raise_for_status()
    assert str(info.value) == error and info.value.response is response

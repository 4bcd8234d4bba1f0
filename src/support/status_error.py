"""tessera.types.HttpStatusError: an exception with a constructor of its own
is simplest written in Python (types.cpp runs this once, as part of
tessera.types).
"""


class HttpStatusError(Exception):
    """An answer whose status is 4xx or 5xx, raised by HttpResponse.raise_for_status().

    `response` is that answer (its status, headers and body)."""

    def __init__(self, message, response):
        super().__init__(message)
        self.response = response

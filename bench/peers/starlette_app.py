"""The Starlette application of bench_asgi.py: the same small answer as the
command-line server's native handler."""

from starlette.applications import Starlette
from starlette.responses import PlainTextResponse
from starlette.routing import Route


async def hello(request):
    return PlainTextResponse("Hello world!")


app = Starlette(routes=[Route("/{path:path}", hello)])

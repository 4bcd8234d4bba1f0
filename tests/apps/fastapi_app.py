"""A FastAPI application for the ASGI tests, served by `tessera-server --app`."""

import asyncio
import hashlib
from contextlib import asynccontextmanager

from fastapi import Depends, FastAPI, File, Form, Request, UploadFile
from fastapi.responses import StreamingResponse
from pydantic import BaseModel


@asynccontextmanager
async def lifespan(app):
    # Made on the application's loop, shared by every request through the state.
    yield {"greeting": "hello from the lifespan", "gate": asyncio.Event(), "crowd": asyncio.Event(),
           "waiting": [0], "disconnects": [], "holding": [], "upload_gate": asyncio.Event(), "upload_held": [0]}


app = FastAPI(lifespan=lifespan)


@app.get("/items/{item_id}")
async def read_item(item_id: int, request: Request, q: str | None = None):
    peer = request.scope["extensions"]["tessera.peer"]
    return {"item_id": item_id, "q": q, "path": request.url.path, "raw_path": request.scope["raw_path"].decode(),
            "link_id": peer["link_id"], "hops": peer["hops"], "root_path": request.scope["root_path"]}


class Item(BaseModel):
    name: str
    price: float


@app.post("/items")
async def create_item(item: Item):
    return {"name": item.name, "double": item.price * 2}


@app.post("/upload")
async def upload(name: str = Form(...), file: UploadFile = File(...)):
    data = await file.read()
    return {"name": name, "filename": file.filename, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}


def greeting(request: Request) -> str:
    return request.state.greeting


@app.get("/greeting")
async def greet(text: str = Depends(greeting)):
    return {"greeting": text}


@app.get("/boom")
async def boom():
    raise RuntimeError("the handler failed")


@app.get("/stream")
async def stream(request: Request):
    gate = request.state.gate

    async def pieces():
        yield b"first\n"
        await gate.wait()  # the last piece waits for POST /release
        yield b"last\n"

    return StreamingResponse(pieces(), media_type="text/plain")


@app.post("/release")
async def release(request: Request):
    request.state.gate.set()
    return {"released": True}


@app.post("/held-upload")
async def held_upload(request: Request):
    # Reads a MiB of the body, then nothing until POST /upload-gate/open.
    digest, size = hashlib.sha256(), 0
    async for piece in request.stream():
        digest.update(piece)
        size += len(piece)
        if size >= 1 << 20 and not request.state.upload_gate.is_set():
            request.state.upload_held[0] = size
            await request.state.upload_gate.wait()
    return {"size": size, "sha256": digest.hexdigest()}


@app.get("/upload-gate")
async def upload_gate(request: Request):
    return {"held_at": request.state.upload_held[0]}


@app.post("/upload-gate/open")
async def upload_gate_open(request: Request):
    request.state.upload_gate.set()
    return {"open": True}


@app.get("/crowd")
async def crowd(request: Request):
    request.state.waiting[0] += 1
    await request.state.crowd.wait()
    return {"waited": True}


@app.get("/crowd/waiting")
async def crowd_waiting(request: Request):
    return {"waiting": request.state.waiting[0]}


@app.post("/crowd/open")
async def crowd_open(request: Request):
    request.state.crowd.set()
    return {"open": True}


@app.get("/disconnects")
async def disconnects(request: Request):
    return {"disconnects": request.state.disconnects}


async def ticks(scope, receive, send):
    """A bare ASGI answer that goes on until the peer goes: the disconnect is recorded."""
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
    seen = scope["state"]["disconnects"]

    async def watch():
        while (await receive())["type"] != "http.disconnect":
            pass
        seen.append(scope["path"])

    watcher = asyncio.ensure_future(watch())
    while not watcher.done():
        await send({"type": "http.response.body", "body": b"tick\n", "more_body": True})
        await asyncio.sleep(0.05)


app.mount("/ticks", ticks)


async def hold(scope, receive, send):
    """A bare ASGI app that reads the whole request, then waits for what
    receive() brings next before it answers: only the peer's going ends the wait."""
    more = True
    while more:
        more = (await receive()).get("more_body", False)
    scope["state"]["holding"].append(scope["path"])
    heard = (await receive())["type"]
    # Answering a peer that is gone must not fail the application.
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
    await send({"type": "http.response.body", "body": b"too late"})
    scope["state"]["disconnects"].append(f"{scope['path']} {heard}, answered")


app.mount("/hold", hold)


@app.get("/holding")
async def holding(request: Request):
    return {"holding": request.state.holding}


@app.get("/big/{size}")
async def big(size: int):
    async def pieces():
        for start in range(0, size, 65536):  # far more than the link takes at once: send() must wait
            yield bytes([start // 65536 % 256]) * min(65536, size - start)

    return StreamingResponse(pieces(), media_type="application/octet-stream")


@app.post("/count")
async def count(request: Request):
    # The body as the server hands it on: how many pieces, and what they make.
    digest, pieces, size = hashlib.sha256(), 0, 0
    async for piece in request.stream():
        if piece:
            digest.update(piece)
            pieces += 1
            size += len(piece)
    return {"pieces": pieces, "size": size, "sha256": digest.hexdigest()}

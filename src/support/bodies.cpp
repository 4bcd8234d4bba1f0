// Body sources: the pieces of a streamed body, one at a time.
//
// Plan. A BodySource wraps what a handler (or a client's caller) gave as a
// body: a binary file (read in pieces of kFilePiece bytes), an iterator, or
// an asynchronous iterator. Whoever sends the body calls next() on a thread
// of its own (the server's answer thread, the client's sender thread), GIL
// held, and close() once done, whatever the outcome: so a link that goes
// away half way releases the file or stops the generator.
//
// Threads. An asynchronous iterator belongs to an event loop: given a loop
// (the client's, running on the caller's thread), each __anext__ is handed
// to it with run_coroutine_threadsafe and waited for (Future.result()
// releases the GIL); without one (the server's answer thread, where no loop
// runs) the source makes a loop of its own and runs each step on it.
// No locks of its own; one thread uses a source at a time.
//
// Worst cases: a producer that never yields blocks its sender only (the
// link's other work and other links go on); a piece of the wrong type
// raises TypeError, which the sender treats as the producer's failure.
#include "bodies.hpp"

#include "awaitable.hpp"
#include "http/message.hpp"
#include "reticulum/stack.hpp"

namespace tessera {

namespace {

bool bytes_like(nb::handle body) {
    PyObject* o = body.ptr();
    return PyBytes_Check(o) || PyByteArray_Check(o) || PyMemoryView_Check(o) || PyObject_CheckBuffer(o) ||
           PyUnicode_Check(o) || nb::hasattr(body, "__bytes__");
}

// A piece as bytes; empty pieces are kept (the caller skips them).
nb::bytes piece_of(nb::handle piece) {
    if (PyBytes_CheckExact(piece.ptr())) return nb::borrow<nb::bytes>(piece);
    if (PyUnicode_Check(piece.ptr()) || !PyObject_CheckBuffer(piece.ptr())) {
        PyErr_Format(PyExc_TypeError, "body pieces must be bytes, not %s", Py_TYPE(piece.ptr())->tp_name);
        throw nb::python_error();
    }
    PyObject* bytes = PyObject_Bytes(piece.ptr());
    if (!bytes) throw nb::python_error();
    return nb::steal<nb::bytes>(bytes);
}

// Calls `method` of `object` if it has one (closing a generator, a file).
void call_if_any(nb::handle object, const char* method) {
    if (nb::hasattr(object, method)) object.attr(method)();
}

class FileSource final : public BodySource {
public:
    explicit FileSource(nb::handle file) : file_(nb::borrow(file)) {}
    std::optional<nb::bytes> next() override {
        for (;;) {
            nb::object got = file_.attr("read")(kFilePiece);
            if (got.is_none()) continue;  // a non-blocking file with nothing yet: never given here in practice
            nb::bytes piece = piece_of(got);
            if (piece.size() == 0) return std::nullopt;
            return piece;
        }
    }

private:
    void release() override { call_if_any(file_, "close"); }
    nb::object file_;
};

class IterSource final : public BodySource {
public:
    IterSource(nb::handle body) : body_(nb::borrow(body)), it_(nb::steal(PyObject_GetIter(body.ptr()))) {
        if (!it_.is_valid()) throw nb::python_error();
    }
    std::optional<nb::bytes> next() override {
        for (;;) {
            PyObject* item = PyIter_Next(it_.ptr());
            if (!item) {
                if (PyErr_Occurred()) throw nb::python_error();
                return std::nullopt;
            }
            nb::bytes piece = piece_of(nb::steal(item));
            if (piece.size() > 0) return piece;
        }
    }

private:
    void release() override {
        call_if_any(it_, "close");
        if (!body_.is(it_)) call_if_any(body_, "close");
    }
    nb::object body_, it_;
};

class AsyncSource final : public BodySource {
public:
    AsyncSource(nb::handle body, nb::handle loop) : it_(body.attr("__aiter__")()) {
        if (loop.is_valid() && !loop.is_none()) loop_ = nb::borrow(loop);
    }
    std::optional<nb::bytes> next() override {
        for (;;) {
            nb::object got;
            try {
                got = run(it_.attr("__anext__")());
            } catch (nb::python_error& e) {
                if (e.matches(PyExc_StopAsyncIteration)) return std::nullopt;
                throw;
            }
            nb::bytes piece = piece_of(got);
            if (piece.size() > 0) return piece;
        }
    }

private:
    void release() override {
        if (nb::hasattr(it_, "aclose")) run(it_.attr("aclose")());
    }
    nb::object it_;
};

}  // namespace

bool BodySource::streamed(nb::handle body) {
    if (body.is_none() || bytes_like(body)) return false;
    return nb::hasattr(body, "read") || nb::hasattr(body, "__aiter__") || nb::hasattr(body, "__iter__");
}

std::unique_ptr<BodySource> BodySource::make(nb::handle body, nb::handle loop) {
    if (nb::hasattr(body, "read")) return std::make_unique<FileSource>(body);
    if (nb::hasattr(body, "__aiter__")) return std::make_unique<AsyncSource>(body, loop);
    return std::make_unique<IterSource>(body);
}

BodySource::~BodySource() = default;

void BodySource::close() {
    if (closed_) return;
    closed_ = true;
    try {
        release();
    } catch (nb::python_error& e) {
        e.discard_as_unraisable("tessera: closing a body");
    }
    if (own_loop_.is_valid()) {
        try {
            own_loop_.attr("run_until_complete")(own_loop_.attr("shutdown_asyncgens")());
            own_loop_.attr("close")();
        } catch (nb::python_error& e) {
            e.discard_as_unraisable("tessera: closing a body's event loop");
        }
        own_loop_ = nb::object();
    }
}

nb::object BodySource::run(nb::object awaitable) {
    // Wrapped in an operation: run_coroutine_threadsafe takes coroutines only.
    nb::object step = make_async([awaitable]() {
        return Step::await(awaitable, [](nb::object result) { return Step::done(result); });
    });
    nb::module_ asyncio = nb::module_::import_("asyncio");
    if (loop_.is_valid()) return asyncio.attr("run_coroutine_threadsafe")(step, loop_).attr("result")();
    if (!own_loop_.is_valid()) own_loop_ = asyncio.attr("new_event_loop")();
    return own_loop_.attr("run_until_complete")(step);
}

void send_body(rns::LinkStream& stream, BodySource& source, const http::Framing& framing, std::uint64_t* sent) {
    std::size_t left = framing.length.value_or(0);
    while (framing.chunked || left > 0) {
        std::optional<nb::bytes> piece = source.next();
        if (!piece) break;
        std::size_t n = piece->size();
        if (framing.chunked) {
            std::string chunk = http::encode_chunk({piece->c_str(), n});
            stream.write_all(chunk.data(), chunk.size());
        } else {
            n = std::min(n, left);
            stream.write_all(piece->c_str(), n);
            left -= n;
        }
        if (sent) *sent += n;
    }
    if (framing.chunked) {
        std::string_view last = http::last_chunk();
        stream.write_all(last.data(), last.size());
    } else if (left > 0) {
        PyErr_SetString(PyExc_RuntimeError, "body ended before its Content-Length");
        throw nb::python_error();
    }
    stream.flush();  // the body's last bytes go now, not with the next answer
}

}  // namespace tessera

// Message bodies given as something other than bytes: iterables and
// asynchronous iterables of bytes, and binary file objects, read one piece
// at a time so that no body is ever held whole. See bodies.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common.hpp"
#include "http/connection.hpp"

namespace tessera::rns {
class LinkStream;
}

namespace tessera {

class BodySource {
public:
    // True when `body` is sent in pieces: not None, not bytes-like (bytes,
    // bytearray, memoryview, anything with a buffer or __bytes__), not str,
    // and a binary file (it has `read`), an asynchronous iterable or an iterable.
    static bool streamed(nb::handle body);

    // The source of a streamed body. `loop`, when given, is a running event
    // loop of another thread on which an asynchronous iterator is driven (the
    // caller's thread waits, the GIL released); without one the source runs
    // it on an event loop of its own.
    static std::unique_ptr<BodySource> make(nb::handle body, nb::handle loop = nb::handle());

    virtual ~BodySource();

    // The next piece (never empty), or nothing at the end. Raises what the
    // producer raises; TypeError for a piece that is not bytes-like.
    virtual std::optional<nb::bytes> next() = 0;
    // Releases the producer: closes the iterator (generators, asynchronous
    // generators) or the file. Safe to call more than once; errors of the
    // producer's own close are reported as unraisable.
    void close();

protected:
    virtual void release() = 0;
    nb::object run(nb::object awaitable);  // the awaitable's result, on the source's loop
    nb::object loop_;       // a running loop of another thread, if given
    nb::object own_loop_;   // else the source's own, made on first use
    bool closed_ = false;
};

// Pieces the size of `size` bytes read from a file: large, so that the
// link's pieces stay full.
constexpr std::size_t kFilePiece = 1024 * 1024;

// Sends the body of a message whose head is out, as `framing` says: each
// piece in a chunk of its own then the last chunk, or, under a
// Content-Length, the pieces as they are, cut at that length. Raises
// RuntimeError when the body ends short of its length (the link must end
// then), ConnectionError "Link closed" when the link goes, and whatever the
// producer raises. Does not close the source. `sent`, when given, counts
// the body bytes handed to the link (framing not counted), also when it fails.
void send_body(rns::LinkStream& stream, BodySource& source, const http::Framing& framing,
               std::uint64_t* sent = nullptr);

}  // namespace tessera

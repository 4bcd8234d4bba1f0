// The one place that calls the Reticulum stack (`RNS`). Everything else goes
// through these functions, so a test can install a small fake stack with
// tessera._set_stack(). All functions need the GIL unless they say otherwise.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/function.h>
#include <nanobind/stl/string.h>

namespace tessera::rns {

namespace nb = nanobind;

nb::object stack();  // the stack module in use

// Locks `mutex` for a thread that holds the GIL. Uncontended it never drops
// the GIL (a drop can hand the GIL to another thread for a whole switch
// interval); contended, it waits with the GIL released, since the holder
// may need the GIL to finish.
std::unique_lock<std::mutex> lock_releasing_gil(std::mutex& mutex);

// Starts the stack for this process and returns its instance.
nb::object start_stack(nb::handle config_dir, bool verbose);

// Identities.
nb::object new_identity();
nb::object identity_from_file(const std::string& path);
void identity_to_file(nb::handle identity, const std::string& path);
nb::object recall_identity(nb::handle destination_hash);

// Paths.
void request_path(nb::handle destination_hash);
bool has_path(nb::handle destination_hash);
bool await_path(nb::handle destination_hash, double timeout);

// Destinations named "HTTP" with the port as their one aspect.
nb::object inbound_destination(nb::handle identity, long port);
nb::object outbound_destination(nb::handle identity, long port);
void set_accepts_links(nb::handle destination, bool accept);
void set_link_established_callback(nb::handle destination, nb::handle callback);
void announce(nb::handle destination);
nb::object destination_hexhash(nb::handle destination);
void deregister(nb::handle destination);

// Links.
nb::object open_link(nb::handle destination, nb::handle established_callback);
void teardown(nb::handle link);
void set_link_closed_callback(nb::handle link, nb::handle callback);
bool link_closed(nb::handle link);
nb::str link_text(nb::handle link);

// A link's bidirectional byte stream: a reader on one stream id of the
// link's channel and a writer on another. One per link and direction, made
// once and reused: the channel hands a stream's data to the first reader only.
class Buffer {
public:
    Buffer(nb::handle link, int receive_stream, int send_stream, nb::handle ready_callback);

    // Everything ready to read, or None when nothing is.
    // `at_end`, when given, is set once the sender has ended its stream.
    nb::object read(long hint, bool* at_end = nullptr);
    // Writes all of `data` in pieces of one channel message, waiting for the
    // channel's window (GIL released, no busy loop). Raises ConnectionError
    // "Link closed" when the link is gone before everything was handed over.
    void write_all(const char* data, std::size_t size);
    // Writes pieces of `data` while the channel's window takes them, never
    // waiting; returns how many bytes were handed over. Raises like write_all.
    std::size_t write_ready(const char* data, std::size_t size);

    // Stops the ready notifications: the reader lets go of the callback,
    // which otherwise keeps whatever it refers to alive as long as the link
    // object lives. (The reader's own close() is not used: it takes the
    // reader's lock, then the channel's, the reverse of the order in which
    // an arriving message takes them.)
    void close();

    nb::object link() const { return link_; }

private:
    nb::object link_, channel_, reader_, writer_, ready_;
    nb::object ready_to_send_;  // the channel's window test, where the stack has one
    std::size_t piece_ = 400;
    // One writer at a time; taken with the GIL released. Held by pointer so
    // the buffer can be moved into its Python object.
    std::unique_ptr<std::mutex> write_mutex_ = std::make_unique<std::mutex>();
};

void bind(nb::module_& package);

}  // namespace tessera::rns

// tessera-proxy: an HTTP proxy that takes unmodified clients (curl, browsers)
// onto mesh hosts, and plain listeners that forward to one mesh destination.
// The plan is in proxy.cpp.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

namespace tessera::gateway {

namespace nb = nanobind;

class Directory;

// A TCP address as given on the command line: "HOST:PORT", HOST an IP
// address (IPv6 in brackets, kept without) or "localhost".
struct Address {
    std::string host;
    unsigned short port = 0;
    std::string text() const;  // "host:port", "[v6]:port"
    bool loopback() const;
};

std::optional<Address> parse_address(std::string_view text);

// A mesh destination as a host names it: "<32 hex digits>.rns[:PORT]".
struct MeshHost {
    std::string hash;  // lower-case hex
    long port = 80;
    std::string name() const;  // "<hash>.rns", with ":PORT" unless 80
    bool operator==(const MeshHost&) const = default;
};

// The target of --forward: "<hash>[.rns][:PORT]" (port 80 when none).
std::optional<MeshHost> parse_mesh_target(std::string_view text);

// Where a request target leads, for a proxy listening at `self`.
struct Route {
    enum class Kind {
        mesh,         // absolute form naming a mesh host: `host`, `path`
        local,        // origin form, or absolute form to the proxy's own address: `path`
        refused,      // a host that is not a mesh name (never an open proxy)
        bad_name,     // a host under .rns that is not 32 hex digits
        bad_request,  // not an http URL, a bad port, user info
    };
    Kind kind;
    MeshHost host;
    std::string path;    // origin form: "/..." with any query
    std::string reason;  // refused, bad_*: one line for the error page
};

Route route(std::string_view target, const Address& self);

struct Forward {
    Address listen;
    MeshHost target;
};

struct ProxyOptions {
    Address listen{"127.0.0.1", 8118};
    std::vector<Forward> forwards;
    // Seconds allowed for finding a path, for each try at setting up a link,
    // for silence on the link while an answer is awaited, and for a
    // client's request head (an idle connection is closed after it).
    double timeout = 30.0;
    // Client connections open at once; more wait to be accepted.
    std::size_t max_connections = 256;
};

// The proxy: its listeners, one I/O thread, and a job thread per client
// connection that uses the mesh (threads of tessera's, threads.hpp).
class Proxy {
public:
    // `identity`: proved to the server on every link right after it is set
    // up; None keeps the proxy anonymous. GIL held.
    Proxy(ProxyOptions options, nb::handle identity);
    ~Proxy();  // stop(); GIL held
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;

    // Binds every listener (throws std::system_error when one cannot be
    // bound), starts the directory and the I/O thread. GIL held.
    void start();
    // The addresses bound, ports resolved: the proxy's, then each forward's.
    std::vector<Address> bound() const;
    // Closes the listeners and every client connection (their links torn
    // down) and waits for the threads, a few seconds at most. GIL held;
    // released while waiting.
    void stop();

private:
    struct Core;
    std::shared_ptr<Core> core_;
    std::unique_ptr<Directory> directory_;
    std::vector<Address> bound_;
    bool started_ = false;
};

}  // namespace tessera::gateway

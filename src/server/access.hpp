// Who calls a server: the peer of the request being answered, and allow
// lists of identity hashes. The plan is in access.cpp.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "support/common.hpp"

namespace tessera {

// The identity hashes a server or a route admits: given in code, or read
// from a file (one hash a line, `#` comments) and read again when the file
// changes. Bound as tessera.server._AllowList, so lists live in dicts.
class AllowList {
public:
    // From a path (str or os.PathLike) the file's list; from any other
    // iterable, its hashes (hex text, "<hex>", or 16 bytes). ValueError for
    // what is not a hash, OSError for a file that cannot be read.
    static nb::object make(nb::handle given);

    // Whether the hash (lower-case hex) is on the list, the file read again
    // first if it changed. Any thread, with the GIL.
    bool allows(const std::string& hexhash);

private:
    struct Stamp {  // what tells a changed file
        long long mtime_ns = -1, size = -1, inode = -1;
        bool operator==(const Stamp&) const = default;
    };
    // Reads the file again if its stamp changed; `strict` raises what is
    // otherwise logged. Under mutex_ (or before the list is shared).
    void reread(bool strict);

    std::mutex mutex_;
    std::set<std::string> hashes_;
    std::string path_;  // empty for a list given in code
    Stamp stamp_;
};

// The answer to a request from the link's peer when `allow` (an _AllowList,
// or None for everyone) does not admit it: 401 when the peer has not
// identified, 403 when its identity is not listed. None when admitted.
nb::object refusal(nb::handle link, nb::handle allow);

// Makes the link's peer the one tessera.server.current_peer() returns on
// this thread and in what the handler awaits, until the scope ends.
class PeerScope {
public:
    explicit PeerScope(nb::handle link);
    ~PeerScope();
    PeerScope(const PeerScope&) = delete;
    PeerScope& operator=(const PeerScope&) = delete;

private:
    nb::object token_;
};

// Peer, current_peer and _AllowList in tessera.server.
void init_access(nb::module_& m);

}  // namespace tessera

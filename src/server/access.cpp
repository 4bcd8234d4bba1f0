// Who calls a server.
//
// Plan. A peer identifies on its link (the stack's Link.identify), and from
// then on the link knows its identity; until then it is anonymous. The
// server answers each request inside a PeerScope, which puts a read-only
// Peer (identity hash, link id, round-trip time, hops) into a context
// variable: tessera.server.current_peer() reads it in the handler and in
// any task the handler's awaitable runs in (asyncio copies the context).
// Allow lists admit identity hashes; a request refused is answered at once,
// 401 without an identity, 403 with one not listed, never left unanswered.
//
// Threads. Handlers run on the server's threads, each in its own context,
// so one thread's peer never shows in another's. An allow list is read by
// any of them; its mutex guards the hashes and the file's stamp, and is
// taken with the GIL released when contended. A list from a file looks at
// the file's stamp (modification time, size, inode) on every check and
// reads it again when it changed (and while it changed within the last
// two seconds, since a quick rewrite of the same size may keep the stamp).
//
// Worst cases: a file that goes missing or unreadable admits no one until
// it is back (logged once); a line that is not a hash is skipped and logged
// (when the list is made it is an error instead). A file being rewritten
// may be read half written: the next check, after the last write, reads it
// whole.
#include "access.hpp"

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <fstream>

#include <nanobind/stl/unique_ptr.h>

#include "reticulum/stack.hpp"
#include "support/support.hpp"
#include "support/types.hpp"

namespace tessera {
namespace {

constexpr std::size_t kHashBytes = 16;  // Reticulum's truncated hash

PyObject* g_peer_var = nullptr;  // the ContextVar of the current peer, kept for the process

// 32 hex digits, maybe in the angle brackets the stack prints; lower-cased.
// Empty when the text is not a hash.
std::string normalized(std::string_view text) {
    if (text.size() >= 2 && text.front() == '<' && text.back() == '>') text = text.substr(1, text.size() - 2);
    if (text.size() != 2 * kHashBytes) return {};
    std::string out;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string trimmed(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

struct Peer {
    nb::object identity, link_id, rtt, hops;
};

nb::object peer_var() { return nb::borrow(g_peer_var); }

}  // namespace

nb::object AllowList::make(nb::handle given) {
    if (given.is_none()) return nb::none();
    if (nb::isinstance<AllowList>(given)) return nb::borrow(given);
    auto list = std::make_unique<AllowList>();
    nb::module_ os = nb::module_::import_("os");
    if (nb::isinstance<nb::str>(given) || nb::isinstance(given, os.attr("PathLike"))) {
        list->path_ = nb::cast<std::string>(os.attr("fsdecode")(given));
        list->reread(true);
    } else {
        for (nb::handle item : given) {
            std::string hash;
            if (nb::isinstance<nb::str>(item)) {
                hash = normalized(trimmed(utf8(item)));
            } else if (nb::isinstance<nb::bytes>(item) && nb::len(item) == kHashBytes) {
                hash = nb::cast<std::string>(item.attr("hex")());
            }
            if (hash.empty()) {
                throw nb::value_error(nb::str("not an identity hash: {!r}").format(item).c_str());
            }
            list->hashes_.insert(hash);
        }
    }
    return nb::cast(std::move(list));
}

bool AllowList::allows(const std::string& hexhash) {
    std::unique_lock<std::mutex> lock = rns::lock_releasing_gil(mutex_);
    if (!path_.empty()) reread(false);
    return hashes_.contains(hexhash);
}

void AllowList::reread(bool strict) {
    struct stat st {};
    Stamp now;
    if (::stat(path_.c_str(), &st) == 0) {
        now = {static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
               static_cast<long long>(st.st_size), static_cast<long long>(st.st_ino)};
    }
    // A file changed within the last seconds may change again without a
    // new stamp (a coarse clock, the same size): read it until it settles.
    auto wall = std::chrono::system_clock::now().time_since_epoch();
    long long age_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count() - now.mtime_ns;
    if (now == stamp_ && !strict && age_ns > 2'000'000'000LL) return;
    stamp_ = now;
    hashes_.clear();
    std::ifstream in(path_);
    if (now.inode < 0 || !in) {
        if (strict) {
            PyErr_SetFromErrnoWithFilename(PyExc_OSError, path_.c_str());
            throw nb::python_error();
        }
        log_line(nb::str("Allow list {} cannot be read: no one is admitted").format(nb::str(path_.c_str())));
        return;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        std::string text = trimmed(std::string_view(line).substr(0, line.find('#')));
        if (text.empty()) continue;
        std::string hash = normalized(text);
        if (!hash.empty()) {
            hashes_.insert(hash);
            continue;
        }
        nb::str what = nb::str("{} line {}: not an identity hash: {}").format(nb::str(path_.c_str()), number, nb::str(text.c_str()));
        if (strict) throw nb::value_error(nb::cast<std::string>(what).c_str());
        log_line(nb::str("Allow list ") + what + nb::str(", skipped"));
    }
}

nb::object refusal(nb::handle link, nb::handle allow) {
    if (allow.is_none()) return nb::none();
    nb::object identity = rns::remote_identity_hash(link);
    if (identity.is_none()) {
        nb::object response = make_response(
            401, "This server wants identification: identify on the link with a Reticulum identity, then ask again.\n");
        // The field HTTP has for saying how to authenticate; the scheme is the link's own identification.
        response.attr("headers")["WWW-Authenticate"] = "Reticulum-Identify";
        return response;
    }
    if (nb::cast<AllowList&>(allow).allows(nb::cast<std::string>(identity))) return nb::none();
    return make_response(403, "This identity is not allowed here.\n");
}

PeerScope::PeerScope(nb::handle link) {
    Peer peer{rns::remote_identity_hash(link), rns::link_id_hex(link), rns::link_rtt(link), rns::link_hops(link)};
    token_ = peer_var().attr("set")(nb::cast(std::move(peer)));
}

PeerScope::~PeerScope() {
    try {
        peer_var().attr("reset")(token_);
    } catch (nb::python_error& e) {
        e.discard_as_unraisable("tessera: ending a request's peer");
    }
}

void init_access(nb::module_& m) {
    g_peer_var = nb::module_::import_("contextvars")
                     .attr("ContextVar")("tessera.server.peer", nb::arg("default") = nb::none())
                     .release()
                     .ptr();

    nb::class_<Peer>(m, "Peer",
                     "The peer of the request being answered (read-only), as current_peer() returns it.\n\n"
                     "identity: the identity hash the peer proved on its link (hex), or None while anonymous.\n"
                     "link_id: the link's id (hex). rtt: the link's round-trip time in seconds, or None.\n"
                     "hops: how many hops away the peer is (1 for a neighbour), or None.")
        .def_prop_ro("identity", [](const Peer& p) { return p.identity; }, nb::for_getter(nb::sig("def identity(self, /) -> str | None")))
        .def_prop_ro("link_id", [](const Peer& p) { return p.link_id; }, nb::for_getter(nb::sig("def link_id(self, /) -> str | None")))
        .def_prop_ro("rtt", [](const Peer& p) { return p.rtt; }, nb::for_getter(nb::sig("def rtt(self, /) -> float | None")))
        .def_prop_ro("hops", [](const Peer& p) { return p.hops; }, nb::for_getter(nb::sig("def hops(self, /) -> int | None")))
        .def("__repr__", [](const Peer& p) {
            return nb::str("Peer(identity={!r}, link_id={!r}, rtt={!r}, hops={!r})")
                .format(p.identity, p.link_id, p.rtt, p.hops);
        });

    m.def(
        "current_peer", [] { return peer_var().attr("get")(); }, nb::sig("def current_peer() -> Peer | None"),
        "The peer of the request being answered, in a handler (and what it awaits); None elsewhere.");

    nb::class_<AllowList>(m, "_AllowList", "Identity hashes a server or route admits.");
}

}  // namespace tessera

// tessera's own exchange: frames, the record of what peers speak, the
// packet path and a server's replies; the plan is in exchange.hpp.
#include "exchange.hpp"

#include <algorithm>
#include <utility>
#include <map>
#include <mutex>

#include "announce.hpp"
#include "embedded.hpp"
#include "embedded/exchange_py.hpp"
#include "http/compact.hpp"
#include "http/fields.hpp"
#include "stack.hpp"
#include "stream.hpp"
#include "threads.hpp"

namespace tessera::rns {
namespace {

// The layer's exchange glue (exchange.py), run once.
nb::dict& glue() {
    // Created on the first call and kept for the interpreter's lifetime; run_once relies on the
    // GIL so that exchange.py runs only once.
    static nb::dict* scope = nullptr;
    return run_once(scope, embedded::exchange_py, "tessera/exchange.py");
}

// A leaf lock: it is never held while calling Python, so peer_speaks releases the GIL while taking
// it.
std::mutex g_peers_mutex;
// The transparent comparator lets find() take a string_view, so note_peer_speaks looks a hash up
// without building a std::string.
std::map<std::string, PeerSpeaks, std::less<>> g_peers;  // destination hash (raw) -> what its links said

}  // namespace

// Example: a REQUEST with id 0x0102 that takes a Resource packs as bytes 0x81, 0x01, 0x02, then
// the payload.
std::string pack_frame(FrameKind kind, std::uint16_t id, std::string_view payload, bool takes_resource) {
    std::string out;
    out.reserve(kFrameHeader + payload.size());
    out += static_cast<char>(static_cast<std::uint8_t>(kind) | (takes_resource ? kTakesResource : 0));
    out += static_cast<char>(id >> 8);
    out += static_cast<char>(id & 0xff);
    out += payload;
    return out;
}

std::optional<Frame> unpack_frame(std::string_view bytes) {
    if (bytes.size() < kFrameHeader) return std::nullopt;
    auto kind = static_cast<std::uint8_t>(bytes[0]);
    // Only a REQUEST may carry the 0x80 flag; any other kind with it set, e.g. 0x82 (130), falls
    // outside 1 to 5 below and is refused.
    bool takes_resource = kind == (static_cast<std::uint8_t>(FrameKind::request) | kTakesResource);
    if (takes_resource) kind = static_cast<std::uint8_t>(FrameKind::request);
    if (kind < static_cast<std::uint8_t>(FrameKind::request) ||
        kind > static_cast<std::uint8_t>(FrameKind::answer_as_resource)) {
        return std::nullopt;
    }
    // Each byte goes through unsigned char first so that a signed char above 0x7f is not
    // sign-extended into the id.
    auto id = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[1]) << 8 | static_cast<unsigned char>(bytes[2]));
    // The payload is a view into `bytes`, so the caller's buffer must outlive the Frame.
    return Frame{static_cast<FrameKind>(kind), id, bytes.substr(kFrameHeader), takes_resource};
}

PeerSpeaks own_speaks(bool exchange) {
    // Credit comes with the exchange (off, a server says nothing new), and
    // only from tessera's own stream: the stack's buffer grants none.
    return PeerSpeaks{exchange, kExchangeContext, exchange && !stack_buffer_asked(), exchange};
}

std::string exchange_field_value(const PeerSpeaks& speaks) {
    // Example: context 42 with credit and resource gives "42; credit; resource"; with neither it
    // gives just "42".
    std::string value = std::to_string(speaks.context);
    if (speaks.credit) value += "; credit";
    if (speaks.resource) value += "; resource";
    return value;
}

std::optional<PeerSpeaks> parse_exchange_field(std::string_view value) {
    // A field that parses at all means the exchange is spoken; credit and resource stay off unless
    // a later element names them.
    PeerSpeaks speaks{true, kExchangeContext, false};
    bool first = true, valid = true;
    http::for_each_element(
        value,
        [&](std::string_view element) {
            // std::exchange clears `first`, so only the first element is read as the context byte;
            // later unknown elements are ignored, and the names match case-insensitively.
            if (std::exchange(first, false)) {  // the context byte
                std::optional<std::size_t> context = http::decimal(element);
                valid = context && *context <= 255;
                if (valid) speaks.context = static_cast<std::uint8_t>(*context);
            } else if (http::iequals(element, "credit")) {
                speaks.credit = true;
            } else if (http::iequals(element, "resource")) {
                speaks.resource = true;
            }
        },
        ';');
    // `first` still true means the value had no element. Example: "300" exceeds 255, so `valid` is
    // false and nothing is returned.
    if (first || !valid) return std::nullopt;
    return speaks;
}

PeerSpeaks peer_speaks(nb::handle destination_hash) {
    // The hash is copied into a std::string so the lookup needs no Python object once the GIL is
    // released for the lock.
    nb::bytes raw = nb::borrow<nb::bytes>(destination_hash);
    std::string hash(raw.c_str(), raw.size());
    {
        std::unique_lock<std::mutex> lock = lock_releasing_gil(g_peers_mutex);
        if (auto it = g_peers.find(hash); it != g_peers.end()) return it->second;
    }
    // A missing Identity or recall_app_data becomes None through the getattr defaults, so a stack
    // without them gives an empty PeerSpeaks (nothing spoken).
    nb::object recall = nb::getattr(nb::getattr(stack(), "Identity", nb::none()), "recall_app_data", nb::none());
    if (recall.is_none()) return {};
    std::optional<AnnouncedServer> server = parse_announce_app_data(recall(destination_hash));
    return server ? server->speaks : PeerSpeaks{};
}

void note_peer_speaks(std::string_view destination_hash, const PeerSpeaks& speaks) {
    std::lock_guard<std::mutex> lock(g_peers_mutex);
    auto it = g_peers.find(destination_hash);
    // A later note always replaces the earlier record, so the field last seen on any link wins
    // over an announce.
    if (it == g_peers.end()) g_peers.emplace(std::string(destination_hash), speaks);
    else it->second = speaks;
}

// Payloads are the compact form (http/compact.hpp): the byte form is what
// both ends parse, the compact form only what travels.
std::optional<std::string> request_payload(std::string_view message, std::string_view host) {
    return http::compact::encode_request(message, host);
}
std::optional<std::string> answer_payload(std::string_view message) { return http::compact::encode_response(message); }
std::optional<std::string> request_from_payload(std::string_view payload, std::string_view host, std::size_t max_size) {
    return http::compact::decode_request(payload, host, max_size);
}
std::optional<std::string> answer_from_payload(std::string_view payload, std::size_t max_size) {
    return http::compact::decode_response(payload, max_size);
}

namespace {

// What a wrapped link calls (exchange.py): one small object per link, whose
// methods run on the stack's receive thread (concluded on a thread of the
// stack's), with the GIL.
struct FrameHooks {
    FrameReceiver receive;
    std::function<bool()> opening;
    std::optional<ResourceReceiver> resources;

    void deliver(nb::bytes plaintext) const {
        parking_at_exit([&] {
            run_reporting([&] { receive(std::string_view(plaintext.c_str(), plaintext.size())); },
                          "tessera: an exchange frame");
        });
    }
    bool open() const {
        // Stays false when opening throws, since run_reporting reports the exception instead of
        // passing it on.
        bool done = false;
        parking_at_exit([&] { run_reporting([&] { done = opening(); }, "tessera: opening a link's stream"); });
        return done;
    }
    bool offered(nb::bytes request_id, std::size_t size) const {
        // Stays false when offered throws, so a failing callback refuses the Resource.
        bool accept = false;
        parking_at_exit([&] {
            run_reporting([&] { accept = resources->offered(std::string_view(request_id.c_str(), request_id.size()), size); },
                          "tessera: a Resource offered");
        });
        return accept;
    }
    void progress() const {
        parking_at_exit([&] { run_reporting(resources->progress, "tessera: a Resource's progress"); });
    }
    void concluded(nb::object data) const {
        std::optional<std::string> bytes;
        // None means the Resource failed; otherwise its bytes are copied into a std::string before
        // being moved to concluded.
        if (!data.is_none()) {
            nb::bytes raw = nb::borrow<nb::bytes>(data);
            bytes.emplace(raw.c_str(), raw.size());
        }
        parking_at_exit([&] { run_reporting([&] { resources->concluded(std::move(bytes)); }, "tessera: a Resource's end"); });
    }
};

}  // namespace

bool receive_frames(nb::handle link, std::uint8_t context, FrameReceiver receive, bool promote,
                    std::function<bool()> opening, std::optional<ResourceReceiver> resources) {
    // Both flags are read before the moves below leave `opening` and `resources` empty.
    bool opens = static_cast<bool>(opening);
    bool takes_resources = resources.has_value();
    nb::object hooks =
        nb::cast(FrameHooks{std::move(receive), std::move(opening), std::move(resources)}, nb::rv_policy::move);
    return nb::cast<bool>(glue()["install"](stack(), link, context, hooks, promote, opens, takes_resources));
}

void bind_exchange(nb::module_& package) {
    nb::class_<FrameHooks>(package, "_FrameHooks", "What a link wrapped for tessera's exchange calls.")
        .def("deliver", &FrameHooks::deliver, nb::arg("plaintext"))
        .def("open", &FrameHooks::open)
        .def("offered", &FrameHooks::offered, nb::arg("request_id"), nb::arg("size"))
        .def("progress", &FrameHooks::progress)
        .def("concluded", &FrameHooks::concluded, nb::arg("data").none());
}

bool on_link_requested(nb::handle destination, std::function<void(nb::handle link)> requested) {
    // The std::function is moved into the callable, so it lives as long as the Python callback
    // does.
    nb::object callback = nb::cpp_function([requested = std::move(requested)](nb::handle link) {
        parking_at_exit([&] { run_reporting([&] { requested(link); }, "tessera: a link request"); });
    });
    return nb::cast<bool>(glue()["on_link_request"](destination, callback));
}

void send_frame(nb::handle link, std::uint8_t context, std::string_view frame) {
    glue()["send"](stack(), link, context, nb::bytes(frame.data(), frame.size()));
}

void send_resource(nb::handle link, std::string_view data, std::string_view request_id,
                   std::function<void(bool complete, bool refused)> done) {
    nb::object concluded = nb::cpp_function([done = std::move(done)](bool complete, bool refused) {
        parking_at_exit([&] { run_reporting([&] { done(complete, refused); }, "tessera: a Resource sent"); });
    });
    glue()["send_resource"](stack(), link, nb::bytes(data.data(), data.size()),
                            nb::bytes(request_id.data(), request_id.size()), concluded);
}

std::size_t frame_room(nb::handle link) {
    nb::object mdu = nb::getattr(link, "mdu", nb::none());
    if (mdu.is_none()) return 0;
    long room = nb::cast<long>(mdu);
    // A zero or negative mdu is also reported as 0, the same as no mdu.
    return room > 0 ? static_cast<std::size_t>(room) : 0;
}

// ---- Replies ----

Replies::Entry* Replies::find(std::uint16_t id) {
    for (Entry& entry : entries_) {
        if (entry.id == id) return &entry;
    }
    return nullptr;
}

Replies::Seen Replies::note(std::uint16_t id, Clock::time_point now, Clock::duration keep) {
    // Pruning first means an answer whose time has passed is no longer found, so a late repeat of
    // it is judged by `newest_` instead.
    prune(now);
    if (Entry* entry = find(id)) {
        if (!entry->done) return Seen::working;
        entry->until = now + keep;
        return Seen::answered;
    }
    // Example: with newest 10, a pruned id 7 is stale and id 11 is fresh. Across the wrap, newest
    // 65535 and id 0 differ by 1, so 0 counts as later.
    if (newest_ && !id_after(id, *newest_)) return Seen::stale;
    newest_ = id;
    // The oldest finished entry is evicted; when every entry is still running, nothing is removed
    // and the list grows past kKept.
    if (entries_.size() >= kKept) {
        // The oldest answered one goes; requests still running are all kept
        // (the connection bounds how many a link may have).
        auto done = std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.done; });
        if (done != entries_.end()) entries_.erase(done);
    }
    entries_.push_back({id, false, {}, {}});
    return Seen::fresh;
}

void Replies::answered(std::uint16_t id, std::string frame, Clock::time_point now, Clock::duration keep) {
    Entry* entry = find(id);
    // An id that was pruned or evicted meanwhile is ignored, so its answer is simply not kept for
    // resends.
    if (!entry) return;
    entry->done = true;
    entry->frame = std::move(frame);
    entry->until = now + keep;
}

const std::string* Replies::answer_of(std::uint16_t id) const {
    // An entry still running yields null, so the caller sends nothing again for it.
    for (const Entry& entry : entries_) {
        if (entry.id == id && entry.done) return &entry.frame;
    }
    return nullptr;
}

void Replies::prune(Clock::time_point now) {
    std::erase_if(entries_, [now](const Entry& e) { return e.done && e.until <= now; });
    // Swapping with an empty vector releases the capacity, so an idle link's Replies holds no heap
    // memory.
    if (entries_.empty()) std::vector<Entry>().swap(entries_);
}

}  // namespace tessera::rns

// HTTP/1.1 connection state for one link: the server side reads requests and
// frames their answers in order, the client side frames requests and reads
// their answers.
//
// Plan. Both sides read through a PieceReader and are its sink, turning its
// calls into events; body pieces are copied once, into the event (pieces of
// one receive() call that follow each other are joined). No I/O, no threads,
// no locks: the owner serialises every call. Framing of what goes out is one
// function (frame) over the byte form, with a rule per kind of answer.
//
// Server: `slots` holds, oldest first, each request whose head was read and
// that is not answered yet, then at most one rejection; answer() frames for
// the front. The pipelining bound is kept by the reader's budget: the
// request being read may take what the bound leaves after the requests read
// and not answered, so it fails at the very byte past the bound whatever
// the cuts. A request cut short by a rejection is never answered: the
// rejection takes its slot, unless the request has its own limit (its
// answer may be under way): its slot is kept, marked dropped, and answers
// as nothing. While such a request is read the budget is lifted (its
// header section was read under it), and it counts against the bound with
// its header section only.
//
// Client: `sent` holds, oldest first, whether each request not yet answered
// was a HEAD; interim answers are read and dropped.
//
// Worst cases: a stream of tiny pipelined requests (each costs a slot, bounded
// by the budget); a chunked body of one-byte chunks (one event per receive()
// call, not per chunk).
#include "connection.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace tessera::http {

namespace {

bool is_head(std::string_view method) { return method == "HEAD"; }

std::size_t saturating_add(std::size_t a, std::size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

// A status line's digits as a number; 0 when they are not one.
long status_of(std::string_view digits) {
    const std::optional<std::size_t> status = decimal(digits);
    return status && *status <= 999 ? static_cast<long>(*status) : 0;
}

enum class Rule {
    bare,          // 1xx and 204 answers: no framing field, no body bytes
    head,          // answers to HEAD: framing fields kept (the given body's length when none), no body bytes
    not_modified,  // 304 answers: framing fields as given, no body bytes
    answer,        // every other answer: framed exactly, "Content-Length: 0" when bodiless
    request,       // requests: framed exactly, no framing field when bodiless
};

Rule answer_rule(std::string_view request_method, long status) {
    if (status / 100 == 1 || status == 204) return Rule::bare;
    if (status == 304) return Rule::not_modified;
    return is_head(request_method) ? Rule::head : Rule::answer;
}

// The byte form of `msg` as it goes out under `rule`. Throws SerializeError.
// `no_chunks`: the peer speaks HTTP/1.0, so an answer's body goes with its
// length or, when that is unknown, bare until the connection closes.
std::string frame(const MessageView& msg, Rule rule, bool body_follows, bool closing, Framing* framing,
                  bool no_chunks = false) {
    const FieldFraming given = read_framing(msg.headers);
    char digits[24];
    auto length_field = [&](std::size_t n) {
        return HeaderView{kContentLength,
                          {digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits)}};
    };

    Framing f;
    std::optional<std::string_view> body = msg.body;
    bool drop_lengths = false, drop_codings = false;
    std::optional<HeaderView> added;
    switch (rule) {
        case Rule::bare:
            drop_lengths = drop_codings = true;
            body.reset();
            f.body = false;
            break;
        case Rule::head:
        case Rule::not_modified:
            body.reset();
            f.body = false;
            if (rule == Rule::head && !given.transfer_encoding && !given.length && (msg.body || !body_follows)) {
                added = length_field(msg.body ? msg.body->size() : 0);
            }
            break;
        case Rule::answer:
        case Rule::request:
            if (msg.body) {
                if (given.transfer_encoding && !no_chunks) {
                    f.chunked = true;  // the byte form refuses codings that do not end in chunked
                } else if (given.transfer_encoding) {
                    f.length = msg.body->size();
                    drop_lengths = drop_codings = true;
                    added = length_field(*f.length);
                } else {
                    f.length = msg.body->size();
                    const HeaderView exact = length_field(*f.length);
                    if (given.length != exact.value) {
                        drop_lengths = true;
                        added = exact;
                    }
                }
            } else if (body_follows) {
                if (given.transfer_encoding) {
                    if (!given.chunked) throw SerializeError("Transfer-Encoding must end in chunked for a message with a body");
                    f.chunked = !no_chunks;
                    f.until_close = no_chunks;
                    drop_codings = drop_lengths = no_chunks;
                } else if (given.length) {
                    f.length = decimal(*given.length);
                    if (!f.length) throw SerializeError("Invalid Content-Length");
                } else if (no_chunks) {
                    f.until_close = true;
                } else {
                    f.chunked = true;
                    added = HeaderView{kTransferEncoding, "chunked"};
                }
            } else {
                drop_lengths = drop_codings = true;
                f.body = false;
                if (rule == Rule::answer) {
                    f.length = 0;
                    added = length_field(0);
                }
            }
            break;
    }

    std::vector<HeaderView> headers;
    headers.reserve(msg.headers.size() + 2);
    bool has_connection = false;
    for (const HeaderView& h : msg.headers) {
        if (drop_lengths && iequals(h.name, kContentLength)) continue;
        if (drop_codings && iequals(h.name, kTransferEncoding)) continue;
        if (f.until_close && iequals(h.name, "Connection")) continue;  // it closes, whatever was said
        has_connection = has_connection || iequals(h.name, "Connection");
        headers.push_back(h);
    }
    if (added) headers.push_back(*added);
    if ((closing && !has_connection) || f.until_close) headers.push_back({"Connection", "close"});

    std::string out = serialize({msg.first, msg.second, msg.third, headers, body, rule != Rule::request});
    if (framing) *framing = f;
    return out;
}

// Appends body pieces, joining those of one call that follow each other.
struct EventOut {
    std::vector<Event>* out = nullptr;
    std::size_t start = 0;  // events before this belong to earlier calls

    void begin(std::vector<Event>& events) {
        out = &events;
        start = events.size();
    }
    void push(Event::Kind kind) { out->push_back(Event{kind, {}, {}, {}, 0, {}, {}, {}}); }
    void head(Message& m, std::optional<std::size_t> limit = std::nullopt) {
        push(Event::Kind::head);
        out->back().head = std::move(m);
        out->back().limit = limit;
    }
    void body(std::string_view piece) {
        if (out->size() > start && out->back().kind == Event::Kind::body) {
            out->back().data.append(piece);
            return;
        }
        push(Event::Kind::body);
        out->back().data.assign(piece);
    }
    void end(Fields& trailers) {
        push(Event::Kind::end);
        out->back().trailers = std::move(trailers);
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Server

struct ServerConnection::Impl final : PieceSink {
    struct Slot {
        std::string method;   // empty for a rejection
        bool reject = false;
        bool ended = false;   // the request was read whole
        std::size_t bytes = 0;
        bool own_limit = false;
        bool dropped = false; // cut short by a rejection: answered as nothing
        bool http10 = false;  // an HTTP/1.0 request: its answer is never chunked
    };

    PieceReader reader;
    std::size_t bound;        // bytes of requests read and not answered, the partial one included
    std::deque<Slot> slots;
    std::size_t queued = 0;   // bytes of ended requests in `slots`
    bool reading = false;     // a request's head was read and it has not ended
    bool current_answered = false;  // ... and it was answered already (its slot is gone)
    bool rejected = false;
    bool closing = false;
    bool bare_for_http10 = false;
    LimitFor limit_for;
    std::optional<std::size_t> own_limit;  // the request being read has its own limit
    std::size_t head_bytes = 0;            // ... and a header section of this many bytes
    EventOut events;

    explicit Impl(Limits limits)
        : reader(Kind::request, limits), bound(saturating_add(limits.max_message_bytes, limits.max_header_bytes)) {
        reader.set_budget(bound);
    }

    void update_budget() {
        reader.set_budget(reading && own_limit ? SIZE_MAX : bound > queued ? bound - queued : 0);
    }

    void reject(int status, std::string text, Error error) {
        Slot slot{{}, true, true, 0, false, false};
        if (reading && !current_answered && !slots.back().own_limit) {
            slots.back() = std::move(slot);  // the cut request is never answered
        } else {
            if (reading && !current_answered) slots.back().dropped = true;
            slots.push_back(std::move(slot));
        }
        reading = false;
        rejected = true;
        events.push(Event::Kind::reject);
        Event& e = events.out->back();
        e.status = status;
        e.text = std::move(text);
        e.error = std::move(error);
    }

    void reject_for(const Error& error) {
        switch (error.failure) {
            case Failure::header_too_large: return reject(413, "Request header section too large", error);
            case Failure::message_too_large: return reject(413, "Request too large", error);
            case Failure::unexpected: return reject(503, "Too many pipelined requests", error);  // the budget
            default: return reject(400, error.reason, error);
        }
    }

    bool no_body(const Message&) override { return false; }

    std::optional<std::size_t> limit(const Message& m) override {
        own_limit = limit_for ? limit_for(m) : std::nullopt;
        return own_limit;
    }

    bool head(Message& m, std::optional<std::size_t>) override {
        slots.push_back(Slot{m.method, false, false, 0, own_limit.has_value(), false,
                             bare_for_http10 && m.major == 1 && m.minor == 0});
        reading = true;
        current_answered = false;
        head_bytes = reader.message_bytes();
        update_budget();
        events.head(m, own_limit);
        return true;
    }

    bool body(std::string_view piece) override {
        events.body(piece);
        return true;
    }

    bool end(Fields& trailers, bool) override {
        if (!current_answered) {
            slots.back().ended = true;
            slots.back().bytes = own_limit ? head_bytes : reader.message_bytes();
            queued += slots.back().bytes;
        }
        reading = false;
        own_limit.reset();
        events.end(trailers);
        update_budget();
        return true;
    }
};

ServerConnection::ServerConnection(Limits limits) : impl_(std::make_unique<Impl>(limits)) {}
ServerConnection::~ServerConnection() = default;

bool ServerConnection::receive(std::string_view data, std::vector<Event>& out) {
    Impl& i = *impl_;
    if (i.rejected) return false;
    i.events.begin(out);
    if (!i.reader.feed(data, i)) i.reject_for(i.reader.error());
    return !i.rejected;
}

void ServerConnection::set_limit_for(LimitFor limit_for) { impl_->limit_for = std::move(limit_for); }

bool ServerConnection::partial() const { return !impl_->rejected && impl_->reader.pending(); }

void ServerConnection::time_out(std::vector<Event>& out) {
    Impl& i = *impl_;
    if (i.rejected) return;
    i.events.begin(out);
    i.reject(408, "Request timeout", Error{});
}

std::string ServerConnection::answer(const MessageView& msg, Framing* framing, bool body_follows) {
    Impl& i = *impl_;
    if (i.slots.empty()) throw std::logic_error("No request to answer");
    const Impl::Slot& slot = i.slots.front();
    if (slot.dropped) {
        if (framing) *framing = Framing{false, false, std::nullopt};
        i.slots.pop_front();
        return {};
    }
    const long status = status_of(msg.second);
    Framing f;
    std::string out = frame(msg, answer_rule(slot.method, status), body_follows, slot.reject, &f, slot.http10);
    if (framing) *framing = f;
    if (status / 100 == 1) return out;  // interim: the final answer is still to come
    if (slot.reject || f.until_close) i.closing = true;
    if (slot.ended) i.queued -= slot.bytes;
    else if (!slot.reject) i.current_answered = true;  // the request being read
    i.slots.pop_front();
    i.update_budget();
    return out;
}

bool ServerConnection::must_close() const { return impl_->closing; }
void ServerConnection::answer_http10_bare(bool on) { impl_->bare_for_http10 = on; }
std::size_t ServerConnection::unanswered() const { return impl_->slots.size(); }

// ---------------------------------------------------------------------------
// Client

struct ClientConnection::Impl final : PieceSink {
    PieceReader reader;
    std::deque<bool> sent;  // per request not yet answered: was it a HEAD
    bool interim = false;   // the answer being read is a 1xx, dropped
    bool failed = false;
    Error error;
    EventOut events;

    explicit Impl(Limits limits) : reader(Kind::response, limits) {}

    bool fail(std::string reason) {
        failed = true;
        error = Error{Failure::unexpected, {}, std::move(reason)};
        return false;
    }

    bool begin() override { return !sent.empty() || fail("Response to no request"); }

    bool no_body(const Message& m) override {
        return bodiless_status(m.status) || sent.front();
    }

    bool head(Message& m, std::optional<std::size_t>) override {
        if (m.status == 101) return fail("Protocol switch not supported");
        interim = m.status / 100 == 1;
        if (!interim) events.head(m);
        return true;
    }

    bool body(std::string_view piece) override {
        events.body(piece);
        return true;
    }

    bool end(Fields& trailers, bool) override {
        if (interim) {
            interim = false;
            return true;
        }
        sent.pop_front();
        events.end(trailers);
        return true;
    }
};

ClientConnection::ClientConnection(Limits limits) : impl_(std::make_unique<Impl>(limits)) {}
ClientConnection::~ClientConnection() = default;

std::string ClientConnection::request(const MessageView& msg, Framing* framing, bool body_follows) {
    std::string out = frame(msg, Rule::request, body_follows, false, framing);
    impl_->sent.push_back(is_head(msg.first));
    return out;
}

bool ClientConnection::receive(std::string_view data, std::vector<Event>& out) {
    Impl& i = *impl_;
    if (i.failed) return false;
    i.events.begin(out);
    if (!i.reader.feed(data, i) && !i.failed) {
        i.failed = true;
        i.error = i.reader.error();
    }
    return !i.failed;
}

const Error& ClientConnection::error() const { return impl_->error; }
bool ClientConnection::failed() const { return impl_->failed; }
std::size_t ClientConnection::outstanding() const { return impl_->sent.size(); }

}  // namespace tessera::http

#include "parser.hpp"

#include "fields.hpp"

#include <llhttp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tessera::http {

namespace {

constexpr const char* kTrailingData = "Trailing data after message";
constexpr const char* kHeaderTooLarge = "Header section too large";
constexpr const char* kMessageTooLarge = "Message too large";

// Debian's llhttp (8.1) is built in llhttp's loose mode, whose lenient
// corners no llhttp_set_lenient_* flag turns off (the flags cover other
// things): after a CR that ends a line it takes any byte, after chunk data
// it skips two bytes whatever they are, a field name may hold spaces, a
// request target TABs and form feeds, and a request line without a version
// is read as HTTP/0.9. Each lets two readers of one stream disagree on
// where a message ends, so the readers here refuse them: the framing bytes
// (all but body data) are checked as llhttp passes them, a name and the
// target once complete, the version once the header section is read.
struct Rule {
    const char* name;
    const char* reason;
};
constexpr Rule kLfAfterCr{"HPE_STRICT", "Expected LF after CR"};
constexpr Rule kCrlfAfterChunk{"HPE_STRICT", "Expected CRLF after chunk"};
constexpr Rule kFieldNameChar{"HPE_INVALID_HEADER_TOKEN", "Invalid header field char"};
constexpr Rule kTargetChar{"HPE_INVALID_URL", "Invalid characters in url"};
constexpr Rule kNoVersion{"HPE_INVALID_VERSION", "Missing HTTP version"};

Error rule_error(const Rule& rule) { return {Failure::parse, rule.name, rule.reason}; }

// The line ends of the framing bytes: every CR is followed by LF, and
// chunk data by CRLF. The owner scans each run of framing bytes as llhttp
// passes it and skips body data.
struct LineEnds {
    enum class Due : unsigned char { none, lf, chunk_cr, chunk_lf };
    const char* from = nullptr;  // the next byte of the input to look at
    Due due = Due::none;         // what the next byte must be, whatever input it comes in
    const Rule* broken = nullptr;

    // The first byte in [from, to) that breaks the rule (`broken` says
    // which), or nullptr with `from` moved to `to`.
    const char* scan(const char* to) {
        const char* c = from;
        while (c < to) {
            if (due == Due::none) {
                const void* cr = std::memchr(c, '\r', static_cast<std::size_t>(to - c));
                if (!cr) break;
                c = static_cast<const char*>(cr) + 1;
                due = Due::lf;
                continue;
            }
            const bool chunk = due != Due::lf;
            const char wanted = due == Due::chunk_cr ? '\r' : '\n';
            if (*c != wanted) {
                broken = chunk ? &kCrlfAfterChunk : &kLfAfterCr;
                return c;
            }
            due = due == Due::chunk_cr ? Due::chunk_lf : Due::none;
            ++c;
        }
        from = to;
        return nullptr;
    }

    // Body data up to `end` was read; once a chunk's data is whole, CRLF must follow.
    void body_read(const char* end, const llhttp_t& parser) {
        from = end;
        if ((parser.flags & F_CHUNKED) && parser.content_length == 0) due = Due::chunk_cr;
    }
};

bool name_breaks_rule(std::string_view name) { return name.find(' ') != std::string_view::npos; }
bool target_breaks_rule(std::string_view url) { return url.find_first_of("\t\f") != std::string_view::npos; }

// Which pausing callback stopped llhttp last.
enum class Event { none, begin, headers, complete };

// Everything the piece reader's callbacks need, reached through llhttp's
// `data` pointer: it pauses at message begin and headers complete, hands the
// body out in pieces and checks limits.
struct State {
    llhttp_t parser{};
    Message msg;
    Event event = Event::none;
    bool field_open = false;    // the last field has not seen its value end yet
    bool headers_done = false;  // fields from here on are chunked trailers

    Limits limits;
    PieceSink* sink = nullptr;
    const char* msg_start = nullptr;  // first byte of the message in this chunk (or the chunk's start)
    const char* pos = nullptr;        // how far the sink has been told, for message_bytes()
    std::size_t prior = 0;            // bytes of the message in earlier chunks
    std::size_t budget = SIZE_MAX;    // bytes the current message may take (PieceReader::set_budget)
    std::size_t message_limit = 0;    // the current message's limit: limits.max_message_bytes or the sink's
    Failure stopped = Failure::none;  // why a span callback stopped llhttp: a limit, or the budget (unexpected)
    const Rule* broken = nullptr;     // ... or a broken rule
    bool sink_stopped = false;        // ... or the sink
    const Rule* late = nullptr;       // a rule a name's or the target's end found broken, at llhttp's error position
    LineEnds lines;

    std::size_t bytes_to(const char* at) const { return prior + static_cast<std::size_t>(at - msg_start); }

    Fields& fields() { return headers_done ? msg.trailers : msg.headers; }

    // What a message of `n` bytes is over, if anything (the budget counts
    // as Failure::unexpected). Of the bounds crossed, the smallest wins: it
    // is the one a stream fed byte by byte crosses first, so where the
    // stream was cut never changes which bound fails.
    Failure over(std::size_t n, bool in_header) const {
        Failure f = Failure::none;
        std::size_t least = SIZE_MAX;
        auto consider = [&](std::size_t bound, Failure kind) {
            if (n > bound && (f == Failure::none || bound < least)) {
                f = kind;
                least = bound;
            }
        };
        if (in_header) consider(limits.max_header_bytes, Failure::header_too_large);
        consider(message_limit, Failure::message_too_large);
        consider(budget, Failure::unexpected);
        return f;
    }

    // Span callbacks see where they are in the chunk, so the line ends and
    // the bounds are checked there, up to `at`, before anything over them
    // is stored. Trailer fields count against the message limit only.
    bool over_at(const char* at) {
        if (const char* wrong = lines.scan(at)) return refuse(wrong, *lines.broken);
        stopped = over(bytes_to(at), !headers_done);
        return stopped != Failure::none;
    }

    // `bad` breaks `rule`; the bytes of the message before it that cross
    // a bound fail as the bound, as they would have fed one by one.
    // `in_header`: `bad` lies in the header section.
    bool refuse(const char* bad, const Rule& rule, bool in_message = true, bool in_header = false) {
        stopped = in_message ? over(bytes_to(bad), in_header || !headers_done) : Failure::none;
        if (stopped == Failure::none) broken = &rule;
        return true;
    }
};

State& state(llhttp_t* p) { return *static_cast<State*>(p->data); }

int on_message_begin(llhttp_t* p) {
    State& s = state(p);
    s.event = Event::begin;
    return HPE_PAUSED;
}

int on_method_complete(llhttp_t* p) {
    State& s = state(p);
    s.msg.method = llhttp_method_name(static_cast<llhttp_method_t>(p->method));
    s.msg.method_seen = true;
    return 0;
}

int on_url(llhttp_t* p, const char* at, std::size_t len) {
    State& s = state(p);
    if (s.over_at(at + len)) return -1;
    s.msg.url.append(at, len);
    return 0;
}

int on_version_complete(llhttp_t* p) {
    State& s = state(p);
    s.msg.major = p->http_major;
    s.msg.minor = p->http_minor;
    s.msg.version_seen = true;
    return 0;
}

// llhttp builds the status code digit by digit; it is whole once the reason
// phrase starts or the status line ends.
int on_status(llhttp_t* p, const char* at, std::size_t len) {
    State& s = state(p);
    if (s.over_at(at + len)) return -1;
    s.msg.status = p->status_code;
    s.msg.reason.append(at, len);
    if (len) s.msg.reason_seen = true;
    return 0;
}

int on_status_complete(llhttp_t* p) {
    State& s = state(p);
    s.msg.status = p->status_code;
    return 0;
}

int on_url_complete(llhttp_t* p) {
    State& s = state(p);
    if (!target_breaks_rule(s.msg.url)) return 0;
    s.late = &kTargetChar;
    return -1;
}

int on_header_field(llhttp_t* p, const char* at, std::size_t len) {
    State& s = state(p);
    if (s.over_at(at + len)) return -1;
    Fields& fields = s.fields();
    if (!s.field_open) {
        if (fields.empty()) fields.reserve(16);  // one allocation for a usual header section
        fields.emplace_back();
        s.field_open = true;
    }
    fields.back().first.append(at, len);
    return 0;
}

int on_header_field_complete(llhttp_t* p) {
    State& s = state(p);
    if (!name_breaks_rule(s.fields().back().first)) return 0;
    s.late = &kFieldNameChar;
    return -1;
}

int on_header_value(llhttp_t* p, const char* at, std::size_t len) {
    State& s = state(p);
    if (s.over_at(at + len)) return -1;
    s.fields().back().second.append(at, len);
    return 0;
}

int on_header_value_complete(llhttp_t* p) {
    state(p).field_open = false;
    return 0;
}

int on_headers_complete(llhttp_t* p) {
    State& s = state(p);
    s.event = Event::headers;
    s.headers_done = true;
    return HPE_PAUSED;  // the reader decides about the body
}

int on_body(llhttp_t* p, const char* at, std::size_t len) {
    State& s = state(p);
    if (const char* wrong = s.lines.scan(at)) {  // the framing before the data
        s.refuse(wrong, *s.lines.broken);
        return -1;
    }
    // What fits the bounds is handed out before a bound fails.
    const std::size_t before = s.bytes_to(at);
    const std::size_t cap = std::min(s.message_limit, s.budget);
    const std::size_t give = std::min(len, before < cap ? cap - before : 0);
    s.pos = at + give;
    if (give && !s.sink->body({at, give})) {
        s.sink_stopped = true;
        return -1;
    }
    if (give < len) {
        s.stopped = s.over(before + len, false);
        return -1;
    }
    s.lines.body_read(at + len, *p);
    return 0;
}

int on_message_complete(llhttp_t* p) {
    State& s = state(p);
    s.event = Event::complete;
    s.msg.complete = true;
    s.msg.upgrade = p->upgrade != 0;
    return HPE_PAUSED;
}

const llhttp_settings_t* settings() {
    static const llhttp_settings_t table = [] {
        llhttp_settings_t t;
        llhttp_settings_init(&t);
        t.on_message_begin = on_message_begin;
        t.on_method_complete = on_method_complete;
        t.on_url = on_url;
        t.on_url_complete = on_url_complete;
        t.on_version_complete = on_version_complete;
        t.on_status = on_status;
        t.on_status_complete = on_status_complete;
        t.on_header_field = on_header_field;
        t.on_header_field_complete = on_header_field_complete;
        t.on_header_value = on_header_value;
        t.on_header_value_complete = on_header_value_complete;
        t.on_headers_complete = on_headers_complete;
        t.on_body = on_body;
        t.on_message_complete = on_message_complete;
        return t;
    }();
    return &table;
}

llhttp_type_t llhttp_kind(Kind kind) { return kind == Kind::request ? HTTP_REQUEST : HTTP_RESPONSE; }

Error llhttp_error(const llhttp_t& parser, llhttp_errno_t err) {
    return {Failure::parse, llhttp_errno_name(err), llhttp_get_error_reason(&parser)};
}

Error limit_error(Failure failure) {
    return {failure, {}, failure == Failure::header_too_large ? kHeaderTooLarge : kMessageTooLarge};
}

constexpr const char* kStopped = "Stopped by the reader's owner";
constexpr const char* kOverBudget = "Message over the reader's budget";

}  // namespace

// ---------------------------------------------------------------------------
// parse_in_place: the one-shot parse, with views instead of copies. A span
// llhttp hands over in several calls is normally one run of the input, so
// its view just grows; parts that do not lie together are joined in a
// string of their own.

namespace {

struct RefState {
    llhttp_t parser{};
    MessageRef* msg = nullptr;
    bool field_open = false;
    bool headers_done = false;
    LineEnds lines;
    const Rule* broken = nullptr;  // the framing before a body breaks it
    const Rule* late = nullptr;    // ... or a callback without a position, at llhttp's error position

    std::vector<FieldRef>& fields() { return headers_done ? msg->trailers : msg->headers; }

    void extend(std::string_view& text, const char* at, std::size_t len) {
        if (!text.data()) {
            text = {at, len};
        } else if (text.data() + text.size() == at) {
            text = {text.data(), text.size() + len};
        } else {
            // Only the text read last can still grow, so only the string joined last is appended to.
            std::forward_list<std::string>& joined = msg->joined;
            if (joined.empty() || joined.front().data() != text.data()) joined.emplace_front(text);
            joined.front().append(at, len);
            text = joined.front();
        }
    }
};

RefState& ref_state(llhttp_t* p) { return *static_cast<RefState*>(p->data); }

int ref_method_complete(llhttp_t* p) {
    MessageRef& m = *ref_state(p).msg;
    m.method = llhttp_method_name(static_cast<llhttp_method_t>(p->method));
    m.method_seen = true;
    return 0;
}

int ref_url(llhttp_t* p, const char* at, std::size_t len) {
    RefState& s = ref_state(p);
    s.extend(s.msg->url, at, len);
    return 0;
}

int ref_url_complete(llhttp_t* p) {
    RefState& s = ref_state(p);
    if (!target_breaks_rule(s.msg->url)) return 0;
    s.late = &kTargetChar;
    return -1;
}

int ref_version_complete(llhttp_t* p) {
    MessageRef& m = *ref_state(p).msg;
    m.major = p->http_major;
    m.minor = p->http_minor;
    m.version_seen = true;
    return 0;
}

int ref_status(llhttp_t* p, const char* at, std::size_t len) {
    RefState& s = ref_state(p);
    s.msg->status = p->status_code;  // whole once the reason phrase starts
    s.extend(s.msg->reason, at, len);
    if (len) s.msg->reason_seen = true;
    return 0;
}

int ref_status_complete(llhttp_t* p) {
    ref_state(p).msg->status = p->status_code;
    return 0;
}

int ref_header_field(llhttp_t* p, const char* at, std::size_t len) {
    RefState& s = ref_state(p);
    std::vector<FieldRef>& fields = s.fields();
    if (!s.field_open) {
        fields.emplace_back();
        s.field_open = true;
    }
    s.extend(fields.back().name, at, len);
    return 0;
}

int ref_header_field_complete(llhttp_t* p) {
    RefState& s = ref_state(p);
    if (!name_breaks_rule(s.fields().back().name)) return 0;
    s.late = &kFieldNameChar;
    return -1;
}

int ref_header_value(llhttp_t* p, const char* at, std::size_t len) {
    RefState& s = ref_state(p);
    s.extend(s.fields().back().value, at, len);
    return 0;
}

int ref_header_value_complete(llhttp_t* p) {
    ref_state(p).field_open = false;
    return 0;
}

int ref_headers_complete(llhttp_t* p) {
    RefState& s = ref_state(p);
    s.headers_done = true;
    if (p->type == HTTP_REQUEST && !s.msg->version_seen) {
        s.late = &kNoVersion;
        return -1;
    }
    return p->type == HTTP_RESPONSE && bodiless_status(p->status_code) ? 1 : 0;  // 1: no body
}

int ref_body(llhttp_t* p, const char* at, std::size_t len) {
    RefState& s = ref_state(p);
    if (s.lines.scan(at)) {  // the framing before the data
        s.broken = s.lines.broken;
        return -1;
    }
    s.lines.body_read(at + len, *p);
    MessageRef& m = *s.msg;
    m.has_body = true;
    if (!m.body.empty() && m.body.back().data() + m.body.back().size() == at) {
        m.body.back() = {m.body.back().data(), m.body.back().size() + len};
    } else {
        m.body.emplace_back(at, len);
    }
    return 0;
}

int ref_message_complete(llhttp_t* p) {
    MessageRef& m = *ref_state(p).msg;
    m.complete = true;
    m.upgrade = p->upgrade != 0;
    return HPE_PAUSED;
}

const llhttp_settings_t* ref_settings() {
    static const llhttp_settings_t table = [] {
        llhttp_settings_t t;
        llhttp_settings_init(&t);
        t.on_method_complete = ref_method_complete;
        t.on_url = ref_url;
        t.on_url_complete = ref_url_complete;
        t.on_version_complete = ref_version_complete;
        t.on_status = ref_status;
        t.on_status_complete = ref_status_complete;
        t.on_header_field = ref_header_field;
        t.on_header_field_complete = ref_header_field_complete;
        t.on_header_value = ref_header_value;
        t.on_header_value_complete = ref_header_value_complete;
        t.on_headers_complete = ref_headers_complete;
        t.on_body = ref_body;
        t.on_message_complete = ref_message_complete;
        return t;
    }();
    return &table;
}

}  // namespace

std::size_t MessageRef::body_size() const {
    std::size_t n = 0;
    for (std::string_view piece : body) n += piece.size();
    return n;
}

Error parse_in_place(Kind kind, std::string_view data, MessageRef& out) {
    out.method_seen = out.version_seen = out.reason_seen = out.has_body = out.complete = out.upgrade = false;
    out.method = out.url = out.reason = {};
    out.major = out.minor = 1;
    out.status = 0;
    out.headers.clear();
    out.trailers.clear();
    out.body.clear();
    out.joined.clear();
    if (data.empty()) return {};
    if (out.headers.capacity() == 0) out.headers.reserve(16);  // one allocation for a usual header section

    RefState s;
    s.msg = &out;
    s.lines.from = data.data();
    llhttp_init(&s.parser, llhttp_kind(kind), ref_settings());
    s.parser.data = &s;
    const llhttp_errno_t err = llhttp_execute(&s.parser, data.data(), data.size());
    const char* stop = err == HPE_OK ? data.data() + data.size() : llhttp_get_error_pos(&s.parser);
    Error error;
    if (s.broken) {
        error = rule_error(*s.broken);
    } else if (s.lines.scan(stop)) {
        error = rule_error(*s.lines.broken);
    } else if (s.late) {
        error = rule_error(*s.late);
    } else if (err == HPE_PAUSED || err == HPE_PAUSED_UPGRADE) {
        // Paused at the end of the message. After an upgrade the bytes that
        // follow belong to another protocol; otherwise they are a second message.
        if (!out.upgrade && stop != data.data() + data.size()) {
            error = {Failure::trailing_data, {}, kTrailingData};
        }
    } else if (err != HPE_OK) {
        error = llhttp_error(s.parser, err);
    }
    // A field line cut short is not a field.
    if (s.field_open) s.fields().pop_back();
    return error;
}

ParseResult parse(Kind kind, std::string_view data) {
    ParseResult result;
    if (data.empty()) {
        result.empty_input = true;
        return result;
    }
    MessageRef ref;
    result.error = parse_in_place(kind, data, ref);
    Message& m = result.message;
    m.method_seen = ref.method_seen;
    m.method = ref.method;
    m.url = ref.url;
    m.version_seen = ref.version_seen;
    m.major = ref.major;
    m.minor = ref.minor;
    m.status = ref.status;
    m.reason_seen = ref.reason_seen;
    m.reason = ref.reason;
    for (auto [fields, refs] : {std::pair{&m.headers, &ref.headers}, std::pair{&m.trailers, &ref.trailers}}) {
        fields->reserve(refs->size());
        for (const FieldRef& f : *refs) fields->emplace_back(f.name, f.value);
    }
    if (ref.has_body) {
        std::string& body = m.body.emplace();
        body.reserve(ref.body_size());
        for (std::string_view piece : ref.body) body.append(piece);
    }
    m.complete = ref.complete;
    m.upgrade = ref.upgrade;
    return result;
}

struct PieceReader::Impl {
    Kind kind;
    State s;
    Error error;
    bool failed = false;
    bool pending = false;

    Impl(Kind k, Limits limits) : kind(k) {
        s.limits = limits;
        s.message_limit = limits.max_message_bytes;
        llhttp_init(&s.parser, llhttp_kind(kind), settings());
        s.parser.data = &s;
        // A link's stream stays open whatever a message says about the connection.
        llhttp_set_lenient_keep_alive(&s.parser, 1);
    }

    void start_fresh() {
        s.msg = Message{};
        s.field_open = false;
        s.headers_done = false;
        s.prior = 0;
        s.message_limit = s.limits.max_message_bytes;
        s.stopped = Failure::none;
        s.sink_stopped = false;
        pending = false;
    }

    // The framing read up to `to` breaks a rule: fails, as the bound when
    // the bytes of the message before the offending one cross a bound.
    // `header_end`: `to` ends the header section.
    bool rules_broken(const char* to, bool header_end = false) {
        const char* bad = s.lines.scan(to);
        if (!bad) return false;
        s.refuse(bad, *s.lines.broken, pending, header_end);
        return true;
    }
    // Fails as a callback that stopped llhttp asked.
    bool fail_stopped() { return s.broken ? fail(rule_error(*s.broken)) : fail(s.stopped); }

    bool fail(Error e) {
        error = std::move(e);
        failed = true;
        s.pos = nullptr;
        return false;
    }
    // A bound (the budget is Failure::unexpected).
    bool fail(Failure f) { return fail(f == Failure::unexpected ? Error{f, {}, kOverBudget} : limit_error(f)); }
    bool sink_stop() { return fail(Error{Failure::unexpected, {}, kStopped}); }

    bool feed(std::string_view chunk, PieceSink& sink);
    bool header_section_read(const char* stop, const char* end, PieceSink& sink, bool& chunk_done);
};

// At the end of a header section: limits, whether a body follows, the head
// to the sink; a response framed by the stream's end is finished here, its
// body the rest of the chunk (chunk_done).
bool PieceReader::Impl::header_section_read(const char* stop, const char* end, PieceSink& sink, bool& chunk_done) {
    const std::size_t header_bytes = s.bytes_to(stop);
    if (Failure f = s.over(header_bytes, true); f != Failure::none) return fail(f);
    if (kind == Kind::request && !s.msg.version_seen) return fail(rule_error(kNoVersion));
    const bool skip = sink.no_body(s.msg);
    if (skip) s.parser.flags |= F_SKIPBODY;  // same effect as returning 1 from on_headers_complete
    if (!skip) {
        if (std::optional<std::size_t> own = sink.limit(s.msg)) s.message_limit = *own;
    }
    std::optional<std::size_t> length;
    if ((s.parser.flags & F_CONTENT_LENGTH) && !skip) {
        // An announced length over the limit fails now, before any of the body is read.
        if (header_bytes > s.message_limit || s.parser.content_length > s.message_limit - header_bytes) {
            return fail(Failure::message_too_large);
        }
        length = static_cast<std::size_t>(s.parser.content_length);
    }
    // No length and no chunking: the stream never ends, so the body is
    // whatever came with the header section.
    const bool to_chunk_end = kind == Kind::response && llhttp_message_needs_eof(&s.parser);
    if (to_chunk_end) {
        if (Failure f = s.over(s.bytes_to(end), false); f != Failure::none) return fail(f);
    }
    const bool go_on = sink.head(s.msg, length);
    s.msg = Message{};  // the sink may have moved from it; trailers start empty
    if (!go_on) return sink_stop();
    if (!to_chunk_end) return true;
    s.pos = end;
    if (stop < end && !sink.body({stop, static_cast<std::size_t>(end - stop)})) return sink_stop();
    s.lines.from = end;
    if (!sink.end(s.msg.trailers, false)) return sink_stop();
    start_fresh();
    llhttp_reset(&s.parser);
    chunk_done = true;
    return true;
}

bool PieceReader::Impl::feed(std::string_view chunk, PieceSink& sink) {
    if (failed) return false;
    if (chunk.empty()) return true;  // every feed runs llhttp dry, so nothing waits for more input
    const char* p = chunk.data();
    const char* const end = p + chunk.size();
    s.sink = &sink;
    s.msg_start = p;  // a message carried over from the last chunk continues here
    s.pos = p;
    s.lines.from = p;

    // Run until llhttp has taken everything: a pause at the very end of the
    // chunk may still be followed by events (message complete) that need no bytes.
    for (;;) {
        s.event = Event::none;
        llhttp_errno_t err = llhttp_execute(&s.parser, p, static_cast<std::size_t>(end - p));
        if (err == HPE_OK) break;
        if (err == HPE_PAUSED_UPGRADE) {
            // The link carries HTTP only: whatever follows an upgrade request
            // is read as the next message.
            p = llhttp_get_error_pos(&s.parser);
            if (rules_broken(p)) return fail_stopped();
            llhttp_resume_after_upgrade(&s.parser);
            continue;
        }
        if (err != HPE_PAUSED) {
            if (s.sink_stopped) return sink_stop();
            if (s.stopped != Failure::none || s.broken) return fail_stopped();
            const char* at = llhttp_get_error_pos(&s.parser);
            if (rules_broken(at)) return fail_stopped();
            // Bytes before the offending one that cross a bound fail as the
            // bound, as they would have fed one by one.
            if (pending) {
                const Failure f = s.over(s.bytes_to(at), !s.headers_done);
                if (f != Failure::none) return fail(f);
            }
            return fail(s.late ? rule_error(*s.late) : llhttp_error(s.parser, err));
        }
        const char* stop = llhttp_get_error_pos(&s.parser);
        if (rules_broken(stop, s.event == Event::headers)) return fail_stopped();
        llhttp_resume(&s.parser);
        p = stop;
        s.pos = stop;

        if (s.event == Event::begin) {
            s.msg_start = stop;
            s.prior = 0;
            pending = true;
            if (!sink.begin()) return sink_stop();
        } else if (s.event == Event::headers) {
            bool chunk_done = false;
            if (!header_section_read(stop, end, sink, chunk_done)) return false;
            if (chunk_done) break;
        } else if (s.event == Event::complete) {
            if (Failure f = s.over(s.bytes_to(stop), false); f != Failure::none) return fail(f);
            const bool go_on = sink.end(s.msg.trailers, s.msg.upgrade);
            start_fresh();
            if (!go_on) return sink_stop();
        }
    }

    if (rules_broken(end)) return fail_stopped();
    s.pos = nullptr;
    if (pending) {
        const std::size_t n = s.bytes_to(end);
        if (Failure f = s.over(n, !s.headers_done); f != Failure::none) return fail(f);
        s.prior = n;
    }
    return true;
}

PieceReader::PieceReader(Kind kind, Limits limits) : impl_(std::make_unique<Impl>(kind, limits)) {}
PieceReader::~PieceReader() = default;

bool PieceReader::feed(std::string_view chunk, PieceSink& sink) { return impl_->feed(chunk, sink); }
const Error& PieceReader::error() const { return impl_->error; }
bool PieceReader::failed() const { return impl_->failed; }
bool PieceReader::pending() const { return impl_->pending; }

std::size_t PieceReader::message_bytes() const {
    const Impl& i = *impl_;
    if (!i.pending) return 0;
    return i.s.pos ? i.s.bytes_to(i.s.pos) : i.s.prior;
}

void PieceReader::set_budget(std::size_t bytes) { impl_->s.budget = bytes; }

void PieceReader::reset() {
    llhttp_reset(&impl_->s.parser);
    impl_->start_fresh();
    impl_->s.pos = nullptr;
    impl_->s.broken = impl_->s.late = nullptr;
    impl_->s.lines = {};
    impl_->error = Error{};
    impl_->failed = false;
}

// Whole messages assembled from the pieces.
struct StreamReader::Impl final : PieceSink {
    Kind kind;
    PieceReader reader;
    bool no_body_next = false;
    Message current;
    std::optional<std::size_t> length;  // the announced body length, to size the body once
    std::vector<Message>* out = nullptr;

    Impl(Kind k, Limits limits) : kind(k), reader(k, limits) {}

    bool no_body(const Message& head) override {
        if (kind == Kind::request) return false;
        if (head.status / 100 == 1) return true;  // interim: the HEAD answer is still to come
        const bool skip = no_body_next || bodiless_status(head.status);
        no_body_next = false;
        return skip;
    }
    bool head(Message& head, std::optional<std::size_t> announced) override {
        current = std::move(head);
        length = announced;
        return true;
    }
    bool body(std::string_view piece) override {
        if (!current.body) current.body.emplace().reserve(length ? *length : piece.size());
        current.body->append(piece);
        return true;
    }
    bool end(Fields& trailers, bool upgrade) override {
        current.trailers = std::move(trailers);
        current.complete = true;
        current.upgrade = upgrade;
        out->push_back(std::move(current));
        current = Message{};
        return true;
    }
};

StreamReader::StreamReader(Kind kind, Limits limits) : impl_(std::make_unique<Impl>(kind, limits)) {}
StreamReader::~StreamReader() = default;

bool StreamReader::feed(std::string_view chunk, std::vector<Message>& out) {
    impl_->out = &out;
    return impl_->reader.feed(chunk, *impl_);
}

const Error& StreamReader::error() const { return impl_->reader.error(); }
bool StreamReader::failed() const { return impl_->reader.failed(); }
bool StreamReader::pending() const { return impl_->reader.pending(); }

void StreamReader::reset() {
    impl_->reader.reset();
    impl_->current = Message{};
    impl_->no_body_next = false;
}

void StreamReader::expect_no_body() { impl_->no_body_next = true; }

}  // namespace tessera::http

#include "parser.hpp"

#include <llhttp.h>

namespace tessera::http {

namespace {

constexpr const char* kTrailingData = "Trailing data after message";
constexpr const char* kHeaderTooLarge = "Header section too large";
constexpr const char* kMessageTooLarge = "Message too large";

// Which pausing callback stopped llhttp last.
enum class Event { none, begin, headers, complete };

// Everything the callbacks need, reached through llhttp's `data` pointer.
// The one-shot parse and the stream reader share it; only the stream reader
// pauses at message begin and headers complete and checks limits.
struct State {
    llhttp_t parser{};
    Message msg;
    Event event = Event::none;
    bool field_open = false;  // the last header field has not seen its value end yet

    // Stream reader only.
    bool stream = false;
    Limits limits;
    bool headers_done = false;
    const char* msg_start = nullptr;  // first byte of the message in this chunk (or the chunk's start)
    std::size_t prior = 0;            // bytes of the message in earlier chunks
    Failure limit_failure = Failure::none;

    // One-shot parse only: where the input ends, to size the body once.
    const char* input_end = nullptr;

    std::size_t bytes_to(const char* at) const { return prior + static_cast<std::size_t>(at - msg_start); }

    // Span callbacks see where they are in the chunk, so the limits are
    // checked there, before anything over them is stored. Header fields seen
    // after the header section are chunked trailers: they count against the
    // message limit.
    bool header_over(const char* at) {
        if (!stream) return false;
        if (headers_done) return message_over(at);
        if (bytes_to(at) <= limits.max_header_bytes) return false;
        limit_failure = Failure::header_too_large;
        return true;
    }
    bool message_over(const char* at) {
        if (!stream || bytes_to(at) <= limits.max_message_bytes) return false;
        limit_failure = Failure::message_too_large;
        return true;
    }
};

State& state(llhttp_t* p) { return *static_cast<State*>(p->data); }

int on_message_begin(llhttp_t* p) {
    State& s = state(p);
    s.event = Event::begin;
    return s.stream ? HPE_PAUSED : 0;
}

int on_method_complete(llhttp_t* p) {
    State& s = state(p);
    s.msg.method = llhttp_method_name(static_cast<llhttp_method_t>(p->method));
    s.msg.method_seen = true;
    return 0;
}

int on_url(llhttp_t* p, const char* at, std::size_t len) {
    State& s = state(p);
    if (s.header_over(at + len)) return -1;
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
    if (s.header_over(at + len)) return -1;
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

int on_header_field(llhttp_t* p, const char* at, std::size_t len) {
    State& s = state(p);
    if (s.header_over(at + len)) return -1;
    if (!s.field_open) {
        s.msg.headers.emplace_back();
        s.field_open = true;
    }
    s.msg.headers.back().first.append(at, len);
    return 0;
}

int on_header_value(llhttp_t* p, const char* at, std::size_t len) {
    State& s = state(p);
    if (s.header_over(at + len)) return -1;
    s.msg.headers.back().second.append(at, len);
    return 0;
}

int on_header_value_complete(llhttp_t* p) {
    state(p).field_open = false;
    return 0;
}

int on_headers_complete(llhttp_t* p) {
    State& s = state(p);
    s.event = Event::headers;
    return s.stream ? HPE_PAUSED : 0;
}

int on_body(llhttp_t* p, const char* at, std::size_t len) {
    State& s = state(p);
    if (s.message_over(at + len)) return -1;
    if (!s.msg.body) {
        std::string& body = s.msg.body.emplace();
        // One allocation for the whole body where its size is known.
        if (s.input_end) body.reserve(static_cast<std::size_t>(s.input_end - at));
        else if (p->flags & F_CONTENT_LENGTH) body.reserve(len + p->content_length);
    }
    s.msg.body->append(at, len);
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
        t.on_version_complete = on_version_complete;
        t.on_status = on_status;
        t.on_status_complete = on_status_complete;
        t.on_header_field = on_header_field;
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

}  // namespace

ParseResult parse(Kind kind, std::string_view data) {
    ParseResult result;
    if (data.empty()) {
        result.empty_input = true;
        return result;
    }
    State s;
    llhttp_init(&s.parser, llhttp_kind(kind), settings());
    s.parser.data = &s;
    s.input_end = data.data() + data.size();

    llhttp_errno_t err = llhttp_execute(&s.parser, data.data(), data.size());
    if (err == HPE_PAUSED || err == HPE_PAUSED_UPGRADE) {
        // Paused at the end of the message. After an upgrade the bytes that
        // follow belong to another protocol; otherwise they are a second message.
        if (!s.msg.upgrade && llhttp_get_error_pos(&s.parser) != s.input_end) {
            result.error = {Failure::trailing_data, {}, kTrailingData};
        }
    } else if (err != HPE_OK) {
        result.error = llhttp_error(s.parser, err);
    }
    // A header line cut short is not a header.
    if (s.field_open) s.msg.headers.pop_back();
    result.message = std::move(s.msg);
    return result;
}

struct StreamReader::Impl {
    Kind kind;
    State s;
    Error error;
    bool failed = false;
    bool pending = false;
    bool no_body_next = false;

    Impl(Kind k, Limits limits) : kind(k) {
        s.stream = true;
        s.limits = limits;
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
        s.limit_failure = Failure::none;
        pending = false;
    }

    bool fail(Error e) {
        error = std::move(e);
        failed = true;
        return false;
    }

    void deliver(std::vector<Message>& out) {
        out.push_back(std::move(s.msg));
        start_fresh();
    }

    bool feed(std::string_view chunk, std::vector<Message>& out);
};

bool StreamReader::Impl::feed(std::string_view chunk, std::vector<Message>& out) {
    if (failed) return false;
    if (chunk.empty()) return true;  // every feed runs llhttp dry, so nothing waits for more input
    const char* p = chunk.data();
    const char* const end = p + chunk.size();
    s.msg_start = p;  // a message carried over from the last chunk continues here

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
            llhttp_resume_after_upgrade(&s.parser);
            continue;
        }
        if (err != HPE_PAUSED) {
            if (s.limit_failure != Failure::none) return fail(limit_error(s.limit_failure));
            return fail(llhttp_error(s.parser, err));
        }
        const char* stop = llhttp_get_error_pos(&s.parser);
        llhttp_resume(&s.parser);
        p = stop;

        if (s.event == Event::begin) {
            s.msg_start = stop;
            s.prior = 0;
            pending = true;
        } else if (s.event == Event::headers) {
            std::size_t header_bytes = s.bytes_to(stop);
            if (header_bytes > s.limits.max_header_bytes) return fail(limit_error(Failure::header_too_large));
            if ((s.parser.flags & F_CONTENT_LENGTH) &&
                (header_bytes > s.limits.max_message_bytes ||
                 s.parser.content_length > s.limits.max_message_bytes - header_bytes)) {
                return fail(limit_error(Failure::message_too_large));
            }
            s.headers_done = true;
            if (kind == Kind::response && no_body_next && s.parser.status_code / 100 != 1) {
                // Same effect as returning 1 from on_headers_complete.
                s.parser.flags |= F_SKIPBODY;
                no_body_next = false;
            }
            if (kind == Kind::response && llhttp_message_needs_eof(&s.parser)) {
                // No length and no chunking: the stream never ends, so the
                // body is whatever came with the header section.
                if (s.bytes_to(end) > s.limits.max_message_bytes) {
                    return fail(limit_error(Failure::message_too_large));
                }
                if (stop < end) s.msg.body.emplace(stop, static_cast<std::size_t>(end - stop));
                s.msg.complete = true;
                deliver(out);
                llhttp_reset(&s.parser);
                break;
            }
        } else if (s.event == Event::complete) {
            if (s.bytes_to(stop) > s.limits.max_message_bytes) return fail(limit_error(Failure::message_too_large));
            deliver(out);
        }
    }

    if (pending) {
        std::size_t n = s.bytes_to(end);
        if (!s.headers_done && n > s.limits.max_header_bytes) return fail(limit_error(Failure::header_too_large));
        if (n > s.limits.max_message_bytes) return fail(limit_error(Failure::message_too_large));
        s.prior = n;
    }
    return true;
}

StreamReader::StreamReader(Kind kind, Limits limits) : impl_(std::make_unique<Impl>(kind, limits)) {}
StreamReader::~StreamReader() = default;

bool StreamReader::feed(std::string_view chunk, std::vector<Message>& out) { return impl_->feed(chunk, out); }

const Error& StreamReader::error() const { return impl_->error; }
bool StreamReader::failed() const { return impl_->failed; }
bool StreamReader::pending() const { return impl_->pending; }

void StreamReader::reset() {
    llhttp_reset(&impl_->s.parser);
    impl_->start_fresh();
    impl_->error = Error{};
    impl_->failed = false;
    impl_->no_body_next = false;
}

void StreamReader::expect_no_body() { impl_->no_body_next = true; }

}  // namespace tessera::http

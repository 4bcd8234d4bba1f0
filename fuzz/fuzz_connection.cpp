// Both connection sides fed one input cut into chunks at fuzzer-chosen
// points, and the same input whole: the events must not depend on the cuts
// (body pieces joined), save where the cuts are part of the meaning (a
// response read to the end of its chunk).
//
// Input layout:
//   byte 0   bit 0: client (else server); bits 1-5: the client's requests,
//            bit 1 + i set when request i is a HEAD; bits 6-7 + 1: how many
//            requests the client sent (1-4)
//   byte 1   limits: bits 0-2 pick the header limit, bits 3-5 the message limit;
//            bit 6: server requests to /u* have a limit of their own (bit 7:
//            1024 bytes, else none)
//   byte 2   number of cuts n (mod 32)
//   n bytes  one per chunk: its length (bits 0-6)
//   rest     the stream; what the cuts leave over is fed as a last chunk
//
// The server's requests are then answered, each with an answer picked by
// the request's index, and a client that sent the same requests must read
// exactly those answers back: the framing of answers is what keeps a
// client in step.
#include "check.hpp"
#include "http/connection.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace tessera::http;

namespace {

constexpr std::size_t kHeaderLimits[] = {0, 8, 40, 100, 512, 4096, 64 * 1024, SIZE_MAX};
constexpr std::size_t kMessageLimits[] = {0, 16, 64, 256, 1024, 8192, 16 * 1024 * 1024, SIZE_MAX};

struct Run {
    std::vector<Event> events;  // body pieces joined
    bool ok = true;
};

void join(std::vector<Event>& events, std::vector<Event>& fresh) {
    for (Event& e : fresh) {
        if (e.kind == Event::Kind::body && !events.empty() && events.back().kind == Event::Kind::body) {
            FUZZ_CHECK(!e.data.empty());
            events.back().data += e.data;
        } else {
            events.push_back(std::move(e));
        }
    }
    fresh.clear();
}

bool same(const Event& a, const Event& b) {
    return a.kind == b.kind && fuzz::same(a.head, b.head) && a.data == b.data && a.trailers == b.trailers &&
           a.status == b.status && a.text == b.text && a.error.failure == b.error.failure && a.limit == b.limit;
}

template <typename Connection>
Run feed(Connection& c, const std::vector<std::string_view>& chunks) {
    Run run;
    std::vector<Event> fresh;
    for (std::string_view chunk : chunks) {
        run.ok = c.receive(chunk, fresh);
        join(run.events, fresh);
        if (!run.ok) break;
    }
    return run;
}

// Events, in order, are heads, bodies and ends of whole messages, then at
// most one rejection, last.
void check_shape(const Run& run) {
    bool open = false;
    for (std::size_t i = 0; i < run.events.size(); ++i) {
        const Event& e = run.events[i];
        switch (e.kind) {
            case Event::Kind::head:
                FUZZ_CHECK(!open && !e.head.body);
                open = true;
                break;
            case Event::Kind::body:
                FUZZ_CHECK(open && !e.data.empty());
                break;
            case Event::Kind::end:
                FUZZ_CHECK(open);
                open = false;
                break;
            case Event::Kind::reject:
                FUZZ_CHECK(i + 1 == run.events.size() && !run.ok);
                FUZZ_CHECK(e.status == 400 || e.status == 413 || e.status == 503);
                FUZZ_CHECK(!e.text.empty());
                break;
        }
    }
}

bool framed_response(const Message& m, bool to_head) {
    return to_head || m.status / 100 == 1 || m.status == 204 || m.status == 304 || fuzz::framed_by_fields(m);
}

// The events of a client run up to the first answer read to its chunk's
// end (its head included), and whether there was one.
std::size_t framed_prefix(const Run& run, const std::vector<bool>& heads, bool& cut_short) {
    std::size_t answers = 0;
    cut_short = false;
    for (std::size_t i = 0; i < run.events.size(); ++i) {
        const Event& e = run.events[i];
        if (e.kind != Event::Kind::head) continue;
        if (!framed_response(e.head, heads[answers])) {
            cut_short = true;
            return i + 1;
        }
        ++answers;
    }
    return run.events.size();
}

struct Answer {
    std::string_view status;
    bool body;
};
constexpr std::array<Answer, 6> kAnswers = {{{"200", true}, {"204", true}, {"304", true}, {"404", false},
                                            {"200", false}, {"500", true}}};

// Answers every request the server read, rejection included, and reads the
// answers back with a client that sent the same requests.
void answer_all(ServerConnection& server, const Run& run) {
    ClientConnection client;
    // Every request whose head was read is answered, ended or not, but one
    // cut short by the rejection: the rejection takes its place, unless the
    // request has its own limit: then it answers as nothing, before the rejection.
    std::vector<bool> to_head;
    bool open = false, own = false;
    for (const Event& e : run.events) {
        if (e.kind == Event::Kind::head) to_head.push_back(e.head.method == "HEAD");
        if (e.kind == Event::Kind::head || e.kind == Event::Kind::end) open = e.kind == Event::Kind::head;
        if (e.kind == Event::Kind::head) own = e.limit.has_value();
    }
    const bool rejected = !run.events.empty() && run.events.back().kind == Event::Kind::reject;
    const bool dropped = rejected && open && own;
    if (rejected && open && !own) to_head.back() = false;
    else if (rejected) to_head.push_back(false);
    FUZZ_CHECK(server.unanswered() == to_head.size());

    std::string wire;
    std::vector<Answer> sent;
    std::vector<bool> heads;  // of the requests whose answers go on the wire
    for (std::size_t i = 0; i < to_head.size(); ++i) {
        if (dropped && i + 2 == to_head.size()) {
            FUZZ_CHECK(server.answer({"HTTP/1.1", "200", "X", {}, std::nullopt, true}).empty());
            continue;
        }
        heads.push_back(to_head[i]);
        client.request({to_head[i] ? "HEAD" : "GET", "/", "HTTP/1.1", {}, std::nullopt});
        const Answer a = rejected && i + 1 == to_head.size() ? Answer{"400", true} : kAnswers[i % kAnswers.size()];
        const std::array<HeaderView, 1> headers = {{{"content-length", "999"}}};
        const std::string_view body = "body!";
        wire += server.answer({"HTTP/1.1", a.status, "X", headers, a.body ? std::optional(body) : std::nullopt, true});
        sent.push_back(a);
        FUZZ_CHECK(server.must_close() == (rejected && i + 1 == to_head.size()));
    }
    FUZZ_CHECK(server.unanswered() == 0);

    std::vector<Event> events;
    FUZZ_CHECK(client.receive(wire, events));
    FUZZ_CHECK(client.outstanding() == 0);
    std::size_t answer = 0;
    std::string body;
    for (const Event& e : events) {
        if (e.kind == Event::Kind::head) {
            FUZZ_CHECK(answer < sent.size() && e.head.status == std::stoi(std::string(sent[answer].status)));
            body.clear();
        } else if (e.kind == Event::Kind::body) {
            body += e.data;
        } else if (e.kind == Event::Kind::end) {
            const Answer& a = sent[answer];
            const bool carries = a.body && !heads[answer] && a.status != "204" && a.status != "304";
            FUZZ_CHECK(body == (carries ? "body!" : ""));
            ++answer;
        }
    }
    FUZZ_CHECK(answer == sent.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const bool client_side = data[0] & 1;
    const Limits limits{kHeaderLimits[data[1] & 7], kMessageLimits[(data[1] >> 3) & 7]};
    std::size_t cuts = std::min<std::size_t>(data[2] % 32, size - 3);
    const std::uint8_t* cut = data + 3;
    const std::string_view stream(reinterpret_cast<const char*>(data + 3 + cuts), size - 3 - cuts);

    std::vector<std::string_view> chunks;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < cuts; ++i) {
        const std::size_t len = std::min<std::size_t>(cut[i] & 0x7f, stream.size() - pos);
        chunks.push_back(stream.substr(pos, len));
        pos += len;
    }
    if (pos < stream.size()) chunks.push_back(stream.substr(pos));

    if (!client_side) {
        ServerConnection whole_side(limits), cut_side(limits);
        if (data[1] & 0x40) {
            const std::size_t own = data[1] & 0x80 ? 1024 : SIZE_MAX;
            for (ServerConnection* c : {&whole_side, &cut_side}) {
                c->set_limit_for([own](const Message& head) -> std::optional<std::size_t> {
                    if (head.url.starts_with("/u")) return own;
                    return std::nullopt;
                });
            }
        }
        const Run whole = feed(whole_side, {stream});
        const Run parts = feed(cut_side, chunks);
        check_shape(whole);
        check_shape(parts);
        FUZZ_CHECK(whole.ok == parts.ok && whole.events.size() == parts.events.size());
        for (std::size_t i = 0; i < whole.events.size(); ++i) FUZZ_CHECK(same(whole.events[i], parts.events[i]));
        FUZZ_CHECK(whole_side.partial() == cut_side.partial());
        answer_all(whole_side, whole);
        return 0;
    }

    const std::size_t requests = 1 + (data[0] >> 6);
    std::vector<bool> heads;
    for (std::size_t i = 0; i < requests; ++i) heads.push_back((data[0] >> (1 + i)) & 1);
    heads.resize(requests + 1, false);  // an answer past the requests fails before its head is reported
    ClientConnection whole_side(limits), cut_side(limits);
    for (std::size_t i = 0; i < requests; ++i) {
        for (ClientConnection* c : {&whole_side, &cut_side}) {
            c->request({heads[i] ? "HEAD" : "GET", "/", "HTTP/1.1", {}, std::nullopt});
        }
    }
    const Run whole = feed(whole_side, {stream});
    const Run parts = feed(cut_side, chunks);
    check_shape(whole);
    check_shape(parts);
    FUZZ_CHECK(whole.ok == !whole_side.failed() && parts.ok == !cut_side.failed());
    if (!whole.ok) FUZZ_CHECK(whole_side.error().failure != Failure::none && !whole_side.error().reason.empty());

    bool whole_short = false, parts_short = false;
    const std::size_t n = std::min(framed_prefix(whole, heads, whole_short), framed_prefix(parts, heads, parts_short));
    FUZZ_CHECK(whole.events.size() >= n && parts.events.size() >= n);
    for (std::size_t i = 0; i < n; ++i) FUZZ_CHECK(same(whole.events[i], parts.events[i]));
    if (!whole_short && !parts_short) {
        FUZZ_CHECK(whole.events.size() == parts.events.size() && whole.ok == parts.ok);
        FUZZ_CHECK(whole_side.outstanding() == cut_side.outstanding());
        if (!whole.ok) FUZZ_CHECK(whole_side.error().failure == cut_side.error().failure);
    }
    return 0;
}

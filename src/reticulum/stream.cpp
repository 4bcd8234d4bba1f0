// A link's stream: tessera's own over the channel (ChannelStream), and what
// every LinkStream shares; the plan is in stream.hpp.
#include "stream.hpp"

#include <bzlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <string_view>
#include <thread>
#include <vector>

#include <nanobind/stl/shared_ptr.h>

#include "embedded.hpp"
#include "embedded/stream_py.hpp"
#include "stack.hpp"
#include "threads.hpp"

namespace tessera::rns {
namespace {

// The largest decompressed piece a stock reader takes (RawChannelWriter.MAX_CHUNK_LEN).
constexpr std::size_t kMaxPiece = 16 * 1024;

// The stack's side of the stream (stream.py), made once per stack module.
struct Glue {
    PyObject* stack = nullptr;  // the module this was made for
    nb::object piece_type, credit_type, track, channel_exception, not_ready;
    nb::object prove_packet;  // Link.prove_packet, or None (a stack without it)
    long channel_context = -1;  // Packet.CHANNEL
    nb::object channel_class;  // Channel: its window tiers size the credit window
};

Glue& glue() {
    static Glue* glue = new Glue();  // kept for the interpreter's lifetime
    nb::object module = stack();
    if (glue->stack != module.ptr()) {
        nb::object buffer_module = nb::module_::import_("importlib").attr("import_module")(
            module.attr("RawChannelReader").attr("__module__"));
        nb::object channel_module = nb::module_::import_("importlib").attr("import_module")(
            module.attr("Channel").attr("__name__"));
        static nb::dict* scope_made = nullptr;
        nb::dict& scope = run_once(scope_made, embedded::stream_py, "tessera/stream.py", "tessera._stream");
        Glue made;
        made.stack = module.ptr();
        made.piece_type = scope["piece_type"](buffer_module.attr("StreamDataMessage"));
        made.credit_type = scope["credit_type"](channel_module.attr("MessageBase"));
        made.track = scope["track"];
        made.channel_class = channel_module.attr("Channel");
        made.channel_exception = channel_module.attr("ChannelException");
        made.not_ready = channel_module.attr("CEType").attr("ME_LINK_NOT_READY");
        nb::object link_type = nb::getattr(module, "Link", nb::none());
        nb::object packet_type = nb::getattr(module, "Packet", nb::none());
        made.prove_packet = nb::getattr(link_type, "prove_packet", nb::none());
        if (!made.prove_packet.is_none() && nb::hasattr(packet_type, "CHANNEL")) {
            made.channel_context = nb::cast<long>(packet_type.attr("CHANNEL"));
        } else {
            made.prove_packet = nb::none();
        }
        *glue = std::move(made);
    }
    return *glue;
}

// ---- bz2 ----

// The piece's bz2 form if it fits in `limit` bytes and is smaller than the
// piece, else empty. Block size 1 (100 kB) is plenty for one piece and
// keeps the compressor's tables small.
std::string deflate_piece(const std::string& input, std::size_t limit) {
    std::string out(std::min(limit, input.size() - 1), '\0');
    auto size = static_cast<unsigned int>(out.size());
    int rc = BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(input.data()),
                                      static_cast<unsigned int>(input.size()), 1, 0, 0);
    if (rc != BZ_OK) return {};
    out.resize(size);
    return out;
}

// Appends the inflated piece to `out`; false when it is not bz2 or inflates
// past kMaxPiece, as a stock reader judges it.
bool inflate_piece(const char* data, std::size_t size, std::string& out) {
    std::size_t start = out.size();
    out.resize(start + kMaxPiece);
    auto length = static_cast<unsigned int>(kMaxPiece);
    int rc = BZ2_bzBuffToBuffDecompress(out.data() + start, &length, const_cast<char*>(data),
                                        static_cast<unsigned int>(size), 0, 0);
    out.resize(rc == BZ_OK ? start + length : start);
    return rc == BZ_OK;
}

constexpr std::size_t kMinCompress = 1024;  // smaller pieces go as they are
constexpr std::size_t kSample = 4096;

// A quick look at the start of a piece: bz2 pays when the byte values are
// skewed (text, markup) or four-byte sequences repeat (patterns whose bytes
// are evenly spread); random or already compressed data has neither.
bool worth_compressing(const char* data, std::size_t size) {
    if (size < kMinCompress) return false;
    std::size_t n = std::min(size, kSample);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    std::uint32_t counts[256] = {};
    for (std::size_t i = 0; i < n; ++i) ++counts[bytes[i]];
    double entropy = 0;
    for (std::uint32_t count : counts) {
        if (count == 0) continue;
        double p = static_cast<double>(count) / static_cast<double>(n);
        entropy -= p * std::log2(p);
    }
    if (entropy < 6.5) return true;  // bits per byte: a quarter saved or more
    std::uint16_t seen[4096] = {};   // last position + 1 of each four-byte hash
    std::size_t repeats = 0;
    for (std::size_t i = 0; i + 4 <= n; ++i) {
        std::uint32_t v;
        std::memcpy(&v, bytes + i, 4);
        std::uint32_t h = (v * 2654435761u) >> 20;
        if (seen[h] && std::memcmp(bytes + seen[h] - 1, bytes + i, 4) == 0) ++repeats;
        seen[h] = static_cast<std::uint16_t>(i + 1);
    }
    return repeats * 4 > n;
}

// A few threads that compress pieces ahead of the sender. Never destroyed:
// its threads are detached and only ever wait or compress, without Python.
class Pool {
public:
    static Pool& get() {
        static Pool* pool = new Pool();
        return *pool;
    }

    std::future<std::string> deflate(std::string input, std::size_t limit) {
        auto task = std::make_shared<std::packaged_task<std::string()>>(
            [input = std::move(input), limit] { return deflate_piece(input, limit); });
        std::future<std::string> result = task->get_future();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back([task] { (*task)(); });
        }
        cv_.notify_one();
        return result;
    }

    std::size_t threads() const { return threads_; }

private:
    Pool() : threads_(std::clamp<std::size_t>(std::thread::hardware_concurrency() - 2, 1, 6)) {
        for (std::size_t i = 0; i < threads_; ++i) std::thread([this] { run(); }).detach();
    }

    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::size_t threads_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
};

class ChannelStream final : public LinkStream {
public:
    // Registers the stream's reader on the link's channel. GIL held.
    static std::shared_ptr<ChannelStream> open(nb::handle link, nb::handle channel, int receive_stream,
                                               int send_stream);
    ChannelStream(nb::handle link, nb::handle channel, int receive_stream, int send_stream);

    void on_ready(Ready ready) override;
    // The ready notifications stop and the callback is let go; arriving
    // pieces are dropped from now on. The channel's handler stays (taking
    // it off needs the channel's lock, which a delivering thread holds
    // while it calls the ready callback, which takes the caller's locks).
    void close() override;
    // Everything received so far; `at_end` is set once the peer ended its
    // stream and everything before the end was read.
    bool read(std::string& out, bool* at_end) override;
    // GIL held at entry; released while compressing or waiting for the
    // window. Writers are serialized by the sending side. A short tail
    // after whole pieces may stay behind as the carry (see the plan) until
    // the next write, delivery or flush().
    void write_all(const char* data, std::size_t size) override;
    void flush() override;
    // Hands over what the window takes now, up to the first piece worth
    // compressing (it runs on an event loop's thread, which must not wait
    // for bz2: write_all sends the rest).
    std::size_t write_ready(const char* data, std::size_t size) override;
    // True once every message sent on the channel (the carry first) was
    // acknowledged; false when the link closed or `timeout` passed.
    bool wait_delivered(double timeout) override;
    bool delivered_now() override;

    void peer_speaks_credit() override;
    bool grants_credit() const override { return granting_.load(); }
    void hold(std::size_t bytes) override;
    void release(std::size_t bytes) override;

    // Called by the channel (receive thread), by receipt callbacks and by close().
    bool handle(nb::handle message);
    void notify();
    // In place of the link's prove_packet (receive thread); holds a channel
    // packet's proof back as described in the plan.
    void prove(nb::handle packet);
    // Sends the held proof: now, or (`due_only`, from the timer) if its time is up.
    void release_proof(bool due_only);

private:
    std::weak_ptr<ChannelStream> weak() { return std::static_pointer_cast<ChannelStream>(shared_from_this()); }
    nb::bytes pack(bool compressed, const char* data, std::size_t size) const;
    // `plain`: the piece's bytes of the stream (inflated), which credit counts.
    bool try_send(nb::handle piece, std::size_t plain);
    void send(nb::handle piece, std::size_t plain);  // waits for the window and the credit
    bool wait_for_delivery(std::uint64_t seen, double seconds);
    void send_pieces(const char* data, std::size_t size);  // waits for the window
    void send_carry();
    bool outstanding() const;  // messages sent and not yet acknowledged
    bool take_credit(nb::handle message);  // a Credit from the peer (receive thread)
    // Granting: whether a Credit is due (under buffer_mutex_); has one sent
    // soon when it is (GIL held, any thread); sends it (GIL held, never
    // under the channel's lock: from the timer, a delivery or a writer).
    bool grant_due_locked() const;
    void want_grant();
    void send_grant();

    // Holds the sending side (GIL-aware); on letting go, sends the carry
    // should a delivery have come meanwhile.
    class Sending {
    public:
        explicit Sending(ChannelStream& stream);
        ~Sending();
        Sending(const Sending&) = delete;
        Sending& operator=(const Sending&) = delete;

    private:
        ChannelStream& stream_;
        std::unique_lock<std::mutex> lock_;
    };

    nb::object channel_, send_, piece_type_, credit_type_, track_, notify_;
    int receive_stream_, send_stream_;
    std::size_t piece_ = 400;

    std::mutex buffer_mutex_;
    std::string buffer_;
    bool eof_ = false;
    std::shared_ptr<const Ready> ready_;

    // Credit this stream grants (see the plan), under buffer_mutex_: bytes
    // received, handed out by read(), held by the owner (hold/release), the
    // offset last granted, and whether a grant is wanted or scheduled.
    std::size_t window_ = 0;  // set once at open()
    std::atomic<bool> granting_{false};
    std::uint64_t received_ = 0, taken_ = 0, held_out_ = 0;
    std::atomic<std::uint64_t> granted_{0};  // written under buffer_mutex_
    std::atomic<bool> grant_wanted_{false};
    bool grant_scheduled_ = false;
    // Credit the peer grants: none received yet (no limit), or the offset
    // past which nothing is sent; sent_ counts the bytes sent.
    std::atomic<bool> limited_{false};
    std::atomic<std::uint64_t> allowed_{0}, sent_{0};

    std::mutex wait_mutex_;
    std::condition_variable delivered_cv_;
    std::uint64_t delivered_ = 0;  // deliveries (and other wake-ups) seen so far

    // The sending side: writers hold it throughout (Sending); a delivery
    // only tries it. carry_ is a short tail kept back after whole pieces
    // while messages are outstanding; it leaves first with the next write,
    // at the next delivery, or at flush().
    std::mutex send_mutex_;
    std::string carry_;
    std::atomic<bool> carry_due_{false};      // a delivery asks for the carry
    std::atomic<std::thread::id> sender_{};  // the holder of send_mutex_, if any

    // The channel packet whose proof is held back, and until when; touched
    // only with the GIL held.
    nb::object held_;
    std::chrono::steady_clock::time_point held_until_;
};

// Held proofs (see stream.hpp): below this round trip nothing is held; the
// hold lasts a share of the round trip, capped.
constexpr double kHoldFromRtt = 0.1;
constexpr double kHoldShare = 0.25;
constexpr double kHoldMax = 0.25;

// Credit (see stream.hpp): the window's bounds; a grant goes once what was
// consumed moved on by a share of the window, and the first one once the
// stream carried a share of the smallest window either way.
constexpr std::size_t kMinWindow = 64 * 1024;
constexpr std::size_t kMaxWindow = 4 * 1024 * 1024;
constexpr std::size_t kGrantShare = 4;

// 2 × bandwidth × rtt: a channel carries at most its largest window for the
// link's round trip (the stack's tiers) of pieces per round trip; twice
// that again, as a grant's round trip during a bulk transfer, behind the
// pieces queued in both stacks, is well past the link's idle one (on
// loopback a window of 2 × made 16 MiB 6-11 % slower than no credit, 4 ×
// as fast).
std::size_t credit_window(nb::handle link, std::size_t piece) {
    nb::handle channel = glue().channel_class;
    auto tier = [&](const char* name, double otherwise) {
        nb::object value = nb::getattr(channel, name, nb::none());
        return value.is_none() ? otherwise : nb::cast<double>(value);
    };
    nb::object measured = nb::getattr(link, "rtt", nb::none());
    double rtt = measured.is_none() ? 0.0 : nb::cast<double>(measured);
    double most = rtt > tier("RTT_SLOW", 1.45)     ? 1.0
                  : rtt > tier("RTT_MEDIUM", 0.75) ? tier("WINDOW_MAX_SLOW", 5)
                  : rtt > tier("RTT_FAST", 0.18)   ? tier("WINDOW_MAX_MEDIUM", 12)
                                                   : tier("WINDOW_MAX_FAST", 48);
    return std::clamp(static_cast<std::size_t>(4 * most * static_cast<double>(piece)), kMinWindow, kMaxWindow);
}

// The streams holding a proof back, by when it is due; the timer
// (threads.hpp) sends each at its time.
class ProofTimer {
public:
    // GIL held.
    static void at(Clock::time_point when, std::weak_ptr<ChannelStream> stream) {
        ProofTimer& timer = get();
        {
            std::lock_guard<std::mutex> lock(timer.mutex_);
            timer.due_.emplace(when, std::move(stream));
        }
        run_at(when, [&timer] { timer.send_due(); });
    }

    // Sends at once the held proofs of `link`'s streams, or of all (None).
    // GIL held.
    static void release(nb::handle link) {
        if (!timer_) return;  // nothing was ever held
        std::vector<std::weak_ptr<ChannelStream>> waiting;
        {
            std::lock_guard<std::mutex> lock(timer_->mutex_);
            for (auto& [when, stream] : timer_->due_) waiting.push_back(stream);
        }
        for (auto& weak : waiting) {
            auto stream = weak.lock();
            if (stream && (link.is_none() || stream->link().is(link))) stream->release_proof(false);
        }
    }

private:
    // Made with the GIL held, which guards timer_.
    static ProofTimer& get() {
        if (timer_) return *timer_;
        auto* timer = timer_ = new ProofTimer();  // kept for the process's lifetime
        // A program that ends right after an answer still proves it (before
        // the stack's own exit handler, registered earlier, closes its links).
        nb::module_::import_("atexit").attr("register")(nb::cpp_function([] { release(nb::none()); }));
        return *timer;
    }

    static inline ProofTimer* timer_ = nullptr;

    // On the timer's thread, GIL held.
    void send_due() {
        std::vector<std::weak_ptr<ChannelStream>> due;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto now = Clock::now(); !due_.empty() && due_.begin()->first <= now;) {
                due.push_back(std::move(due_.begin()->second));
                due_.erase(due_.begin());
            }
        }
        for (auto& weak : due) {
            if (auto stream = weak.lock()) stream->release_proof(true);
        }
    }

    std::mutex mutex_;
    std::multimap<Clock::time_point, std::weak_ptr<ChannelStream>> due_;
};

void prove_now(nb::handle link, nb::handle packet) {
    try {
        glue().prove_packet(link, packet);
    } catch (nb::python_error& e) {
        e.discard_as_unraisable("tessera: proving a link packet");
    }
}

constexpr double kWaitSlice = 0.5;  // how soon a waiting writer notices a link that went

}  // namespace

void release_held_proofs(nb::handle link) { ProofTimer::release(link); }

ChannelStream::ChannelStream(nb::handle link, nb::handle channel, int receive_stream, int send_stream)
    : LinkStream(link),
      channel_(nb::borrow(channel)),
      receive_stream_(receive_stream),
      send_stream_(send_stream) {
    long mdu = nb::cast<long>(channel.attr("mdu")) - 2;  // less the stream header
    piece_ = std::min<std::size_t>(static_cast<std::size_t>(std::max(mdu, 32L)), kMaxPiece);
}

bool stack_buffer_asked() {
    const char* asked = std::getenv("TESSERA_STACK_BUFFER");
    return asked && *asked && std::string_view(asked) != "0";
}

namespace {

// What the channel, the receipts and the link call back: one small object
// per stream, holding only a weak reference (the stream's owner decides how
// long it lives), whose bound methods are the callbacks.
struct Hooks {
    std::weak_ptr<ChannelStream> stream;

    // Each runs on a thread of the stack's (see the exit rule in stream.hpp).
    bool handle(nb::handle message) const {
        return parking_at_exit([&] {
            auto s = stream.lock();
            return s ? s->handle(message) : false;
        });
    }
    void notify() const {
        parking_at_exit([&] {
            if (auto s = stream.lock()) s->notify();
        });
    }
    void prove(nb::handle packet) const {
        parking_at_exit([&] {
            if (auto s = stream.lock()) {
                s->prove(packet);
            } else {
                glue().prove_packet(packet.attr("link"), packet);
            }
        });
    }
};

}  // namespace

std::shared_ptr<ChannelStream> ChannelStream::open(nb::handle link, nb::handle channel, int receive_stream,
                                                   int send_stream) {
    Glue& g = glue();
    auto stream = std::make_shared<ChannelStream>(link, channel, receive_stream, send_stream);
    stream->send_ = channel.attr("send");
    stream->piece_type_ = g.piece_type;
    stream->credit_type_ = g.credit_type;
    stream->track_ = g.track;
    stream->window_ = credit_window(link, stream->piece_);
    nb::object hooks = nb::cast(Hooks{stream}, nb::rv_policy::move);
    stream->notify_ = hooks.attr("notify");
    channel.attr("_register_message_type")(g.piece_type, nb::arg("is_system_type") = true);
    channel.attr("_register_message_type")(g.credit_type);  // taking a Credit is always safe
    channel.attr("add_message_handler")(hooks.attr("handle"));
    // Proofs are held back only on slow links (the round trip is known once
    // the link is up): elsewhere the stack's own prove_packet stays, and the
    // link keeps no attribute of ours.
    nb::object rtt = nb::getattr(link, "rtt", nb::none());
    if (!g.prove_packet.is_none() && !rtt.is_none() && nb::cast<double>(rtt) >= kHoldFromRtt) {
        nb::setattr(link, "prove_packet", hooks.attr("prove"));
    }
    return stream;
}

namespace {

// TESSERA_STACK_BUFFER=1 asks for the stack's own buffer; tessera's stream
// needs a stack whose channel can carry it (a channel with message handlers and send, and the stack's RNS.Channel).
bool use_stack_buffer(nb::handle channel) {
    if (stack_buffer_asked()) return true;
    return !nb::hasattr(channel, "add_message_handler") || !nb::hasattr(channel, "send") ||
           !nb::hasattr(stack(), "Channel");
}

// How often an ending link is looked at.
constexpr auto kEndLook = std::chrono::milliseconds(10);

// On the timer: tears the link down once everything sent is delivered, the
// link went, or `deadline` passed; else looks again shortly.
void end_when_delivered(std::shared_ptr<LinkStream> stream, Clock::time_point deadline) {
    nb::object link = stream->link();
    if (stream->delivered_now() || link_closed(link) || Clock::now() >= deadline) {
        teardown(link);
        return;
    }
    run_at(Clock::now() + kEndLook,
           [stream = std::move(stream), deadline]() mutable { end_when_delivered(std::move(stream), deadline); });
}

}  // namespace

std::shared_ptr<LinkStream> LinkStream::open(nb::handle link, int receive_stream, int send_stream) {
    nb::object channel = link.attr("get_channel")();
    if (use_stack_buffer(channel)) {
        // It grants none, but takes a Credit too: a peer that was told this
        // server speaks credit must not stall the channel with one.
        if (nb::hasattr(stack(), "Channel") && nb::hasattr(channel, "_register_message_type")) {
            channel.attr("_register_message_type")(glue().credit_type);
        }
        return open_stack_buffer(link, channel, receive_stream, send_stream);
    }
    return ChannelStream::open(link, channel, receive_stream, send_stream);
}

void LinkStream::end_after_delivery(double timeout) {
    close();
    auto wait = std::chrono::duration<double>(std::clamp(timeout, 0.0, 3600.0));
    end_when_delivered(shared_from_this(), Clock::now() + std::chrono::duration_cast<Clock::duration>(wait));
}

void bind_stream(nb::module_& package) {
    nb::class_<Hooks>(package, "_StreamHooks", "A link stream's callbacks.")
        .def("handle", &Hooks::handle, nb::arg("message"))
        .def("notify", &Hooks::notify)
        .def("prove", &Hooks::prove, nb::arg("packet"));
    nb::class_<LinkStream>(package, "_LinkStream", "A link's byte stream.")
        .def("read",
             [](LinkStream& self) -> nb::object {
                 std::string out;
                 if (!self.read(out)) return nb::none();
                 return nb::bytes(out.data(), out.size());
             })
        .def("write",
             [](LinkStream& self, nb::bytes data) {
                 self.write_all(data.c_str(), data.size());
                 return data.size();
             })
        .def("flush", &LinkStream::flush)
        .def("close", &LinkStream::close)
        .def_prop_ro("link", &LinkStream::link);
}

void ChannelStream::on_ready(Ready ready) {
    auto callback = std::make_shared<const Ready>(std::move(ready));
    std::shared_ptr<const Ready> previous;  // let go outside the lock
    {
        std::lock_guard<std::mutex> lock(buffer_mutex_);
        previous = std::exchange(ready_, std::move(callback));
    }
}

void ChannelStream::close() {
    closed_ = true;
    std::shared_ptr<const Ready> previous;
    {
        std::lock_guard<std::mutex> lock(buffer_mutex_);
        previous = std::move(ready_);
    }
    release_proof(false);
    notify();
}

void ChannelStream::prove(nb::handle packet) {
    Glue& g = glue();
    double hold = 0;
    if (nb::cast<long>(packet.attr("context")) == g.channel_context) {
        nb::object rtt = nb::getattr(link_, "rtt", nb::none());
        std::lock_guard<std::mutex> lock(buffer_mutex_);
        if (!closed_ && !rtt.is_none() && nb::cast<double>(rtt) >= kHoldFromRtt) {
            hold = std::min(nb::cast<double>(rtt) * kHoldShare, kHoldMax);
        }
    }
    if (hold <= 0) {
        g.prove_packet(link_, packet);
        return;
    }
    nb::object earlier = std::exchange(held_, nb::borrow(packet));
    held_until_ = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(hold));
    ProofTimer::at(held_until_, weak());
    if (earlier.is_valid()) prove_now(link_, earlier);
}

void ChannelStream::release_proof(bool due_only) {
    if (!held_.is_valid() || (due_only && std::chrono::steady_clock::now() < held_until_)) return;
    nb::object packet = std::exchange(held_, nb::object());
    if (!link_closed(link_)) prove_now(link_, packet);
}

bool ChannelStream::handle(nb::handle message) {
    if (message.type().is(credit_type_)) return take_credit(message);
    if (!message.type().is(piece_type_)) return false;
    nb::object raw = message.attr("raw");
    if (!PyBytes_Check(raw.ptr()) || PyBytes_GET_SIZE(raw.ptr()) < 2) return false;
    const char* data = PyBytes_AS_STRING(raw.ptr());
    auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(raw.ptr()));
    unsigned header = static_cast<unsigned char>(data[0]) << 8 | static_cast<unsigned char>(data[1]);
    if (static_cast<int>(header & 0x3fff) != receive_stream_) return false;
    bool eof = header & 0x8000, compressed = header & 0x4000;
    std::string plain;
    bool ok = true;
    if (compressed) {
        ReleasedGil release;  // `raw` stays referenced meanwhile
        ok = inflate_piece(data + 2, size - 2, plain);
    }
    std::shared_ptr<const Ready> ready;
    std::size_t count = 0;
    bool first_grant = false;
    {
        std::lock_guard<std::mutex> lock(buffer_mutex_);
        if (closed_) return true;
        if (ok) {
            std::size_t before = buffer_.size();
            if (compressed) {
                buffer_.append(plain);
            } else {
                buffer_.append(data + 2, size - 2);
            }
            received_ += buffer_.size() - before;
            eof_ = eof_ || eof;
            count = buffer_.size();
            ready = ready_;
            first_grant = granted_ == 0 && !grant_wanted_ && grant_due_locked();
        }
    }
    if (first_grant) want_grant();
    run_reporting(
        [&] {
            if (!ok) {
                teardown(link_);  // the stream is out of step for good
            } else if (ready) {
                (*ready)(count);
            }
        },
        "tessera: a link stream's notification");
    return true;
}

bool ChannelStream::take_credit(nb::handle message) {
    nb::object offset = message.attr("offset");
    if (offset.is_none()) return true;  // malformed: nothing granted
    auto value = nb::cast<std::uint64_t>(offset);
    for (std::uint64_t was = allowed_.load(); value > was && !allowed_.compare_exchange_weak(was, value);) {
    }
    limited_ = true;
    granting_ = true;  // the peer takes Credit messages
    {
        std::lock_guard<std::mutex> lock(wait_mutex_);
        ++delivered_;
    }
    delivered_cv_.notify_all();  // a writer waiting for credit goes on
    // Nothing is sent from here (the channel's lock is held): a carry the
    // credit lets go, and a first grant of ours, go from the timer.
    run_at(Clock::now(), [weak = weak()] {
        if (auto stream = weak.lock()) {
            stream->carry_due_ = true;
            stream->send_carry();
            stream->want_grant();
        }
    });
    return true;
}

void ChannelStream::peer_speaks_credit() {
    granting_ = true;
    // A peer that says it takes credit grants it too: until its first grant
    // comes, a window's worth may go (else an uploader pushes all it has
    // while that grant is on its way).
    if (!limited_.exchange(true)) {
        std::uint64_t first = sent_.load() + window_;
        for (std::uint64_t was = allowed_.load(); first > was && !allowed_.compare_exchange_weak(was, first);) {
        }
    }
    want_grant();
}

void ChannelStream::hold(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(buffer_mutex_);
    held_out_ += bytes;
}

void ChannelStream::release(std::size_t bytes) {
    {
        std::lock_guard<std::mutex> lock(buffer_mutex_);
        held_out_ -= std::min<std::uint64_t>(bytes, held_out_);
    }
    if (granting_) want_grant();
}

bool ChannelStream::grant_due_locked() const {
    if (!granting_ || closed_) return false;
    std::uint64_t share = window_ / kGrantShare;
    if (granted_ == 0) return received_ + sent_.load() >= kMinWindow / kGrantShare;
    return taken_ - held_out_ + window_ >= granted_ + share;
}

void ChannelStream::want_grant() {
    {
        std::lock_guard<std::mutex> lock(buffer_mutex_);
        if (!grant_due_locked()) return;
        grant_wanted_ = true;
        if (std::exchange(grant_scheduled_, true)) return;
    }
    run_at(Clock::now(), [weak = weak()] {
        if (auto stream = weak.lock()) {
            {
                std::lock_guard<std::mutex> lock(stream->buffer_mutex_);
                stream->grant_scheduled_ = false;
            }
            stream->send_grant();
        }
    });
}

void ChannelStream::send_grant() {
    std::uint64_t offset;
    {
        std::lock_guard<std::mutex> lock(buffer_mutex_);
        if (!grant_wanted_) return;
        if (closed_) {
            grant_wanted_ = false;
            return;
        }
        offset = taken_ - held_out_ + window_;
    }
    try {
        send_(credit_type_(offset));
    } catch (nb::python_error& e) {
        Glue& g = glue();
        // A full window: still wanted, the next delivery (or piece of ours) sends it.
        if (e.matches(g.channel_exception) && e.value().attr("type").equal(g.not_ready)) return;
        e.discard_as_unraisable("tessera: granting credit on a link stream");
        return;
    }
    std::lock_guard<std::mutex> lock(buffer_mutex_);
    if (offset > granted_) granted_ = offset;
    grant_wanted_ = grant_due_locked();  // consumed more meanwhile
}

bool ChannelStream::read(std::string& out, bool* at_end) {
    if (closed()) return false;
    bool got, eof;
    {
        std::lock_guard<std::mutex> lock(buffer_mutex_);
        got = !buffer_.empty();
        taken_ += buffer_.size();
        if (out.empty()) {
            out.swap(buffer_);
        } else {
            out += buffer_;
            std::string().swap(buffer_);
        }
        eof = eof_;
    }
    if (eof && at_end) *at_end = true;
    if (got && granting_) want_grant();
    return got;
}

void ChannelStream::notify() {
    {
        std::lock_guard<std::mutex> lock(wait_mutex_);
        ++delivered_;
    }
    delivered_cv_.notify_all();
    if (grant_wanted_) send_grant();  // the window moved: a grant that did not fit goes first
    carry_due_ = true;
    send_carry();
}

// Runs with the GIL on a thread that must not wait (a receipt's callback):
// the sending side is only tried; its holder looks at carry_due_ again when
// it lets go (Sending), so a carry is never left behind by a lost race.
void ChannelStream::send_carry() {
    while (carry_due_.load()) {
        if (sender_.load() == std::this_thread::get_id()) return;  // from our own send: the holder sees it
        std::unique_lock<std::mutex> lock(send_mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return;
        if (!carry_due_.exchange(false) || carry_.empty()) continue;
        sender_ = std::this_thread::get_id();  // the send may notify at once, on this thread
        try {
            // A full window leaves it for the next delivery, which a full window promises.
            if (try_send(pack(false, carry_.data(), carry_.size()), carry_.size())) carry_.clear();
        } catch (nb::python_error& e) {
            e.discard_as_unraisable("tessera: a link stream's last piece");
        }
        sender_ = std::thread::id();
    }
}

ChannelStream::Sending::Sending(ChannelStream& stream)
    : stream_(stream), lock_(lock_releasing_gil(stream.send_mutex_)) {
    stream_.sender_ = std::this_thread::get_id();
}

ChannelStream::Sending::~Sending() {
    stream_.sender_ = std::thread::id();
    lock_.unlock();
    stream_.send_carry();
}

bool ChannelStream::outstanding() const {
    nb::object ring = nb::getattr(channel_, "_tx_ring", nb::none());
    return !ring.is_none() && nb::len(ring) > 0;
}

bool ChannelStream::wait_for_delivery(std::uint64_t seen, double seconds) {
    ReleasedGil release;
    std::unique_lock<std::mutex> lock(wait_mutex_);
    return delivered_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return delivered_ != seen; });
}

nb::bytes ChannelStream::pack(bool compressed, const char* data, std::size_t size) const {
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size + 2));
    if (!raw) throw nb::python_error();
    unsigned header = (static_cast<unsigned>(send_stream_) & 0x3fff) | (compressed ? 0x4000 : 0);
    char* out = PyBytes_AS_STRING(raw);
    out[0] = static_cast<char>(header >> 8);
    out[1] = static_cast<char>(header & 0xff);
    std::memcpy(out + 2, data, size);
    return nb::steal<nb::bytes>(raw);
}

// False when the channel's window is full (or the link not ready), or the
// piece would go past the peer's credit.
bool ChannelStream::try_send(nb::handle piece, std::size_t plain) {
    if (grant_wanted_) send_grant();  // ahead of our own pieces, which may fill the window
    if (limited_ && sent_.load() + plain > allowed_.load()) return false;
    nb::object envelope;
    try {
        envelope = send_(piece_type_(piece));
    } catch (nb::python_error& e) {
        Glue& g = glue();
        if (e.matches(g.channel_exception) && e.value().attr("type").equal(g.not_ready)) return false;
        throw;
    }
    track_(envelope.attr("packet"), notify_);
    release_proof(false);  // after what we sent: an answer goes before the proof of its request
    sent_ += plain;
    if (granting_ && granted_ == 0 && !grant_wanted_) want_grant();  // the first grant may be due
    return true;
}

void ChannelStream::send(nb::handle piece, std::size_t plain) {
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(wait_mutex_);
            seen = delivered_;
        }
        if (try_send(piece, plain)) return;
        if (link_closed(link_)) {
            PyErr_SetString(PyExc_ConnectionError, "Link closed");
            throw nb::python_error();
        }
        wait_for_delivery(seen, kWaitSlice);
    }
}

std::size_t ChannelStream::write_ready(const char* data, std::size_t size) {
    Sending sending(*this);
    if (!carry_.empty()) {
        if (!try_send(pack(false, carry_.data(), carry_.size()), carry_.size())) {
            if (link_closed(link_)) {
                PyErr_SetString(PyExc_ConnectionError, "Link closed");
                throw nb::python_error();
            }
            return 0;
        }
        carry_.clear();
    }
    std::size_t pos = 0;
    while (pos < size) {
        std::size_t n = std::min(piece_, size - pos);
        if (worth_compressing(data + pos, std::min(kMaxPiece, size - pos))) break;  // for write_all
        if (!try_send(pack(false, data + pos, n), n)) {
            if (link_closed(link_)) {
                PyErr_SetString(PyExc_ConnectionError, "Link closed");
                throw nb::python_error();
            }
            break;
        }
        pos += n;
    }
    return pos;
}

void ChannelStream::write_all(const char* data, std::size_t size) {
    Sending sending(*this);
    std::string joined;
    if (!carry_.empty()) {
        joined = std::exchange(carry_, {});
        joined.append(data, size);
        data = joined.data();
        size = joined.size();
    }
    // A short message costs about as much to send and confirm as a full
    // one: a write of whole pieces keeps its short tail back for the next
    // write while earlier pieces are still on their way (their delivery
    // sends it, should no write come first). Small writes never wait.
    std::size_t tail = size >= piece_ ? size % piece_ : 0;
    send_pieces(data, size - tail);
    if (tail == 0) return;
    carry_due_ = false;  // deliveries seen so far came before the carry
    if (outstanding()) {
        carry_.assign(data + size - tail, tail);
    } else {
        send_pieces(data + size - tail, tail);
    }
}

void ChannelStream::flush() {
    Sending sending(*this);
    if (carry_.empty()) return;
    std::string carry = std::exchange(carry_, {});
    send_pieces(carry.data(), carry.size());
}

void ChannelStream::send_pieces(const char* data, std::size_t size) {
    // Pieces planned ahead of the one being sent: a compressible piece is
    // compressed on the pool meanwhile (its input copied, so nothing refers
    // to `data` once this returns, whatever happens).
    struct Planned {
        std::size_t pos, size;
        std::future<std::string> compressed;
    };
    Pool& pool = Pool::get();
    const std::size_t ahead_max = 2 * pool.threads();
    std::deque<Planned> ahead;
    std::size_t planned = 0;
    while (planned < size || !ahead.empty()) {
        while (planned < size && ahead.size() < ahead_max) {
            std::size_t left = size - planned;
            Planned next{planned, std::min(piece_, left), {}};
            std::size_t whole = std::min(kMaxPiece, left);
            if (worth_compressing(data + planned, whole)) {
                next.size = whole;
                next.compressed = pool.deflate(std::string(data + planned, whole), piece_);
            }
            planned += next.size;
            ahead.push_back(std::move(next));
        }
        Planned next = std::move(ahead.front());
        ahead.pop_front();
        if (next.compressed.valid()) {
            std::string z;
            {
                // Mostly ready by now: the GIL is let go only to wait.
                if (next.compressed.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                    ReleasedGil release;
                    next.compressed.wait();
                }
                z = next.compressed.get();
            }
            if (!z.empty()) {
                send(pack(true, z.data(), z.size()), next.size);
                continue;
            }
        }
        // As it is; a piece planned for compression may take two.
        for (std::size_t off = 0; off < next.size;) {
            std::size_t n = std::min(piece_, next.size - off);
            send(pack(false, data + next.pos + off, n), n);
            off += n;
        }
    }
}

bool ChannelStream::delivered_now() {
    carry_due_ = true;
    send_carry();
    std::unique_lock<std::mutex> lock(send_mutex_, std::try_to_lock);
    return lock.owns_lock() && carry_.empty() && !outstanding();
}

bool ChannelStream::wait_delivered(double timeout) {
    nb::object ring = nb::getattr(channel_, "_tx_ring", nb::none());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::clamp(timeout, 0.0, 3600.0));
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(wait_mutex_);
            seen = delivered_;
        }
        bool carried;
        try {
            // The carry first; the peer's credit may hold it back until the deadline.
            Sending sending(*this);
            if (!carry_.empty() && try_send(pack(false, carry_.data(), carry_.size()), carry_.size())) carry_.clear();
            carried = carry_.empty();
        } catch (nb::python_error& e) {
            if (e.matches(PyExc_ConnectionError)) return false;
            throw;
        }
        if (carried && (ring.is_none() || nb::len(ring) == 0)) return true;
        double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (link_closed(link_) || left <= 0) return false;
        wait_for_delivery(seen, std::min(left, kWaitSlice));
    }
}

}  // namespace tessera::rns

// Calls into the Reticulum stack; the plan is in stack.hpp.
#include "stack.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string_view>
#include <thread>

#include <nanobind/eval.h>
#include <nanobind/stl/string.h>

#include "threads.hpp"

namespace tessera::rns {
namespace {

PyObject* g_stack = nullptr;  // the module in use, kept for the interpreter's lifetime

nb::object attr_path(const char* dotted) {
    nb::object obj = stack();
    std::string path(dotted);
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t dot = path.find('.', start);
        if (dot == std::string::npos) dot = path.size();
        obj = obj.attr(nb::str(path.c_str() + start, dot - start));
        start = dot + 1;
    }
    return obj;
}

nb::object make_destination(nb::handle identity, const char* direction, long port) {
    nb::object destination = attr_path("Destination");
    return destination(identity, destination.attr(direction), destination.attr("SINGLE"), "HTTP",
                       nb::str(std::to_string(port).c_str()));
}

}  // namespace

std::unique_lock<std::mutex> lock_releasing_gil(std::mutex& mutex) {
    std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        ReleasedGil release;
        lock.lock();
    }
    return lock;
}

namespace {

// Python of the layer's own, made once:
//
// keep_exit_status(rns): attached to a shared instance, a program's local
// interface is detached by the stack's exit handler as the program ends;
// the interface's reading thread then sees its socket close and ends the
// process through RNS.exit() (os._exit, status 0), racing the status the
// program exits with. Once the main thread has finished, the program's own
// exit is under way (the stack's exit handler runs in it): RNS.exit() from
// another thread then returns instead, and that thread ends.
//
// start(rns, config_dir, level): the stack ends the process (RNS.panic,
// status 255) when it cannot start: an interface it cannot make (a port
// another program holds), a configuration it cannot read; it logs why
// first, a traceback included. While it starts, its log is held back and
// its panic on this thread raises StartFailed, whose text says why in one
// line; once it is up, what it logged is printed as it would have been.
constexpr const char kGlue[] = R"py(
import errno, re, sys, threading

def keep_exit_status(rns):
    stack_exit = getattr(rns, "exit", None)
    if stack_exit is None or getattr(stack_exit, "keeps_exit_status", False):
        return

    def exit(code=0):
        if threading.current_thread() is not threading.main_thread() and not threading.main_thread().is_alive():
            return
        stack_exit(code)

    exit.keeps_exit_status = True
    rns.exit = exit

class StartFailed(Exception):
    pass

PREFIX = re.compile(r"^\[[^]]*\] \[[^]]*\]\s*")  # the stack's time and level
INTERFACE = re.compile(r'The interface ("[^"]*") could not be created')

def reason(held, error):
    names = [m.group(1) for m in map(INTERFACE.search, held) if m]
    errors = [PREFIX.sub("", line) for line in held if "[Error]" in line or "[Critical]" in line]
    text = "Reticulum could not start" + (f" interface {names[0]}" if names else "")
    text += f": {error if error is not None else (errors[-1] if errors else 'it gave up')}"
    if isinstance(error, OSError) and error.errno == errno.EADDRINUSE:
        text += (" (is another program running on this configuration? Give each program its own,"
                 " or let them share one instance: share_instance = Yes)")
    return text

def start(rns, config_dir, level):
    held = []
    starting = threading.get_ident()
    panic = rns.panic

    def refuse():
        if threading.get_ident() != starting:
            panic()
        raise StartFailed(reason(held, sys.exc_info()[1]))

    rns.panic = refuse
    try:
        instance = rns.Reticulum(config_dir, level, logdest=held.append)
    finally:
        rns.panic = panic
        rns.logdest = rns.LOG_STDOUT
    for line in held:
        print(line, flush=True)
    return instance
)py";

nb::dict& glue() {
    static nb::dict* scope = nullptr;  // kept for the interpreter's lifetime
    if (!scope) {
        scope = new nb::dict();
        (*scope)["__builtins__"] = nb::module_::import_("builtins");
        nb::exec(kGlue, *scope);
    }
    return *scope;
}

}  // namespace

nb::object stack() {
    if (!g_stack) {
        nb::object rns = nb::module_::import_("RNS");
        glue()["keep_exit_status"](rns);
        g_stack = rns.release().ptr();
    }
    return nb::borrow(g_stack);
}

nb::object start_stack(nb::handle config_dir, bool verbose) {
    nb::object rns = stack();
    nb::object level = rns.attr(verbose ? "LOG_VERBOSE" : "LOG_WARNING");
    try {
        return glue()["start"](rns, config_dir, level);
    } catch (nb::python_error& e) {
        if (!e.matches(glue()["StartFailed"])) throw;
        throw StackStartError(nb::cast<std::string>(nb::str(e.value())));
    }
}

nb::object new_identity() { return attr_path("Identity")(); }
nb::object identity_from_file(const std::string& path) { return attr_path("Identity.from_file")(path); }
void identity_to_file(nb::handle identity, const std::string& path) { identity.attr("to_file")(path); }
nb::object recall_identity(nb::handle hash) { return attr_path("Identity.recall")(hash); }

void request_path(nb::handle hash) { attr_path("Transport.request_path")(hash); }
bool has_path(nb::handle hash) { return nb::cast<bool>(attr_path("Transport.has_path")(hash)); }
bool await_path(nb::handle hash, double timeout) {
    return nb::cast<bool>(attr_path("Transport.await_path")(hash, timeout));
}

namespace {

bool attached_to_shared_instance() {
    nb::object reticulum = nb::getattr(stack(), "Reticulum", nb::none());
    if (reticulum.is_none() || !nb::hasattr(reticulum, "get_instance")) return false;
    nb::object instance = reticulum.attr("get_instance")();
    return !instance.is_none() && nb::cast<bool>(nb::getattr(instance, "is_connected_to_shared_instance", nb::bool_(false)));
}

}  // namespace

bool find_path(nb::handle hash, double timeout, const std::function<bool()>& cancelled) {
    using Clock = std::chrono::steady_clock;
    auto seconds = [](double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
    const bool shared = attached_to_shared_instance();
    std::minstd_rand random(static_cast<unsigned>(Clock::now().time_since_epoch().count()));
    std::uniform_real_distribution<double> spread(1.0, 2.0);
    const auto start = Clock::now(), end = start + seconds(timeout);
    for (int ask = 1;; ++ask) {
        request_path(hash);
        auto next = shared ? Clock::now() + seconds(spread(random)) : start + seconds(timeout * ask / 3);
        next = std::min(next, end);
        while (Clock::now() < next) {
            if (has_path(hash)) return true;
            if (cancelled && cancelled()) return false;
            nb::gil_scoped_release release;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (next >= end) return has_path(hash);
    }
}

nb::object inbound_destination(nb::handle identity, long port) { return make_destination(identity, "IN", port); }
nb::object outbound_destination(nb::handle identity, long port) { return make_destination(identity, "OUT", port); }
void set_accepts_links(nb::handle destination, bool accept) { destination.attr("accepts_links")(accept); }
void set_link_established_callback(nb::handle destination, nb::handle callback) {
    destination.attr("set_link_established_callback")(callback);
}
void announce(nb::handle destination) { destination.attr("announce")(); }
void announce(nb::handle destination, nb::handle app_data) {
    destination.attr("announce")(nb::arg("app_data") = app_data);
}
nb::object destination_hexhash(nb::handle destination) { return destination.attr("hexhash"); }
void deregister(nb::handle destination) { attr_path("Transport.deregister_destination")(destination); }

nb::object http_destination_hash(nb::handle identity, long port) {
    return attr_path("Destination.hash")(identity, "HTTP", nb::str(std::to_string(port).c_str()));
}
int hops_to(nb::handle hash) { return nb::cast<int>(attr_path("Transport.hops_to")(hash)); }

nb::object register_announce_handler(AnnounceReceiver receive) {
    // The stack counts the parameters of received_announce to learn what it
    // takes, and a compiled function shows only (*args, **kwargs): a Python
    // lambda with the three names stands in front of it.
    static const char* const kWrap =
        "lambda receive: lambda destination_hash, announced_identity, app_data: "
        "receive(destination_hash, announced_identity, app_data)";
    nb::module_ builtins = nb::module_::import_("builtins");
    nb::object wrap = builtins.attr("eval")(kWrap);
    nb::object forward = nb::cpp_function(
        [receive = std::move(receive)](nb::handle hash, nb::handle identity, nb::handle app_data) {
            parking_at_exit([&] { receive(hash, identity, app_data); });
        },
        nb::arg("destination_hash").none(), nb::arg("announced_identity").none(), nb::arg("app_data").none());
    // Every aspect (the port is one), and path responses too: they carry the
    // same signed announce, and bring a node that joined late what it asked for.
    nb::object handler = nb::module_::import_("types").attr("SimpleNamespace")(
        nb::arg("aspect_filter") = nb::none(), nb::arg("receive_path_responses") = true,
        nb::arg("received_announce") = wrap(forward));
    attr_path("Transport.register_announce_handler")(handler);
    return handler;
}

void deregister_announce_handler(nb::handle handler) { attr_path("Transport.deregister_announce_handler")(handler); }

nb::bytes msgpack_pack(nb::handle value) {
    return nb::borrow<nb::bytes>(nb::module_::import_("RNS.vendor.umsgpack").attr("packb")(value));
}
nb::object msgpack_unpack(nb::handle data) { return nb::module_::import_("RNS.vendor.umsgpack").attr("unpackb")(data); }

nb::object open_link(nb::handle destination, nb::handle callback) { return attr_path("Link")(destination, callback); }
void identify(nb::handle link, nb::handle identity) { link.attr("identify")(identity); }

nb::object remote_identity_hash(nb::handle link) {
    nb::object get = nb::getattr(link, "get_remote_identity", nb::none());
    if (get.is_none()) return nb::none();
    nb::object identity = get();
    if (identity.is_none()) return nb::none();
    return identity.attr("hash").attr("hex")();
}

nb::object link_id_hex(nb::handle link) {
    nb::object id = nb::getattr(link, "link_id", nb::none());
    return id.is_none() ? id : id.attr("hex")();
}

void answer_every_keepalive(nb::handle link) {
    nb::object least = nb::getattr(nb::getattr(stack(), "Link", nb::none()), "KEEPALIVE_MIN", nb::none());
    nb::object interval = nb::getattr(link, "keepalive", nb::none());
    if (least.is_none() || interval.is_none()) return;  // a stack without keep-alives
    // Half the closest spacing, so that a keep-alive arriving a little early is answered too.
    double answer_after = nb::cast<double>(least) / 2;
    if (nb::cast<double>(interval) > answer_after) nb::setattr(link, "keepalive", nb::float_(answer_after));
}

nb::object link_rtt(nb::handle link) { return nb::getattr(link, "rtt", nb::none()); }
// The receiving end learns the count from the setup's last packet.
nb::object link_hops(nb::handle link) { return nb::getattr(link, "expected_hops", nb::none()); }

void teardown(nb::handle link) {
    release_held_proofs(link);  // what was received is proved before the link goes
    link.attr("teardown")();
}
void set_link_closed_callback(nb::handle link, nb::handle callback) {
    link.attr("set_link_closed_callback")(callback);
}
bool link_closed(nb::handle link) { return link.attr("status").equal(attr_path("Link.CLOSED")); }
nb::str link_text(nb::handle link) {
    PyObject* text = PyObject_Str(link.ptr());
    if (!text) throw nb::python_error();
    return nb::steal<nb::str>(text);
}

double link_rtt_seconds(nb::handle link) {
    nb::object rtt = link_rtt(link);
    return rtt.is_none() ? 0.0 : nb::cast<double>(rtt);
}

double link_last_traffic(nb::handle link) {
    double last = 0.0;
    for (const char* name : {"last_data", "last_proof"}) {
        nb::object value = nb::getattr(link, name, nb::none());
        if (!value.is_none()) last = std::max(last, nb::cast<double>(value));
    }
    return last;
}

namespace {

// TESSERA_STACK_BUFFER=1 asks for the stack's own buffer (to compare with a
// future stack release); tessera's stream needs a stack whose channel can
// carry it.
bool use_own_stream(nb::handle channel) {
    const char* asked = std::getenv("TESSERA_STACK_BUFFER");
    if (asked && *asked && std::string_view(asked) != "0") return false;
    return channel_stream_supported(channel);
}

[[noreturn]] void link_closed_error() {
    PyErr_SetString(PyExc_ConnectionError, "Link closed");
    throw nb::python_error();
}

// The stack's buffer: the channel keeps each message it sent in its
// transmit ring until the peer proves receipt (Channel._packet_tx_op takes
// it out); a stack without that ring delivers at once. Nothing notifies
// this, hence the pauses.
bool wait_ring_empty(nb::handle link, nb::handle channel, double timeout) {
    nb::object ring = nb::getattr(channel, "_tx_ring", nb::none());
    if (ring.is_none()) return true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::clamp(timeout, 0.0, 3600.0));
    for (;;) {
        if (nb::len(ring) == 0) return true;
        if (link_closed(link) || std::chrono::steady_clock::now() >= deadline) return false;
        ReleasedGil release;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

LinkStream::LinkStream(nb::handle link, int receive_stream, int send_stream) : link_(nb::borrow(link)) {
    channel_ = link.attr("get_channel")();
    if (use_own_stream(channel_)) {
        own_ = ChannelStream::open(link, channel_, receive_stream, send_stream);
        return;
    }
    reader_ = attr_path("RawChannelReader")(receive_stream, channel_);
    writer_ = attr_path("RawChannelWriter")(send_stream, channel_);
    if (nb::hasattr(channel_, "is_ready_to_send")) ready_to_send_ = channel_.attr("is_ready_to_send");
    // One stream message carries the channel's MDU less the stream header.
    long mdu = nb::cast<long>(channel_.attr("mdu")) - 2;
    piece_ = static_cast<std::size_t>(std::max(mdu, 32L));
}

LinkStream::LinkStream(nb::handle link, int receive_stream, int send_stream, nb::handle ready_callback)
    : LinkStream(link, receive_stream, send_stream) {
    if (!ready_callback.is_none()) on_ready(ready_callback);
}

void LinkStream::on_ready(nb::handle callback) {
    if (own_) {
        own_->on_ready(callback);
        return;
    }
    reader_.attr("add_ready_callback")(callback);
    ready_ = nb::borrow(callback);
}

nb::object LinkStream::read(long hint, bool* at_end) {
    if (closed()) return nb::none();
    if (own_) return own_->read(at_end);
    long want = std::max(hint, 4096L);
    nb::object first;
    std::string more;
    auto append = [&more](nb::handle chunk) {
        nb::bytes bytes = nb::isinstance<nb::bytes>(chunk) ? nb::borrow<nb::bytes>(chunk) : nb::bytes(nb::module_::import_("builtins").attr("bytes")(chunk));
        more.append(bytes.c_str(), bytes.size());
    };
    for (;;) {
        nb::object got = reader_.attr("read")(want);
        if (got.is_none()) break;
        if (nb::len(got) == 0) {  // a raw reader's end of stream
            if (at_end) *at_end = true;
            break;
        }
        if (!first.is_valid()) {
            first = got;
            continue;
        }
        if (more.empty()) append(first);
        append(got);
    }
    if (!first.is_valid()) return nb::none();
    if (more.empty()) return nb::isinstance<nb::bytes>(first) ? first : nb::module_::import_("builtins").attr("bytes")(first);
    return nb::bytes(more.data(), more.size());
}

void LinkStream::close() {
    state_->closed = true;
    if (own_) {
        own_->close();
        return;
    }
    nb::object ready = std::move(ready_);
    ready_ = nb::none();
    if (ready.is_valid() && !ready.is_none()) reader_.attr("remove_ready_callback")(ready);
}

bool LinkStream::wait_delivered(double timeout) {
    return own_ ? own_->wait_delivered(timeout) : wait_ring_empty(link_, channel_, timeout);
}

namespace {

// How often an ending link is looked at.
constexpr auto kEndLook = std::chrono::milliseconds(10);

// On the timer: tears the link down once everything sent is delivered, the
// link went, or `deadline` passed; else looks again shortly.
void end_when_delivered(nb::object link, nb::object channel, std::shared_ptr<ChannelStream> own,
                        Clock::time_point deadline) {
    bool delivered;
    if (own) {
        delivered = own->delivered_now();
    } else {
        nb::object ring = nb::getattr(channel, "_tx_ring", nb::none());
        delivered = ring.is_none() || nb::len(ring) == 0;
    }
    if (delivered || link_closed(link) || Clock::now() >= deadline) {
        teardown(link);
        return;
    }
    run_at(Clock::now() + kEndLook, [link = std::move(link), channel = std::move(channel), own = std::move(own),
                                     deadline]() mutable {
        end_when_delivered(std::move(link), std::move(channel), std::move(own), deadline);
    });
}

}  // namespace

void LinkStream::end_after_delivery(double timeout) {
    close();
    auto wait = std::chrono::duration<double>(std::clamp(timeout, 0.0, 3600.0));
    end_when_delivered(link_, channel_, own_, Clock::now() + std::chrono::duration_cast<Clock::duration>(wait));
}

void LinkStream::write_all(const char* data, std::size_t size) {
    std::unique_lock<std::mutex> lock = lock_releasing_gil(state_->write_mutex);
    if (own_) {
        own_->write_all(data, size);
        return;
    }
    // The stack's writer compresses every piece it is handed before it finds
    // the window full, so a full window is waited out by asking the channel
    // (cheap) rather than by retrying the write. Short pauses: on a fast
    // link the window opens within a round trip.
    constexpr auto first_pause = std::chrono::microseconds(100);
    constexpr auto longest_pause = std::chrono::microseconds(2000);
    constexpr int fine_polls = 20;  // a couple of milliseconds at the finest step
    auto pause = first_pause;
    int polls = 0;
    std::size_t pos = 0;
    while (pos < size) {
        bool ready = !ready_to_send_.is_valid() || nb::cast<bool>(ready_to_send_());
        if (ready) {
            std::size_t n = std::min(piece_, size - pos);
            long sent = nb::cast<long>(writer_.attr("write")(nb::bytes(data + pos, n)));
            if (sent > 0) {
                pos += static_cast<std::size_t>(sent);
                pause = first_pause;
                polls = 0;
                continue;
            }
        }
        // The window is full, or the link is gone.
        if (link_closed(link_)) link_closed_error();
        ReleasedGil release;
        std::this_thread::sleep_for(pause);
        if (++polls > fine_polls) pause = std::min(pause * 2, longest_pause);
    }
}

void LinkStream::flush() {
    if (!own_) return;  // the stack's writer keeps nothing back
    std::unique_lock<std::mutex> lock = lock_releasing_gil(state_->write_mutex);
    own_->flush();
}

std::size_t LinkStream::write_ready(const char* data, std::size_t size) {
    std::unique_lock<std::mutex> lock = lock_releasing_gil(state_->write_mutex);
    if (own_) return own_->write_ready(data, size);
    std::size_t pos = 0;
    while (pos < size) {
        bool ready = !ready_to_send_.is_valid() || nb::cast<bool>(ready_to_send_());
        long sent = 0;
        if (ready) sent = nb::cast<long>(writer_.attr("write")(nb::bytes(data + pos, std::min(piece_, size - pos))));
        if (sent <= 0) {
            if (link_closed(link_)) link_closed_error();
            break;
        }
        pos += static_cast<std::size_t>(sent);
    }
    return pos;
}

void bind(nb::module_& package) {
    remember_main_thread();
    bind_stream(package);
    nb::class_<LinkStream>(package, "_Buffer", "A link's bidirectional byte stream.")
        .def("read", [](LinkStream& self, long count) { return self.read(count); }, nb::arg("count") = 0)
        .def("write",
             [](LinkStream& self, nb::bytes data) {
                 self.write_all(data.c_str(), data.size());
                 return data.size();
             })
        .def("flush", &LinkStream::flush)
        .def("close", &LinkStream::close)
        .def_prop_ro("link", &LinkStream::link);
    package.def(
        "_set_stack",
        [](nb::object module) {
            nb::object previous = stack();
            Py_XDECREF(g_stack);
            g_stack = module.release().ptr();
            return previous;
        },
        nb::arg("module"), "Use another Reticulum stack module (tests); returns the one in use.");
}

}  // namespace tessera::rns

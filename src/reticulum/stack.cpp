// Calls into the Reticulum stack; the plan is in stack.hpp.
#include "stack.hpp"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include <nanobind/stl/string.h>

#include "embedded.hpp"
#include "embedded/stack_py.hpp"
#include "exchange.hpp"
#include "threads.hpp"

namespace tessera::rns {
namespace {

// Holds one owned reference to the stack module. stack() fills it on first use and _set_stack
// replaces it; nothing else writes it, so every stack call below sees the module installed last.
PyObject* g_stack = nullptr;  // the module in use, kept for the interpreter's lifetime

// Resolves a dotted name one attribute at a time, starting from the stack module, on every call,
// so a module swapped in by _set_stack is used from the next call on. For "Transport.has_path":
// start 0 finds the dot at 9 and looks up "Transport"; start 10 finds no dot, so it takes up to
// the end, 18, and looks up "has_path"; start becomes 19, past the end, and the loop stops.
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

// Builds Destination(identity, Destination.IN or OUT, SINGLE, "HTTP", port as decimal text). Port
// 8080 becomes the aspect "8080", the same text http_destination_hash uses, so both sides arrive
// at the same hash.
nb::object make_destination(nb::handle identity, const char* direction, long port) {
    nb::object destination = attr_path("Destination");
    return destination(identity, destination.attr(direction), destination.attr("SINGLE"), "HTTP",
                       nb::str(std::to_string(port).c_str()));
}

// The layer's own Python (stack.py), run once.
nb::dict& glue() {
    // run_once fills this pointer on the first call and returns the same dict afterwards, so
    // start, StartFailed, announce_receiver and keep_exit_status all come from one run of
    // stack.py.
    static nb::dict* scope = nullptr;
    return run_once(scope, embedded::stack_py, "tessera/stack.py");
}

}  // namespace

// The module is stored only after keep_exit_status has wrapped its exit, so any stack kept here
// has the wrapped exit.
nb::object stack() {
    if (!g_stack) {
        nb::object rns = nb::module_::import_("RNS");
        glue()["keep_exit_status"](rns);
        // release() hands the import's reference to g_stack. borrow() below then gives each caller
        // its own reference while g_stack keeps its own.
        g_stack = rns.release().ptr();
    }
    return nb::borrow(g_stack);
}

// Log level is LOG_VERBOSE or LOG_WARNING, taken from the stack module itself.
nb::object start_stack(nb::handle config_dir, bool verbose) {
    nb::object rns = stack();
    nb::object level = rns.attr(verbose ? "LOG_VERBOSE" : "LOG_WARNING");
    try {
        return glue()["start"](rns, config_dir, level);
    } catch (nb::python_error& e) {
        // Only stack.py's StartFailed becomes StackStartError, carrying str() of the exception as
        // its message. Any other Python error propagates unchanged.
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

// Each lookup falls back to None or False, so a stack without Reticulum, get_instance or the
// connection flag counts as running on its own.
bool attached_to_shared_instance() {
    nb::object reticulum = nb::getattr(stack(), "Reticulum", nb::none());
    if (reticulum.is_none() || !nb::hasattr(reticulum, "get_instance")) return false;
    nb::object instance = reticulum.attr("get_instance")();
    return !instance.is_none() && nb::cast<bool>(nb::getattr(instance, "is_connected_to_shared_instance", nb::bool_(false)));
}

}  // namespace

// With timeout 9 on its own stack, the asks fall due at start+3, start+6 and start+9. The third
// equals the end, so the last has_path decides. With timeout 0, the inner loop never runs: one
// request, then one check.
bool find_path(nb::handle hash, double timeout, const std::function<bool()>& cancelled) {
    using Clock = std::chrono::steady_clock;
    auto seconds = [](double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
    const bool shared = attached_to_shared_instance();
    // The seed comes from the clock, so programs asking at the same moment draw different
    // spacings.
    std::minstd_rand random(static_cast<unsigned>(Clock::now().time_since_epoch().count()));
    std::uniform_real_distribution<double> spread(1.0, 2.0);
    const auto start = Clock::now(), end = start + seconds(timeout);
    for (int ask = 1;; ++ask) {
        request_path(hash);
        // On a shared instance, each ask waits a random 1 to 2 seconds from now. On its own stack,
        // ask n waits until n thirds of the timeout after the start. Either deadline is capped at
        // the end.
        auto next = shared ? Clock::now() + seconds(spread(random)) : start + seconds(timeout * ask / 3);
        next = std::min(next, end);
        while (Clock::now() < next) {
            if (has_path(hash)) return true;
            if (cancelled && cancelled()) return false;
            // has_path and cancelled run with the GIL held; it is released only for the 50 ms
            // sleep.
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
// The app data goes as the announce keyword, after the default is set where the destination
// supports one.
void announce(nb::handle destination, nb::handle app_data) {
    // Kept as the destination's own, so that its answers to path requests
    // (announces too, which nodes remember in place of the last one heard)
    // carry it as well.
    if (nb::hasattr(destination, "set_default_app_data")) destination.attr("set_default_app_data")(app_data);
    destination.attr("announce")(nb::arg("app_data") = app_data);
}
nb::object destination_hexhash(nb::handle destination) { return destination.attr("hexhash"); }
void deregister(nb::handle destination) { attr_path("Transport.deregister_destination")(destination); }

// Computes the hash from the identity, "HTTP" and the port text without creating a destination.
nb::object http_destination_hash(nb::handle identity, long port) {
    return attr_path("Destination.hash")(identity, "HTTP", nb::str(std::to_string(port).c_str()));
}
int hops_to(nb::handle hash) { return nb::cast<int>(attr_path("Transport.hops_to")(hash)); }

nb::object register_announce_handler(AnnounceReceiver receive) {
    // The stack learns what the handler takes from its parameters' names,
    // which a compiled function does not show: stack.py's announce_receiver
    // stands in front of it.
    nb::object forward = nb::cpp_function(
        [receive = std::move(receive)](nb::handle hash, nb::handle identity, nb::handle app_data) {
            // parking_at_exit wraps the receiver, so a stack thread running it while the
            // interpreter finalizes parks instead of being ended.
            parking_at_exit([&] { receive(hash, identity, app_data); });
        },
        nb::arg("destination_hash").none(), nb::arg("announced_identity").none(), nb::arg("app_data").none());
    // Every aspect (the port is one), and path responses too: they carry the
    // same signed announce, and bring a node that joined late what it asked for.
    nb::object handler = nb::module_::import_("types").attr("SimpleNamespace")(
        nb::arg("aspect_filter") = nb::none(), nb::arg("receive_path_responses") = true,
        nb::arg("received_announce") = glue()["announce_receiver"](forward));
    // The caller must keep the returned namespace: deregister_announce_handler needs the same
    // object.
    attr_path("Transport.register_announce_handler")(handler);
    return handler;
}

void deregister_announce_handler(nb::handle handler) { attr_path("Transport.deregister_announce_handler")(handler); }

nb::bytes msgpack_pack(nb::handle value) {
    // packb's result is taken as bytes without a type check.
    return nb::borrow<nb::bytes>(nb::module_::import_("RNS.vendor.umsgpack").attr("packb")(value));
}
nb::object msgpack_unpack(nb::handle data) { return nb::module_::import_("RNS.vendor.umsgpack").attr("unpackb")(data); }

nb::object open_link(nb::handle destination, nb::handle callback) { return attr_path("Link")(destination, callback); }
void identify(nb::handle link, nb::handle identity) { link.attr("identify")(identity); }

// None when the link has no get_remote_identity or the peer has not identified yet; otherwise the
// identity hash as hex text.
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

// Only lowers the interval. If KEEPALIVE_MIN were 10, answer_after would be 5: a keepalive of 360
// becomes 5.0, while one of 4 is left as it is.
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
    // Held proofs go out before teardown, while the link can still carry them.
    release_held_proofs(link);  // what was received is proved before the link goes
    link.attr("teardown")();
}
void set_link_closed_callback(nb::handle link, nb::handle callback) {
    link.attr("set_link_closed_callback")(callback);
}
// Compares the status with Link.CLOSED using Python equality.
bool link_closed(nb::handle link) { return link.attr("status").equal(attr_path("Link.CLOSED")); }
nb::str link_text(nb::handle link) {
    // PyObject_Str returns a new reference, or null with the error set; steal takes over that
    // reference.
    PyObject* text = PyObject_Str(link.ptr());
    if (!text) throw nb::python_error();
    return nb::steal<nb::str>(text);
}

// None counts as 0, the same as "not measured yet".
double link_rtt_seconds(nb::handle link) {
    nb::object rtt = link_rtt(link);
    return rtt.is_none() ? 0.0 : nb::cast<double>(rtt);
}

double link_last_proof(nb::handle link) {
    nb::object value = nb::getattr(link, "last_proof", nb::none());
    return value.is_none() ? 0.0 : nb::cast<double>(value);
}

void bind(nb::module_& package) {
    // The main thread is recorded before any stream or exchange binding is set up.
    remember_main_thread();
    bind_stream(package);
    bind_exchange(package);
    package.def(
        "_set_stack",
        [](nb::object module) {
            // Calling stack() first loads a module if none was loaded, so there is always a
            // previous one to return. previous holds its own reference, so the old module outlives
            // the decrement below. A module installed here is not passed through keep_exit_status.
            nb::object previous = stack();
            Py_XDECREF(g_stack);
            g_stack = module.release().ptr();
            return previous;
        },
        nb::arg("module"), "Use another Reticulum stack module (tests); returns the one in use.");
}

}  // namespace tessera::rns

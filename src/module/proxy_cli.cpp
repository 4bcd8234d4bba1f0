// The command line of tessera.proxy (the tessera-proxy script).
//
// Plan. `_cli` reads the arguments (usage errors exit 2 before the stack
// starts), starts the stack and the proxy, prints where it listens, then
// waits on the main thread, the GIL released between looks for Ctrl-C.
// Ctrl-C stops the proxy (its links torn down) and exits 0, as
// tessera-server does. The proxy's own threads do the work meanwhile.
// Worst cases: an address that cannot be bound ("Error: ...", status 1); a
// non-loopback address without --allow-remote (usage error); with it, a
// warning on standard error. An identity file that cannot be used is a
// usage error, found before the stack starts; a Reticulum configuration
// folder that cannot be used, status 1.
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "cli.hpp"
#include "gateway/proxy.hpp"
#include "reticulum/identity.hpp"
#include "support/support.hpp"

namespace tessera {

namespace {

using gateway::Address;

[[noreturn]] void usage_error(nb::handle args, const std::string& message) {
    args.attr("parser").attr("error")(message);
    throw std::logic_error("argparse's error() returned");
}

gateway::ProxyOptions proxy_options(nb::handle args) {
    gateway::ProxyOptions options;
    std::string listen = nb::cast<std::string>(args.attr("listen"));
    auto address = gateway::parse_address(listen);
    if (!address) usage_error(args, "--listen " + listen + ": expected HOST:PORT with an IP address or localhost");
    options.listen = *address;
    for (nb::handle given : args.attr("forward")) {
        std::string text = nb::cast<std::string>(given);
        std::size_t equals = text.find('=');
        auto from = gateway::parse_address(std::string_view(text).substr(0, std::min(equals, text.size())));
        auto to = equals == std::string::npos ? std::nullopt
                                              : gateway::parse_mesh_target(std::string_view(text).substr(equals + 1));
        if (!from || !to) {
            usage_error(args, "--forward " + text + ": expected HOST:PORT=HASH:PORT, HASH 32 hexadecimal digits");
        }
        options.forwards.push_back({*from, *to});
    }
    options.timeout = nb::cast<double>(args.attr("timeout"));
    if (!(options.timeout > 0)) usage_error(args, "--timeout must be positive");
    long max_connections = nb::cast<long>(args.attr("max_connections"));
    if (max_connections < 1) usage_error(args, "--max-connections must be at least 1");
    options.max_connections = static_cast<std::size_t>(max_connections);
    if (!nb::cast<bool>(args.attr("allow_remote"))) {
        std::vector<Address> all{options.listen};
        for (const auto& forward : options.forwards) all.push_back(forward.listen);
        for (const Address& a : all) {
            if (!a.loopback()) {
                usage_error(args, a.text() + " is reachable from other hosts; --allow-remote lets the proxy listen there");
            }
        }
    }
    return options;
}

// Waits for Ctrl-C (KeyboardInterrupt), the GIL released between looks.
void wait_for_interrupt() {
    for (;;) {
        {
            nb::gil_scoped_release release;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
    }
}

int proxy_cli() {
    nb::object args = cli_parsers().attr("proxy_arguments")();
    gateway::ProxyOptions options = proxy_options(args);
    nb::object identity = nb::none();
    if (nb::cast<bool>(args.attr("identify"))) {
        std::string path = rns::identity_path_or_default(args.attr("identity"));
        identity = cli_identity(path, [&path] { return rns::load_or_create_identity(path); });
    }
    cli_stack(args);
    gateway::Proxy proxy(options, identity);
    try {
        proxy.start();
    } catch (const std::system_error& e) {
        write_stderr_line(nb::str(("Error: cannot listen: " + std::string(e.what())).c_str()));
        return 1;
    }
    std::vector<Address> bound = proxy.bound();
    for (const Address& a : bound) {
        if (!a.loopback()) {
            write_stderr_line(nb::str(("Warning: tessera-proxy listens on " + a.text() +
                                       ", which other hosts can reach: whoever reaches it browses the mesh through it")
                                          .c_str()));
        }
    }
    write_stderr_line(nb::str(("tessera-proxy listening on http://" + bound[0].text()).c_str()));
    for (std::size_t i = 0; i < options.forwards.size(); ++i) {
        write_stderr_line(nb::str(("tessera-proxy forwarding http://" + bound[i + 1].text() + " to " +
                                   options.forwards[i].target.name())
                                      .c_str()));
    }
    try {
        wait_for_interrupt();
    } catch (nb::python_error& e) {
        proxy.stop();
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    }
    return 0;
}

}  // namespace

void init_proxy(nb::module_& m) {
    m.def("_cli", &proxy_cli, "Run the proxy command line; returns the exit status.");
}

}  // namespace tessera

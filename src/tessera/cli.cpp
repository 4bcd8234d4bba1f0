// The command lines of tessera.server and tessera.client.
//
// Plan. Each command line is one asynchronous `main` (the module's `main`)
// run by `_cli` on a new event loop; its steps read in order, top to
// bottom. Everything runs on the thread of that loop; the server's and the
// stack's own threads do the serving meanwhile. No locks of their own.
// Worst cases: bad arguments end the process with status 2 and one
// "Error: ..." line (argparse's own usage errors also exit 2); Ctrl-C while
// serving stops the server and exits 0.
#include "awaitable.hpp"
#include "support.hpp"
#include "types.hpp"

namespace tessera {

// ===========================================================================
// server command line

namespace {

// What the server command line keeps while it runs.
struct ServerCli {
    nb::object stack;   // the stack's instance, referenced until main ends
    nb::object server;
};

// A usage error found after parsing (a port out of range, an identity file
// that is not one): one line, status 2.
[[noreturn]] void exit_with_error(nb::python_error& error) {
    write_stderr_line(nb::str("Error: ") + text_of(error.value()));
    PyErr_SetObject(PyExc_SystemExit, nb::int_(2).ptr());
    throw nb::python_error();
}

nb::object hello_world_handler() {
    return nb::cpp_function([](nb::handle) { return make_response(200, "Hello world!"); }, nb::name("hello_world"));
}

// Parse the arguments, start the stack, make the server with its one handler.
ServerCli set_up_server() {
    nb::module_ argparse = nb::module_::import_("argparse");
    nb::object parser = argparse.attr("ArgumentParser")(nb::arg("description") = "HTTP/1.1 server over Reticulum");
    nb::object integer = nb::module_::import_("builtins").attr("int");
    parser.attr("add_argument")("port", nb::arg("type") = integer, nb::arg("help") = "Port number");
    parser.attr("add_argument")("--config", nb::arg("help") = "RNS config directory");
    parser.attr("add_argument")("--identity", nb::arg("help") = "Identity file path");
    parser.attr("add_argument")("-v", "--verbose", nb::arg("action") = "store_true",
                                nb::arg("help") = "Enable verbose logging");
    nb::object args = parser.attr("parse_args")();

    // The server first: a bad port is reported before the stack starts.
    ServerCli cli;
    nb::object server_type = nb::module_::import_("tessera.server").attr("HttpServer");
    try {
        cli.server = server_type(nb::arg("port") = args.attr("port"), nb::arg("identity_path") = args.attr("identity"));
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_ValueError)) exit_with_error(e);
        throw;
    }
    cli.server.attr("set_default_handler")(hello_world_handler());
    cli.stack = start_stack_keeping_sigint(config_dir(args.attr("config")), nb::cast<bool>(args.attr("verbose")));
    return cli;
}

void announce_server(nb::handle server) {
    write_stderr_line(nb::str("Server listening on HTTP.") + text_of(server.attr("port")));
    write_stderr_line(nb::str("Destination hash: ") + text_of(server.attr("destination_hash")));
}

Step stop_server(const ServerCli& cli, nb::object error);

// While the server runs, wait a second at a time. Whatever ends the wait,
// the server is stopped; Ctrl-C is no error.
Step keep_alive(const ServerCli& cli) {
    if (!nb::cast<bool>(cli.server.attr("is_running"))) return stop_server(cli, nb::object());
    return Step::await(
        nb::module_::import_("asyncio").attr("sleep")(1),
        [cli](nb::object) { return keep_alive(cli); },
        [cli](nb::python_error& e) {
            return stop_server(cli, e.matches(PyExc_KeyboardInterrupt) ? nb::object() : nb::borrow(e.value()));
        });
}

// Stops the server, then raises `error` when there is one.
Step stop_server(const ServerCli& cli, nb::object error) {
    return Step::await(cli.server.attr("stop")(), [error](nb::object) {
        if (error.is_valid()) reraise(error);
        return Step::done();
    });
}

nb::object server_main() {
    return make_async([] {
        ServerCli cli = set_up_server();
        return Step::await(
            cli.server.attr("start")(),
            [cli](nb::object) {
                announce_server(cli.server);
                return keep_alive(cli);
            },
            [](nb::python_error& e) -> Step {
                if (e.matches(PyExc_ValueError)) exit_with_error(e);
                throw std::move(e);
            });
    });
}

}  // namespace

void init_server_cli(nb::module_& m) {
    m.def("main", &server_main);
    m.def("_cli", [] { return run_cli(server_main); }, "Run the server command line; returns the exit status.");
}

}  // namespace tessera

// The command lines of tessera.server and tessera.client.
//
// Plan. Each command line is one asynchronous `main` (the module's `main`)
// run by `_cli` on a new event loop; its steps read in order, top to
// bottom. Everything runs on the thread of that loop; the server's and the
// stack's own threads do the serving meanwhile. No locks of their own.
// Worst cases: bad arguments end the process with status 2 and one
// "Error: ..." line (argparse's own usage errors also exit 2); Ctrl-C while
// serving stops the server and exits 0.
#include <algorithm>
#include <string>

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
    parser.attr("add_argument")("--allow", nb::arg("metavar") = "FILE",
                                nb::arg("help") = "Admit only the identity hashes in FILE (one a line, # comments; "
                                                  "read again when it changes)");
    parser.attr("add_argument")("--announce-interval", nb::arg("metavar") = "SECONDS",
                                nb::arg("type") = nb::module_::import_("builtins").attr("float"),
                                nb::arg("default") = 1800.0,
                                nb::arg("help") = "Seconds between announces (default: 1800)");
    nb::object args = parser.attr("parse_args")();

    // The server first: a bad port is reported before the stack starts.
    ServerCli cli;
    nb::object server_type = nb::module_::import_("tessera.server").attr("HttpServer");
    try {
        cli.server = server_type(nb::arg("port") = args.attr("port"), nb::arg("identity_path") = args.attr("identity"),
                                 nb::arg("allow") = args.attr("allow"),
                                 nb::arg("announce_interval") = args.attr("announce_interval"));
    } catch (nb::python_error& e) {
        // A bad port or interval, an allow file that is missing or holds something else.
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_OSError)) exit_with_error(e);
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

// ===========================================================================
// client command line
//
// Plan. `python -m tessera.client DEST PORT [METHOD] [PATH]` runs main() on
// a new event loop: arguments and the destination are checked before the
// stack starts (usage errors exit 2), then one request is sent and its
// answer printed. The request suspends the loop's one task, so Ctrl-C
// cancels it at once (its link is torn down) and the program exits 130.
// Transport errors print one "Error: ..." line and exit 1.
namespace {

[[noreturn]] void client_exit(int status) {
    PyErr_SetObject(PyExc_SystemExit, nb::int_(status).ptr());
    throw nb::python_error();
}

[[noreturn]] void client_fail(nb::handle error, int status) {
    write_stderr_line(nb::str("Error: ") + text_of(error));
    client_exit(status);
}

// -H values: "Name: Value" or "Name=Value", whichever separator comes
// first. A name given again (in any case) adds its value to the first, as
// HTTP combines repeated fields.
nb::dict client_headers(nb::handle parser, nb::handle values) {
    nb::dict headers;
    nb::dict names;  // lower-cased name -> the name as first given
    if (values.is_none()) return headers;
    for (nb::handle value : values) {
        std::string text = nb::cast<std::string>(value);
        std::size_t sep = text.find_first_of(":=");
        if (sep == std::string::npos || sep == 0) {
            parser.attr("error")(nb::str("invalid header {!r}: expected 'Name: Value' or 'Name=Value'").format(value));
        }
        std::string rest = text.substr(sep + 1);
        if (text[sep] == ':') rest.erase(0, std::min(rest.find_first_not_of(" \t"), rest.size()));
        nb::str name(text.data(), sep);
        nb::str field(rest.data(), rest.size());
        nb::object key = name.attr("lower")();
        if (names.contains(key)) {
            nb::object first = names[key];
            headers[first] = nb::str("{}, {}").format(headers[first], field);
        } else {
            names[key] = name;
            headers[name] = field;
        }
    }
    return headers;
}

void client_print(nb::handle response, bool code_only) {
    nb::object out = nb::module_::import_("sys").attr("stdout");
    nb::object status = response.attr("status");
    if (code_only) {
        out.attr("write")(nb::str("{}\n").format(status));
        out.attr("flush")();
        return;
    }
    nb::str text = nb::str("{} {} {}\n").format(response.attr("version"), status, response.attr("reason"));
    for (nb::handle item : response.attr("headers").attr("items")()) {
        text = nb::str(text + nb::str("{}: {}\n").format(item[0], item[1]));
    }
    out.attr("write")(nb::str(text + nb::str("\n")));
    out.attr("flush")();  // the text first, so the body follows it on a pipe too
    nb::object body = response.attr("body");
    if (!body.is_none() && nb::len(body) > 0) out.attr("buffer").attr("write")(body);
    out.attr("flush")();
}

nb::object client_arguments() {
    nb::module_ argparse = nb::module_::import_("argparse");
    nb::object parser = argparse.attr("ArgumentParser")(nb::arg("description") = "HTTP/1.1 client over Reticulum");
    nb::object integer = nb::module_::import_("builtins").attr("int");
    parser.attr("add_argument")("destination", nb::arg("help") = "Server destination hash (hex, or <hex>)");
    parser.attr("add_argument")("port", nb::arg("type") = integer, nb::arg("help") = "Server port");
    parser.attr("add_argument")("method", nb::arg("nargs") = "?", nb::arg("default") = "GET",
                                nb::arg("help") = "HTTP method");
    parser.attr("add_argument")("path", nb::arg("nargs") = "?", nb::arg("default") = "/",
                                nb::arg("help") = "Request path");
    parser.attr("add_argument")("--config", nb::arg("help") = "RNS config directory");
    parser.attr("add_argument")("--identity", nb::arg("help") = "Identity file path");
    parser.attr("add_argument")("-v", "--verbose", nb::arg("action") = "store_true",
                                nb::arg("help") = "Enable verbose logging");
    parser.attr("add_argument")("-H", "--header", nb::arg("action") = "append",
                                nb::arg("help") = "Add header (Format: Name: Value)");
    parser.attr("add_argument")("--body", nb::arg("help") = "Request body");
    parser.attr("add_argument")("-r", "--response-code", nb::arg("action") = "store_true",
                                nb::arg("help") = "Print the response code and exit");
    parser.attr("add_argument")("--identify", nb::arg("action") = "store_true",
                                nb::arg("help") = "Identify to the server with the identity file (default: anonymous)");
    nb::object args = parser.attr("parse_args")();
    args.attr("headers") = client_headers(parser, args.attr("header"));
    return args;
}

nb::object client_main() {
    return make_async([]() {
        nb::object args = client_arguments();
        nb::module_ module = nb::module_::import_("tessera.client");
        nb::object client;
        try {  // a bad destination or port is a usage error, reported before the stack starts
            client = module.attr("HttpClient")(nb::arg("destination_hash") = args.attr("destination"),
                                               nb::arg("port") = args.attr("port"),
                                               nb::arg("identity_path") = args.attr("identity"),
                                               nb::arg("identify") = args.attr("identify"));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            client_fail(e.value(), 2);
        }
        start_stack_keeping_sigint(config_dir(args.attr("config")), nb::cast<bool>(args.attr("verbose")));
        nb::object body = args.attr("body");
        body = (body.is_none() || nb::len(body) == 0) ? nb::none() : body.attr("encode")("utf-8");
        nb::object request = client.attr("request")(nb::arg("path") = args.attr("path"),
                                                    nb::arg("method") = args.attr("method").attr("upper")(),
                                                    nb::arg("headers") = args.attr("headers"), nb::arg("body") = body);
        bool code_only = nb::cast<bool>(args.attr("response_code"));
        return Step::await(
            request,
            [client, code_only](nb::object response) -> Step {
                run_without_loop(client.attr("close")());
                client_print(response, code_only);
                client_exit(nb::cast<long>(response.attr("status")) < 400 ? 0 : 1);
            },
            [client, module](nb::python_error& e) -> Step {
                run_without_loop(client.attr("close")());
                // An identity file that is not one is a usage error.
                if (e.matches(PyExc_ValueError)) client_fail(e.value(), 2);
                if (!e.matches(module.attr("TransportError"))) rethrow(e);
                client_fail(e.value(), 1);
            });
    });
}

// Ctrl-C cancels the request and ends the loop with KeyboardInterrupt.
int client_cli() {
    try {
        nb::module_::import_("asyncio").attr("run")(client_main());
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        return 130;
    }
    return 0;
}

}  // namespace

void init_client_cli(nb::module_& m) {
    m.def("main", &client_main, "The client command line, as an awaitable.");
    m.def("_cli", &client_cli, "Run the client command line; returns the exit status.");
}

}  // namespace tessera

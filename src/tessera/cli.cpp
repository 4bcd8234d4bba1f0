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

#include "asgi.hpp"
#include "awaitable.hpp"
#include "embedded/cli_parsers_py.hpp"
#include "support.hpp"
#include "types.hpp"

namespace tessera {

// The command lines' argument parsers: cli_parsers.py, embedded at build
// time, run as a module of its own (made once per command line).
nb::object cli_parsers() {
    nb::module_ builtins = nb::module_::import_("builtins");
    nb::object module = nb::module_::import_("types").attr("ModuleType")("tessera._cli_parsers");
    nb::bytes source(embedded::cli_parsers_py, sizeof embedded::cli_parsers_py);
    nb::object code = builtins.attr("compile")(source, "tessera/cli_parsers.py", "exec");
    builtins.attr("exec")(code, module.attr("__dict__"));
    return module;
}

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
    nb::object args = cli_parsers().attr("server_arguments")();
    bool upstream = !args.attr("upstream").is_none();

    // The server first: a bad port is reported before the stack starts.
    ServerCli cli;
    nb::object server_type = nb::module_::import_("tessera.server").attr("HttpServer");
    try {
        if (!args.attr("app").is_none()) {
            nb::object app = import_app(nb::cast<std::string>(args.attr("app")), nb::cast<bool>(args.attr("factory")));
            cli.server = nb::module_::import_("tessera.asgi").attr("AsgiServer")(
                app, args.attr("port"), args.attr("identity"), nb::arg("interface") = args.attr("interface"),
                nb::arg("root_path") = args.attr("root_path"), nb::arg("allow") = args.attr("allow"),
                nb::arg("announce_interval") = args.attr("announce_interval"), nb::arg("name") = args.attr("name"));
            cli.stack = start_stack_keeping_sigint(config_dir(args.attr("config")), nb::cast<bool>(args.attr("verbose")));
            return cli;
        }
        cli.server = server_type(nb::arg("port") = args.attr("port"), nb::arg("identity_path") = args.attr("identity"),
                                 nb::arg("allow") = args.attr("allow"),
                                 nb::arg("announce_interval") = args.attr("announce_interval"),
                                 nb::arg("name") = args.attr("name"));
        if (upstream) {
            // Its own default handler, taking request bodies as they arrive, whatever their size.
            nb::module_::import_("tessera.server")
                .attr("Upstream")(args.attr("upstream"), nb::arg("keep_host") = args.attr("keep_host"),
                                  nb::arg("timeout") = args.attr("upstream_timeout").is_none()
                                                           ? nb::object(nb::float_(30.0))
                                                           : args.attr("upstream_timeout"))
                .attr("install")(cli.server);
        }
    } catch (nb::python_error& e) {
        // A bad port or interval, an allow file that is missing or holds something else,
        // an upstream that is not an http:// URL.
        // An application that cannot be imported, too.
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_OSError) || e.matches(PyExc_ImportError) ||
            e.matches(PyExc_AttributeError)) {
            exit_with_error(e);
        }
        throw;
    }
    if (!upstream) cli.server.attr("set_default_handler")(hello_world_handler());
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
    m.def("main", &server_main, nb::sig("def main() -> collections.abc.Awaitable[None]"));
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

// The request body: --body as text, --data as text, @FILE (opened) or @-
// (standard input), both of which go in pieces; a file's size is its
// Content-Length.
nb::object request_body(nb::handle args, nb::dict headers) {
    nb::object body = args.attr("body");
    nb::object data = args.attr("data");
    if (!data.is_none()) {
        std::string text = nb::cast<std::string>(data);
        if (text.starts_with("@")) {
            std::string name = text.substr(1);
            if (name == "-") return nb::module_::import_("sys").attr("stdin").attr("buffer");
            nb::object file = nb::module_::import_("builtins").attr("open")(name, "rb");
            nb::module_ os = nb::module_::import_("os");
            nb::object st = os.attr("fstat")(file.attr("fileno")());
            bool has_length = false;
            for (auto [key, value] : headers) {
                has_length = has_length || nb::cast<std::string>(key.attr("lower")()) == "content-length";
            }
            if (nb::cast<bool>(nb::module_::import_("stat").attr("S_ISREG")(st.attr("st_mode"))) && !has_length) {
                headers["Content-Length"] = text_of(st.attr("st_size"));
            }
            return file;
        }
        body = data;
    }
    return (body.is_none() || nb::len(body) == 0) ? nb::none() : body.attr("encode")("utf-8");
}

// curl -v's view of a head: each line behind `mark` on standard error.
void show_head(std::string_view mark, nb::handle text) {
    nb::object lines = text.attr("splitlines")();
    for (nb::handle line : lines) write_stderr_line(nb::str(mark.data(), mark.size()) + nb::str(line));
}

std::string answer_head_text(nb::handle response) {
    std::string text = nb::cast<std::string>(
        nb::str("{} {} {}\n").format(response.attr("version"), response.attr("status"), response.attr("reason")));
    for (nb::handle item : response.attr("headers").attr("items")()) {
        text += nb::cast<std::string>(nb::str("{}: {}\n").format(item[0], item[1]));
    }
    return text;
}

// Where a resumable download keeps the validator (ETag, else
// Last-Modified) of the answer its partial file came from; removed once
// the file is complete.
nb::object resume_note(nb::handle output) { return nb::str("{}.tessera-resume").format(output); }

void forget_resume_note(nb::handle output) {
    nb::module_ os = nb::module_::import_("os");
    nb::object note = resume_note(output);
    if (nb::cast<bool>(os.attr("path").attr("exists")(note))) os.attr("unlink")(note);
}

// One transfer of the command line: the answer's head, then its body to
// standard output or to -o FILE, with a progress bar on a terminal.
struct Transfer {
    nb::object args, client, module, response;
    nb::object out;       // where the body goes: a binary file
    nb::object progress;  // a tqdm bar, or None
    bool own_out = false;
    bool code_only = false;
    bool verbose = false;
    long long offset = 0;  // bytes of the -o file kept (resuming)
};
using TransferPtr = std::shared_ptr<Transfer>;

[[noreturn]] void transfer_done(const TransferPtr& t, int status) {
    if (!t->progress.is_none()) t->progress.attr("close")();
    if (t->own_out && t->out.is_valid()) t->out.attr("close")();
    run_without_loop(t->client.attr("close")());
    client_exit(status);
}

// The head is in: print it, open the output (appending to a partial file on
// 206, starting over otherwise), start the bar.
void open_output(const TransferPtr& t) {
    nb::handle r = t->response;
    long status = nb::cast<long>(r.attr("status"));
    nb::object headers = r.attr("headers");
    nb::object output = t->args.attr("output");
    nb::object sys = nb::module_::import_("sys");
    if (t->verbose) {
        show_head("< ", nb::str(answer_head_text(r).c_str()));
        write_stderr_line(nb::str("<"));
    }
    nb::object stdout_ = sys.attr("stdout");
    if (t->code_only) {
        stdout_.attr("write")(nb::str("{}\n").format(r.attr("status")));
    } else {
        stdout_.attr("write")(nb::str((answer_head_text(r) + "\n").c_str()));
    }
    stdout_.attr("flush")();
    if (output.is_none()) {
        t->out = stdout_.attr("buffer");
        return;
    }
    nb::module_ os = nb::module_::import_("os");
    bool resumed = t->offset > 0 && status == 206;
    if (resumed) {
        std::string range = nb::cast<std::string>(headers.attr("get")("content-range", ""));
        std::string expected = "bytes " + std::to_string(t->offset) + "-";
        if (!range.starts_with(expected)) {
            write_stderr_line(nb::str("Error: the answer resumes elsewhere: ") + nb::str(range.c_str()));
            transfer_done(t, 1);
        }
    }
    if (status == 416 && t->offset > 0) {  // the partial file is the whole file already
        std::string range = nb::cast<std::string>(headers.attr("get")("content-range", ""));
        if (range == "bytes */" + std::to_string(t->offset)) {
            forget_resume_note(output);
            transfer_done(t, 0);
        }
    }
    if (status >= 300 && t->offset > 0) {  // an error answer leaves the partial file alone
        t->out = nb::module_::import_("io").attr("BytesIO")();
        t->own_out = true;
        return;
    }
    nb::object validator = headers.attr("get")("etag");
    if (validator.is_none()) validator = headers.attr("get")("last-modified");
    nb::object builtins = nb::module_::import_("builtins");
    if (status / 100 == 2 && !validator.is_none()) {
        nb::object note = builtins.attr("open")(resume_note(output), "w");
        note.attr("write")(validator);
        note.attr("close")();
    }
    t->out = builtins.attr("open")(output, resumed ? "ab" : "wb");
    t->own_out = true;
    if (!resumed) t->offset = 0;
    if (nb::cast<bool>(sys.attr("stderr").attr("isatty")())) {
        nb::object total = nb::none();
        nb::object length = headers.attr("get")("content-length");
        if (!length.is_none()) total = nb::int_(nb::cast<long long>(nb::int_(length)) + t->offset);
        t->progress = nb::module_::import_("tqdm").attr("tqdm")(
            nb::arg("total") = total, nb::arg("initial") = t->offset, nb::arg("unit") = "B",
            nb::arg("unit_scale") = true, nb::arg("unit_divisor") = 1024, nb::arg("file") = sys.attr("stderr"),
            nb::arg("leave") = false);
    }
}

// The body, piece by piece, until its end.
Step copy_body(const TransferPtr& t) {
    return Step::await(
        t->response.attr("__anext__")(),
        [t](nb::object piece) {
            if (!t->code_only) t->out.attr("write")(piece);
            if (!t->progress.is_none()) t->progress.attr("update")(nb::len(piece));
            return copy_body(t);
        },
        [t](nb::python_error& e) -> Step {
            if (e.matches(PyExc_StopAsyncIteration)) {
                t->out.attr("flush")();
                nb::object output = t->args.attr("output");
                if (!output.is_none()) forget_resume_note(output);
                transfer_done(t, nb::cast<long>(t->response.attr("status")) < 400 ? 0 : 1);
            }
            if (t->out.is_valid()) t->out.attr("flush")();
            if (!e.matches(t->module.attr("TransportError"))) rethrow(e);
            write_stderr_line(nb::str("Error: ") + text_of(e.value()));
            transfer_done(t, 1);
        });
}

// Range and If-Range for a partial -o file (-C -).
void resume_headers(const TransferPtr& t, nb::dict headers) {
    nb::object output = t->args.attr("output");
    if (t->args.attr("resume").is_none()) return;
    nb::module_ os = nb::module_::import_("os");
    if (!nb::cast<bool>(os.attr("path").attr("isfile")(output))) return;
    t->offset = nb::cast<long long>(os.attr("path").attr("getsize")(output));
    if (t->offset == 0) return;
    headers["Range"] = nb::str("bytes={}-").format(t->offset);
    nb::object note = resume_note(output);
    if (nb::cast<bool>(os.attr("path").attr("isfile")(note))) {
        nb::object file = nb::module_::import_("builtins").attr("open")(note);
        headers["If-Range"] = file.attr("read")().attr("strip")();
        file.attr("close")();
    }
}

Step transfer(nb::object args, nb::module_ module, nb::object client);

nb::object client_main() {
    return make_async([]() {
        nb::object args = cli_parsers().attr("client_arguments")();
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
        return transfer(args, module, client);
    });
}

// Sends the request (its body in pieces when it is a file or standard
// input) and hands the answer's head and body to open_output / copy_body.
Step transfer(nb::object args, nb::module_ module, nb::object client) {
    auto t = std::make_shared<Transfer>();
    t->args = args;
    t->client = client;
    t->module = module;
    t->code_only = nb::cast<bool>(args.attr("response_code"));
    t->verbose = nb::cast<bool>(args.attr("verbose"));
    t->progress = nb::none();
    nb::object timeout = args.attr("timeout");
    if (!timeout.is_none()) {
        client.attr("_connect_timeout") = timeout;
        client.attr("_request_timeout") = timeout;
        client.attr("_read_timeout") = timeout;
    }
    nb::dict headers = nb::borrow<nb::dict>(args.attr("headers"));
    resume_headers(t, headers);
    nb::object body;
    try {
        body = request_body(args, headers);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        client_fail(e.value(), 2);
    }
    t->response = client.attr("stream")(nb::arg("method") = args.attr("method").attr("upper")(),
                                        nb::arg("path") = args.attr("path"), nb::arg("headers") = headers,
                                        nb::arg("body") = body);
    return Step::await(
        t->response.attr("__aenter__")(),
        [t](nb::object) {
            if (t->verbose) {
                show_head("> ", t->response.attr("_request_head").attr("decode")("utf-8", "replace"));
            }
            open_output(t);
            return copy_body(t);
        },
        [t](nb::python_error& e) -> Step {
            run_without_loop(t->client.attr("close")());
            // An identity file that is not one is a usage error.
            if (e.matches(PyExc_ValueError)) client_fail(e.value(), 2);
            if (!e.matches(t->module.attr("TransportError"))) rethrow(e);
            client_fail(e.value(), 1);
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
    m.def("main", &client_main, nb::sig("def main() -> collections.abc.Awaitable[None]"),
          "The client command line, as an awaitable.");
    m.def("_cli", &client_cli, "Run the client command line; returns the exit status.");
}

}  // namespace tessera

// The command lines of tessera.server and tessera.client.
//
// Plan. Each command line is one asynchronous `main` (the module's `main`)
// run by `_cli` on a new event loop; its steps read in order, top to
// bottom. Everything runs on the thread of that loop; the server's and the
// stack's own threads do the serving meanwhile. No locks of their own. The
// arguments are parsed by cli_parsers.py (embedded at build time).
// Worst cases: bad arguments, and files named by them that cannot be used
// (the identity, -o FILE, --data @FILE), end the process with status 2 and
// one "Error: ..." line before anything is sent (argparse's own usage errors
// also exit 2); a stack that cannot start, status 1; Ctrl-C while serving
// stops the server and exits 0.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "cli.hpp"

#include "asgi/asgi.hpp"
#include "embedded/cli_parsers_py.hpp"
#include "reticulum/embedded.hpp"
#include "reticulum/stack.hpp"
#include "server/files.hpp"
#include "support/awaitable.hpp"
#include "support/support.hpp"
#include "support/types.hpp"

namespace tessera {

nb::object cli_parsers() {
    nb::object module = nb::module_::import_("types").attr("ModuleType")("tessera._cli_parsers");
    rns::run_embedded(embedded::cli_parsers_py, "tessera/cli_parsers.py", module.attr("__dict__"));
    return module;
}

void cli_exit(const nb::handle& message, int status) {
    write_stderr_line(nb::str("Error: ") + text_of(message));
    PyErr_SetObject(PyExc_SystemExit, nb::int_(status).ptr());
    throw nb::python_error();
}

nb::object config_dir(nb::handle option) {
    if (!option.is_none()) return nb::borrow(option);
    return nb::module_::import_("os").attr("environ").attr("get")("RNS_CONFIG_PATH");
}

nb::object start_stack_keeping_sigint(nb::handle dir, bool verbose) {
    nb::module_ signal = nb::module_::import_("signal");
    nb::module_ threading = nb::module_::import_("threading");
    bool main_thread = threading.attr("current_thread")().is(threading.attr("main_thread")());
    nb::object previous = signal.attr("getsignal")(signal.attr("SIGINT"));
    nb::object instance;
    try {
        instance = rns::start_stack(dir, verbose);
    } catch (const rns::StackStartError& e) {
        write_stderr_line(nb::str(("Error: " + std::string(e.what())).c_str()));
        PyErr_SetObject(PyExc_SystemExit, nb::int_(1).ptr());
        throw nb::python_error();
    }
    // The stack installs Ctrl-C and SIGTERM handlers that end the process on
    // the spot; SIGTERM stops the program as Ctrl-C does.
    if (main_thread && !previous.is_none()) {
        signal.attr("signal")(signal.attr("SIGINT"), previous);
        signal.attr("signal")(signal.attr("SIGTERM"), signal.attr("default_int_handler"));
    }
    return instance;
}

int run_cli(const std::function<nb::object()>& main) {
    try {
        nb::module_::import_("asyncio").attr("run")(main());
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    }
    return 0;
}

nb::object cli_identity(const std::string& path, const std::function<nb::object()>& load) {
    try {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {  // before the stack's own complaint
            errno = EISDIR;
            PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
            throw nb::python_error();
        }
        return load();
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_ValueError)) cli_exit(e.value(), 2);  // names the file already
        if (!e.matches(PyExc_OSError)) throw;
        cli_exit(nb::str("cannot use the identity file {}: {}").format(path, e.value()), 2);
    }
}

nb::object cli_stack(nb::handle args) {
    try {
        return start_stack_keeping_sigint(config_dir(args.attr("config")), nb::cast<bool>(args.attr("verbose")));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        cli_exit(nb::str("cannot start Reticulum: {}").format(e.value()), 1);
    }
}

// ===========================================================================
// server command line

namespace {

// A file name as given on the command line, as the bytes the system takes.
std::string file_name_bytes(nb::handle name) {
    nb::bytes bytes = nb::borrow<nb::bytes>(nb::module_::import_("os").attr("fsencode")(name));
    return std::string(bytes.c_str(), bytes.size());
}

// What the server command line keeps while it runs.
struct ServerCli {
    nb::object stack;   // the stack's instance, referenced until main ends
    nb::object server;
};

nb::object hello_world_handler() {
    return nb::cpp_function([](nb::handle) { return make_response(200, "Hello world!"); }, nb::name("hello_world"));
}

// The server's options common to every kind of server the command line makes.
nb::kwargs server_options(nb::handle args) {
    nb::kwargs options;
    options["allow"] = args.attr("allow");
    options["announce_interval"] = args.attr("announce_interval");
    options["name"] = args.attr("name");
    options["idle_timeout"] = args.attr("idle_timeout");
    options["exchange"] = args.attr("exchange");
    if (!args.attr("max_request_size").is_none()) options["max_request_size"] = args.attr("max_request_size");
    return options;
}

// --app: the application, imported. An import string that names nothing is
// a usage error; an application whose own code fails to load, a failure.
nb::object application(nb::handle args) {
    std::string spec = nb::cast<std::string>(args.attr("app"));
    try {
        return import_app(spec, nb::cast<bool>(args.attr("factory")));
    } catch (const nb::builtin_exception& e) {  // not module:attribute
        cli_exit(nb::str(e.what()), 2);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError)) cli_exit(e.value(), 2);
        if (!e.matches(PyExc_Exception)) throw;
        cli_exit(nb::str("cannot load the application {}: {}: {}")
                     .format(spec, e.type().attr("__name__"), e.value()),
                 1);
    }
}

// Parse the arguments, make the server with its handler, load its identity,
// start the stack.
ServerCli set_up_server() {
    nb::object args = cli_parsers().attr("server_arguments")();
    bool upstream = !args.attr("upstream").is_none();
    bool directory = !args.attr("directory").is_none();

    // The server first: a bad port is reported before the stack starts.
    ServerCli cli;
    nb::object http_server;  // the HttpServer itself (an AsgiServer's own)
    try {
        if (!args.attr("app").is_none()) {
            nb::object app = application(args);
            cli.server = nb::module_::import_("tessera.asgi").attr("AsgiServer")(
                app, args.attr("port"), args.attr("identity"), nb::arg("interface") = args.attr("interface"),
                nb::arg("root_path") = args.attr("root_path"), **server_options(args));
            http_server = cli.server.attr("server");
        } else {
            cli.server = nb::module_::import_("tessera.server")
                             .attr("HttpServer")(args.attr("port"), args.attr("identity"), **server_options(args));
            http_server = cli.server;
        }
        if (upstream) {
            // Its own default handler, taking request bodies as they arrive, of any size
            // unless --max-request-size bounds them.
            nb::module_::import_("tessera.server")
                .attr("Upstream")(args.attr("upstream"), nb::arg("keep_host") = args.attr("keep_host"),
                                  nb::arg("timeout") = args.attr("upstream_timeout").is_none()
                                                           ? nb::object(nb::float_(30.0))
                                                           : args.attr("upstream_timeout"))
                .attr("install")(cli.server, nb::arg("max_size") = args.attr("max_request_size"));
        }
    } catch (nb::python_error& e) {
        // A bad port or interval, an allow file that is missing or holds something else,
        // an upstream that is not an http:// URL.
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_OSError)) cli_exit(e.value(), 2);
        throw;
    }
    if (directory) {
        std::string root = file_name_bytes(args.attr("directory"));
        struct stat st;
        if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            cli_exit(nb::str("--directory {}: not a directory").format(args.attr("directory")), 2);
        }
        http_server.attr("set_default_handler")(directory_handler(root));
    } else if (!upstream && args.attr("app").is_none()) {
        http_server.attr("set_default_handler")(hello_world_handler());
    }
    cli_identity(nb::cast<std::string>(http_server.attr("_identity_path")),
                 [&] { return http_server.attr("_load_or_create_identity")(); });
    cli.stack = cli_stack(args);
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
                if (e.matches(PyExc_ValueError)) cli_exit(e.value(), 2);
                if (!e.matches(PyExc_Exception)) throw std::move(e);
                // An application whose lifespan startup failed, or a stack that refused the destination.
                if (e.matches(PyExc_RuntimeError) || e.matches(PyExc_OSError)) cli_exit(e.value(), 1);
                cli_exit(nb::str("{}: {}").format(e.type().attr("__name__"), e.value()), 1);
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
// a new event loop: the arguments, the destination, the identity and the -o
// file are checked before the stack starts (usage errors exit 2), then the
// request is sent (again for each redirect followed with -L) and the answer
// written as it comes. The request suspends the loop's one task, so Ctrl-C
// cancels it at once (its link is torn down) and the program exits 130.
// Failures print one "Error: ..." line (none with -s) and exit 1.
//
// A partial -o file (-C -) is appended to only by a 206 whose Content-Range
// starts at its size, and replaced only by a 200 that brings a body; any
// other answer leaves the file and its resume note as they were.
namespace {

[[noreturn]] void client_exit(int status) {
    PyErr_SetObject(PyExc_SystemExit, nb::int_(status).ptr());
    throw nb::python_error();
}

nb::module_ os_module() { return nb::module_::import_("os"); }

// -o FILE is checked before the request goes: a directory, or a place where
// no file can be written, is a usage error.
void check_output(nb::handle output) {
    std::string path = file_name_bytes(output);
    struct stat st;
    int error = 0;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) error = EISDIR;
        else if (::access(path.c_str(), W_OK) != 0) error = errno;
    } else {
        std::size_t slash = path.find_last_of('/');
        std::string dir = slash == std::string::npos ? "." : path.substr(0, std::max<std::size_t>(slash, 1));
        if (::stat(dir.c_str(), &st) != 0) error = errno;
        else if (!S_ISDIR(st.st_mode)) error = ENOTDIR;
        else if (::access(dir.c_str(), W_OK | X_OK) != 0) error = errno;
    }
    if (error != 0) cli_exit(nb::str("cannot write {}: {}").format(output, std::strerror(error)), 2);
}

bool has_field(nb::handle headers, std::string_view name) {
    for (nb::handle key : headers) {
        if (http::iequals(utf8(key), name)) return true;
    }
    return false;
}

// The request body: --body as text, --data (or --json) as text, @FILE
// (opened) or @- (standard input), both of which go in pieces; a file's size
// is its Content-Length. Text goes as the bytes it was given in.
nb::object request_body(nb::handle args, nb::dict headers) {
    nb::object body = args.attr("body");
    nb::object data = args.attr("data");
    if (!data.is_none()) {
        if (nb::cast<bool>(data.attr("startswith")("@"))) {
            nb::object name = data.attr("removeprefix")("@");
            if (name.equal(nb::str("-"))) return nb::module_::import_("sys").attr("stdin").attr("buffer");
            nb::object file;
            try {
                file = nb::module_::import_("builtins").attr("open")(name, "rb");
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_OSError)) throw;
                cli_exit(e.value(), 2);
            }
            nb::object st = os_module().attr("fstat")(file.attr("fileno")());
            if (nb::cast<bool>(nb::module_::import_("stat").attr("S_ISREG")(st.attr("st_mode"))) &&
                !has_field(headers, "content-length")) {
                headers["Content-Length"] = text_of(st.attr("st_size"));
            }
            return file;
        }
        body = data;
    }
    return (body.is_none() || nb::len(body) == 0) ? nb::none() : os_module().attr("fsencode")(body);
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
    nb::object note = resume_note(output);
    if (nb::cast<bool>(os_module().attr("path").attr("exists")(note))) os_module().attr("unlink")(note);
}

// One run of the command line: the request as it goes (a redirect changes
// it), where the answer goes, and what the partial -o file holds.
struct Transfer {
    nb::object args, client, module, response;
    nb::object method, path, body;  // body: bytes, a binary file, standard input or None
    nb::dict headers;
    nb::object output;    // -o FILE, or None for standard output
    nb::object out;       // where the body goes: a binary file, or unset while nothing is to be written
    nb::object progress;  // a tqdm bar, or None
    bool own_out = false;
    bool code_only = false, verbose = false, body_only = false, follow = false;
    bool silent = false;        // -s: no progress bar, no head on standard error
    bool quiet_errors = false;  // -s without -S: no error line either
    int redirects = 0;
    long long offset = 0;    // bytes of the partial -o file (-C -)
    bool replacing = false;  // a 200 replaces the partial file once its body brings a byte
    nb::object failure;      // said (status 1) once the answer is written: a redirect not followed
};
using TransferPtr = std::shared_ptr<Transfer>;

[[noreturn]] void transfer_done(const TransferPtr& t, int status) {
    if (!t->progress.is_none()) t->progress.attr("close")();
    if (t->own_out && t->out.is_valid()) t->out.attr("close")();
    run_without_loop(t->client.attr("close")());
    client_exit(status);
}

// A failure: one line (unless -s), status 1.
[[noreturn]] void transfer_failed(const TransferPtr& t, nb::handle message) {
    if (!t->quiet_errors) write_stderr_line(nb::str("Error: ") + text_of(message));
    transfer_done(t, 1);
}

// Standard output gone (`| head`): the rest is not wanted.
[[noreturn]] void output_closed(const TransferPtr& t) {
    // Python's own flush at exit would fail again on the closed pipe.
    nb::module_ os = os_module();
    os.attr("dup2")(os.attr("open")(os.attr("devnull"), os.attr("O_WRONLY")), 1);
    transfer_failed(t, nb::str("standard output closed"));
}

// Opens the -o file (appending on a resumed 206), noting the answer's
// validator beside it for a later -C -.
void open_file(const TransferPtr& t, bool append) try {
    nb::object headers = t->response.attr("headers");
    nb::object validator = headers.attr("get")("etag");
    if (validator.is_none()) validator = headers.attr("get")("last-modified");
    nb::object builtins = nb::module_::import_("builtins");
    if (!append) {
        t->offset = 0;
        if (validator.is_none() || nb::cast<long>(t->response.attr("status")) / 100 != 2) {
            forget_resume_note(t->output);
        } else {
            nb::object note = builtins.attr("open")(resume_note(t->output), "w");
            note.attr("write")(validator);
            note.attr("close")();
        }
    }
    t->out = builtins.attr("open")(t->output, append ? "ab" : "wb");
    t->own_out = true;
} catch (nb::python_error& e) {  // checked before sending, but the disk may fill or the folder go
    if (!e.matches(PyExc_OSError)) throw;
    transfer_failed(t, nb::str("cannot write {}: {}").format(t->output, e.value()));
}

// The head is in: print it, decide where its body goes, start the bar.
void open_output(const TransferPtr& t) {
    nb::handle r = t->response;
    long status = nb::cast<long>(r.attr("status"));
    nb::object headers = r.attr("headers");
    nb::object sys = nb::module_::import_("sys");
    nb::object stdout_ = sys.attr("stdout");
    try {
        if (t->code_only) {
            stdout_.attr("write")(nb::str("{}\n").format(r.attr("status")));
        } else if (!t->body_only) {
            stdout_.attr("write")(nb::str((answer_head_text(r) + "\n").c_str()));
        } else if (!t->silent && !t->verbose) {  // -v has shown it already
            sys.attr("stderr").attr("write")(nb::str(answer_head_text(r).c_str()));
        }
        stdout_.attr("flush")();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_BrokenPipeError)) throw;
        output_closed(t);
    }
    if (t->code_only) return;  // no body is written anywhere, no -o file touched
    if (t->output.is_none()) {
        t->out = stdout_.attr("buffer");
    } else if (t->offset > 0) {  // a partial file: appended to, replaced, or left alone
        std::string range = nb::cast<std::string>(headers.attr("get")("content-range", ""));
        if (status == 206) {
            if (!range.starts_with("bytes " + std::to_string(t->offset) + "-")) {
                transfer_failed(t, nb::str("the answer resumes elsewhere ({}); {} is kept as it was").format(range, t->output));
            }
            open_file(t, true);
        } else if (status == 416 && range == "bytes */" + std::to_string(t->offset)) {
            forget_resume_note(t->output);  // the partial file is the whole file already
            transfer_done(t, 0);
        } else if (status == 200) {
            t->replacing = true;  // opened by the body's first byte
        } else {
            transfer_failed(t, nb::str("{} {} neither resumes nor replaces {}; it is kept as it was")
                                   .format(r.attr("status"), r.attr("reason"), t->output));
        }
    } else if (status == 206 && !has_field(t->headers, "range")) {
        transfer_failed(t, nb::str("206 Partial Content to a request without Range; {} is not written").format(t->output));
    } else {
        open_file(t, false);
    }
    if (!t->silent && nb::cast<bool>(sys.attr("stderr").attr("isatty")())) {
        long long initial = status == 206 ? t->offset : 0;
        nb::object total = nb::none();
        nb::object length = headers.attr("get")("content-length");
        if (!length.is_none()) total = nb::int_(nb::cast<long long>(nb::int_(length)) + initial);
        t->progress = nb::module_::import_("tqdm").attr("tqdm")(
            nb::arg("total") = total, nb::arg("initial") = initial, nb::arg("unit") = "B",
            nb::arg("unit_scale") = true, nb::arg("unit_divisor") = 1024, nb::arg("file") = sys.attr("stderr"),
            nb::arg("leave") = false);
    }
}

// The body, piece by piece, until its end.
Step copy_body(const TransferPtr& t) {
    return Step::await(
        t->response.attr("__anext__")(),
        [t](nb::object piece) {
            if (t->replacing && !t->out.is_valid() && nb::len(piece) > 0) open_file(t, false);
            try {
                if (t->out.is_valid()) t->out.attr("write")(piece);
            } catch (nb::python_error& e) {
                if (e.matches(PyExc_BrokenPipeError)) output_closed(t);
                if (!e.matches(PyExc_OSError)) throw;
                transfer_failed(t, nb::str("cannot write the body: {}").format(e.value()));
            }
            if (!t->progress.is_none()) t->progress.attr("update")(nb::len(piece));
            return copy_body(t);
        },
        [t](nb::python_error& e) -> Step {
            if (t->out.is_valid()) t->out.attr("flush")();
            if (!e.matches(PyExc_StopAsyncIteration)) {
                if (!e.matches(t->module.attr("TransportError"))) rethrow(e);
                transfer_failed(t, e.value());
            }
            if (t->replacing && !t->out.is_valid()) {
                transfer_failed(t, nb::str("the 200 answer brought no body; {} is kept as it was").format(t->output));
            }
            if (!t->output.is_none()) forget_resume_note(t->output);
            if (t->failure.is_valid()) transfer_failed(t, t->failure);
            transfer_done(t, nb::cast<long>(t->response.attr("status")) < 400 ? 0 : 1);
        });
}

// Range and If-Range for a partial -o file (-C -).
void resume_headers(const TransferPtr& t) {
    if (t->args.attr("resume").is_none()) return;
    nb::module_ os = os_module();
    if (!nb::cast<bool>(os.attr("path").attr("isfile")(t->output))) return;
    t->offset = nb::cast<long long>(os.attr("path").attr("getsize")(t->output));
    if (t->offset == 0) return;
    t->headers["Range"] = nb::str("bytes={}-").format(t->offset);
    nb::object note = resume_note(t->output);
    if (nb::cast<bool>(os.attr("path").attr("isfile")(note))) {
        nb::object file = nb::module_::import_("builtins").attr("open")(note);
        t->headers["If-Range"] = file.attr("read")().attr("strip")();
        file.attr("close")();
    }
}

// ---- redirects (-L) ----

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Where a Location leads on this site (the same destination and port):
// its path and query, or None for another site.
nb::object same_site_target(const TransferPtr& t, nb::handle location) {
    nb::module_ parse = nb::module_::import_("urllib.parse");
    nb::object host = nb::str("{}.rns").format(t->client.attr("_destination_hash").attr("hex")());
    long port = nb::cast<long>(t->client.attr("_port"));
    nb::object base = nb::str("http://{}:{}{}").format(host, port, t->path);
    nb::object url = parse.attr("urlsplit")(parse.attr("urljoin")(base, location));
    try {
        nb::object given = url.attr("port");
        if (!url.attr("scheme").equal(nb::str("http")) || !url.attr("hostname").equal(host) ||
            (given.is_none() ? 80 : nb::cast<long>(given)) != port) {
            return nb::none();
        }
    } catch (nb::python_error& e) {  // a port that is no number
        if (!e.matches(PyExc_ValueError)) throw;
        return nb::none();
    }
    nb::object path = url.attr("path");
    if (nb::len(path) == 0) path = nb::str("/");
    nb::object query = url.attr("query");
    if (nb::len(query) > 0) path = nb::str("{}?{}").format(path, query);
    return path;
}

Step send(const TransferPtr& t);

// The request a redirect asks for: 303 (and 301/302 after a POST) turns it
// into a GET without a body, as browsers and curl do; 307 and 308 send it
// again as it was.
void redirect_request(const TransferPtr& t, long status, nb::object path) {
    std::string method = nb::cast<std::string>(t->method);
    bool to_get = (status == 303 && method != "GET" && method != "HEAD") ||
                  ((status == 301 || status == 302) && method == "POST");
    t->path = std::move(path);
    if (to_get) {
        t->method = nb::str("GET");
        t->body = nb::none();
        for (const char* name : {"Content-Length", "Transfer-Encoding", "Content-Type"}) {
            for (nb::handle key : nb::list(t->headers.attr("keys")())) {
                if (http::iequals(utf8(key), name)) PyDict_DelItem(t->headers.ptr(), key.ptr());
            }
        }
    } else if (!t->body.is_none() && !nb::isinstance<nb::bytes>(t->body)) {
        // A body given in pieces (and closed once sent): a file is opened again, standard input cannot be.
        if (t->body.is(nb::module_::import_("sys").attr("stdin").attr("buffer"))) {
            transfer_failed(t, nb::str("a {} redirect needs the body again, and standard input cannot give it twice")
                                   .format(status));
        }
        t->body = nb::module_::import_("builtins").attr("open")(t->body.attr("name"), "rb");
    }
}

// The rest of a redirect's answer, read and dropped so the link serves the next request.
Step discard_rest_then_send(const TransferPtr& t) {
    return Step::await(
        t->response.attr("__anext__")(), [t](nb::object) { return discard_rest_then_send(t); },
        [t](nb::python_error& e) -> Step {
            if (!e.matches(PyExc_StopAsyncIteration)) {
                if (!e.matches(t->module.attr("TransportError"))) rethrow(e);
                transfer_failed(t, e.value());
            }
            return send(t);
        });
}

// The head of an answer is in: follow it when it redirects (-L), else write it.
Step answered(const TransferPtr& t) {
    long status = nb::cast<long>(t->response.attr("status"));
    if (t->verbose) {
        show_head("> ", t->response.attr("_request_head").attr("decode")("utf-8", "replace"));
        show_head("< ", nb::str(answer_head_text(t->response).c_str()));
        write_stderr_line(nb::str("<"));
    }
    nb::object location = t->response.attr("headers").attr("get")("location");
    if (t->follow && is_redirect(status) && !location.is_none()) {
        nb::object target = same_site_target(t, location);
        if (target.is_none()) {
            t->failure = nb::str("not following the redirect to another site: {}").format(location);
        } else {
            nb::object most = t->args.attr("max_redirs");
            if (PyObject_RichCompareBool(nb::int_(t->redirects).ptr(), most.ptr(), Py_GE) == 1) transfer_failed(t, nb::str("more than {} redirects").format(most));
            ++t->redirects;
            redirect_request(t, status, target);
            return discard_rest_then_send(t);
        }
    }
    open_output(t);
    return copy_body(t);
}

// Sends the request (its body in pieces when it is a file or standard
// input) and hands the answer's head to `answered`.
Step send(const TransferPtr& t) {
    t->response = t->client.attr("stream")(nb::arg("method") = t->method, nb::arg("path") = t->path,
                                           nb::arg("headers") = t->headers, nb::arg("body") = t->body);
    return Step::await(
        t->response.attr("__aenter__")(), [t](nb::object) { return answered(t); },
        [t](nb::python_error& e) -> Step {
            // A request that cannot be written (a header with a line break) is a usage error.
            if (e.matches(nb::module_::import_("tessera.types").attr("HttpSerializerError"))) {
                run_without_loop(t->client.attr("close")());
                cli_exit(e.value(), 2);
            }
            if (!e.matches(t->module.attr("TransportError"))) rethrow(e);
            transfer_failed(t, e.value());
        });
}

nb::object client_main() {
    return make_async([]() {
        auto t = std::make_shared<Transfer>();
        t->args = cli_parsers().attr("client_arguments")();
        nb::handle args = t->args;
        t->module = nb::module_::import_("tessera.client");
        nb::object port = args.attr("port");
        if (PyObject_RichCompareBool(port.ptr(), nb::int_(0).ptr(), Py_LT) == 1 ||
            PyObject_RichCompareBool(port.ptr(), nb::int_(65535).ptr(), Py_GT) == 1) {
            cli_exit(nb::str("port must be between 0 and 65535, not {}").format(port), 2);
        }
        try {  // a bad destination is a usage error, reported before the stack starts
            t->client = t->module.attr("HttpClient")(nb::arg("destination_hash") = args.attr("destination"),
                                                     nb::arg("port") = port,
                                                     nb::arg("identity_path") = args.attr("identity"),
                                                     nb::arg("identify") = args.attr("identify"),
                                                     nb::arg("exchange") = args.attr("exchange"));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            cli_exit(e.value(), 2);
        }
        t->method = args.attr("method").attr("upper")();
        t->path = args.attr("path");
        t->headers = nb::borrow<nb::dict>(args.attr("headers"));
        t->code_only = nb::cast<bool>(args.attr("response_code"));
        t->verbose = nb::cast<bool>(args.attr("verbose"));
        t->body_only = nb::cast<bool>(args.attr("body_only"));
        t->silent = nb::cast<bool>(args.attr("silent"));
        t->quiet_errors = t->silent && !nb::cast<bool>(args.attr("show_error"));
        t->follow = nb::cast<bool>(args.attr("location"));
        t->output = args.attr("output");
        t->progress = nb::none();
        if (!t->output.is_none()) check_output(t->output);
        resume_headers(t);
        t->body = request_body(args, t->headers);
        cli_identity(nb::cast<std::string>(t->client.attr("_identity_path")),
                     [&] { return t->client.attr("_load_or_create_identity")(); });
        nb::object timeout = args.attr("timeout");
        if (!timeout.is_none()) {
            t->client.attr("_connect_timeout") = timeout;
            t->client.attr("_request_timeout") = timeout;
            t->client.attr("_read_timeout") = timeout;
        }
        cli_stack(args);
        return send(t);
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

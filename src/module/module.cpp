// The package entry: builds `tessera` and its submodules inside this one
// extension and makes every module importable by its dotted name.
#include "cli.hpp"
#include "asgi/asgi.hpp"
#include "client/client.hpp"
#include "embedded/whitelist_py.hpp"
#include "gateway/upstream.hpp"
#include "reticulum/embedded.hpp"
#include "reticulum/stack.hpp"
#include "server/server.hpp"
#include "support/common.hpp"
#include "support/support.hpp"

namespace tessera {
namespace gateway {
void init_directory(nb::module_& m);  // gateway/directory.cpp
}

namespace {

// `python -m tessera.server` runs a module that lives in this extension, so
// its loader hands runpy a one-line bootstrap.
std::string bootstrap_for(const std::string& name) {
    return "from " + name + " import _cli\nraise SystemExit(_cli())\n";
}

// Loader (and finder, for the name list) of the modules defined here.
struct Loader {
    nb::object find_spec(const std::string& fullname, nb::handle, nb::handle) {
        if (fullname != "tessera.__whitelist") return nb::none();
        nb::object spec_type = nb::module_::import_("importlib.machinery").attr("ModuleSpec");
        return spec_type(fullname, nb::cast(this, nb::rv_policy::reference));
    }
    nb::object create_module(nb::handle) { return nb::none(); }
    void exec_module(nb::handle module) {
        std::string name = nb::cast<std::string>(module.attr("__name__"));
        if (name == "tessera.__whitelist") {
            rns::run_embedded(embedded::whitelist_py, "tessera/__whitelist", module.attr("__dict__"));
        }
    }
    nb::object get_code(const std::string& fullname) {
        if (fullname != "tessera.server" && fullname != "tessera.client" && fullname != "tessera.proxy") {
            return nb::none();
        }
        return nb::module_::import_("builtins")
            .attr("compile")(bootstrap_for(fullname), "<" + fullname + ">", "exec");
    }
    nb::object get_source(const std::string&) { return nb::none(); }
    bool is_package(const std::string&) { return false; }
};

nb::module_ submodule(nb::module_& package, const char* name, const char* doc, nb::handle loader) {
    nb::module_ sub = package.def_submodule(name, doc);  // also registered in sys.modules
    nb::object spec_type = nb::module_::import_("importlib.machinery").attr("ModuleSpec");
    // runpy makes the origin `sys.argv[0]` under `python -m`, and argparse
    // takes the program name from it.
    sub.attr("__spec__") = spec_type(sub.attr("__name__"), loader, nb::arg("origin") = sub.attr("__name__"));
    sub.attr("__loader__") = loader;
    return sub;
}

}  // namespace
}  // namespace tessera

NB_MODULE(tessera, m) {
    using namespace tessera;
    // Servers and clients may still be alive, serving links, when the interpreter exits.
    nb::set_leak_warnings(false);
    m.doc() = "tessera - HTTP/1.1 over Reticulum Network Stack.";
    nb::object version = nb::module_::import_("importlib.metadata").attr("version");
    m.attr("version") = version;
    m.attr("__version__") = version("tessera");  // no fallback: missing metadata fails the import
    m.attr("__path__") = nb::list();              // a package, so dotted names resolve

    nb::class_<Loader>(m, "_Loader")
        .def("find_spec", &Loader::find_spec, nb::arg("fullname"), nb::arg("path").none() = nb::none(),
             nb::arg("target").none() = nb::none())
        .def("create_module", &Loader::create_module)
        .def("exec_module", &Loader::exec_module)
        .def("get_code", &Loader::get_code)
        .def("get_source", &Loader::get_source)
        .def("is_package", &Loader::is_package);
    nb::object loader = nb::cast(Loader{});
    m.attr("_loader") = loader;
    nb::module_ sys = nb::module_::import_("sys");
    sys.attr("meta_path").attr("append")(loader);
    // runpy warns when `-m` names a module that importing its package already
    // created; here that is by design.
    nb::module_::import_("warnings").attr("filterwarnings")(
        "ignore", nb::arg("message") = "'tessera\\.(server|client|proxy)' found in sys.modules",
        nb::arg("category") = nb::module_::import_("builtins").attr("RuntimeWarning"));

    nb::module_ compat = submodule(m, "_compat", nullptr, loader);
    init_compat(compat);
    init_logging(m);
    init_async(m);
    rns::bind(m);
    nb::module_ types = submodule(m, "types",
                                  "HTTP/1.1 protocol parser and serializer.\n\n"
                                  "Based on RFC 9112 - HTTP/1.1 Message Syntax and Routing (June 2022)\n"
                                  "Uses llhttp for parsing.",
                                  loader);
    init_types(types);
    nb::module_ server = submodule(m, "server", "HTTP/1.1 server over RNS.", loader);
    init_server(server);
    init_server_cli(server);
    gateway::init_upstream(server);
    nb::module_ client = submodule(m, "client", "HTTP/1.1 client over RNS.", loader);
    init_client(client);
    init_client_cli(client);
    nb::module_ asgi = submodule(m, "asgi", "ASGI 3 and WSGI applications served over RNS.", loader);
    init_asgi(asgi);
    gateway::init_directory(m);
    nb::module_ proxy = submodule(m, "proxy", "HTTP proxy onto mesh hosts, for clients that know nothing of Reticulum.",
                                  loader);
    init_proxy(proxy);

    m.attr("HttpClient") = client.attr("HttpClient");
    m.attr("HttpServer") = server.attr("HttpServer");
    m.attr("HttpRequest") = types.attr("HttpRequest");
    m.attr("HttpResponse") = types.attr("HttpResponse");
    nb::list all;
    for (const char* name : {"HttpRequest", "HttpResponse", "HttpServer", "HttpClient"}) all.append(name);
    m.attr("__all__") = all;
}

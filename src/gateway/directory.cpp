// The HTTP destinations a node has heard announced, and the directory page
// that lists them.
//
// Plan. start() registers an announce handler with the stack (through the
// Reticulum layer); each announce whose app data are a tessera server's
// (reticulum/announce.hpp) and whose destination hash is the one of the "HTTP"
// destination for the announced port and identity is kept, the latest per
// hash. The check matters: the app data are the announcer's own words, and
// without it a peer could list itself under any port. At most kMaxSites are
// kept; past that the one heard longest ago goes.
//
// Threads. The stack calls the handler on a fresh thread per announce, with
// the GIL; it parses, computes the expected hash and the hops (Python
// calls), then takes the table's mutex only to store. sites() may run on any
// thread: it copies under that plain mutex, which no holder keeps across a
// Python call or a wait, so taking it with or without the GIL cannot
// deadlock. start() and stop() run with the GIL.
//
// Worst cases: a flood of valid announces from many identities costs a
// hash and a short table scan each (bounded by kMaxSites); an announce that
// arrives just after stop() is dropped by the `listening` flag; names are
// untrusted text and are escaped wherever they are written out.
#include "directory.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "reticulum/announce.hpp"
#include "reticulum/stack.hpp"
#include "support/support.hpp"

namespace tessera::gateway {
namespace {

constexpr std::size_t kMaxSites = 1000;

double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// What the handler shares with the Directory; the stack may call the handler
// after the Directory is gone.
struct Heard {
    std::mutex mutex;  // a leaf: see the plan
    bool listening = false;
    std::map<std::string, Site> sites;  // by hash

    void keep(Site site) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!listening) return;
        sites[site.hash] = std::move(site);
        if (sites.size() > kMaxSites) {
            auto oldest = std::min_element(sites.begin(), sites.end(),
                                           [](const auto& a, const auto& b) { return a.second.heard < b.second.heard; });
            sites.erase(oldest);
        }
    }
};

void receive(Heard& heard, nb::handle hash, nb::handle identity, nb::handle app_data) {
    try {
        if (!nb::isinstance<nb::bytes>(hash) || identity.is_none()) return;
        std::optional<rns::AnnouncedServer> server = rns::parse_announce_app_data(app_data);
        if (!server) return;
        if (!rns::http_destination_hash(identity, server->port).equal(hash)) return;
        Site site;
        site.hash = nb::cast<std::string>(hash.attr("hex")());
        site.name = server->name.value_or("");
        site.port = server->port;
        site.hops = rns::hops_to(hash);
        site.heard = wall_now();
        heard.keep(std::move(site));
    } catch (const std::exception&) {
        // Whatever else the network sent that the stack's calls refuse: not a site.
    }
}

std::string site_url(const Site& site) {
    std::string url = "http://" + site.hash + ".rns";
    if (site.port != 80) {
        url += ':';
        url += std::to_string(site.port);
    }
    return url + "/";
}

// A JSON string: quotes, backslashes and control characters escaped, and
// '<' too so the text never closes a script element it is pasted into;
// other text passes as the UTF-8 it is.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || c == '<' || byte == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string age_text(double seconds) {
    auto whole = static_cast<long>(std::max(seconds, 0.0));
    if (whole < 60) return std::to_string(whole) + " s ago";
    if (whole < 3600) return std::to_string(whole / 60) + " min ago";
    if (whole < 86400) return std::to_string(whole / 3600) + " h ago";
    return std::to_string(whole / 86400) + " d ago";
}

}  // namespace

struct Directory::State {
    std::shared_ptr<Heard> heard = std::make_shared<Heard>();
    nb::object handler;  // registered with the stack while started
};

Directory::Directory() : state_(new State) {}

Directory::~Directory() {
    if (state_->handler.is_valid()) {
        if (Py_IsInitialized()) {
            nb::gil_scoped_acquire gil;
            stop();
        } else {
            state_->handler.release();  // the interpreter is gone, and the handler with it
        }
    }
    delete state_;
}

void Directory::start() {
    if (state_->handler.is_valid()) return;
    std::shared_ptr<Heard> heard = state_->heard;
    {
        std::lock_guard<std::mutex> lock(heard->mutex);
        heard->listening = true;
    }
    state_->handler = rns::register_announce_handler(
        [heard](nb::handle hash, nb::handle identity, nb::handle app_data) { receive(*heard, hash, identity, app_data); });
}

void Directory::stop() {
    {
        std::lock_guard<std::mutex> lock(state_->heard->mutex);
        state_->heard->listening = false;
    }
    if (!state_->handler.is_valid()) return;
    nb::object handler = std::move(state_->handler);
    rns::deregister_announce_handler(handler);
}

std::vector<Site> Directory::sites() const {
    std::vector<Site> out;
    {
        std::lock_guard<std::mutex> lock(state_->heard->mutex);
        out.reserve(state_->heard->sites.size());
        for (const auto& entry : state_->heard->sites) out.push_back(entry.second);
    }
    std::sort(out.begin(), out.end(), [](const Site& a, const Site& b) { return a.heard > b.heard; });
    return out;
}

std::string directory_html(const std::vector<Site>& sites, const std::string& proxy_host) {
    std::string page =
        "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Mesh sites</title>\n"
        "<style>body{font-family:sans-serif;margin:2em}table{border-collapse:collapse}"
        "th,td{padding:.3em .8em;text-align:left}tbody tr:nth-child(odd){background:#f2f2f2}</style>\n"
        "</head><body>\n<h1>Mesh sites</h1>\n<p>HTTP destinations this node has heard announced, latest first. "
        "Each link opens through this proxy (" +
        html_escaped(proxy_host) + "). Also as <a href=\"/sites.json\">JSON</a>.</p>\n";
    if (sites.empty()) return page + "<p>No sites heard yet.</p>\n</body></html>\n";
    page += "<table><thead><tr><th>Name</th><th>Destination</th><th>Port</th><th>Hops</th><th>Last heard</th></tr>"
            "</thead><tbody>\n";
    double now = wall_now();
    for (const Site& site : sites) {
        std::string url = html_escaped(site_url(site));
        std::string name = site.name.empty() ? "<i>unnamed</i>" : html_escaped(site.name);
        page += "<tr><td><a href=\"" + url + "\">" + name + "</a></td><td><a href=\"" + url + "\"><code>" +
                html_escaped(site.hash) + "</code></a></td><td>" + std::to_string(site.port) + "</td><td>" +
                std::to_string(site.hops) + "</td><td>" + age_text(now - site.heard) + "</td></tr>\n";
    }
    return page + "</tbody></table>\n</body></html>\n";
}

std::string directory_json(const std::vector<Site>& sites) {
    std::string out = "{\"sites\": [";
    for (std::size_t i = 0; i < sites.size(); ++i) {
        const Site& site = sites[i];
        char heard[32];
        std::snprintf(heard, sizeof heard, "%.3f", site.heard);
        out += i ? ", " : "";
        out += "{\"name\": " + (site.name.empty() ? std::string("null") : json_string(site.name)) +
               ", \"hash\": " + json_string(site.hash) + ", \"port\": " + std::to_string(site.port) +
               ", \"hops\": " + std::to_string(site.hops) + ", \"heard\": " + heard +
               ", \"url\": " + json_string(site_url(site)) + "}";
    }
    return out + "]}\n";
}

// tessera._Directory: the directory without the proxy, for tests.
void init_directory(nb::module_& m) {
    nb::class_<Directory>(m, "_Directory", "The HTTP destinations heard announced (a proxy's directory).")
        .def(nb::init<>())
        .def("start", &Directory::start)
        .def("stop", &Directory::stop)
        .def("sites",
             [](const Directory& self) {
                 nb::list out;
                 for (const Site& site : self.sites()) {
                     nb::dict entry;
                     entry["name"] = site.name.empty() ? nb::none() : nb::object(nb::str(site.name.data(), site.name.size()));
                     entry["hash"] = site.hash;
                     entry["port"] = site.port;
                     entry["hops"] = site.hops;
                     entry["heard"] = site.heard;
                     entry["url"] = site_url(site);
                     out.append(entry);
                 }
                 return out;
             })
        .def("html", [](const Directory& self, const std::string& host) { return directory_html(self.sites(), host); },
             nb::arg("host"))
        .def("json", [](const Directory& self) { return directory_json(self.sites()); });
}

}  // namespace tessera::gateway

// The HTTP destinations a node has heard announced, for the proxy's
// directory page; the plan is in directory.cpp.
#pragma once

#include <string>
#include <vector>

namespace tessera::gateway {

// One destination heard: its hash as hex text, the name and port its
// announce carried, its hops away and when it was last heard (time.time()).
struct Site {
    std::string hash;
    std::string name;
    long port = 0;
    int hops = 0;
    double heard = 0;
};

// Hears the announces of HTTP destinations from start() to stop() and keeps
// the latest of each. start() and stop() need the GIL; sites() may run on any
// thread, GIL or not.
class Directory {
public:
    Directory();
    ~Directory();
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    void start();
    void stop();
    std::vector<Site> sites() const;  // most recently heard first

private:
    struct State;
    State* state_;
};

// The directory as a page and as JSON, for a proxy that clients reach at
// `proxy_host` ("host:port"); each site is a link that opens through it.
std::string directory_html(const std::vector<Site>& sites, const std::string& proxy_host);
std::string directory_json(const std::vector<Site>& sites);

}  // namespace tessera::gateway

// Placeholder until announces are heard: an empty directory.
#include "directory.hpp"

namespace tessera::gateway {

struct Directory::State {};

Directory::Directory() : state_(new State) {}
Directory::~Directory() { delete state_; }
void Directory::start() {}
void Directory::stop() {}
std::vector<Site> Directory::sites() const { return {}; }

std::string directory_html(const std::vector<Site>&, const std::string&) {
    return "<!doctype html><title>Mesh sites</title><p>No sites heard yet.</p>\n";
}
std::string directory_json(const std::vector<Site>&) { return "{\"sites\": []}\n"; }

}  // namespace tessera::gateway

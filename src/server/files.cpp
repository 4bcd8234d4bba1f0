// tessera.server.serve_file: a file answered the way web servers answer one.
//
// Plan. One function, run by a handler on the server's answer thread (or
// any thread; it holds the GIL throughout and keeps no state): stat the
// file, make its validators (an ETag from its modification time and size,
// Last-Modified), answer 304 when the request's conditions say the client
// has it, 206 for one satisfiable byte range (416 for one that is not),
// else 200. The body is the open file (seeked to the range's start) under
// its exact Content-Length, so the server sends it in pieces and closes it;
// answers to HEAD and 304 carry no file at all.
//
// Worst cases: a file that changes while it is sent (the length sent is
// the one stat gave; a file that shrank ends the link); several ranges in
// one Range field (answered 200 whole: a server may ignore Range); a date
// that does not parse (the condition is ignored, as HTTP says).
//
// directory_handler (tessera-server --directory DIR) maps a request's path
// onto the files under DIR: the query is dropped, each segment
// percent-decoded on its own; a ".." segment, a segment that decodes to a
// '/' or a NUL, and a path whose real location (symbolic links followed)
// lies outside DIR answer 404 before anything is opened. A folder answers
// its index.html, else a listing of what it holds within DIR.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files.hpp"
#include "support/support.hpp"
#include "support/types.hpp"

namespace tessera {

namespace {

// A field of the request, whatever the case of its name.
std::optional<std::string> field(nb::handle request, std::string_view name) {
    nb::object headers = request.attr("headers");
    if (headers.is_none()) return std::nullopt;
    for (nb::handle item : headers.attr("items")()) {
        nb::object key = nb::borrow(item[0]);
        if (!nb::isinstance<nb::str>(key)) continue;
        std::string_view k = utf8(key);
        if (http::iequals(k, name)) return nb::cast<std::string>(text_of(item[1]));
    }
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// If-None-Match: "*" or a list of entity tags, compared weakly (W/ ignored).
bool none_match_hits(std::string_view list, std::string_view etag) {
    if (trim(list) == "*") return true;
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view tag = trim(list.substr(0, comma));
        if (tag.starts_with("W/")) tag.remove_prefix(2);
        if (tag == etag) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// An HTTP date as seconds since the epoch, if it is one.
std::optional<long long> http_date(const std::string& text) {
    nb::module_ utils = nb::module_::import_("email.utils");
    try {
        nb::object parsed = utils.attr("parsedate_to_datetime")(text);
        if (parsed.attr("tzinfo").is_none()) return std::nullopt;
        return nb::cast<long long>(nb::module_::import_("math").attr("floor")(parsed.attr("timestamp")()));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

std::optional<std::uint64_t> number(std::string_view s) {
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

struct Range {
    bool valid = false;        // one well-formed byte range: otherwise the field is ignored
    bool satisfiable = false;
    std::uint64_t first = 0, last = 0;
};

// "bytes=a-b", "bytes=a-" or "bytes=-n" against a file of `size` bytes.
Range byte_range(std::string_view spec, std::uint64_t size) {
    Range r;
    spec = trim(spec);
    if (spec.size() < 6 || !http::iequals(spec.substr(0, 6), "bytes=")) return r;
    spec = trim(spec.substr(6));
    if (spec.find(',') != std::string_view::npos) return r;
    std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return r;
    std::string_view a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
    if (a.empty()) {  // the last n bytes
        std::optional<std::uint64_t> n = number(b);
        if (!n) return r;
        r.valid = true;
        r.satisfiable = *n > 0 && size > 0;
        if (r.satisfiable) {
            r.first = *n >= size ? 0 : size - *n;
            r.last = size - 1;
        }
        return r;
    }
    std::optional<std::uint64_t> first = number(a);
    std::optional<std::uint64_t> last = b.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : number(b);
    if (!first || !last || *last < *first) return r;
    r.valid = true;
    r.satisfiable = *first < size;
    if (r.satisfiable) {
        r.first = *first;
        r.last = std::min(*last, size - 1);
    }
    return r;
}

nb::object serve_file(nb::handle request, nb::handle path, nb::handle content_type) {
    nb::module_ os = nb::module_::import_("os");
    nb::module_ stat = nb::module_::import_("stat");
    nb::object st;
    try {
        st = os.attr("stat")(path);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_FileNotFoundError) && !e.matches(PyExc_NotADirectoryError)) throw;
    }
    if (!st.is_valid() || !nb::cast<bool>(stat.attr("S_ISREG")(st.attr("st_mode")))) {
        return make_response(404, "Not Found");
    }
    auto size = nb::cast<std::uint64_t>(st.attr("st_size"));
    auto mtime_ns = nb::cast<std::uint64_t>(st.attr("st_mtime_ns"));
    long long mtime = static_cast<long long>(mtime_ns / 1000000000ULL);
    std::string etag = nb::cast<std::string>(nb::str("\"{:x}-{:x}\"").format(mtime_ns, size));
    nb::object modified = nb::module_::import_("email.utils").attr("formatdate")(mtime, nb::arg("usegmt") = true);

    nb::dict headers;
    headers["ETag"] = etag;
    headers["Last-Modified"] = modified;
    std::string method = nb::cast<std::string>(text_of(request.attr("method")).attr("upper")());
    bool get = method == "GET", head = method == "HEAD";

    // Conditions: If-None-Match wins over If-Modified-Since.
    if (get || head) {
        bool fresh = false;
        if (std::optional<std::string> tags = field(request, "If-None-Match")) {
            fresh = none_match_hits(*tags, etag);
        } else if (std::optional<std::string> since = field(request, "If-Modified-Since")) {
            std::optional<long long> when = http_date(*since);
            fresh = when && mtime <= *when;
        }
        if (fresh) {
            nb::object answer = make_response(304, std::nullopt);
            answer.attr("headers") = headers;
            return answer;
        }
    }

    nb::object type = nb::borrow(content_type);
    if (type.is_none()) type = nb::module_::import_("mimetypes").attr("guess_type")(path)[0];
    if (type.is_none()) type = nb::str("application/octet-stream");
    headers["Content-Type"] = type;
    headers["Accept-Ranges"] = "bytes";

    int status = 200;
    std::uint64_t first = 0, length = size;
    std::optional<std::string> range = get ? field(request, "Range") : std::nullopt;
    if (range) {
        // If-Range: the range only if the client's copy is this one (a strong
        // tag equal to ours, or exactly our Last-Modified).
        if (std::optional<std::string> condition = field(request, "If-Range")) {
            std::string_view c = trim(*condition);
            bool same = (c.starts_with("\"") || c.starts_with("W/")) ? c == etag
                                                                      : c == utf8(modified);
            if (!same) range.reset();
        }
    }
    if (range) {
        Range r = byte_range(*range, size);
        if (r.valid && !r.satisfiable) {
            nb::object answer = make_response(416, "Range Not Satisfiable");
            headers["Content-Range"] = nb::str("bytes */{}").format(size);
            headers["Content-Type"] = "text/plain";
            answer.attr("headers") = headers;
            return answer;
        }
        if (r.valid) {
            status = 206;
            first = r.first;
            length = r.last - r.first + 1;
            headers["Content-Range"] = nb::str("bytes {}-{}/{}").format(r.first, r.last, size);
        }
    }
    headers["Content-Length"] = nb::str("{}").format(length);
    nb::object answer = make_response(status, std::nullopt);
    answer.attr("headers") = headers;
    if (head) return answer;  // the length says it all; no file to open
    nb::object file = nb::module_::import_("builtins").attr("open")(path, "rb");
    if (first > 0) file.attr("seek")(first);
    answer.attr("body") = file;
    return answer;
}

// ---- tessera-server --directory ----

// The real location of `path` (symbolic links followed), if it exists.
std::optional<std::string> real_path(const std::string& path) {
    std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

bool within(const std::string& path, const std::string& root) {
    return path == root || (path.starts_with(root) && (root == "/" || path[root.size()] == '/'));
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A path segment percent-decoded, or nothing when an escape is malformed.
std::optional<std::string> percent_decoded(std::string_view segment) {
    std::string out;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] != '%') {
            out += segment[i];
            continue;
        }
        int high = i + 2 < segment.size() ? hex_digit(segment[i + 1]) : -1;
        int low = high >= 0 ? hex_digit(segment[i + 2]) : -1;
        if (low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::string percent_encoded(std::string_view name) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Bytes of a file name as text for a page: UTF-8, anything else replaced.
std::string shown(const std::string& bytes) {
    nb::object text = nb::bytes(bytes.data(), bytes.size()).attr("decode")("utf-8", "replace");
    return std::string(utf8(text));
}

nb::object answer(int status, std::string_view body, nb::dict headers) {
    nb::object response = make_response(status, body);
    headers["Content-Type"] = status == 200 ? "text/html; charset=utf-8" : "text/plain";
    headers["Content-Length"] = std::to_string(body.size());
    response.attr("headers") = headers;
    return response;
}

// The page listing the folder `real` (within `root`) at `url_path`, which ends in '/'.
nb::object listing(const std::string& root, const std::string& real, const std::string& url_path) {
    std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
    if (DIR* dir = ::opendir(real.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            std::optional<std::string> target = real_path(real + "/" + name);
            struct stat st;
            if (!target || !within(*target, root) || ::stat(target->c_str(), &st) != 0) continue;
            entries.emplace_back(std::move(name), S_ISDIR(st.st_mode));
        }
        ::closedir(dir);
    }
    std::sort(entries.begin(), entries.end());
    std::string title = html_escaped("Index of " + shown(url_path));
    std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
                       "</title></head>\n<body><h1>" + title + "</h1>\n<ul>\n";
    if (url_path != "/") page += "<li><a href=\"../\">../</a></li>\n";
    for (const auto& [name, folder] : entries) {
        std::string slash = folder ? "/" : "";
        page += "<li><a href=\"" + html_escaped(percent_encoded(name)) + slash + "\">" +
                html_escaped(shown(name)) + slash + "</a></li>\n";
    }
    page += "</ul>\n</body></html>\n";
    return answer(200, page, nb::dict());
}

nb::object serve_from(nb::handle request, const std::string& root) {
    std::string method = nb::cast<std::string>(text_of(request.attr("method")).attr("upper")());
    if (method != "GET" && method != "HEAD") {
        nb::dict headers;
        headers["Allow"] = "GET, HEAD";
        return answer(405, "Method Not Allowed", headers);
    }
    // The raw target, decoded here segment by segment: request.path is decoded
    // already, and decoding it again would turn "%252e%252e" into "..".
    std::string target = nb::cast<std::string>(text_of(request.attr("target")));
    std::size_t end = target.find_first_of("?#");
    std::string query = end == std::string::npos ? "" : target.substr(end);
    std::string url_path = target.substr(0, end);
    if (!url_path.starts_with("/")) return answer(400, "Bad Request", nb::dict());
    std::string relative, decoded_path = "/";
    std::size_t start = 1;
    while (start <= url_path.size()) {
        std::size_t slash = std::min(url_path.find('/', start), url_path.size());
        std::optional<std::string> segment = percent_decoded(std::string_view(url_path).substr(start, slash - start));
        if (!segment) return answer(400, "Bad Request", nb::dict());
        if (*segment == ".." || segment->find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
            return answer(404, "Not Found", nb::dict());
        }
        if (!segment->empty() && *segment != ".") {
            relative += "/" + *segment;
            decoded_path += *segment + (slash < url_path.size() ? "/" : "");
        }
        start = slash + 1;
    }
    std::optional<std::string> real = real_path(root + relative);
    struct stat st;
    if (!real || !within(*real, root) || ::stat(real->c_str(), &st) != 0) return answer(404, "Not Found", nb::dict());
    if (!S_ISDIR(st.st_mode) && url_path.ends_with("/")) return answer(404, "Not Found", nb::dict());  // a file is no folder
    if (S_ISDIR(st.st_mode)) {
        if (!url_path.ends_with("/")) {  // so that the page's relative links resolve within it
            nb::dict headers;
            headers["Location"] = url_path + "/" + query;
            return answer(301, "Moved Permanently", headers);
        }
        std::optional<std::string> index = real_path(*real + "/index.html");
        struct stat ist;
        if (index && within(*index, root) && ::stat(index->c_str(), &ist) == 0 && S_ISREG(ist.st_mode)) {
            real = index;
        } else {
            return listing(root, *real, decoded_path);
        }
    }
    nb::object path = nb::steal(PyUnicode_DecodeFSDefaultAndSize(real->data(), static_cast<Py_ssize_t>(real->size())));
    if (!path.is_valid()) throw nb::python_error();
    return serve_file(request, path, nb::none());
}

}  // namespace

nb::object directory_handler(const std::string& root) {
    std::optional<std::string> real = real_path(root);
    if (!real) throw nb::value_error("--directory: the folder cannot be reached");
    std::string base = *real;
    return nb::cpp_function([base](nb::handle request) { return serve_from(request, base); },
                            nb::name("serve_directory"));
}

void init_files(nb::module_& m) {
    m.def("serve_file", &serve_file, nb::arg("request"), nb::arg("path"), nb::arg("content_type").none() = nb::none(),
          nb::sig("def serve_file(request: tessera.types.HttpRequest, path: str | os.PathLike[str], "
                  "content_type: str | None = None) -> tessera.types.HttpResponse"),
          "Answer a request with a file: Content-Length, Last-Modified, an ETag; 304 when\n"
          "If-None-Match or If-Modified-Since says the client has it; 206 with Content-Range\n"
          "for one byte range (416 when it cannot be satisfied), If-Range honoured; 404\n"
          "when `path` is not a regular file. The body is the open file, sent in pieces.\n\n"
          "Args:\n"
          "    request: The request being answered (its method and conditional fields).\n"
          "    path: The file.\n"
          "    content_type: The Content-Type; default: guessed from the file name,\n"
          "        else application/octet-stream.");
}

}  // namespace tessera

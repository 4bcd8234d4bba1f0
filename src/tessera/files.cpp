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
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support.hpp"
#include "types.hpp"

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

}  // namespace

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

// Rules for header fields that every side of tessera shares: case, tokens,
// comma-separated lists, the fields that belong to one connection and what
// a gateway passes on, and the body's length. Plain functions over field
// names and values; the server, client, ASGI and gateway code call these
// and spell none of them out again.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessera::http {

struct HeaderView {
    std::string_view name;
    std::string_view value;
};

// A header section as read: names as on the wire, repeated names kept apart.
using Fields = std::vector<std::pair<std::string, std::string>>;

// The names of the framing fields, as tessera writes them.
inline constexpr std::string_view kContentLength = "Content-Length";
inline constexpr std::string_view kTransferEncoding = "Transfer-Encoding";

// ASCII case, in which field names, tokens and codings are compared; bytes
// past 0x7F are never folded.
constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lower(std::string_view text);
bool iequals(std::string_view a, std::string_view b);

// A token (RFC 9110 5.6.2): one or more letters, digits and !#$%&'*+-.^_`|~.
// Methods, field names and the options of a list such as Connection are
// tokens; anything else in a method would be read as another request.
bool is_token(std::string_view text);

// The elements of a comma-separated list (RFC 9110 5.6.1), each trimmed of
// spaces and tabs; empty elements ("a,,b", a trailing comma) are skipped.
// Another `separator` for lists of parameters ("42; credit").
template <typename F>
void for_each_element(std::string_view list, F&& f, char separator = ',') {
    for (;;) {
        const std::size_t comma = list.find(separator);
        std::string_view element = list.substr(0, comma);
        while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) element.remove_prefix(1);
        while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) element.remove_suffix(1);
        if (!element.empty()) f(element);
        if (comma == std::string_view::npos) return;
        list.remove_prefix(comma + 1);
    }
}

// The last element of a list ("" when it has none).
std::string_view last_element(std::string_view list);

// Whether some field named `name` lists `token`, both in any case
// (Connection: close, Expect: 100-continue).
bool has_token(const Fields& fields, std::string_view name, std::string_view token);

// The value of the first field named `name` (in any case); nullopt without one.
std::optional<std::string_view> field(const Fields& fields, std::string_view name);

// A value of decimal digits (a Content-Length) as a number; nullopt when it
// is not one or does not fit.
std::optional<std::size_t> decimal(std::string_view digits);

// The body length a header section announces: its first Content-Length as
// a number; nullopt without one, or with one that is not a number.
std::optional<std::size_t> content_length(const Fields& fields);

// Whether the Transfer-Encoding fields list a coding besides chunked (gzip,
// say). The chunked coding is what a reader takes off; a body with another
// one left on cannot be framed anew without it.
bool other_codings(const Fields& fields);

// Fields about one connection only (RFC 9110 7.6.1), in any case: never
// passed on by a gateway. Transfer-Encoding is one: a gateway takes the
// chunked coding off what it reads and frames what it writes itself, so the
// framing it did not write never goes on.
bool hop_by_hop(std::string_view name);

// What a gateway passes on of a header section: every field but the
// hop-by-hop ones and those its Connection fields name, Content-Length
// excepted: the gateway sends the body with the length it came with, and
// a field that names it cannot take that away.
class EndToEnd {
public:
    explicit EndToEnd(const Fields& fields);
    // Whether a field of this name (any case) goes on.
    bool passes(std::string_view name) const;
    // Whether the Connection fields list this option, in any case ("close",
    // "keep-alive").
    bool lists(std::string_view option) const;

private:
    std::vector<std::string> options_;  // lower-cased
};

// The fields that go on, less those named in `also` (any case), as views
// into `fields`.
std::vector<HeaderView> end_to_end(const Fields& fields, std::initializer_list<std::string_view> also = {});

}  // namespace tessera::http

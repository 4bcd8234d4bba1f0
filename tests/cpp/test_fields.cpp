// The shared field rules, one table each: case, tokens, lists, Connection
// options, what a gateway passes on, the body's length and codings.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "http/fields.hpp"

using namespace tessera::http;

// Table-driven checks of the shared header-field helpers: ASCII-only case folding, token syntax,
// comma-list splitting, token lookup across repeated fields, hop-by-hop names, the end-to-end
// filter a gateway applies, Content-Length parsing and detection of transfer codings other than
// chunked. Each TEST walks its own table and compares one helper's answer with the expected
// column, so a new case is added as a row. The helpers take a Fields list of name/value pairs, and
// the end-to-end rows rely on repeated names keeping their order.
TEST(ascii_case_only) {
    struct Row {
        std::string_view a, b;
        bool equal;
    };
    const std::vector<Row> table = {
        {"Content-Length", "content-length", true},
        {"TRANSFER-ENCODING", "Transfer-Encoding", true},
        {"", "", true},
        {"Host", "Hos", false},
        {"x-a", "x_a", false},
        {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are no letters
        {"[", "{", false},
        {"\xC3\x89", "\xC3\xA9", false},  // É and é: bytes past ASCII are not folded
        {"chunked", "\xE2\x84\xAA" "chunked", false},
    };
    for (const Row& r : table) {
        // Both argument orders are checked, so the comparison must be symmetric, including when
        // one side is a prefix of the other as with Host and Hos.
        CHECK(iequals(r.a, r.b) == r.equal);
        CHECK(iequals(r.b, r.a) == r.equal);
        // lower must fold exactly as iequals compares: strings equal under iequals must lower to
        // the same bytes, and unequal ones must not.
        CHECK((lower(r.a) == lower(r.b)) == r.equal);
    }
    // Only the ASCII letters change; the space and the two bytes past ASCII are copied through as
    // they are.
    CHECK(lower("Keep-ALIVE \xC3\x89") == "keep-alive \xC3\x89");
}

TEST(tokens) {
    // The NUL row gives its view an explicit length of 3, since a view made from the literal alone
    // would end at the NUL.
    const std::vector<std::pair<std::string_view, bool>> table = {
        {"GET", true},
        {"M-SEARCH", true},
        {"x!#$%&'*+-.^_`|~09az", true},
        {"", false},
        {"GET /", false},
        {"a/b", false},
        {"a:b", false},
        {"a\"b", false},
        {"(a)", false},
        {"a,b", false},
        {"a\tb", false},
        {std::string_view("a\0b", 3), false},
        {"caf\xC3\xA9", false},
    };
    // The rows expect one non-token byte anywhere (space, slash, colon, quote, parenthesis, comma,
    // tab, NUL, a byte past ASCII) to fail the whole string, and the empty string to be no token.
    for (const auto& [text, token] : table) CHECK(is_token(text) == token);
}

TEST(comma_lists) {
    struct Row {
        std::string_view list;
        std::vector<std::string_view> elements;
    };
    const std::vector<Row> table = {
        {"", {}},
        {"close", {"close"}},
        {" \tclose\t ", {"close"}},
        {"keep-alive, Upgrade", {"keep-alive", "Upgrade"}},
        {",,a, ,b,", {"a", "b"}},
        {"gzip,chunked", {"gzip", "chunked"}},
        {"a b, c", {"a b", "c"}},  // spaces inside an element stay
    };
    for (const Row& r : table) {
        std::vector<std::string_view> got;
        // Spaces and tabs around each element are trimmed and empty elements skipped, so ",,a,
        // ,b," yields just a and b.
        for_each_element(r.list, [&](std::string_view e) { got.push_back(e); });
        CHECK(got == r.elements);
        // last_element must agree with the final element the callback saw, and gives an empty view
        // for a list with no elements.
        CHECK(last_element(r.list) == (r.elements.empty() ? std::string_view() : r.elements.back()));
    }
}

TEST(listed_tokens) {
    struct Row {
        Fields fields;
        std::string_view name, token;
        bool listed;
    };
    const std::vector<Row> table = {
        {{{"Connection", "close"}}, "Connection", "close", true},
        {{{"connection", "Keep-Alive, CLOSE"}}, "Connection", "close", true},
        {{{"Connection", "keep-alive"}, {"CONNECTION", " close "}}, "Connection", "close", true},
        {{{"Connection", "closed"}}, "Connection", "close", false},
        {{{"Connection", "not close"}}, "Connection", "close", false},
        {{{"X-Connection", "close"}}, "Connection", "close", false},
        {{{"Connection", ""}}, "Connection", "close", false},
        {{{"Expect", "100-Continue"}}, "Expect", "100-continue", true},
        {{}, "Connection", "close", false},
    };
    // Names match in any case and the token must be a whole list element in some field of that
    // name: "closed" and "not close" do not list close, while a second Connection field can.
    for (const Row& r : table) CHECK(has_token(r.fields, r.name, r.token) == r.listed);
}

TEST(hop_by_hop_names) {
    const std::vector<std::pair<std::string_view, bool>> table = {
        {"Connection", true},          {"Keep-Alive", true},          {"Proxy-Connection", true},
        {"TE", true},                  {"Trailer", true},             {"Transfer-Encoding", true},
        {"UPGRADE", true},             {"Proxy-Authenticate", true},  {"proxy-authorization", true},
        {"Content-Length", false},     {"Host", false},               {"Trailers", false},
        {"Authorization", false},      {"Set-Cookie", false},         {"", false},
    };
    // The plural Trailers and the empty name are not hop-by-hop; the Proxy- names and Keep-Alive
    // are, in any case.
    for (const auto& [name, hop] : table) CHECK(hop_by_hop(name) == hop);
}

TEST(end_to_end_fields) {
    struct Row {
        const char* what;
        Fields fields;
        std::vector<std::string_view> passed;  // names, in order
        bool close, keep_alive;
    };
    const std::vector<Row> table = {
        {"hop-by-hop dropped, whatever the case",
         {{"Host", "h"}, {"connection", "close"}, {"KEEP-ALIVE", "timeout=5"}, {"Transfer-Encoding", "chunked"},
          {"TE", "trailers"}, {"Upgrade", "h2c"}, {"Accept", "*/*"}},
         {"Host", "Accept"},
         true,
         false},
        {"named by Connection, over two fields and in any case",
         {{"Connection", "X-Trace, keep-alive"}, {"x-trace", "1"}, {"Connection", " X-Other"}, {"X-OTHER", "2"},
          {"X-Kept", "3"}},
         {"X-Kept"},
         false,
         true},
        {"Content-Length stays though Connection names it",
         {{"Connection", "content-length, etag"}, {"Content-Length", "3"}, {"ETag", "\"a\""}},
         {"Content-Length"},
         false,
         false},
        {"repeated fields keep their order", {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}, {"Set-Cookie", "Set-Cookie"}, false, false},
    };
    for (const Row& r : table) {
        std::vector<std::string_view> passed;
        for (const HeaderView& h : end_to_end(r.fields)) passed.push_back(h.name);
        // The row's description is printed only on a mismatch, so the failing row is named before
        // CHECK reports it.
        if (passed != r.passed) std::printf("  %s\n", r.what);
        CHECK(passed == r.passed);
        // EndToEnd answers whether the Connection fields list a token; the second row lists
        // keep-alive yet lists("Keep-Alive") is true, so the lookup ignores case.
        const EndToEnd ends(r.fields);
        CHECK(ends.lists("close") == r.close);
        CHECK(ends.lists("Keep-Alive") == r.keep_alive);
    }
    // Names the caller drops besides (a proxy sets its own Host), in any case.
    const Fields given = {{"host", "a"}, {"Expect", "100-continue"}, {"Content-Length", "3"}};
    // The second argument names extra fields to drop; host and Expect go though their case differs
    // from Host and expect, and the survivor keeps its value.
    const std::vector<HeaderView> passed = end_to_end(given, {"Host", "expect"});
    CHECK(passed.size() == 1 && passed[0].name == "Content-Length" && passed[0].value == "3");
}

TEST(body_length) {
    struct Row {
        Fields fields;
        // An empty optional means no usable length: a missing field, a chunked message without
        // one, or a value that is not plain decimal digits fitting in size_t.
        std::optional<std::size_t> length;
    };
    const std::vector<Row> table = {
        {{{"Content-Length", "0"}}, 0},
        {{{"content-length", "1234"}}, 1234},
        {{{"Content-Length", "007"}}, 7},
        {{{"Content-Length", "18446744073709551615"}}, SIZE_MAX},
        {{{"Content-Length", "18446744073709551616"}}, std::nullopt},  // does not fit
        {{{"Content-Length", ""}}, std::nullopt},
        {{{"Content-Length", "-1"}}, std::nullopt},
        {{{"Content-Length", "+1"}}, std::nullopt},
        {{{"Content-Length", " 1"}}, std::nullopt},
        {{{"Content-Length", "1a"}}, std::nullopt},
        {{{"Content-Length", "0x10"}}, std::nullopt},
        {{{"Host", "h"}, {"CONTENT-LENGTH", "5"}, {"Content-Length", "6"}}, 5},  // the first
        {{{"Transfer-Encoding", "chunked"}}, std::nullopt},
        {{}, std::nullopt},
    };
    // With repeated lengths the first field wins, as the 5 versus 6 row shows; the SIZE_MAX row
    // assumes a 64-bit size_t, where 18446744073709551615 is the largest value and one more
    // overflows.
    for (const Row& r : table) CHECK(content_length(r.fields) == r.length);
}

TEST(codings_besides_chunked) {
    const std::vector<std::pair<Fields, bool>> table = {
        {{}, false},
        {{{"Transfer-Encoding", "chunked"}}, false},
        {{{"transfer-encoding", " Chunked "}}, false},
        {{{"Transfer-Encoding", "gzip, chunked"}}, true},
        {{{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}, true},
        {{{"Transfer-Encoding", "chunked"}, {"TE", "gzip"}}, false},
        {{{"Content-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}, false},
    };
    // Only Transfer-Encoding counts, across every field of that name and in any case; a lone
    // chunked is no other coding, gzip beside it in the same field or another is, and TE and
    // Content-Encoding are not consulted.
    for (const auto& [fields, other] : table) CHECK(other_codings(fields) == other);
}

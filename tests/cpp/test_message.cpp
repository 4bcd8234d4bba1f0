// The byte form: framing fields whatever their case, and messages it refuses to write.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "http/message.hpp"

using namespace tessera::http;

namespace {

// Checks the request and response writer against exact expected bytes and against the error text
// it throws for messages it refuses. Each Case is turned into a MessageView by view_of and passed
// to write, which runs serialize, then serialized_size with serialize_into, and requires them to
// agree: the same bytes on success, and on refusal a throw from every entry point with the
// caller's buffer left untouched. The first table fixes how framing fields are written whatever
// the case of their names; the second pins the SerializeError text for each refused input.
struct Case {
    const char* name;
    // For a request these hold method, target and version; for a response, version, status and
    // reason, as the tables fill them.
    std::string first, second, third;
    std::vector<HeaderView> headers;
    // nullopt writes the head only: the rows then show no Content-Length appended and no chunk
    // data or last chunk written.
    std::optional<std::string_view> body = std::nullopt;
    // Defaulted so request rows can end after the headers or the body; true selects the response
    // start line.
    bool response = false;
};

MessageView view_of(const Case& c) { return {c.first, c.second, c.third, c.headers, c.body, c.response}; }

// Serialized all three ways, which must agree; the error text when refused.
struct Written {
    std::string bytes;
    // Empty when every pass succeeded and agreed; otherwise the thrown text, or a marker when the
    // passes differ.
    std::string error;
};

Written write(const Case& c) {
    const MessageView v = view_of(c);
    Written w;
    try {
        w.bytes = serialize(v);
    } catch (const SerializeError& e) {
        w.error = e.what();
        // The other two entry points refuse too, before writing anything.
        std::string out(64, '#');
        bool size_threw = false, into_threw = false;
        try { (void)serialized_size(v); } catch (const SerializeError&) { size_threw = true; }
        try { serialize_into(v, out.data()); } catch (const SerializeError&) { into_threw = true; }
        // The suffix makes the text differ from every expected refusal, so entry points that
        // refuse differently fail their row.
        if (!size_threw || !into_threw || out != std::string(64, '#')) w.error += " (not refused alike)";
        return w;
    }
    // The buffer is sized by serialized_size, and serialize_into must return a pointer exactly at
    // its end, so neither the size nor the write may be off by a byte.
    std::string into(serialized_size(v), '\0');
    // "passes disagree" matches no expected text, so such a case fails in either table.
    if (serialize_into(v, into.data()) != into.data() + into.size() || into != w.bytes) w.error = "passes disagree";
    return w;
}

}  // namespace

TEST(framing_fields_whatever_their_case) {
    // In these rows a chunked Transfer-Encoding drops any Content-Length and frames the body as
    // one hex-sized chunk followed by 0 CRLF CRLF; otherwise a given length is kept as written
    // even when it disagrees with the body (10 for abc), repeated equal lengths are written once,
    // and a length is appended only when a body is present and none was given.
    const std::vector<std::pair<Case, std::string>> table = {
        {{"lower-case names", "PUT", "/u", "HTTP/1.1", {{"transfer-encoding", "chunked"}, {"content-length", "1"}}, "abc"},
         "PUT /u HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
        {{"upper-case names", "PUT", "/u", "HTTP/1.1", {{"CONTENT-LENGTH", "9"}, {"TRANSFER-ENCODING", "Chunked"}}, "ab"},
         "PUT /u HTTP/1.1\r\nTRANSFER-ENCODING: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n"},
        {{"last coding chunked", "PUT", "/u", "HTTP/1.1", {{"Transfer-Encoding", "gzip, Chunked"}}, "abc"},
         "PUT /u HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
        {{"codings over two fields", "PUT", "/u", "HTTP/1.1",
          {{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", " chunked ,"}}, "a"},
         "PUT /u HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding:  chunked ,\r\n\r\n1\r\na\r\n0\r\n\r\n"},
        {{"repeated length written once", "POST", "/", "HTTP/1.1",
          {{"content-length", "3"}, {"X", "1"}, {"Content-Length", "3"}}, "abc"},
         "POST / HTTP/1.1\r\ncontent-length: 3\r\nX: 1\r\n\r\nabc"},
        {{"given length unchanged", "POST", "/", "HTTP/1.1", {{"Content-Length", "10"}}, "abc"},
         "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"},
        {{"length appended", "POST", "/", "HTTP/1.1", {{"Host", "x"}}, "hello"},
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"},
        {{"head only: chunked drops the length", "GET", "/", "HTTP/1.1",
          {{"Transfer-Encoding", "CHUNKED"}, {"Content-Length", "7"}}, std::nullopt},
         "GET / HTTP/1.1\r\nTransfer-Encoding: CHUNKED\r\n\r\n"},
        {{"head only: nothing added", "GET", "/", "HTTP/1.1", {{"Content-Length", "7"}, {"content-length", "7"}}, std::nullopt},
         "GET / HTTP/1.1\r\nContent-Length: 7\r\n\r\n"},
        {{"response", "HTTP/1.1", "200", "All fine", {{"Server", "t"}}, "ok", true},
         "HTTP/1.1 200 All fine\r\nServer: t\r\nContent-Length: 2\r\n\r\nok"},
        {{"empty reason", "HTTP/1.1", "200", "", {}, std::nullopt, true}, "HTTP/1.1 200 \r\n\r\n"},
        {{"tab and obs-text in a value", "GET", "/", "HTTP/1.1", {{"X", "a\tb \xff"}}, std::nullopt},
         "GET / HTTP/1.1\r\nX: a\tb \xff\r\n\r\n"},
        {{"every token character in a method", "!#$%&'*+-.^_`|~09AZaz", "/", "HTTP/1.1", {}},
         "!#$%&'*+-.^_`|~09AZaz / HTTP/1.1\r\n\r\n"},
        {{"extension method", "M-SEARCH", "*", "HTTP/1.1", {}}, "M-SEARCH * HTTP/1.1\r\n\r\n"},
    };
    for (const auto& [c, expected] : table) {
        const Written w = write(c);
        // The case name and any error are printed when either check below will fail.
        if (!w.error.empty() || w.bytes != expected) std::printf("  case: %s (%s)\n", c.name, w.error.c_str());
        CHECK(w.error.empty());
        CHECK(w.bytes == expected);
    }
}

TEST(unsafe_messages_are_refused) {
    // Values may carry tab and bytes past ASCII, by the earlier table, but not CR, LF or NUL;
    // names, methods, targets, versions and statuses are refused for the spaces, colons, tabs and
    // line breaks these rows insert.
    const std::vector<std::pair<Case, std::string>> table = {
        {{"CR LF in a value forges a field", "GET", "/", "HTTP/1.1", {{"X", "1\r\nHost: evil"}}}, "Invalid character in header value"},
        {{"bare LF in a value", "GET", "/", "HTTP/1.1", {{"X", "1\nY: 2"}}}, "Invalid character in header value"},
        {{"NUL in a value", "GET", "/", "HTTP/1.1", {{"X", std::string("a\0b", 3)}}}, "Invalid character in header value"},
        {{"space in a name", "GET", "/", "HTTP/1.1", {{"X Y", "1"}}}, "Invalid character in header name"},
        {{"colon in a name", "GET", "/", "HTTP/1.1", {{"Host: evil\r\nX", "1"}}}, "Invalid character in header name"},
        {{"tab in a name folds the line", "GET", "/", "HTTP/1.1", {{"X", "1"}, {"\tY", "2"}}}, "Invalid character in header name"},
        {{"colon alone in a name", "GET", "/", "HTTP/1.1", {{"X:Y", "1"}}}, "Invalid character in header name"},
        {{"empty name", "GET", "/", "HTTP/1.1", {{"", "1"}}}, "Empty header name"},
        {{"empty method", "", "/", "HTTP/1.1", {}}, "Empty method"},
        {{"space in a method", "GET /a", "/", "HTTP/1.1", {}}, "Invalid character in method"},
        {{"a path as the method (arguments swapped)", "/items/4", "GET", "HTTP/1.1", {}}, "Invalid character in method"},
        {{"a URL as the method", "http://h/", "/", "HTTP/1.1", {}}, "Invalid character in method"},
        {{"separators in a method", "GET(1)", "/", "HTTP/1.1", {}}, "Invalid character in method"},
        {{"quote in a method", "GET\"", "/", "HTTP/1.1", {}}, "Invalid character in method"},
        {{"colon in a method", "GET:", "/", "HTTP/1.1", {}}, "Invalid character in method"},
        {{"DEL in a method", "GET\x7f", "/", "HTTP/1.1", {}}, "Invalid character in method"},
        {{"non-ASCII method", "G\xc3\x89T", "/", "HTTP/1.1", {}}, "Invalid character in method"},
        {{"tab in a method", "GET\t", "/", "HTTP/1.1", {}}, "Invalid character in method"},
        {{"second request in a target", "GET", "/ HTTP/1.1\r\n\r\nGET /x", "HTTP/1.1", {}}, "Invalid character in target"},
        {{"space in a target", "GET", "/a b", "HTTP/1.1", {}}, "Invalid character in target"},
        {{"empty target: the version reads as one", "GET", "", "/admin HTTP/1.1", {}}, "Empty target"},
        {{"space in a version", "GET", "/", "HTTP/1.1 x", {}}, "Invalid character in version"},
        {{"CR LF in a version", "GET", "/", "HTTP/1.1\r\nX: 1", {}}, "Invalid character in version"},
        {{"LF in a reason", "HTTP/1.1", "200", "OK\nX: 1", {}, std::nullopt, true}, "Invalid character in reason"},
        {{"space in a status", "HTTP/1.1", "200 OK", "", {}, std::nullopt, true}, "Invalid character in status"},
        {{"empty version", "", "200", "OK", {}, std::nullopt, true}, "Invalid character in version"},
        {{"lengths disagree", "POST", "/", "HTTP/1.1", {{"Content-Length", "3"}, {"content-length", "4"}}, "abc"},
         "Conflicting Content-Length fields"},
        {{"lengths disagree without a body", "GET", "/", "HTTP/1.1", {{"Content-Length", "3"}, {"Content-Length", "03"}}},
         "Conflicting Content-Length fields"},
        {{"body, codings not ending in chunked", "PUT", "/", "HTTP/1.1", {{"Transfer-Encoding", "chunked, gzip"}}, "a"},
         "Transfer-Encoding must end in chunked for a message with a body"},
    };
    // Each row expects the exact SerializeError text; lengths are compared as written, so 3 and 03
    // conflict even with no body, and an empty response version reports an invalid character
    // rather than an empty field.
    for (const auto& [c, expected] : table) {
        const Written w = write(c);
        if (w.error != expected) std::printf("  case: %s (%s)\n", c.name, w.error.c_str());
        CHECK(w.error == expected);
    }
}

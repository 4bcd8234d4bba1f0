// Helpers shared by the fuzz targets: a failed check traps, so libFuzzer
// records the input as a crash.
#pragma once

#include "http/parser.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "check failed: %s\n", what);
    __builtin_trap();
}

#define FUZZ_CHECK(cond)                 \
    do {                                 \
        if (!(cond)) ::fuzz::fail(#cond); \
    } while (0)

inline bool same(const tessera::http::Message& a, const tessera::http::Message& b) {
    return a.method_seen == b.method_seen && a.method == b.method && a.url == b.url &&
           a.version_seen == b.version_seen && a.major == b.major && a.minor == b.minor &&
           a.status == b.status && a.reason_seen == b.reason_seen && a.reason == b.reason &&
           a.headers == b.headers && a.trailers == b.trailers && a.body == b.body &&
           a.complete == b.complete && a.upgrade == b.upgrade;
}

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return lower(x) == lower(y); });
}

// Whether a response's header section alone fixes its end: a lone
// Content-Length, or one Transfer-Encoding field that is chunked. Anything
// else may be read to the end of a chunk.
inline bool framed_by_fields(const tessera::http::Message& m) {
    std::size_t lengths = 0, codings = 0;
    bool chunked = false;
    for (const auto& [name, value] : m.headers) {
        if (iequals(name, "content-length")) ++lengths;
        if (iequals(name, "transfer-encoding")) {
            ++codings;
            chunked = iequals(value, "chunked");
        }
    }
    return codings == 0 ? lengths > 0 : (codings == 1 && chunked);
}

}  // namespace fuzz

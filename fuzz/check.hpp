// Helpers shared by the fuzz targets: a failed check traps, so libFuzzer
// records the input as a crash.
#pragma once

#include "http/parser.hpp"

#include <cstdio>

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
           a.headers == b.headers && a.body == b.body && a.complete == b.complete &&
           a.upgrade == b.upgrade;
}

}  // namespace fuzz

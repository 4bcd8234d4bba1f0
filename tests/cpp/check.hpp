// A tiny test harness: TEST registers a case, CHECK ends it on the first failure.
#pragma once

#include <cstdio>
#include <vector>

namespace check {

struct Case {
    const char* name;
    void (*run)();
};

// A function-local static, so registrations from TEST objects in any test file find the vector
// already built, whatever order the files initialize in.
inline std::vector<Case>& cases() {
    static std::vector<Case> all;
    return all;
}

// Total of failed CHECKs; main reads it before and after each case to decide pass or fail.
inline int& failures() {
    static int n = 0;
    return n;
}

struct Register {
    Register(const char* name, void (*run)()) { cases().push_back({name, run}); }
};

inline void fail(const char* file, int line, const char* expr) {
    std::printf("  %s:%d: CHECK(%s) failed\n", file, line, expr);
    ++failures();
}

}  // namespace check

#define TEST(name)                                        \
    static void name();                                   \
    static const check::Register name##_reg(#name, name); \
    static void name()

// The return leaves only the enclosing function, so a CHECK inside a helper ends the helper, not
// the test.
#define CHECK(expr)                                    \
    do {                                               \
        if (!(expr)) {                                 \
            check::fail(__FILE__, __LINE__, #expr);    \
            return;                                    \
        }                                              \
    } while (0)

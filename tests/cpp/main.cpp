/*
 * Runs the registered cases in registration order, marks a case failed if the failure count rose
 * during it, and exits 1 if any failed.
 */
#include "check.hpp"

int main() {
    int passed = 0, failed = 0;
    for (const check::Case& c : check::cases()) {
        int before = check::failures();
        c.run();
        if (check::failures() == before) {
            ++passed;
        } else {
            ++failed;
            std::printf("FAILED %s\n", c.name);
        }
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

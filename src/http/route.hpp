// Route patterns: a trailing "*" matches any suffix; anything else matches exactly.
#pragma once

#include <string_view>

namespace tessera::http {

inline bool match_pattern(std::string_view pattern, std::string_view path) {
    if (!pattern.empty() && pattern.back() == '*') {
        return path.starts_with(pattern.substr(0, pattern.size() - 1));
    }
    return pattern == path;
}

}  // namespace tessera::http

/*
 * Implements the shared field rules: ASCII case folding, token checks, list scanning through
 * for_each_element, lookups by name, decimal parsing and the gateway filter. EndToEnd lower-cases
 * the Connection options once when built, so passes() and lists() compare against stored strings.
 * end_to_end() builds one and returns views into the given fields, so its result is valid only
 * while those fields live.
 */
#include "fields.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace tessera::http {

namespace {

// The table is built at compile time and indexed by the byte read as unsigned, so control bytes
// and bytes past 0x7F stay false.
constexpr auto kTokenChars = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = t[c - 'A' + 'a'] = true;
    return t;
}();

// The names are in lower case, but hop_by_hop compares them with iequals, so the case of the name
// passed in does not matter.
constexpr std::string_view kHopByHop[] = {"connection", "keep-alive",         "proxy-connection",   "te",
                                          "trailer",    "transfer-encoding",  "upgrade",            "proxy-authenticate",
                                          "proxy-authorization"};

}  // namespace

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    // Folding never changes length, so strings of different sizes can be turned down before any
    // byte is compared.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool is_token(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return kTokenChars[static_cast<unsigned char>(c)]; });
}

std::string_view last_element(std::string_view list) {
    // Empty elements are skipped, so "a, " yields "a", and a list of nothing but commas and spaces
    // yields the empty view.
    std::string_view last;
    for_each_element(list, [&](std::string_view element) { last = element; });
    return last;
}

bool has_token(const Fields& fields, std::string_view name, std::string_view token) {
    bool found = false;
    for (const auto& [field_name, value] : fields) {
        if (!iequals(field_name, name)) continue;
        // Every field with the name is scanned, so "Connection: keep-alive" followed by
        // "Connection: close" still finds close.
        for_each_element(value, [&](std::string_view element) { found = found || iequals(element, token); });
    }
    return found;
}

std::optional<std::string_view> field(const Fields& fields, std::string_view name) {
    for (const auto& [field_name, value] : fields) {
        // Only the first match is returned; a repeated field with the same name is never looked
        // at.
        if (iequals(field_name, name)) return value;
    }
    return std::nullopt;
}

std::optional<std::size_t> decimal(std::string_view digits) {
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // "12a" parses up to the 'a' and is rejected by the end check; a value past SIZE_MAX sets an
    // error code.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return n;
}

std::optional<std::size_t> content_length(const Fields& fields) {
    const std::optional<std::string_view> value = field(fields, kContentLength);
    return value ? decimal(*value) : std::nullopt;
}

bool other_codings(const Fields& fields) {
    bool other = false;
    for (const auto& [name, value] : fields) {
        if (!iequals(name, kTransferEncoding)) continue;
        // "gzip, chunked" sets other; "chunked" alone, or no Transfer-Encoding field, leaves it
        // false.
        for_each_element(value, [&](std::string_view coding) { other = other || !iequals(coding, "chunked"); });
    }
    return other;
}

bool hop_by_hop(std::string_view name) {
    return std::any_of(std::begin(kHopByHop), std::end(kHopByHop), [&](std::string_view hop) { return iequals(name, hop); });
}

EndToEnd::EndToEnd(const Fields& fields) {
    for (const auto& [name, value] : fields) {
        if (!iequals(name, "Connection")) continue;
        for_each_element(value, [&](std::string_view option) { options_.push_back(lower(option)); });
    }
}

bool EndToEnd::passes(std::string_view name) const {
    if (hop_by_hop(name)) return false;
    // Content-Length is tested before the Connection options, so "Connection: content-length"
    // cannot remove it.
    if (iequals(name, kContentLength)) return true;
    return std::none_of(options_.begin(), options_.end(), [&](const std::string& option) { return iequals(name, option); });
}

bool EndToEnd::lists(std::string_view option) const {
    return std::any_of(options_.begin(), options_.end(), [&](const std::string& given) { return iequals(given, option); });
}

std::vector<HeaderView> end_to_end(const Fields& fields, std::initializer_list<std::string_view> also) {
    const EndToEnd ends(fields);
    std::vector<HeaderView> out;
    for (const auto& field : fields) {
        // Not a structured binding: clang before 16 cannot capture one.
        const std::string_view name = field.first;
        const bool named = std::any_of(also.begin(), also.end(), [&](std::string_view a) { return iequals(name, a); });
        // A name listed in `also` is dropped even when passes() would keep it.
        if (!named && ends.passes(name)) out.push_back({name, field.second});
    }
    return out;
}

}  // namespace tessera::http

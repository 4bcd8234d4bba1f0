/*
 * Turns one complete HTTP/1.x message into a compact byte form and back, using fixed tables of
 * methods, statuses, whole field lines and field names. Encoding first has the parser confirm the
 * message can be carried, then writes the start line as one or more bytes, each field line as a
 * code byte with any literals, a 0x00 end byte, and the body unchanged. Decoding runs the same
 * template walk twice: with Skip to find where the body starts, so that computed Content-Length
 * values are known, and then with Writer to produce the bytes under a size bound. Encoder and
 * decoder must use the same tables and the same host string, because a code byte means nothing
 * without them.
 */
#include "compact.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "message.hpp"
#include "parser.hpp"

namespace tessera::http::compact {

namespace {

// ---------------------------------------------------------------------------
// The table, version 1. It is on the wire: never reorder, change or remove an
// entry; a new entry takes a free code and a new version.
//
// Request start line, first byte MMMM V00R:
//   MMMM  kMethods index; 15: the start line follows as a literal (varint
//         length, bytes) and the low bits are 0
//   V     HTTP/1.1 (else HTTP/1.0)
//   R     the target is "/" (else the target follows as a literal)
// Response start line, first byte Viiiiiii:
//   V     HTTP/1.0 (else HTTP/1.1)
//   i     kStatuses index; 0: the code follows as two bytes (big-endian,
//         at most 999, written as three digits), then the reason as a
//         literal; 127: the start line follows as a literal (V is 0)
// Field lines, each a code byte:
//   0x00        end of the header section; the body is the rest
//   0x01-0x7F   kLines entry: fixed text, or a name with a computed value
//               (the Host naming the server, the body's length, a date as
//               four bytes of big-endian seconds since 1970)
//   0x80-0xBD   kNames name as listed, ": ", then the value as a literal
//   0xC0-0xFD   kNames name in lower case, likewise
//   0xFE        name as a literal, ": ", value as a literal
//   0xFF        the whole line as a literal
// Entries come from what tessera, curl, Chromium and Firefox, the Python
// clients (requests, httpx, aiohttp), Node's fetch, FastAPI/Starlette (lower
// case names), Flask and nginx send.

constexpr auto kMethods = std::to_array<std::string_view>({
    "GET",      "HEAD",      "POST",  "PUT",  "DELETE", "PATCH", "OPTIONS", "TRACE",
    "PROPFIND", "PROPPATCH", "MKCOL", "COPY", "MOVE",   "LOCK",  "UNLOCK"});

// A code and reason pair. An index is sent only when both match the start line exactly, which is
// why one code appears several times with different reasons.
struct Status {
    unsigned code;
    std::string_view reason;
};

// The reasons of RFC 9110, of Python's http.HTTPStatus before 3.13 (also
// Werkzeug's), and of nginx, where they differ.
constexpr auto kStatuses = std::to_array<Status>({
    {0, ""},  // 0: a literal code
    {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"}, {206, "Partial Content"},
    {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
    {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
    {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
    {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
    {412, "Precondition Failed"}, {413, "Content Too Large"}, {413, "Payload Too Large"},
    {413, "Request Entity Too Large"}, {414, "URI Too Long"}, {414, "Request-URI Too Long"},
    {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"}, {422, "Unprocessable Content"}, {422, "Unprocessable Entity"},
    {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
    {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {100, "Continue"},
    {203, "Non-Authoritative Information"}, {205, "Reset Content"}, {207, "Multi-Status"},
    {300, "Multiple Choices"}, {302, "Moved Temporarily"}, {405, "Not Allowed"}, {408, "Request Time-out"},
    {414, "Request-URI Too Large"}, {503, "Service Temporarily Unavailable"}, {504, "Gateway Time-out"},
    {507, "Insufficient Storage"},
});

// How a kLines entry gets its value on decode: the entry's own text, the caller's host, the body's
// byte count in decimal, or four input bytes formatted as a date.
enum class Value : unsigned char { fixed, host, length, date };

struct Line {
    std::string_view name;
    Value kind;
    std::string_view value;  // Value::fixed only
};

// Shorthand for an entry whose whole value is fixed text.
constexpr Line fixed(std::string_view name, std::string_view value) { return {name, Value::fixed, value}; }

// An entry's index is its code byte, so entry 0 stays empty and stands for the end byte.
// encode_field scans from index 1 and takes the first entry that matches.
constexpr auto kLines = std::to_array<Line>({
    {},  // 0x00: end of the header section
    {"Host", Value::host, {}},
    {"Content-Length", Value::length, {}},
    {"content-length", Value::length, {}},
    {"host", Value::host, {}},
    {"Date", Value::date, {}},
    {"date", Value::date, {}},
    {"Last-Modified", Value::date, {}},
    {"last-modified", Value::date, {}},
    {"If-Modified-Since", Value::date, {}},
    {"Expires", Value::date, {}},
    fixed("Accept", "*/*"),
    fixed("Accept", "application/json"),
    fixed("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;"
                    "q=0.8,application/signed-exchange;v=b3;q=0.7"),
    fixed("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"),
    fixed("Accept", "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8"),
    fixed("Accept", "image/avif,image/webp,image/png,image/svg+xml,image/*;q=0.8,*/*;q=0.5"),
    fixed("Accept", "text/css,*/*;q=0.1"),
    fixed("Accept", "application/json, text/plain, */*"),
    fixed("Accept-Encoding", "gzip, deflate"),
    fixed("Accept-Encoding", "gzip, deflate, br"),
    fixed("Accept-Encoding", "gzip, deflate, br, zstd"),
    fixed("Accept-Encoding", "gzip, deflate, zstd"),
    fixed("Accept-Encoding", "identity"),
    fixed("Accept-Encoding", "gzip"),
    fixed("Accept-Language", "en-US,en;q=0.9"),
    fixed("Accept-Language", "en-US,en;q=0.5"),
    fixed("Accept-Language", "en-US"),
    fixed("Accept-Ranges", "bytes"),
    fixed("Access-Control-Allow-Origin", "*"),
    fixed("Cache-Control", "no-cache"),
    fixed("Cache-Control", "max-age=0"),
    fixed("Cache-Control", "no-store"),
    fixed("Cache-Control", "no-cache, no-store, must-revalidate"),
    fixed("Cache-Control", "public, max-age=0"),
    fixed("Connection", "close"),
    fixed("Connection", "keep-alive"),
    fixed("Content-Encoding", "gzip"),
    fixed("Content-Encoding", "br"),
    fixed("Content-Type", "application/json"),
    fixed("Content-Type", "application/json; charset=utf-8"),
    fixed("Content-Type", "text/html"),
    fixed("Content-Type", "text/html; charset=utf-8"),
    fixed("Content-Type", "text/html; charset=UTF-8"),
    fixed("Content-Type", "text/plain"),
    fixed("Content-Type", "text/plain; charset=utf-8"),
    fixed("Content-Type", "application/octet-stream"),
    fixed("Content-Type", "application/x-www-form-urlencoded"),
    fixed("Content-Type", "text/css"),
    fixed("Content-Type", "text/css; charset=utf-8"),
    fixed("Content-Type", "application/javascript"),
    fixed("Content-Type", "text/javascript"),
    fixed("Content-Type", "text/javascript; charset=utf-8"),
    fixed("Content-Type", "application/xml"),
    fixed("Content-Type", "image/png"),
    fixed("Content-Type", "image/jpeg"),
    fixed("Content-Type", "image/gif"),
    fixed("Content-Type", "image/svg+xml"),
    fixed("Content-Type", "image/x-icon"),
    fixed("Content-Type", "image/webp"),
    fixed("Content-Type", "application/pdf"),
    fixed("Content-Type", "multipart/form-data"),
    fixed("DNT", "1"),
    fixed("Pragma", "no-cache"),
    fixed("Priority", "u=0, i"),
    fixed("Priority", "u=1"),
    fixed("Server", "nginx"),
    fixed("Upgrade-Insecure-Requests", "1"),
    fixed("Vary", "Accept-Encoding"),
    fixed("Vary", "Origin"),
    fixed("X-Content-Type-Options", "nosniff"),
    fixed("X-Frame-Options", "DENY"),
    fixed("X-Frame-Options", "SAMEORIGIN"),
    fixed("X-Requested-With", "XMLHttpRequest"),
    fixed("Expect", "100-continue"),
    fixed("Referrer-Policy", "strict-origin-when-cross-origin"),
    fixed("Referrer-Policy", "no-referrer"),
    fixed("accept", "*/*"),
    fixed("accept", "application/json"),
    fixed("accept-encoding", "gzip, deflate"),
    fixed("accept-encoding", "br, gzip, deflate"),
    fixed("accept-language", "*"),
    fixed("accept-ranges", "bytes"),
    fixed("connection", "keep-alive"),
    fixed("connection", "close"),
    fixed("content-type", "application/json"),
    fixed("content-type", "text/plain; charset=utf-8"),
    fixed("content-type", "text/html; charset=utf-8"),
    fixed("content-type", "application/octet-stream"),
    fixed("content-type", "text/event-stream; charset=utf-8"),
    fixed("sec-fetch-mode", "cors"),
    fixed("user-agent", "node"),
    fixed("server", "uvicorn"),
    fixed("vary", "Accept-Encoding"),
});

// Index i is sent as 0x80+i when the name matches exactly, or as 0xC0+i when it is this name with
// every letter lowered. The static_assert keeps the count at 62, so neither range reaches 0xBE or
// 0xFE.
constexpr auto kNames = std::to_array<std::string_view>({
    "Accept", "Accept-Encoding", "Accept-Language", "Accept-Ranges", "Access-Control-Allow-Headers",
    "Access-Control-Allow-Methods", "Access-Control-Allow-Origin", "Age", "Allow", "Authorization",
    "Cache-Control", "Connection", "Content-Disposition", "Content-Encoding", "Content-Language",
    "Content-Length", "Content-Location", "Content-Range", "Content-Security-Policy", "Content-Type",
    "Cookie", "Date", "DNT", "ETag", "Expect", "Expires", "Forwarded", "Host", "If-Match", "If-Modified-Since",
    "If-None-Match", "If-Range", "If-Unmodified-Since", "Keep-Alive", "Last-Modified", "Link", "Location",
    "Origin", "Pragma", "Priority", "Proxy-Authorization", "Range", "Referer", "Referrer-Policy",
    "Retry-After", "Server", "Set-Cookie", "Strict-Transport-Security", "TE", "Upgrade-Insecure-Requests",
    "User-Agent", "Vary", "Via", "WWW-Authenticate", "X-Content-Type-Options", "X-Forwarded-For",
    "X-Forwarded-Host", "X-Forwarded-Proto", "X-Frame-Options", "X-Powered-By", "X-Real-IP", "X-Request-ID"});

constexpr unsigned char kEnd = 0x00;
constexpr unsigned char kName = 0x80;
constexpr unsigned char kLowerName = 0xC0;
constexpr unsigned char kLiteralField = 0xFE;
constexpr unsigned char kLiteralLine = 0xFF;
constexpr unsigned kLiteralMethod = 15;
// Bits of a request's first byte: 0x08 selects the version, 0x01 the root target, and 0x06 is
// unused and must be zero when decoding.
constexpr unsigned char kHttp11 = 0x08, kRootTarget = 0x01, kRequestReserved = 0x06;
// In a response's first byte, the top bit marks HTTP/1.0 and the low seven bits hold the status
// index.
constexpr unsigned char kHttp10 = 0x80, kLiteralStatus = 0x7F;

// Keeps every code range inside its bits. kLines codes stay below 0x80, kNames fills 0x80-0xBD and
// 0xC0-0xFD, status indices stay below 127, and methods take 0-14, leaving 15 for the literal.
static_assert(kLines.size() <= 0x80 && kNames.size() == 0x3E && kStatuses.size() < kLiteralStatus &&
              kMethods.size() == kLiteralMethod);

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kColonSpace = ": ";

// ASCII-only lowering that ignores locale, so encoder and decoder agree byte for byte.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `s` is `name` in lower case.
bool is_lowered(std::string_view s, std::string_view name) {
    // Strings of different sizes never match. Otherwise each byte of s must equal the lowered byte
    // of name, so "content-type" matches "Content-Type" but "CONTENT-TYPE" does not.
    if (s.size() != name.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != lower(name[i])) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Dates (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT") as seconds since 1970.

constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Length of "Sun, 06 Nov 1994 08:49:37 GMT", the only shape read_date accepts.
constexpr std::size_t kDateSize = 29;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counting the year from March puts the leap day last, so January and February become months
    // 10 and 11 of the year before. For 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080,
    // and 4*146097+135080-719468 = 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Splits t into whole days and seconds of the day, turns the days back into year, month and day
// (the inverse of days_from_civil), and writes the IMF-fixdate form. Because t is 32-bit unsigned,
// the year always has four digits.
std::string format_date(std::uint32_t t) {
    const std::int64_t days = t / 86400;
    const unsigned secs = t % 86400;
    // Adding 719468 makes day 0 fall on 0000-03-01, the start of an era, so the era arithmetic
    // works on non-negative counts.
    const std::int64_t z = days + 719468;
    const std::int64_t era = z / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);

    std::string out;
    out.reserve(kDateSize);
    auto two = [&out](unsigned n) {
        out += static_cast<char>('0' + n / 10);
        out += static_cast<char>('0' + n % 10);
    };
    out += kWeekdays[static_cast<std::size_t>((days + 4) % 7)];  // 1970-01-01 was a Thursday
    out += ", ";
    two(d);
    out += ' ';
    out += kMonths[m - 1];
    out += ' ';
    // The year is written as two pairs of digits, century and then year within the century. This
    // is exact for the four-digit years a uint32 allows.
    two(static_cast<unsigned>(y / 100));
    two(static_cast<unsigned>(y % 100));
    out += ' ';
    two(secs / 3600);
    out += ':';
    two(secs / 60 % 60);
    out += ':';
    two(secs % 60);
    out += " GMT";
    return out;
}

// The seconds a date value stands for, when format_date gives it back exactly.
std::optional<std::uint32_t> read_date(std::string_view v) {
    // Reads fixed positions: day at 5, month name at 8, year at 12, hour at 17, minute at 20,
    // second at 23. The weekday, commas, colons and "GMT" are not checked here; the final
    // comparison with format_date catches them.
    if (v.size() != kDateSize) return std::nullopt;
    auto digits = [v](std::size_t at, std::size_t n) -> std::optional<unsigned> {
        unsigned x = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (v[i] < '0' || v[i] > '9') return std::nullopt;
            x = x * 10 + static_cast<unsigned>(v[i] - '0');
        }
        return x;
    };
    const auto day = digits(5, 2), year = digits(12, 4), hour = digits(17, 2), minute = digits(20, 2),
               second = digits(23, 2);
    unsigned month = 0;
    while (month < kMonths.size() && kMonths[month] != v.substr(8, 3)) ++month;
    // Years before 1970 are rejected, since the date travels as unsigned seconds since 1970. A day
    // of 31 is accepted here for every month and left to the round trip below.
    if (!day || !year || !hour || !minute || !second || month == kMonths.size() || *year < 1970 || *day < 1 ||
        *day > 31 || *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    const std::int64_t t =
        days_from_civil(*year, month + 1, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
    // A date later than four bytes of seconds can hold gets no date code. The field then falls
    // back to the name table or to a literal.
    if (t > UINT32_MAX) return std::nullopt;
    const auto seconds = static_cast<std::uint32_t>(t);
    // Only values that format_date reproduces byte for byte get a date code, which is what lets
    // decoding return the exact original text.
    if (format_date(seconds) != v) return std::nullopt;  // a wrong weekday, 31 Feb, other spacing
    return seconds;
}

// ---------------------------------------------------------------------------
// Encoding.

void put_varint(std::string& out, std::size_t n) {
    // LEB128: seven bits at a time, low bits first, with the high bit set on every byte but the
    // last. For example, 300 becomes 0xAC 0x02.
    while (n >= 0x80) {
        out += static_cast<char>((n & 0x7F) | 0x80);
        n >>= 7;
    }
    out += static_cast<char>(n);
}

// A varint length and then the raw bytes. An empty string costs one 0x00 byte.
void put_text(std::string& out, std::string_view s) {
    put_varint(out, s.size());
    out += s;
}

void put_byte(std::string& out, unsigned c) { out += static_cast<char>(c); }

// The size test leaves room for the method, a space and " HTTP/1.x", so the target may be empty.
// For example, "GET /a HTTP/1.1" becomes 0x08, then 0x02, '/', 'a'; "GET / HTTP/1.1" becomes the
// single byte 0x09.
void encode_request_line(std::string& out, std::string_view line) {
    for (unsigned m = 0; m < kMethods.size(); ++m) {
        const std::string_view method = kMethods[m];
        if (line.size() < method.size() + 10 || !line.starts_with(method) || line[method.size()] != ' ') continue;
        const std::string_view version = line.substr(line.size() - 9);
        // A table method followed by any other version stops the search. The break falls through
        // to the literal start line below.
        if (version != " HTTP/1.1" && version != " HTTP/1.0") break;
        const std::string_view target = line.substr(method.size() + 1, line.size() - method.size() - 10);
        const unsigned v = version.back() == '1' ? kHttp11 : 0;
        if (target == "/") {
            put_byte(out, m << 4 | v | kRootTarget);
        } else {
            put_byte(out, m << 4 | v);
            put_text(out, target);
        }
        return;
    }
    // A literal start line is the byte 0xF0 with its low nibble zero, as decode_request_line
    // requires, followed by the whole line as text.
    put_byte(out, kLiteralMethod << 4);
    put_text(out, line);
}

// The table forms need "HTTP/1.0 " or "HTTP/1.1 ", three characters, and a space at offset 12; the
// reason is everything after that and may be empty. For example, "HTTP/1.1 404 Not Found" is index
// 15, the single byte 0x0F, and 0x8F under HTTP/1.0.
void encode_status_line(std::string& out, std::string_view line) {
    const std::string_view version = line.substr(0, 9);
    if (line.size() >= 13 && (version == "HTTP/1.1 " || version == "HTTP/1.0 ") && line[12] == ' ') {
        unsigned code = 0;
        bool digits = true;
        for (char c : line.substr(9, 3)) {
            digits = digits && c >= '0' && c <= '9';
            code = code * 10 + static_cast<unsigned>(c - '0');
        }
        if (digits) {
            const unsigned v = version[7] == '0' ? kHttp10 : 0;
            const std::string_view reason = line.substr(13);
            for (unsigned i = 1; i < kStatuses.size(); ++i) {
                if (kStatuses[i].code == code && kStatuses[i].reason == reason) {
                    put_byte(out, v | i);
                    return;
                }
            }
            put_byte(out, v);
            put_byte(out, code >> 8);
            put_byte(out, code & 0xFF);
            put_text(out, reason);
            return;
        }
    }
    // The byte 0x7F with the top bit clear, then the whole line, for anything without the shape
    // above.
    put_byte(out, kLiteralStatus);
    put_text(out, line);
}

// Whether a kLines entry gives back `name: value` exactly; its date, if any, in `date`.
bool line_matches(const Line& e, std::string_view name, std::string_view value, std::string_view host,
                  std::size_t body_size, std::optional<std::uint32_t>& date) {
    // Names compare case included, which is why "Host" and "host" are separate entries. date is
    // assigned only for entries of the date kind.
    if (e.name != name) return false;
    switch (e.kind) {
        case Value::fixed: return e.value == value;
        case Value::host: return value == host;
        case Value::length: return value == std::to_string(body_size);
        // A date entry matches any value that read_date accepts. The seconds are left in date for
        // the caller to append.
        case Value::date: return (date = read_date(value)).has_value();
    }
    return false;
}

// Tries kLines first (one byte, or five with a date), then kNames with a literal value, then a
// literal name and value. For a 5-byte body, "Content-Length: 5" becomes 0x02, while
// "Content-Length: 6" becomes 0x8F followed by the literal "6".
void encode_field(std::string& out, std::string_view line, std::string_view host, std::size_t body_size) {
    const std::size_t colon = line.find(':');
    // An empty name, no colon, nothing after the colon, or anything but a single space after it
    // sends the whole line. Decoding always writes ": " for the other forms, so only this keeps
    // odd spacing exact.
    if (colon == 0 || colon == line.npos || colon + 1 == line.size() || line[colon + 1] != ' ') {
        put_byte(out, kLiteralLine);  // no "name: " (odd spacing, a folded line)
        put_text(out, line);
        return;
    }
    const std::string_view name = line.substr(0, colon), value = line.substr(colon + 2);
    for (unsigned i = 1; i < kLines.size(); ++i) {
        std::optional<std::uint32_t> date;
        if (!line_matches(kLines[i], name, value, host, body_size, date)) continue;
        put_byte(out, i);
        if (date) {
            // Four bytes, high byte first, matching the shift-left loop in decode_field.
            for (int shift = 24; shift >= 0; shift -= 8) put_byte(out, *date >> shift & 0xFF);
        }
        return;
    }
    for (unsigned i = 0; i < kNames.size(); ++i) {
        // An exact match gets the kName code and an all-lowercase match gets the kLowerName code.
        // Any other case mix falls through to the literal field.
        if (name == kNames[i] || is_lowered(name, kNames[i])) {
            put_byte(out, (name == kNames[i] ? kName : kLowerName) + i);
            put_text(out, value);
            return;
        }
    }
    put_byte(out, kLiteralField);
    put_text(out, name);
    put_text(out, value);
}

// Exactly one complete message, framed by its own length or by none, with no
// protocol switch: what the single-packet exchange may carry.
bool carried(Kind kind, std::string_view message) {
    MessageRef ref;
    if (parse_in_place(kind, message, ref).failure != Failure::none || !ref.complete || ref.upgrade) return false;
    for (const FieldRef& f : ref.headers) {
        if (iequals(f.name, "Transfer-Encoding")) return false;
    }
    return true;
}

// Requires the blank line. The head is everything before its first occurrence, and the body is
// everything after it, copied unchanged.
std::optional<std::string> encode(Kind kind, std::string_view message, std::string_view host) {
    const std::size_t end = message.find("\r\n\r\n");
    if (end == message.npos || !carried(kind, message)) return std::nullopt;
    std::string_view head = message.substr(0, end);
    const std::string_view body = message.substr(end + 4);
    std::string out;
    out.reserve(message.size());
    std::size_t eol = head.find(kCrlf);
    const std::string_view start = head.substr(0, eol);
    // The start line runs to the first CRLF, or through the whole head when there are no fields.
    kind == Kind::request ? encode_request_line(out, start) : encode_status_line(out, start);
    // Each pass drops the previous line and its CRLF. When no CRLF is left, the last field runs to
    // the end of the head and the loop ends after encoding it.
    while (eol != head.npos) {
        head.remove_prefix(eol + kCrlf.size());
        eol = head.find(kCrlf);
        encode_field(out, head.substr(0, eol), host, body.size());
    }
    // The body's length is not stored; after the end byte it runs to the end of the input.
    put_byte(out, kEnd);
    out += body;
    return out;
}

// ---------------------------------------------------------------------------
// Decoding: one walk over the compact form, run twice: first to find where
// the body starts (its length is a computed Content-Length), then to write.

struct Reader {
    // A cursor over the compact input. Each read checks bounds, so malformed input yields nullopt
    // instead of reading past the end.
    std::string_view in;
    std::size_t at = 0;

    std::optional<unsigned> byte() {
        if (at == in.size()) return std::nullopt;
        return static_cast<unsigned char>(in[at++]);
    }

    // A varint length and that many bytes, all within the input.
    std::optional<std::string_view> text() {
        std::size_t n = 0;
        // The shift cap stops the loop after nine bytes. Each partial length is checked against
        // the bytes left, so an oversized length fails as soon as it exceeds them.
        for (unsigned shift = 0;; shift += 7) {
            const std::optional<unsigned> b = byte();
            if (!b || shift > 56) return std::nullopt;
            n |= static_cast<std::size_t>(*b & 0x7F) << shift;
            if (n > in.size() - at) return std::nullopt;
            if (!(*b & 0x80)) break;
        }
        const std::string_view s = in.substr(at, n);
        at += n;
        return s;
    }
};

// Finds the start of the body, writing nothing.
struct Skip {
    // Same interface as Writer but discards everything, so decode_head can walk the input only to
    // learn the body's offset.
    void put(std::string_view) {}
    void put_lower(std::string_view) {}
};

// Writes the decoded bytes, up to a bound.
struct Writer {
    // out never grows past max. over is set by the first write that would cross the bound, and it
    // stays set so later writes are dropped.
    std::string out;
    std::size_t max;
    bool over = false;

    void put(std::string_view s) {
        // max - out.size() cannot wrap, because out never exceeds max.
        if (over || s.size() > max - out.size()) {
            over = true;
            return;
        }
        out += s;
    }
    void put_lower(std::string_view s) {
        // Only the bytes this call appended are lowered. If the write was refused, nothing is
        // touched.
        const std::size_t from = out.size();
        put(s);
        if (over) return;
        for (std::size_t i = from; i < out.size(); ++i) out[i] = lower(out[i]);
    }
};

template <typename Out>
bool decode_request_line(Reader& r, Out& out) {
    // The reserved bits must be zero, and a literal needs its low nibble zero, so only first bytes
    // that encode_request_line can produce are accepted.
    const std::optional<unsigned> first = r.byte();
    if (!first || (*first & kRequestReserved)) return false;
    const unsigned m = *first >> 4;
    if (m == kLiteralMethod) {
        const std::optional<std::string_view> line = r.text();
        if (!line || (*first & 0x0F)) return false;
        out.put(*line);
        return true;
    }
    // The root flag stands for the target "/"; otherwise the target is read as a literal.
    std::optional<std::string_view> target = "/";
    if (!(*first & kRootTarget) && !(target = r.text())) return false;
    out.put(kMethods[m]);
    out.put(" ");
    out.put(*target);
    out.put(*first & kHttp11 ? " HTTP/1.1" : " HTTP/1.0");
    return true;
}

template <typename Out>
bool decode_status_line(Reader& r, Out& out) {
    // A literal status line needs its top bit clear, and index 0 reads an explicit code and
    // reason.
    const std::optional<unsigned> first = r.byte();
    if (!first) return false;
    const unsigned i = *first & 0x7F;
    if (i == kLiteralStatus) {
        const std::optional<std::string_view> line = r.text();
        if (!line || (*first & kHttp10)) return false;
        out.put(*line);
        return true;
    }
    out.put(*first & kHttp10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    if (i == 0) {
        const std::optional<unsigned> hi = r.byte(), lo = r.byte();
        if (!hi || !lo) return false;
        const unsigned code = *hi << 8 | *lo;
        const std::optional<std::string_view> reason = r.text();
        // A code above 999 is rejected because it cannot be written in three digits.
        if (code > 999 || !reason) return false;
        // Zero-padded, so code 7 gives "007". This matches the encoder, which always read three
        // digit characters.
        const char digits[3] = {static_cast<char>('0' + code / 100), static_cast<char>('0' + code / 10 % 10),
                                static_cast<char>('0' + code % 10)};
        out.put({digits, 3});
        out.put(" ");
        out.put(*reason);
        return true;
    }
    // Indices from the table's size up to 126 have no entry and are rejected.
    if (i >= kStatuses.size()) return false;
    // Every table code from index 1 on has three digits, so to_string gives three characters.
    const std::string code = std::to_string(kStatuses[i].code);
    out.put(code);
    out.put(" ");
    out.put(kStatuses[i].reason);
    return true;
}

// One field line (the code already read); false when malformed.
template <typename Out>
bool decode_field(Reader& r, unsigned code, std::string_view host, std::size_t body_size, Out& out) {
    // Code 0 never arrives here because decode_head stops on it. Codes between kLines.size() and
    // 0x7F, 0xBE and 0xBF, and 0xFE-0xFF are handled further down or rejected.
    if (code < kLines.size()) {
        const Line& e = kLines[code];
        out.put(e.name);
        out.put(kColonSpace);
        switch (e.kind) {
            case Value::fixed: out.put(e.value); break;
            case Value::host: out.put(host); break;
            // body_size is 0 during the Skip pass and the real size on the write pass. It changes
            // only the written text, so the offset found by the first pass still holds.
            case Value::length: out.put(std::to_string(body_size)); break;
            case Value::date: {
                std::uint32_t t = 0;
                for (int k = 0; k < 4; ++k) {
                    const std::optional<unsigned> b = r.byte();
                    if (!b) return false;
                    t = t << 8 | *b;
                }
                out.put(format_date(t));
                break;
            }
        }
        return true;
    }
    if (code >= kName && code < kName + kNames.size()) {
        out.put(kNames[code - kName]);
    } else if (code >= kLowerName && code < kLowerName + kNames.size()) {
        out.put_lower(kNames[code - kLowerName]);
    } else if (code == kLiteralField) {
        const std::optional<std::string_view> name = r.text();
        if (!name) return false;
        out.put(*name);
    } else if (code == kLiteralLine) {
        const std::optional<std::string_view> line = r.text();
        if (!line) return false;
        out.put(*line);
        return true;
    } else {
        return false;  // a code no entry has
    }
    // The table name, the lowered name and the literal name all share this literal value and the
    // ": " separator.
    const std::optional<std::string_view> value = r.text();
    if (!value) return false;
    out.put(kColonSpace);
    out.put(*value);
    return true;
}

// The head, written to `out`; the offset of the body in the input, or nullopt when malformed.
template <typename Out>
std::optional<std::size_t> decode_head(Kind kind, std::string_view in, std::string_view host, std::size_t body_size,
                                       Out& out) {
    // Each code byte first writes the CRLF that ends the previous line. The end byte's CRLF plus
    // the final one form the blank line. Input that ends before the end byte fails. For example,
    // 0x01 0x00 decodes to "GET / HTTP/1.0\r\n\r\n".
    Reader r{in};
    if (!(kind == Kind::request ? decode_request_line(r, out) : decode_status_line(r, out))) return std::nullopt;
    for (;;) {
        const std::optional<unsigned> code = r.byte();
        if (!code) return std::nullopt;
        out.put(kCrlf);
        if (*code == kEnd) break;
        if (!decode_field(r, *code, host, body_size, out)) return std::nullopt;
    }
    out.put(kCrlf);
    return r.at;
}

// The first pass validates the head and finds the body's offset. The second writes the head with
// the true body length, and the body is then appended. over at the end means the result would pass
// max_size.
std::optional<std::string> decode(Kind kind, std::string_view in, std::string_view host, std::size_t max_size) {
    Skip skip;
    const std::optional<std::size_t> body = decode_head(kind, in, host, 0, skip);
    if (!body) return std::nullopt;
    Writer w{{}, max_size};
    // The result is not checked because the Reader walks the same input the same way as in the
    // Skip pass, which already succeeded. Only the Writer's bound can differ, and over reports it.
    decode_head(kind, in, host, in.size() - *body, w);
    w.put(in.substr(*body));
    if (w.over) return std::nullopt;
    return std::move(w.out);
}

}  // namespace

std::optional<std::string> encode_request(std::string_view message, std::string_view host) {
    return encode(Kind::request, message, host);
}

// Responses have no server host, so an empty host goes to both encode and decode. A Host entry
// then matches only an empty value.
std::optional<std::string> encode_response(std::string_view message) { return encode(Kind::response, message, {}); }

std::optional<std::string> decode_request(std::string_view compact, std::string_view host, std::size_t max_size) {
    return decode(Kind::request, compact, host, max_size);
}

std::optional<std::string> decode_response(std::string_view compact, std::size_t max_size) {
    return decode(Kind::response, compact, {}, max_size);
}

}  // namespace tessera::http::compact

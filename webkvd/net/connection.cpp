// The parts of the connection interface that do not depend on the transport.
#include "webkvd/net/connection.hpp"

#include <cstdio>

namespace net {

namespace {
// This is the zero-size chunk followed by the empty trailer line that ends a chunked body.
constexpr const char* last_chunk_text = "0\r\n\r\n";
// Output longer than this buffer is formatted a second time into a heap string.
constexpr std::size_t printf_stack_bytes = 1024;
constexpr std::string_view connection_name = "Connection";
constexpr std::string_view close_token = "close";
constexpr std::string_view keep_alive_token = "keep-alive";
constexpr std::string_view http_1_0 = "HTTP/1.0";

// Whether the comma-separated list holds token (ASCII case-insensitive).
bool has_token(std::string_view list, std::string_view token) {
    // Each comma-separated item is trimmed of spaces and tabs before it is compared. "keep-alive,
    // Close" matches "close", and an empty item never matches a non-empty token.
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}
}  // namespace

bool iequals_same_size(const char* a, const char* b, std::size_t n) {
    // case_bit is 0x20, so 'A' | 0x20 gives 'a'. '@' | 0x20 gives '`', which fails the range
    // check.
    constexpr unsigned char case_bit = 'a' - 'A';
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x == y) continue;
        // Only letters differ in case: '@' and '`' differ by the same bit.
        const auto lx = static_cast<unsigned char>(x | case_bit);
        if (lx != (y | case_bit) || lx < 'a' || lx > 'z') return false;
    }
    return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

bool announces_close(const http_message& m) {
    const http_header* conn = m.header(connection_name);
    if (conn && has_token(conn->value, close_token)) return true;
    // HTTP/1.0 means close unless it carries keep-alive; any other version closes only on an
    // explicit close token.
    return iequals(m.proto, http_1_0) && !(conn && has_token(conn->value, keep_alive_token));
}

const http_header* http_message::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return &h;
    return nullptr;
}

void connection::vprintf(const char* fmt, std::va_list ap) {
    char small[printf_stack_bytes];
    std::va_list copy;
    // vsnprintf uses up a va_list, so the first pass works on a copy and ap stays usable for the
    // second pass.
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return;
    // n excludes the terminating NUL, so n equal to the buffer size means the output was cut
    // short.
    if (static_cast<std::size_t>(n) < sizeof small) {
        send(std::string_view(small, static_cast<std::size_t>(n)));
        return;
    }
    // The extra byte holds the NUL that vsnprintf writes, and the resize then drops it.
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    big.resize(static_cast<std::size_t>(n));
    send(big);
}

void connection::printf(const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

void connection::send_chunk(std::string_view data) {
    if (data.empty()) return;
    char head[32];
    // The size is written in hex: 26 bytes gives "1a\r\n". 32 bytes is enough for any size_t.
    int n = std::snprintf(head, sizeof head, "%zx\r\n", data.size());
    std::string piece;
    piece.reserve(static_cast<std::size_t>(n) + data.size() + 2);
    piece.append(head, static_cast<std::size_t>(n)).append(data).append("\r\n");
    send(piece);
}

void connection::printf_chunk(const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    std::va_list copy;
    va_copy(copy, ap);
    // This pass only measures the output. An empty result sends nothing, just as an empty
    // send_chunk does.
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n > 0) {
        std::string text(static_cast<std::size_t>(n) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), fmt, ap);
        text.resize(static_cast<std::size_t>(n));
        send_chunk(text);
    }
    va_end(ap);
}

void connection::send_last_chunk() { send(last_chunk_text); }

}  // namespace net

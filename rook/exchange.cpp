/*
 * Builds set requests in the connection's buffer, writes frames whole, and turns the three reply
 * forms (acknowledgement, value, list stream) into rook_answer outcomes. Each reader clears errno,
 * reads one frame with store_read_frame and maps a failed read through rook_answer_of_read. The
 * views it hands back point into c->buffer, so they hold only until the next read or build on that
 * connection. rook_read_stream only wraps its callback so that rook_read_stream_while does the
 * reading.
 */
#include "rook/exchange.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "store/conn_blocking.hpp"
#include "store/frame.hpp"

namespace {

constexpr std::string_view error_field = "err";
// A set payload is this plus the key and value lengths, so key "a" with value "xy" gives
// set_fixed_bytes + 3.
constexpr int set_fixed_bytes = static_cast<int>(sizeof store_word_set - 1) + 3;  // two spaces, final "\n"

// Views exactly the c->received bytes of the last frame read, so embedded zero bytes stay in the
// payload.
std::string_view payload_of(const store_conn* c) {
    return {c->buffer, static_cast<std::size_t>(c->received)};
}

std::string_view without_line_end(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return text;
}

}  // namespace

bool rook_send(store_conn* c, int n) {
    // A missing buffer or nothing to send counts as failure, so no write is attempted.
    if (c->buffer == nullptr || n <= 0) return false;
    int sent = 0;
    while (sent < n) {
        ssize_t put = write(c->fd, c->buffer + sent, static_cast<std::size_t>(n - sent));
        if (put < 0 && errno == EINTR) continue;
        // A write of zero bytes also fails, so the loop cannot spin without progress; an
        // interrupted write is retried from the same offset.
        if (put <= 0) return false;
        sent += static_cast<int>(put);
    }
    return true;
}

long rook_value_limit(std::string_view key) {
    // Negative for a key too long to fit, and then even an empty value is rejected by
    // rook_build_set_bytes.
    return static_cast<long>(store_max_payload) - set_fixed_bytes - static_cast<long>(key.size());
}

int rook_build_set_bytes(store_conn* c, std::string_view key, std::string_view value) {
    // Checked before any arithmetic, so the payload below never exceeds store_max_payload and fits
    // an int.
    if (static_cast<long>(value.size()) > rook_value_limit(key)) return -1;
    int payload = set_fixed_bytes + static_cast<int>(key.size() + value.size());
    store_reserve(c, store_header_size + payload);
    // store_reserve's result is judged by the buffer it left, since it may fail to grow it.
    if (c->buffer == nullptr || c->capacity < store_header_size + payload) return -1;
    // Room for any int the format could print; payload fits seven digits.
    char header[store_header_size + 8];
    std::snprintf(header, sizeof header, "%s%07d ", store_magic, payload);
    char* at = c->buffer;
    // Only store_header_size bytes of the formatted header go into the frame.
    std::memcpy(at, header, store_header_size);
    at += store_header_size;
    std::memcpy(at, store_word_set, sizeof store_word_set - 1);
    at += sizeof store_word_set - 1;
    *at++ = ' ';
    std::memcpy(at, key.data(), key.size());
    at += key.size();
    *at++ = ' ';
    // An empty value's data() may be null, so it is not passed to memcpy.
    if (!value.empty()) std::memcpy(at, value.data(), value.size());
    at += value.size();
    *at++ = '\n';
    *at = '\0';
    return store_header_size + payload;
}

bool rook_is_error_answer(std::string_view payload) {
    if (!payload.starts_with(error_field)) return false;
    std::string_view rest = payload.substr(error_field.size());
    // "err" must stand alone as a field: "err", "err x" and "err\n" are refusals, "errand x" is
    // not.
    return rest.empty() || rest[0] == ' ' || rest[0] == '\n';
}

rook_answer rook_read_ack(store_conn* c, std::string_view* text) {
    errno = 0;
    int rc = store_read_frame(c);
    if (rc != store_ok) return rook_answer_of_read(rc);
    *text = payload_of(c);
    return rook_is_error_answer(*text) ? rook_answer::refused : rook_answer::done;
}

rook_answer rook_read_value(store_conn* c, bool strict, std::string_view* value, std::string_view* text) {
    errno = 0;
    int rc = store_read_frame(c);
    if (rc != store_ok) return rook_answer_of_read(rc);
    *text = payload_of(c);
    if (strict && rook_is_error_answer(*text)) return rook_answer::refused;
    // The value starts after the second space: for "A B hello\n" first is 1, second is 3 and the
    // value is "hello\n", with any further spaces kept.
    std::size_t first = text->find(' ');
    std::size_t second = first == std::string_view::npos ? first : text->find(' ', first + 1);
    if (second == std::string_view::npos) return strict ? rook_answer::malformed : rook_answer::missing;
    std::string_view v = text->substr(second + 1);
    // A stored value equal to store_no_value cannot be told from an absent key.
    if (v == store_no_value) return rook_answer::missing;
    *value = v;
    return rook_answer::done;
}

rook_answer rook_read_stream(store_conn* c, bool strict, bool prefix_list,
                             const std::function<void(std::string_view, std::string_view)>& on_entry,
                             std::string_view* text) {
    return rook_read_stream_while(c, strict, prefix_list, [&on_entry](std::string_view key, std::string_view value) {
        on_entry(key, value);
        return true;
    }, text);
}

rook_answer rook_read_stream_while(store_conn* c, bool strict, bool prefix_list,
                                   const std::function<bool(std::string_view, std::string_view)>& on_entry,
                                   std::string_view* text) {
    for (;;) {
        errno = 0;
        int rc = store_read_frame(c);
        if (rc != store_ok) return rook_answer_of_read(rc);
        std::string_view payload = payload_of(c);
        // The end frame is checked before the refusal test, so it ends the stream in either mode.
        if (store_is_end(c->buffer, c->received)) return rook_answer::done;
        *text = payload;
        if (strict && rook_is_error_answer(payload)) return rook_answer::refused;
        // Prefix lists put the key at a fixed offset; other streams put it after the first field,
        // so "x k v\n" gives key_at 2.
        std::size_t key_at = prefix_list ? static_cast<std::size_t>(store_entry_key_offset) : payload.find(' ');
        if (!prefix_list && key_at != std::string_view::npos) ++key_at;
        // No key position, or nothing after it, is not an entry.
        if (key_at == std::string_view::npos || key_at >= payload.size()) {
            if (strict) return rook_answer::malformed;
            continue;
        }
        std::string_view rest = payload.substr(key_at);
        std::size_t space = rest.find(' ');
        // A space at 0 would mean an empty key.
        if (strict && (space == std::string_view::npos || space == 0)) return rook_answer::malformed;
        // As the list printer shows them: a key without a value has an empty one.
        bool more = space == std::string_view::npos ? on_entry(without_line_end(rest), {})
                                                    : on_entry(rest.substr(0, space), rest.substr(space + 1));
        // Stopping here leaves the rest of the stream unread on the connection.
        if (!more) return rook_answer::done;
    }
}

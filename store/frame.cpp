/*
 * Builds request frames and reads and splits reply frames. Each builder first sums the payload
 * size, reserves room for header and payload, writes the header with put_header, then copies the
 * pieces and adds a terminator after the frame. store_frame_reader takes a reply in two parts, the
 * 16 header bytes and then the payload: took parses the length once the header is whole and, for a
 * zero length, ends the frame at the header. The classifying and splitting helpers work on a
 * payload that is already whole.
 */
#include "store/frame.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>


namespace {

constexpr int decimal_base = 10;

// Header (magic, seven digits, separator) into the start of the buffer.
void put_header(char* out, int payload_len) {
    std::memcpy(out, store_magic, store_magic_size);
    // Zero-padded decimal, as "%07d" prints it; callers keep it within range.
    unsigned v = static_cast<unsigned>(payload_len);
    // Digits are written from the last position backwards, so a payload of 42 bytes gives
    // "0000042".
    for (int i = store_length_digits - 1; i >= 0; --i) {
        out[store_length_offset + i] = static_cast<char>('0' + v % decimal_base);
        v /= decimal_base;
    }
    // The byte after the seven digits is the separator, the last of the 16 header bytes.
    out[store_header_size - 1] = ' ';
}

// Reserves room for a frame of payload_len bytes plus terminator; false when
// it cannot be framed or memory ran out.
bool reserve_frame(store_conn* c, long long payload_len) {
    // The check runs on the long long sum, before the cast to int, so an oversized total is
    // rejected rather than wrapped.
    if (payload_len > store_max_payload) return false;
    int total = store_header_size + static_cast<int>(payload_len);
    store_reserve(c, total);
    return c->buffer != nullptr && c->capacity >= total;
}

char* append(char* at, const char* bytes, std::size_t n) {
    std::memcpy(at, bytes, n);
    return at + n;
}

// Frame from the payload pieces, joined by single spaces and ended by "\n".
int build_joined(store_conn* c, const char* const* parts, const std::size_t* lens, int n) {
    // Each piece is followed by one byte, a space or the final "\n": "list" and "__all__" give 2 +
    // 4 + 7 = 13 bytes, "list __all__\n".
    long long payload = n;  // n - 1 separators and the final "\n"
    for (int i = 0; i < n; ++i) payload += static_cast<long long>(lens[i]);
    if (!reserve_frame(c, payload)) return -1;
    put_header(c->buffer, static_cast<int>(payload));
    char* at = c->buffer + store_header_size;
    for (int i = 0; i < n; ++i) {
        at = append(at, parts[i], lens[i]);
        *at++ = i + 1 < n ? ' ' : '\n';
    }
    *at = '\0';
    // The returned length counts header and payload but not the terminator.
    return store_header_size + static_cast<int>(payload);
}

}  // namespace

int store_parse_int(int* out, const char* text) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    // The v > INT_MAX test catches values that fit a long but not an int.
    if ((errno == ERANGE && v == LONG_MAX) || v > INT_MAX) return 1;
    if ((errno == ERANGE && v == LONG_MIN) || v < INT_MIN) return 2;
    // This is tested after the range checks: "12x" and "" both give 3, since strtol read nothing
    // from "".
    if (end == text || *end != '\0') return 3;
    *out = static_cast<int>(v);
    return 0;
}

int store_parse_header(store_conn* c) {
    if (std::memcmp(c->buffer, store_magic, store_magic_size) != 0) return store_err_magic;
    c->buffer[store_header_size - 1] = '\0';
    // The usual field, all digits, is read here; anything else (signs,
    // spaces) takes the general parse, which decides as it always did.
    const char* digits = c->buffer + store_length_offset;
    int len = 0;
    int i = 0;
    // Fast path: "0000042" gives 42, and digits[7] is the separator, already turned into a
    // terminator above.
    for (; i < store_length_digits && digits[i] >= '0' && digits[i] <= '9'; ++i) len = len * decimal_base + (digits[i] - '0');
    if (i == store_length_digits && digits[i] == '\0') return len;
    // The general parse accepts blanks and a sign, so "-000001" parses to -1 and is rejected on
    // the next check.
    if (store_parse_int(&len, digits) != 0) return store_err_length;
    // A negative length would index before the buffer.
    if (len < 0) return store_err_length;
    return len;
}

void store_frame_reader::begin() {
    payload_ = false;
    want_ = store_header_size;
    have_ = 0;
}

char* store_frame_reader::space(store_conn* c, int* n) {
    // The buffer is grown only at the start of a part (have_ == 0), so bytes already taken into
    // this part are never dropped by a resize.
    if (have_ == 0) store_reserve(c, want_);
    if (c->buffer == nullptr || c->capacity < want_) return nullptr;
    *n = want_ - have_;
    return c->buffer + have_;
}

int store_frame_reader::took(store_conn* c, int n) {
    have_ += n;
    c->received = have_;
    if (have_ < want_) return store_frame_partial;
    // len starts as want_, so a completed payload is terminated after its last byte; a header with
    // length 0 falls through, is terminated at buffer[0] and ends with received 0.
    int len = want_;
    if (!payload_) {
        len = store_parse_header(c);
        if (len < 0) return len;
        if (len > 0) {
            payload_ = true;
            // have_ is reset to 0, so the payload is read over the header at the start of the
            // buffer.
            want_ = len;
            have_ = 0;
            c->received = 0;
            return store_frame_payload;
        }
    }
    c->buffer[len] = '\0';
    c->received = len;
    return store_ok;
}

int store_build_word_arg(store_conn* c, const char* word, const char* arg) {
    const char* parts[] = {word, arg};
    const std::size_t lens[] = {std::strlen(word), std::strlen(arg)};
    return build_joined(c, parts, lens, 2);
}

int store_build_list_all(store_conn* c) { return store_build_word_arg(c, store_word_list, store_list_all_arg); }

int store_build_version(store_conn* c) { return store_build_word_arg(c, store_word_version, store_version_arg); }

int store_build_keyvalue(store_conn* c, const char* word, const char* const* args, int n) {
    long long payload = static_cast<long long>(std::strlen(word)) + 1 + n;
    for (int i = 0; i < n; ++i) payload += static_cast<long long>(std::strlen(args[i]));
    // n is checked only after the loop, which runs no rounds when n < 1.
    if (n < 1 || !reserve_frame(c, payload)) return -1;
    put_header(c->buffer, static_cast<int>(payload));
    char* at = append(c->buffer + store_header_size, word, std::strlen(word));
    *at++ = ' ';
    char* first_arg = at;
    for (int i = 0; i < n; ++i) {
        at = append(at, args[i], std::strlen(args[i]));
        *at++ = i + 1 < n ? ' ' : '\n';
    }
    *at = '\0';
    // key=value: the first '=' separates key from value; the rest stay.
    if (char* eq = std::strchr(first_arg, '='); eq != nullptr) *eq = ' ';
    return store_header_size + static_cast<int>(payload);
}

int store_build_set(store_conn* c, const char* word, const char* key, int klen, const char* value, int vlen) {
    if (klen <= 0 || vlen < 0) return -1;
    // Only the word "set" turns into a remove; any other word with an empty value gives "WORD KEY
    // \n".
    if (vlen == 0 && std::strcmp(word, store_word_set) == 0) {
        const char* parts[] = {store_word_remove, key};
        const std::size_t lens[] = {sizeof store_word_remove - 1, static_cast<std::size_t>(klen)};
        return build_joined(c, parts, lens, 2);
    }
    const char* parts[] = {word, key, value};
    const std::size_t lens[] = {std::strlen(word), static_cast<std::size_t>(klen), static_cast<std::size_t>(vlen)};
    return build_joined(c, parts, lens, 3);
}

namespace {

enum class list_end { none, frame, entry };

list_end classify_end(const char* payload, int len) {
    // A negative len means the payload is a terminated string and is measured with strlen.
    const std::string_view text(payload, len < 0 ? std::strlen(payload) : static_cast<std::size_t>(len));
    constexpr std::string_view marker(store_end_marker, sizeof store_end_marker - 1);
    // A payload without the marker anywhere cannot end the stream.
    if (text.find(marker) == std::string_view::npos) return list_end::none;
    const std::size_t first = text.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : text.find(' ', first + 1);
    // Without a key and a value the payload cannot be an entry; the marker ends it.
    if (second == std::string_view::npos || second == first + 1) return list_end::frame;
    const std::string_view key = text.substr(first + 1, second - first - 1);
    std::string_view value = text.substr(second + 1);
    if (!value.empty() && value.back() == '\n') value.remove_suffix(1);
    // The value's trailing "\n" is removed before the compare, so "list k __end__\n" matches.
    return key == marker || value == marker ? list_end::entry : list_end::none;
}

}  // namespace

bool store_is_end(const char* payload, int len) { return classify_end(payload, len) != list_end::none; }

bool store_end_is_entry(const char* payload, int len) { return classify_end(payload, len) == list_end::entry; }

bool store_is_refusal(const char* payload, int len) {
    constexpr std::string_view field(store_refusal_field, sizeof store_refusal_field - 1);
    const std::string_view text(payload, len < 0 ? 0 : static_cast<std::size_t>(len));
    if (text.substr(0, field.size()) != field) return false;
    // "err" must be followed by the payload's end, a space or "\n", so "error" is not a refusal.
    return text.size() == field.size() || text[field.size()] == ' ' || text[field.size()] == '\n';
}

bool store_split_value(const char* payload, int len, const char** value, int* vlen) {
    const char* end = payload + len;
    const char* first = static_cast<const char*>(std::memchr(payload, ' ', static_cast<std::size_t>(len)));
    if (first == nullptr) return false;
    // The search for the second space stays within len bytes.
    const char* second = static_cast<const char*>(std::memchr(first + 1, ' ', static_cast<std::size_t>(end - first - 1)));
    if (second == nullptr) return false;
    const char* v = second + 1;
    auto n = static_cast<int>(end - v);
    // Only a value of exactly "none\n" counts as absent; any other value is returned with its
    // trailing "\n" included in vlen.
    if (n == static_cast<int>(sizeof store_no_value - 1) && std::memcmp(v, store_no_value, sizeof store_no_value - 1) == 0) return false;
    *value = v;
    *vlen = n;
    return true;
}

bool store_split_entry(char* payload, int len, char** key, char** value) {
    // At least one byte must follow the key offset for a key to exist.
    if (len <= store_entry_key_offset) return false;
    char* k = payload + store_entry_key_offset;
    char* space = static_cast<char*>(std::memchr(k, ' ', static_cast<std::size_t>(payload + len - k)));
    if (space == nullptr) return false;
    *space = '\0';
    // The last byte is cleared only when it is "\n", so a value without a newline keeps all of its
    // bytes.
    if (payload[len - 1] == '\n') payload[len - 1] = '\0';
    *key = k;
    *value = space + 1;
    return true;
}

char* store_entry_as_assignment(char* payload) {
    char* first = std::strchr(payload, ' ');
    if (first == nullptr) return nullptr;
    // "list k v\n" yields "k=v\n". With no second space, the text after the first space is
    // returned unchanged.
    if (char* second = std::strchr(first + 1, ' '); second != nullptr) *second = '=';
    return first + 1;
}

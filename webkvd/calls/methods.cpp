#include "webkvd/calls/methods.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace jobs {

namespace {

constexpr std::string_view keep_option = "keep";
constexpr std::string_view limit_option = "limit";
constexpr std::string_view concurrency_option = "concurrency";
constexpr std::string_view queue_option = "queue";
constexpr char comment_mark = '#';
constexpr std::size_t read_piece = 4096;

// Reasons of a bad line.
constexpr const char* unknown_option_reason = "unknown option '";
constexpr const char* twice_reason = "option given twice: '";
constexpr const char* duplicate_reason = "method named twice: '";
constexpr const char* bad_name_reason = "not a script name: '";
constexpr const char* keep_bad_reason = "keep must be a whole number of seconds from 1 to 604800: '";
constexpr const char* limit_bad_reason = "limit must be a whole number of seconds from 1 to 86400: '";
constexpr const char* queue_bad_reason = "queue must be a whole number of calls from 0 to 1000: '";
constexpr const char* concurrency_bad_reason = "concurrency must be any, reject, merge or serial: '";
constexpr const char* queue_alone_reason = "queue is an option of concurrency=serial only";
constexpr const char* too_long_reason = "the file is longer than 1048576 bytes";
constexpr const char* quote_end = "'";

constexpr std::uint32_t decimal_base = 10;

// '\r' counts as blank, so lines ending in CRLF parse like plain ones.
bool is_blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r'; }

// The words of a line up to a comment.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        // A comment starts only where a word would start: "keep=5#x" stays one word, and its value
        // "5#x" is then refused.
        if (i == line.size() || line[i] == comment_mark) break;
        const std::size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        words.push_back(line.substr(start, i - start));
    }
    return words;
}

// Digits only, within [min, max].
bool whole_number(std::string_view text, std::uint32_t min, std::uint32_t max, std::uint32_t& out) {
    if (text.empty()) return false;
    std::uint64_t n = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        n = n * decimal_base + static_cast<std::uint64_t>(ch - '0');
        // Checking against max after each digit keeps n from ever overflowing. For example,
        // "604801" is refused at its last digit. Leading zeros are accepted, so "007" gives 7.
        if (n > max) return false;
    }
    // The lower bound is checked only after the last digit: "0" fails for keep and limit (min 1)
    // but passes for queue (min 0).
    if (n < min) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
}

bool name_allowed(std::string_view name) {
    if (name == every_other_method) return true;
    // A name with no '/' that is not "." or ".." is kept as a single path component.
    return !name.empty() && name.size() <= max_method_name && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos;
}

std::string quoted(const char* reason, std::string_view word) {
    return std::string(reason).append(word).append(quote_end);
}

bool concurrency_of(std::string_view text, concurrency& out) {
    static constexpr std::pair<std::string_view, concurrency> modes[] = {
        {"any", concurrency::any}, {"reject", concurrency::reject},
        {"merge", concurrency::merge}, {"serial", concurrency::serial}};
    for (const auto& [name, mode] : modes)
        if (text == name) {
            out = mode;
            return true;
        }
    return false;
}

// The options of one line after its method name.  Empty on success, else
// the reason.
std::string parse_options(const std::vector<std::string_view>& words, method_policy& p) {
    bool seen_keep = false, seen_limit = false, seen_mode = false, seen_queue = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string_view w = words[i];
        const std::size_t eq = w.find('=');
        const std::string_view name = w.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view{} : w.substr(eq + 1);
        bool* seen = nullptr;
        bool ok = true;
        const char* bad = nullptr;
        // A word without '=' cannot name an option, so it is reported whole as unknown.
        if (eq == std::string_view::npos) {
            return quoted(unknown_option_reason, w);
        } else if (name == keep_option) {
            seen = &seen_keep;
            ok = whole_number(value, 1, max_keep_s, p.keep_s);
            bad = keep_bad_reason;
        } else if (name == limit_option) {
            seen = &seen_limit;
            ok = whole_number(value, 1, max_limit_s, p.limit_s);
            bad = limit_bad_reason;
        } else if (name == concurrency_option) {
            seen = &seen_mode;
            ok = concurrency_of(value, p.mode);
            bad = concurrency_bad_reason;
        } else if (name == queue_option) {
            seen = &seen_queue;
            ok = whole_number(value, 0, max_queue, p.queue);
            bad = queue_bad_reason;
        } else {
            return quoted(unknown_option_reason, w);
        }
        // A repeat is caught before its value is checked. "keep=5 keep=x" reports the repeat,
        // while "keep=x keep=5" stops at the first bad value.
        if (*seen) return quoted(twice_reason, name);
        *seen = true;
        if (!ok) return quoted(bad, value);
    }
    // Checked after all words so that option order does not matter: "queue=3 concurrency=serial"
    // is accepted.
    if (seen_queue && p.mode != concurrency::serial) return queue_alone_reason;
    // Every line without queue gets default_queue, whatever its mode.
    if (!seen_queue) p.queue = default_queue;
    return {};
}

}  // namespace

const method_policy* methods_table::find(std::string_view method) const {
    if (auto it = named.find(method); it != named.end()) return &it->second;
    // A method not named falls back to the "*" line, if the file has one.
    return others ? &*others : nullptr;
}

bool parse_methods(std::string_view text, methods_table& out, methods_error& why) {
    out = methods_table{};
    if (text.size() > max_methods_file_bytes) {
        why = {0, too_long_reason};
        return false;
    }
    std::size_t line_no = 0;
    while (!text.empty()) {
        ++line_no;
        const std::size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        // A last line without '\n' is still read, and a trailing '\n' adds no empty line, because
        // the loop ends once text is empty.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        const std::vector<std::string_view> words = words_of(line);
        if (words.empty()) continue;
        const std::string_view name = words[0];
        if (!name_allowed(name)) {
            why = {line_no, quoted(bad_name_reason, name)};
            return false;
        }
        method_policy p;
        if (std::string reason = parse_options(words, p); !reason.empty()) {
            why = {line_no, std::move(reason)};
            return false;
        }
        const bool is_others = name == every_other_method;
        // Duplicates are detected only after the options parse, so a repeated method with bad
        // options reports the options instead.
        if (is_others ? out.others.has_value() : out.named.count(name) != 0) {
            why = {line_no, quoted(duplicate_reason, name)};
            return false;
        }
        if (is_others)
            out.others = p;
        else
            out.named.emplace(std::string(name), p);
    }
    return true;
}

bool load_methods(const std::string& path, methods_table& out, methods_error& why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = {0, std::strerror(errno)};
        return false;
    }
    std::string text;
    char buf[read_piece];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // An interrupted read is retried rather than reported.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = {0, std::strerror(errno)};
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // Reading stops at most one piece past the bound, and parse_methods then rejects the text
        // as too long.
        if (text.size() > max_methods_file_bytes) break;
    }
    ::close(fd);
    return parse_methods(text, out, why);
}

}  // namespace jobs

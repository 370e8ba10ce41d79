// The methods file: per-method settings of script calls (how long a result
// is kept, how long a script may run, what a second call of a running
// method does).  One line per method, "#" comments, "*" for every method
// not named:
//
//   scan     keep=300 limit=20 concurrency=merge
//   apply    concurrency=serial queue=8
//   *        keep=60
//
// Without a file nothing here applies and calls behave as they always have.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace jobs {

enum class concurrency : std::uint8_t { any, reject, merge, serial };
inline constexpr std::size_t concurrency_count = 4;

// Settings of one method.  0 means "not set" for keep and limit.
struct method_policy {
    std::uint32_t keep_s = 0;   // seconds a posted result (or outcome) is kept
    std::uint32_t limit_s = 0;  // seconds a script may run before its group is ended
    concurrency mode = concurrency::any;
    std::uint32_t queue = 0;    // serial: calls that may wait (default_queue unless set)
};

inline constexpr std::uint32_t default_queue = 8;
// Bounds of the numbers a line may give.
inline constexpr std::uint32_t max_keep_s = 7 * 24 * 60 * 60;
inline constexpr std::uint32_t max_limit_s = 24 * 60 * 60;
inline constexpr std::uint32_t max_queue = 1000;
// The longest methods file read, and the longest method name (as a call's).
inline constexpr std::size_t max_methods_file_bytes = 1024 * 1024;
inline constexpr std::size_t max_method_name = 4095;

// The "*" line's name.
inline constexpr std::string_view every_other_method = "*";

struct methods_table {
    std::map<std::string, method_policy, std::less<>> named;
    std::optional<method_policy> others;  // the "*" line

    // The policy of a call of method, or null when the file says nothing
    // about it (the call then behaves as without a file).
    const method_policy* find(std::string_view method) const;
};

// Why a methods file cannot be used: the line (0: the file as a whole) and
// the reason.
struct methods_error {
    std::size_t line = 0;
    std::string reason;
};

// Parses the text of a methods file.  False with why at the first bad line.
bool parse_methods(std::string_view text, methods_table& out, methods_error& why);

// Reads and parses the file at path.  False with why (line 0: the file
// could not be read, reason the system's).
bool load_methods(const std::string& path, methods_table& out, methods_error& why);

}  // namespace jobs

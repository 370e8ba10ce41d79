// Every environment variable webkvd reads, in one table: the record start-up
// builds, the one number parser, the one answer to a bad value (the server
// does not start and names the variable) and the --help list are all made
// from it.  The environment is read once, in main, and nowhere else.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Names, bounds, failure lines (%s: the value) and cause lines the
// modules' set-up shares with the table.
inline constexpr const char* head_timeout_env = "WEBKVD_HEAD_TIMEOUT";
inline constexpr const char* max_connections_env = "WEBKVD_MAX_CONNECTIONS";
inline constexpr const char* max_per_address_env = "WEBKVD_MAX_PER_ADDRESS";
inline constexpr const char* body_budget_env = "WEBKVD_BODY_BUDGET";
inline constexpr const char* upload_reserve_env = "WEBKVD_UPLOAD_RESERVE";
inline constexpr const char* upload_max_env = "WEBKVD_UPLOAD_MAX";
// Read strictly: a value that cannot be used is a set-up failure.
inline constexpr const char* min_body_rate_env = "WEBKVD_MIN_BODY_RATE";
inline constexpr const char* hsts_env = "WEBKVD_HSTS";
inline constexpr const char* tunnel_idle_env = "WEBKVD_TUNNEL_IDLE";
// The longest max-age WEBKVD_HSTS may give: ten years.
inline constexpr std::uint64_t max_hsts_seconds = 10ULL * 366 * 24 * 60 * 60;
// Set-up failure lines (one %s: the offending value) and the cause line under them.
inline constexpr const char* min_body_rate_bad_format =
    "WEBKVD_MIN_BODY_RATE must be a number of bytes per second (0: no minimum): %s\n";
inline constexpr const char* hsts_bad_format = "WEBKVD_HSTS must be a number of seconds up to 316224000: %s\n";
inline constexpr const char* env_limit_cause = "the connection layer's settings are unusable";
inline constexpr const char* auth_url_env = "WEBKVD_AUTH_URL";
inline constexpr const char* auth_protect_env = "WEBKVD_AUTH_PROTECT";
inline constexpr const char* auth_cache_env = "WEBKVD_AUTH_CACHE";
// The longest WEBKVD_AUTH_CACHE: a day.
inline constexpr unsigned max_auth_cache_seconds = 24 * 60 * 60;
inline constexpr const char* auth_bad_cache_format = "WEBKVD_AUTH_CACHE must be a number of seconds up to 86400: %s\n";
// The cause line under each of them: the line itself names what to change.
inline constexpr const char* auth_setup_cause = "the access check's settings are unusable";
inline constexpr const char* script_rate_env = "WEBKVD_SCRIPT_RATE";
inline constexpr const char* scripts_per_address_env = "WEBKVD_SCRIPTS_PER_ADDRESS";
// The highest values taken: far beyond what a device can start or run.
inline constexpr unsigned max_script_rate = 1000000;
inline constexpr unsigned max_scripts_per_address = 1000000;
// Set-up failure lines (%s: the value) and the cause line under them.
inline constexpr const char* script_bad_rate_format =
    "WEBKVD_SCRIPT_RATE must be a whole number of script starts per second, from 1 to 1000000: '%s'\n";
inline constexpr const char* script_bad_share_format =
    "WEBKVD_SCRIPTS_PER_ADDRESS must be a whole number of scripts, from 1 to 1000000: '%s'\n";
inline constexpr const char* script_setup_cause = "the data API's script settings are unusable";
inline constexpr const char* methods_env = "WEBKVD_METHODS";
inline constexpr const char* result_dir_env = "WEBKVD_RESULT_DIR";
inline constexpr const char* result_max_env = "WEBKVD_RESULT_MAX";
inline constexpr const char* result_bytes_env = "WEBKVD_RESULT_BYTES";
inline constexpr const char* events_interval_env = "WEBKVD_EVENTS_INTERVAL";
inline constexpr const char* events_max_env = "WEBKVD_EVENTS_MAX";
inline constexpr const char* events_backlog_env = "WEBKVD_EVENTS_BACKLOG";

inline constexpr const char* status_env = "WEBKVD_STATUS";
// The values WEBKVD_STATUS takes; unset or empty is on.
inline constexpr std::string_view status_on_value = "on";
inline constexpr std::string_view status_off_value = "off";
inline constexpr const char* status_bad_format = "WEBKVD_STATUS must be on or off: '%s'\n";
inline constexpr const char* status_cause = "the status page's setting is unusable";
// One variable; the order is the table's and --help's.
enum class env_var : std::size_t {
    larkd_socket,
    scripts_dir,
    upload_dir,
    access_log,
    head_timeout,
    max_connections,
    max_per_address,
    body_budget,
    min_body_rate,
    hsts,
    tunnel_idle,
    upload_reserve,
    upload_max,
    cgi_timeout,
    max_scripts,
    scripts_per_address,
    script_rate,
    events_interval,
    events_max,
    events_backlog,
    trusted_origins,
    allowed_hosts,
    auth_url,
    auth_protect,
    auth_cache,
    frame_ancestors,
    pid_file,
    status,
    methods,
    result_dir,
    result_max,
    result_bytes,
};
inline constexpr std::size_t env_var_count = static_cast<std::size_t>(env_var::result_bytes) + 1;

enum class env_type {
    text,    // taken as given; the module it configures judges it at set-up
    number,  // a whole decimal number within [min, max]; empty: unset
};

struct env_entry {
    env_var var;
    const char* name;
    env_type type;
    std::uint64_t min;       // numbers: smallest value taken
    std::uint64_t max;       // numbers: largest value taken
    const char* bad_format;  // numbers: the failure line (%s: the value)
    const char* cause;       // numbers: the cause line under it
    const char* help;        // --help text; continuation lines start with '\n'
};

// Every variable, in the order of env_var.
std::span<const env_entry> env_table();
const env_entry& env_entry_of(env_var v);

// The one parser of numbers: a whole decimal number, digits only, within
// [min, max].  False for anything else (signs, blanks, units, overflow).
bool env_number(std::string_view text, std::uint64_t min, std::uint64_t max, std::uint64_t& out);

// The search path of webkvd's own environment, handed on to CGI programs.
// Not a setting of webkvd: it is in neither the table nor --help.
inline constexpr const char* program_path_env = "PATH";

// What the environment gave, read once at start-up and not changed after.
class env_record {
public:
    // PATH as webkvd was started with it; null when unset.
    const char* program_path() const;
    // Null when the variable is unset (texts: an empty value is set).
    const char* text(env_var v) const;
    // A set, non-empty text, or fallback.
    std::string text_or(env_var v, const char* fallback) const;
    // A number's value, or fallback when unset or empty.
    std::uint64_t number_or(env_var v, std::uint64_t fallback) const;
    bool has_number(env_var v) const;

private:
    friend struct env_reader;
    struct value {
        bool set = false;
        std::string text;
        bool has_number = false;
        std::uint64_t number = 0;
    };
    std::array<value, env_var_count> values_{};
    value program_path_{};
};

// Why the environment cannot be used: the failure line's format, the value
// it names and the cause line.
struct env_failure {
    const char* format = nullptr;
    std::string value;
    const char* cause = nullptr;
};

// Looks a variable up: std::getenv in the program, a table in tests.
using env_lookup = const char* (*)(const char* name, const void* context);

// Reads every variable of the table through lookup.  A number that is not
// within its bounds ends the reading with false and why; the record is then
// not to be used.
bool env_read(env_lookup lookup, const void* context, env_record& out, env_failure& why);

// The process environment's lookup.
const char* env_from_process(const char* name, const void* context);

// The environment part of --help: one entry per variable, help at column.
std::string env_help_text(std::size_t column);

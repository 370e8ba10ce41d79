// Every setting of webkvd, command-line options and environment variables
// alike, in one table: the option parser, the reading of the environment,
// the one number parser, the one answer to a bad value (the server does not
// start and names the setting and why) and the whole --help text are made
// from it.  Both are read once, in main, and nowhere else.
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
inline constexpr const char* status_cause = "the status page's setting is unusable";
// The options' defaults, and the lowest and highest notice level -l takes.
inline constexpr const char* default_www_root = "/quillmere/webs/";
inline constexpr const char* default_cert = "/quillmere/lib/ssl.pem";
inline constexpr int default_log_level = 3;
inline constexpr int min_log_level = 0;
inline constexpr int max_log_level = 4;
// The sizes of the options' text fields (server_config): each takes a value
// one shorter than its field.
inline constexpr std::size_t address_field_size = 64;
inline constexpr std::size_t www_field_size = 128;
inline constexpr std::size_t reverse_field_size = 128;
inline constexpr std::size_t cert_field_size = 256;

// One setting; the order is the table's and --help's: the options, then
// the environment.
enum class setting : std::size_t {
    // The command line.
    http_port,
    https_port,
    cert,
    reverse,
    www,
    log,
    daemon,
    usage,    // -h with a value: the short usage
    help,     // --help, or -h alone
    version,  // --version
    // The environment.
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
inline constexpr std::size_t setting_count = static_cast<std::size_t>(setting::result_bytes) + 1;
// The names the two halves go by in the code that reads them.
using option_key = setting;
using env_var = setting;

enum class setting_source {
    option,       // the command line
    environment,  // a variable of the environment
};

enum class setting_type {
    text,    // taken as given, up to `max` characters; a check may judge it
    number,  // a whole decimal number within [min, max]; an empty variable: unset
    flag,    // an option without argument (-d)
    answer,  // an option that answers instead of serving (-h X, --help, --version)
};

// Judges a text value: null when it is usable, else the failure line
// (one %s: the value).
using text_check = const char* (*)(std::string_view value);

// What a bad value does follows the source: an option's ends the parsing
// with one refusal line naming it, then the usage (exit status 1, nothing
// started); a variable's is a set-up failure, its line naming the variable
// and why (bad_format for numbers, the check's line or env_too_long_format
// for texts), then the cause line (exit status 1, nothing served).
struct setting_entry {
    setting id;
    setting_source source;
    setting_type type;
    const char* name;        // the variable, or the option's long form (nullptr: short form only)
    char short_name;         // options: '\0' for long form only
    const char* argument;    // options: the argument's name in usage and help; nullptr: takes none
    const char* example;     // options: value in the usage's example line; nullptr: not shown
    std::uint64_t min;       // numbers: smallest value taken
    std::uint64_t max;       // numbers: largest value taken; texts: longest value in characters
    const char* default_text;  // the default as help shows it for {default}; nullptr: none, or one
                               // that depends on other values (said in the help line itself)
    text_check check;        // texts: judges a set, non-empty value; nullptr: any text fits
    const char* bad_format;  // environment: the failure line of a bad value (%s: the value)
    const char* cause;       // environment: the cause line under it
    const char* help;        // --help text; continuation lines start with '\n'
};

// Every setting, in the order of `setting`.
std::span<const setting_entry> setting_table();
const setting_entry& setting_entry_of(setting s);

// The one parser of numbers: a whole decimal number, digits only, within
// [min, max].  False for anything else (signs, blanks, units, overflow).
bool env_number(std::string_view text, std::uint64_t min, std::uint64_t max, std::uint64_t& out);

// The longest text a path-like variable takes: what the system takes as a path.
inline constexpr std::uint64_t max_path_text = 4095;
// The failure line of an over-long text variable (name, the longest, the length).
inline constexpr const char* env_too_long_format = "%s takes at most %zu characters, got %zu\n";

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
    std::array<value, setting_count> values_{};
    value program_path_{};
};

// Why the environment cannot be used: the failure line, which names the
// variable and says why, and the cause line's text.
struct env_failure {
    std::string line;  // with its newline; empty: no failure
    const char* cause = nullptr;
    bool refused() const { return !line.empty(); }
};

// A failure line: format with its one %s replaced by value.
std::string failure_line(const char* format, const char* value);

// Looks a variable up: std::getenv in the program, a table in tests.
using env_lookup = const char* (*)(const char* name, const void* context);

// Reads every variable of the table through lookup.  A number outside its
// bounds, a text longer than its longest or one its check refuses ends the
// reading with false and why; the record is then not to be used.
bool env_read(env_lookup lookup, const void* context, env_record& out, env_failure& why);

// The process environment's lookup.
const char* env_from_process(const char* name, const void* context);

// The help lines of one source's settings: one entry each, in table order,
// the help text starting at column.
std::string settings_help_text(setting_source source, std::size_t column);

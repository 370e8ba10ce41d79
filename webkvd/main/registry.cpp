/*
 * Holds the one table of every setting, options first and then environment variables, and what is
 * built from it: the judging of variables into an env_record, the decimal parser the command line
 * also uses, and the two-column help text. env_read walks the table's variable entries through the
 * lookup it is given. Each set value is judged by its entry's type, range, length and check, and
 * is stored in the record slot at the entry's index. The first refused value stops the read with
 * its failure line and cause. Compile-time checks keep the table in the order of the setting enum,
 * so every lookup by setting is a plain index.
 */
#include "webkvd/main/registry.hpp"

#include <sys/un.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "webkvd/files/setup.hpp"
#include "webkvd/main/text_checks.hpp"
#include "webkvd/upload/upload.hpp"


namespace {

// The largest values a number entry may accept, widened to uint64 so that env_number can compare
// any of them against what it parsed.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t size_max = std::numeric_limits<std::size_t>::max();
constexpr std::uint64_t unsigned_max = std::numeric_limits<unsigned>::max();
// env_number reads plain base-10 digits only: no sign, spaces or prefixes.
constexpr std::uint64_t decimal_base = 10;

// The failure lines of the numbers that no module judged before (%s: the value).
constexpr const char* head_timeout_bad_format =
    "WEBKVD_HEAD_TIMEOUT must be a whole number of seconds, from 1 to 4294967295: '%s'\n";
constexpr const char* max_connections_bad_format =
    "WEBKVD_MAX_CONNECTIONS must be a whole number of connections, at least 1: '%s'\n";
constexpr const char* max_per_address_bad_format =
    "WEBKVD_MAX_PER_ADDRESS must be a whole number of connections, at least 1: '%s'\n";
constexpr const char* body_budget_bad_format =
    "WEBKVD_BODY_BUDGET must be a whole number of bytes, at least 1: '%s'\n";
constexpr const char* upload_reserve_bad_format =
    "WEBKVD_UPLOAD_RESERVE must be a whole number of bytes, at least 1: '%s'\n";
constexpr const char* upload_max_bad_format = "WEBKVD_UPLOAD_MAX must be a whole number of bytes, at least 1: '%s'\n";
// Shared by both upload variables, so a refusal of either reports the same cause line.
constexpr const char* upload_cause = "the upload settings are unusable";
constexpr const char* tunnel_idle_bad_format =
    "WEBKVD_TUNNEL_IDLE must be a whole number of seconds, from 1 to 86400: '%s'\n";
// The longest a tunnel may stay idle: a day.
constexpr std::uint64_t max_tunnel_idle_s = 24 * 60 * 60;
constexpr const char* cgi_timeout_bad_format =
    "WEBKVD_CGI_TIMEOUT must be a whole number of seconds, from 1 to 86400: '%s'\n";
constexpr const char* cgi_cause = "the CGI settings are unusable";
constexpr const char* max_scripts_bad_format =
    "WEBKVD_MAX_SCRIPTS must be a whole number of scripts, at least 1: '%s'\n";
constexpr const char* result_max_bad_format =
    "WEBKVD_RESULT_MAX must be a whole number of results, from 1 to 1000000: '%s'\n";
constexpr const char* result_bytes_bad_format =
    "WEBKVD_RESULT_BYTES must be a whole number of bytes, at least 1: '%s'\n";
// Shared by WEBKVD_RESULT_MAX and WEBKVD_RESULT_BYTES.
constexpr const char* jobs_cause = "the settings of kept results are unusable";
// The top of WEBKVD_RESULT_MAX, the same 1000000 its failure line states.
constexpr std::uint64_t max_kept_results = 1000000;
constexpr const char* events_interval_bad_format =
    "WEBKVD_EVENTS_INTERVAL must be a whole number of milliseconds, from 10 to 3600000: '%s'\n";
constexpr const char* events_max_bad_format =
    "WEBKVD_EVENTS_MAX must be a whole number of streams, from 1 to 1000000: '%s'\n";
constexpr const char* events_backlog_bad_format =
    "WEBKVD_EVENTS_BACKLOG must be a whole number of bytes, at least 1024: '%s'\n";
constexpr const char* events_cause = "the change feed's settings are unusable";
// The change feed's bounds: a poll at most every 10 ms and at least every
// hour; a backlog that holds at least a few events.
constexpr std::uint64_t min_events_interval_ms = 10;
// 3600000 ms, the hour that events_interval_bad_format names as the top of the range.
constexpr std::uint64_t max_events_interval_ms = 60 * 60 * 1000;
constexpr std::uint64_t max_events_streams = 1000000;
// The backlog's least value, 1024 bytes, as events_backlog_bad_format states.
constexpr std::uint64_t min_events_backlog = 1024;
// The longest run of a CGI program: a day.
constexpr std::uint64_t max_cgi_timeout_s = 24 * 60 * 60;

// The causes of the texts that no module judged before.
constexpr const char* store_socket_cause = "the store socket's path is unusable";
// Shared by every path variable without a check of its own: scripts directory, access log, pid
// file, methods file and result directory.
constexpr const char* paths_cause = "a path setting is unusable";
// Shared by WEBKVD_TRUSTED_ORIGINS and WEBKVD_ALLOWED_HOSTS.
constexpr const char* lists_cause = "the access rules' lists are unusable";
// The longest path of a unix socket: sun_path less its terminator.
constexpr std::uint64_t max_socket_path = sizeof(sockaddr_un{}.sun_path) - 1;

// An option that takes a text of at most `limit` characters.
constexpr setting_entry option_text(setting s, char short_name, const char* long_name, const char* argument,
                                    std::uint64_t limit, const char* example, const char* default_text,
                                    const char* help) {
    // The fields follow setting_entry's order. max carries the length limit that options_parse
    // compares a value against. There is no check, bad format or cause, because the command-line
    // parser writes its own refusals.
    return {s, setting_source::option, setting_type::text, long_name, short_name, argument, example, 0, limit,
            default_text, nullptr, nullptr, nullptr, help};
}

// An option that takes no argument (a flag), or answers at once.
constexpr setting_entry option_word(setting s, setting_type type, char short_name, const char* long_name,
                                    const char* argument, const char* help) {
    // min and max stay 0, since a flag or an answer has no value to bound.
    return {s, setting_source::option, type, long_name, short_name, argument, nullptr, 0, 0, nullptr, nullptr,
            nullptr, nullptr, help};
}

constexpr setting_entry text_entry(setting s, const char* name, std::uint64_t limit, text_check check,
                                   const char* cause, const char* default_text, const char* help) {
    // A variable has no short name, argument or example. max is its length limit, and the check,
    // when given, judges the text only after the length has passed.
    return {s, setting_source::environment, setting_type::text, name, '\0', nullptr, nullptr, 0, limit, default_text,
            check, nullptr, cause, help};
}

constexpr setting_entry number_entry(setting s, const char* name, std::uint64_t min, std::uint64_t max,
                                     const char* bad_format, const char* cause, const char* default_text,
                                     const char* help) {
    // min and max bound the parsed value. bad_format is printed with the raw value when that value
    // is not a number in the range.
    return {s, setting_source::environment, setting_type::number, name, '\0', nullptr, nullptr, min, max,
            default_text, nullptr, bad_format, cause, help};
}

// The texts of -l's default, shown in help.
constexpr const char log_level_default_text[] = {static_cast<char>('0' + default_log_level), '\0'};

// One entry per setting, in the order of the setting enum and with options before variables, both
// checked below. A help text breaks lines with \n, and {default} in it is replaced by the entry's
// default_text.
constexpr setting_entry entries[] = {
    option_text(setting::http_port, 'p', "http_port", "ADDR", address_field_size - 1, "127.0.0.1:8000", nullptr,
                "HTTP listener: PORT (every IPv4 address), HOST:PORT\n"
                "or tcp://HOST:PORT; port 0 takes a free port"),
    option_text(setting::https_port, 's', "https_port", "ADDR", address_field_size - 1, nullptr, nullptr,
                "HTTPS listener, in the same forms"),
    option_text(setting::cert, 'c', "cert", "FILE", cert_field_size - 1, nullptr, default_cert,
                "PEM file with the HTTPS certificate and its key\n(default {default})"),
    option_text(setting::reverse, 'r', "reverse", "HOST:PORT", reverse_field_size - 1, nullptr,
                nullptr, "backend web server for requests no local route takes"),
    option_text(setting::www, 'w', "www", "DIR", www_field_size - 1, "examples/webroot/",
                default_www_root, "web root (default {default})"),
    {setting::log, setting_source::option, setting_type::number, "log", 'l', "LEVEL", nullptr, min_log_level,
     max_log_level, log_level_default_text, nullptr, nullptr, nullptr,
     "notice level from 0 to 4, smaller says more\n(default {default}): 3 start-up lines, set-up failures,\n"
     "missing paths and an absent store; 4 nothing; 1 also\nwhat the connection layer refuses or drops; 0 also\n"
     "one line per data API call"},
    option_word(setting::daemon, setting_type::flag, 'd', nullptr, nullptr,
                "run as a daemon under a restarting supervisor; the\n"
                "command exits 0 once the server listens, or 1 with\n"
                "the reason on standard error; SIGTERM to the\nsupervisor stops the server and then the supervisor"),
    option_word(setting::usage, setting_type::answer, 'h', nullptr, "X",
                "short usage on standard error, exit status 1;\n-h alone: this text"),
    option_word(setting::help, setting_type::answer, '\0', "help", nullptr, "this text"),
    option_word(setting::version, setting_type::answer, '\0', "version", nullptr, "the version"),

    text_entry(setting::larkd_socket, "LARKD_SOCKET", max_socket_path, nullptr, store_socket_cause,
               "/tmp/.larkd_server_sock", "store daemon socket (default {default})"),
    text_entry(setting::scripts_dir, "WEBKVD_SCRIPTS_DIR", max_path_text, nullptr, paths_cause,
               "/quillmere/scripts", "scripts directory (default {default})"),
    text_entry(setting::upload_dir, "WEBKVD_UPLOAD_DIR", max_upload_dir, nullptr, upload_cause,
               "/tmp/upload/", "upload directory (default {default})"),
    text_entry(setting::access_log, "WEBKVD_ACCESS_LOG", max_path_text, nullptr, paths_cause,
               nullptr, "access log, one line per request: a file, or\n\"syslog\" (default none)"),
    number_entry(setting::head_timeout, head_timeout_env, 1, unsigned_max, head_timeout_bad_format, env_limit_cause,
                 "30", "seconds a connection may idle or take for a request\nhead (default {default})"),
    number_entry(setting::max_connections, max_connections_env, 1, size_max, max_connections_bad_format,
                 env_limit_cause,
                 nullptr, "open connections at most (default 4096, or less\nto stay below the descriptor limit)"),
    number_entry(setting::max_per_address, max_per_address_env, 1, size_max, max_per_address_bad_format,
                 env_limit_cause,
                 nullptr,
                 "open connections from one client address (an IPv6\n/64) at most (default an eighth of the maximum)"),
    number_entry(setting::body_budget, body_budget_env, 1, size_max, body_budget_bad_format, env_limit_cause,
                 "64 MiB", "bytes of request bodies buffered at once, all\nrequests together (default {default})"),
    number_entry(setting::min_body_rate, min_body_rate_env, 0, size_max, min_body_rate_bad_format, env_limit_cause,
                 "1024",
                 "bytes per second an upload or relayed body must\n"
                 "average over the head time-out (default {default}; 0: none)"),
    number_entry(setting::hsts, hsts_env, 0, max_hsts_seconds, hsts_bad_format, env_limit_cause,
                 nullptr, "max-age in seconds of Strict-Transport-Security on\nHTTPS replies (default: no header)"),
    number_entry(setting::tunnel_idle, tunnel_idle_env, 1, max_tunnel_idle_s, tunnel_idle_bad_format,
                 env_limit_cause, "600", "seconds a proxied WebSocket tunnel may stay idle\n(default {default})"),
    number_entry(setting::upload_reserve, upload_reserve_env, 1, u64_max, upload_reserve_bad_format, upload_cause,
                 "4 MiB", "bytes uploads leave free on their file system\n(default {default})"),
    number_entry(setting::upload_max, upload_max_env, 1, u64_max, upload_max_bad_format, upload_cause,
                 nullptr, "bytes of one uploaded part at most (default: no limit)"),
    number_entry(setting::cgi_timeout, "WEBKVD_CGI_TIMEOUT", 1, max_cgi_timeout_s, cgi_timeout_bad_format, cgi_cause,
                 "30", "seconds a CGI program may run (default {default})"),
    number_entry(setting::max_scripts, "WEBKVD_MAX_SCRIPTS", 1, size_max, max_scripts_bad_format, script_setup_cause,
                 "32", "scripts of data API calls running at once (default {default})"),
    number_entry(setting::scripts_per_address, scripts_per_address_env, 1, max_scripts_per_address,
                 script_bad_share_format, script_setup_cause,
                 nullptr, "of those, scripts of one client address\n(default a quarter of WEBKVD_MAX_SCRIPTS)"),
    number_entry(setting::script_rate, script_rate_env, 1, max_script_rate, script_bad_rate_format,
                 script_setup_cause, "10", "scripts one client address may start per second\n(default {default})"),
    number_entry(setting::events_interval, events_interval_env, min_events_interval_ms, max_events_interval_ms,
                 events_interval_bad_format, events_cause,
                 "1000",
                 "milliseconds between two listings of a prefix that\n/_events/ streams follow (default {default})"),
    number_entry(setting::events_max, events_max_env, 1, max_events_streams, events_max_bad_format, events_cause,
                 "64", "/_events/ streams open at once; more get 503\n(default {default})"),
    number_entry(setting::events_backlog, events_backlog_env, min_events_backlog, size_max, events_backlog_bad_format,
                 events_cause,
                 "262144", "bytes a /_events/ reader may fall behind before its\nstream is closed (default {default})"),
    text_entry(setting::trusted_origins, "WEBKVD_TRUSTED_ORIGINS", max_path_text, nullptr, lists_cause,
               nullptr,
               "origins whose pages may write although they are\nanother site, comma-separated (default none)"),
    text_entry(setting::allowed_hosts, "WEBKVD_ALLOWED_HOSTS", max_path_text, nullptr, lists_cause,
               nullptr,
               "host names answered besides IP literals and\nlocalhost, comma-separated (default: every name)"),
    text_entry(setting::auth_url, auth_url_env, max_path_text, check_auth_url, auth_setup_cause,
               nullptr, "path on the -r backend that decides access to\nprotected routes (default: no check)"),
    text_entry(setting::auth_protect, auth_protect_env, max_path_text, check_auth_protect, auth_setup_cause,
               "/_api/,/_events/,/_upload,/_temp/,/_result/,cgi",
               "protected path prefixes and the word cgi\n(default {default})"),
    number_entry(setting::auth_cache, auth_cache_env, 0, max_auth_cache_seconds, auth_bad_cache_format,
                 auth_setup_cause, "0", "seconds an allowing answer is remembered (default {default})"),
    text_entry(setting::frame_ancestors, "WEBKVD_FRAME_ANCESTORS", max_path_text, check_frame_ancestors,
               files::frame_ancestors_cause,
               nullptr, "origins whose pages may frame the web root's pages,\nbesides its own (default none)"),
    text_entry(setting::pid_file, "WEBKVD_PID_FILE", max_path_text, nullptr, paths_cause,
               nullptr, "with -d: file the supervisor writes its process id\nto, removed when it ends (default none)"),
    text_entry(setting::status, status_env, max_path_text, check_status, status_cause,
               nullptr, "off: no /_status page (the path goes to the backend);\non (default): the page is served"),
    text_entry(setting::methods, methods_env, max_path_text, nullptr, paths_cause,
               nullptr, "methods file: kept results, outcomes, time limits and\nconcurrency per method (default none)"),
    text_entry(setting::result_dir, result_dir_env, max_path_text, nullptr, paths_cause,
               "/run/webkvd/results", "directory of kept results, created 0700\n(default {default})"),
    number_entry(setting::result_max, result_max_env, 1, max_kept_results, result_max_bad_format, jobs_cause,
                 "1000", "kept results at most (default {default})"),
    number_entry(setting::result_bytes, result_bytes_env, 1, u64_max, result_bytes_bad_format, jobs_cause,
                 "16 MiB", "bytes of kept results at most (default {default})"),
};

// Every setting has exactly one entry, so the record's slots, indexed by setting, cover the whole
// table.
static_assert(std::size(entries) == setting_count);

// Entry i must carry id i. That lets setting_entry_of and the record index by the enum value
// alone; a reordered entry would fail the build.
constexpr bool table_in_order() {
    for (std::size_t i = 0; i < std::size(entries); ++i)
        if (static_cast<std::size_t>(entries[i].id) != i) return false;
    return true;
}
static_assert(table_in_order(), "the table follows the order of setting");

// The command line reads the options as the table's first entries.
constexpr bool options_first() {
    // Once a variable has appeared, any later option fails. The command line's options() keeps
    // only the leading run of option entries, so an option placed after a variable would never be
    // parsed.
    bool variable_seen = false;
    for (const setting_entry& e : entries) {
        if (e.source == setting_source::environment)
            variable_seen = true;
        else if (variable_seen)
            return false;
    }
    return true;
}
static_assert(options_first(), "the options come before the variables");

// Correct only because table_in_order holds: an enum value is its entry's position.
constexpr std::size_t index_of(setting v) { return static_cast<std::size_t>(v); }

}  // namespace

namespace {

// Measures with a null buffer first, then formats into a string one byte longer for the terminator
// and trims that byte, so a failure line has no fixed length cap.
std::string formatted(const char* fmt, auto... args) {
    const int n = std::snprintf(nullptr, 0, fmt, args...);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), fmt, args...);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Judges one set variable's value: empty when it is usable, else the failure line.
std::string judged(const setting_entry& e, const char* v, std::uint64_t& number) {
    const std::size_t length = std::strlen(v);
    // An empty number counts as usable and is later stored without a number. Otherwise it must be
    // digits within [min, max]; for example, WEBKVD_TUNNEL_IDLE=90000 exceeds 86400 and yields
    // tunnel_idle_bad_format with '90000'.
    if (e.type == setting_type::number) {
        if (*v == '\0' || env_number(v, e.min, e.max, number)) return {};
        return formatted(e.bad_format, v);
    }
    // A text: its length first, so no judge ever reads more than the longest.
    if (length > e.max) return formatted(env_too_long_format, e.name, static_cast<std::size_t>(e.max), length);
    // An empty text, or a text with no check, is usable. A check returns null for a good text, or
    // a format into which the raw value is put.
    if (e.check == nullptr || length == 0) return {};
    const char* bad = e.check(std::string_view(v, length));
    return bad != nullptr ? formatted(bad, v) : std::string();
}

}  // namespace

// Reads the table into a record (the record's only writer).
struct env_reader {
    // Each variable's slot is cleared just before it is looked up, so a successful read leaves
    // nothing from an earlier one. After a refusal, the slots of the entries after the refused one
    // keep what they held before.
    static bool read(env_lookup lookup, const void* context, env_record& out, env_failure& why) {
        out.program_path_ = {};
        // The program path is looked up apart from the table's entries and is stored as given,
        // without judging.
        if (const char* path = lookup(program_path_env, context)) {
            out.program_path_.set = true;
            out.program_path_.text = path;
        }
        for (const setting_entry& e : entries) {
            if (e.source != setting_source::environment) continue;
            env_record::value& slot = out.values_[index_of(e.id)];
            slot = {};
            const char* v = lookup(e.name, context);
            // An unset variable leaves the cleared slot with set false, so text() returns null and
            // the _or accessors return their fallback.
            if (v == nullptr) continue;
            std::uint64_t number = 0;
            if (std::string line = judged(e, v, number); !line.empty()) {
                // The first refused variable ends the read; why gets its failure line and the
                // entry's cause.
                why = {std::move(line), e.cause};
                return false;
            }
            slot.set = true;
            slot.text = v;
            // A set but empty number variable is marked set without a number, so number_or and
            // has_number still behave as if it were unset.
            slot.has_number = e.type == setting_type::number && *v != '\0';
            slot.number = number;
        }
        return true;
    }
};

// Gives other code the same formatter the table's refusals use, for a one-value failure line.
std::string failure_line(const char* format, const char* value) { return formatted(format, value); }

std::span<const setting_entry> setting_table() { return entries; }

// The index is the enum value, which table_in_order guarantees.
const setting_entry& setting_entry_of(setting s) { return entries[index_of(s)]; }

// Accepts one or more plain decimal digits within [min, max] and leaves out untouched on any
// refusal. For example, "30" with min 1 gives 30, while "", "+30", " 30" and "0" (below min 1) are
// refused.
bool env_number(std::string_view text, std::uint64_t min, std::uint64_t max, std::uint64_t& out) {
    if (text.empty()) return false;
    std::uint64_t n = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        const auto digit = static_cast<std::uint64_t>(ch - '0');
        // Refuses before n*10+digit would pass the uint64 maximum. With n = 1844674407370955161,
        // digit 5 still fits exactly (18446744073709551615), but digit 6 is refused because
        // (u64_max-6)/10 is 1844674407370955160.
        if (n > (u64_max - digit) / decimal_base) return false;
        n = n * decimal_base + digit;
    }
    // The range is tested only after the whole text has parsed, so "too large for uint64" and "out
    // of range" give the same false.
    if (n < min || n > max) return false;
    out = n;
    return true;
}

// Returns null for an unset variable, while a set but empty value gives an empty string, unlike
// text_or.
const char* env_record::text(env_var v) const {
    const value& x = values_[index_of(v)];
    return x.set ? x.text.c_str() : nullptr;
}

// A set but empty value also takes the fallback here, so WEBKVD_METHODS= means no methods file,
// just as unset does.
std::string env_record::text_or(env_var v, const char* fallback) const {
    const value& x = values_[index_of(v)];
    return x.set && !x.text.empty() ? x.text : std::string(fallback);
}

// has_number is set only for a non-empty number variable, so a text variable's slot always yields
// the fallback.
std::uint64_t env_record::number_or(env_var v, std::uint64_t fallback) const {
    const value& x = values_[index_of(v)];
    return x.has_number ? x.number : fallback;
}

// Null when the program path variable was not in the environment at read time.
const char* env_record::program_path() const { return program_path_.set ? program_path_.text.c_str() : nullptr; }

bool env_record::has_number(env_var v) const { return values_[index_of(v)].has_number; }

// Forwards to env_reader, the struct that fills the record's slots.
bool env_read(env_lookup lookup, const void* context, env_record& out, env_failure& why) {
    return env_reader::read(lookup, context, out, why);
}

// The lookup over the process environment. The context pointer goes unused; another lookup with
// its own context can be passed to env_read instead.
const char* env_from_process(const char* name, const void*) { return std::getenv(name); }

namespace {

// Where a help text shows the setting's default.
constexpr std::string_view default_mark = "{default}";
constexpr const char* option_indent = "  ";
// Options without a short form, so their long names line up with the others'.
constexpr const char* long_only_indent = "      ";
// The least number of spaces between a head and its help when the head reaches or passes the
// column.
constexpr std::size_t help_gap = 2;

// The left column of an entry: the variable, or the option's forms and argument.
std::string help_head(const setting_entry& e) {
    // A variable's head is its name after the two-space indent.
    if (e.source == setting_source::environment) return std::string(option_indent) + e.name;
    // A long-only option gets six spaces, the width of "  -p, ", so that "--help" lines up with
    // "--http_port".
    std::string head = e.short_name != '\0' ? option_indent : long_only_indent;
    if (e.short_name != '\0') head += std::string("-") + e.short_name;
    // Example head: "  -p, --http_port ADDR"; a long-only one becomes "      --help".
    if (e.name != nullptr) head += (e.short_name != '\0' ? ", --" : "--") + std::string(e.name);
    if (e.argument != nullptr) head += std::string(" ") + e.argument;
    return head;
}

}  // namespace

// Builds the help of either the options or the variables, entry by entry in table order, with
// every help line starting at the given column.
std::string settings_help_text(setting_source source, std::size_t column) {
    std::string text;
    for (const setting_entry& e : entries) {
        if (e.source != source) continue;
        std::string head = help_head(e);
        // Pads the head to the column, or to two spaces past its end when it is longer. With
        // column 27, a 10-character head gets 17 spaces and a 30-character head gets 2.
        head.resize(std::max(column, head.size() + help_gap), ' ');
        std::string help = e.help;
        // Only the first {default} mark is replaced, and only when the entry has a default text.
        if (auto at = help.find(default_mark); at != std::string::npos && e.default_text != nullptr)
            help.replace(at, default_mark.size(), e.default_text);
        // Each \n-separated piece of the help takes its own output line. The first follows the
        // head; the rest are indented by column spaces so they sit under it.
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = help.find('\n', start);
            text += start == 0 ? head : std::string(column, ' ');
            text += help.substr(start, end == std::string::npos ? std::string::npos : end - start);
            text += '\n';
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    return text;
}

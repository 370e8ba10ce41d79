#include "webkvd/main/registry.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>


namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t size_max = std::numeric_limits<std::size_t>::max();
constexpr std::uint64_t unsigned_max = std::numeric_limits<unsigned>::max();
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
constexpr const char* jobs_cause = "the settings of kept results are unusable";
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
constexpr std::uint64_t max_events_interval_ms = 60 * 60 * 1000;
constexpr std::uint64_t max_events_streams = 1000000;
constexpr std::uint64_t min_events_backlog = 1024;
// The longest run of a CGI program: a day.
constexpr std::uint64_t max_cgi_timeout_s = 24 * 60 * 60;

constexpr env_entry text_entry(env_var v, const char* name, const char* help) {
    return {v, name, env_type::text, 0, 0, nullptr, nullptr, help};
}

constexpr env_entry number_entry(env_var v, const char* name, std::uint64_t min, std::uint64_t max,
                                 const char* bad_format, const char* cause, const char* help) {
    return {v, name, env_type::number, min, max, bad_format, cause, help};
}

constexpr env_entry entries[] = {
    text_entry(env_var::larkd_socket, "LARKD_SOCKET", "store daemon socket (default /tmp/.larkd_server_sock)"),
    text_entry(env_var::scripts_dir, "WEBKVD_SCRIPTS_DIR", "scripts directory (default /quillmere/scripts)"),
    text_entry(env_var::upload_dir, "WEBKVD_UPLOAD_DIR", "upload directory (default /tmp/upload/)"),
    text_entry(env_var::access_log, "WEBKVD_ACCESS_LOG",
               "access log, one line per request: a file, or\n\"syslog\" (default none)"),
    number_entry(env_var::head_timeout, head_timeout_env, 1, unsigned_max, head_timeout_bad_format, env_limit_cause,
                 "seconds a connection may idle or take for a request\nhead (default 30)"),
    number_entry(env_var::max_connections, max_connections_env, 1, size_max, max_connections_bad_format,
                 env_limit_cause,
                 "open connections at most (default 4096, or less\nto stay below the descriptor limit)"),
    number_entry(env_var::max_per_address, max_per_address_env, 1, size_max, max_per_address_bad_format,
                 env_limit_cause,
                 "open connections from one client address (an IPv6\n/64) at most (default an eighth of the maximum)"),
    number_entry(env_var::body_budget, body_budget_env, 1, size_max, body_budget_bad_format, env_limit_cause,
                 "bytes of request bodies buffered at once, all\nrequests together (default 64 MiB)"),
    number_entry(env_var::min_body_rate, min_body_rate_env, 0, size_max, min_body_rate_bad_format, env_limit_cause,
                 "bytes per second an upload or relayed body must\naverage over the head time-out (default 1024; 0: none)"),
    number_entry(env_var::hsts, hsts_env, 0, max_hsts_seconds, hsts_bad_format, env_limit_cause,
                 "max-age in seconds of Strict-Transport-Security on\nHTTPS replies (default: no header)"),
    number_entry(env_var::tunnel_idle, tunnel_idle_env, 1, max_tunnel_idle_s, tunnel_idle_bad_format,
                 env_limit_cause, "seconds a proxied WebSocket tunnel may stay idle\n(default 600)"),
    number_entry(env_var::upload_reserve, upload_reserve_env, 1, u64_max, upload_reserve_bad_format, upload_cause,
                 "bytes uploads leave free on their file system\n(default 4 MiB)"),
    number_entry(env_var::upload_max, upload_max_env, 1, u64_max, upload_max_bad_format, upload_cause,
                 "bytes of one uploaded part at most (default: no limit)"),
    number_entry(env_var::cgi_timeout, "WEBKVD_CGI_TIMEOUT", 1, max_cgi_timeout_s, cgi_timeout_bad_format, cgi_cause,
                 "seconds a CGI program may run (default 30)"),
    number_entry(env_var::max_scripts, "WEBKVD_MAX_SCRIPTS", 1, size_max, max_scripts_bad_format, script_setup_cause,
                 "scripts of data API calls running at once (default 32)"),
    number_entry(env_var::scripts_per_address, scripts_per_address_env, 1, max_scripts_per_address,
                 script_bad_share_format, script_setup_cause,
                 "of those, scripts of one client address\n(default a quarter of WEBKVD_MAX_SCRIPTS)"),
    number_entry(env_var::script_rate, script_rate_env, 1, max_script_rate, script_bad_rate_format,
                 script_setup_cause, "scripts one client address may start per second\n(default 10)"),
    number_entry(env_var::events_interval, events_interval_env, min_events_interval_ms, max_events_interval_ms,
                 events_interval_bad_format, events_cause,
                 "milliseconds between two listings of a prefix that\n/_events/ streams follow (default 1000)"),
    number_entry(env_var::events_max, events_max_env, 1, max_events_streams, events_max_bad_format, events_cause,
                 "/_events/ streams open at once; more get 503\n(default 64)"),
    number_entry(env_var::events_backlog, events_backlog_env, min_events_backlog, size_max, events_backlog_bad_format,
                 events_cause,
                 "bytes a /_events/ reader may fall behind before its\nstream is closed (default 262144)"),
    text_entry(env_var::trusted_origins, "WEBKVD_TRUSTED_ORIGINS",
               "origins whose pages may write although they are\nanother site, comma-separated (default none)"),
    text_entry(env_var::allowed_hosts, "WEBKVD_ALLOWED_HOSTS",
               "host names answered besides IP literals and\nlocalhost, comma-separated (default: every name)"),
    text_entry(env_var::auth_url, auth_url_env,
               "path on the -r backend that decides access to\nprotected routes (default: no check)"),
    text_entry(env_var::auth_protect, auth_protect_env,
               "protected path prefixes and the word cgi\n(default /_api/,/_events/,/_upload,/_temp/,/_result/,cgi)"),
    number_entry(env_var::auth_cache, auth_cache_env, 0, max_auth_cache_seconds, auth_bad_cache_format,
                 auth_setup_cause, "seconds an allowing answer is remembered (default 0)"),
    text_entry(env_var::frame_ancestors, "WEBKVD_FRAME_ANCESTORS",
               "origins whose pages may frame the web root's pages,\nbesides its own (default none)"),
    text_entry(env_var::pid_file, "WEBKVD_PID_FILE",
               "with -d: file the supervisor writes its process id\nto, removed when it ends (default none)"),
    text_entry(env_var::status, status_env,
               "off: no /_status page (the path goes to the backend);\non (default): the page is served"),
    text_entry(env_var::methods, methods_env,
               "methods file: kept results, outcomes, time limits and\nconcurrency per method (default none)"),
    text_entry(env_var::result_dir, result_dir_env,
               "directory of kept results, created 0700\n(default /run/webkvd/results)"),
    number_entry(env_var::result_max, result_max_env, 1, max_kept_results, result_max_bad_format, jobs_cause,
                 "kept results at most (default 1000)"),
    number_entry(env_var::result_bytes, result_bytes_env, 1, u64_max, result_bytes_bad_format, jobs_cause,
                 "bytes of kept results at most (default 16 MiB)"),
};

static_assert(std::size(entries) == env_var_count);

constexpr bool table_in_order() {
    for (std::size_t i = 0; i < std::size(entries); ++i)
        if (static_cast<std::size_t>(entries[i].var) != i) return false;
    return true;
}
static_assert(table_in_order(), "the table follows env_var");

constexpr std::size_t index_of(env_var v) { return static_cast<std::size_t>(v); }

}  // namespace

// Reads the table into a record (the record's only writer).
struct env_reader {
    static bool read(env_lookup lookup, const void* context, env_record& out, env_failure& why) {
        out.program_path_ = {};
        if (const char* path = lookup(program_path_env, context)) {
            out.program_path_.set = true;
            out.program_path_.text = path;
        }
        for (const env_entry& e : entries) {
            env_record::value& slot = out.values_[index_of(e.var)];
            slot = {};
            const char* v = lookup(e.name, context);
            if (v == nullptr) continue;
            slot.set = true;
            slot.text = v;
            if (e.type != env_type::number || *v == '\0') continue;
            if (!env_number(v, e.min, e.max, slot.number)) {
                why = {e.bad_format, v, e.cause};
                return false;
            }
            slot.has_number = true;
        }
        return true;
    }
};

std::span<const env_entry> env_table() { return entries; }

const env_entry& env_entry_of(env_var v) { return entries[index_of(v)]; }

bool env_number(std::string_view text, std::uint64_t min, std::uint64_t max, std::uint64_t& out) {
    if (text.empty()) return false;
    std::uint64_t n = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        const auto digit = static_cast<std::uint64_t>(ch - '0');
        if (n > (u64_max - digit) / decimal_base) return false;
        n = n * decimal_base + digit;
    }
    if (n < min || n > max) return false;
    out = n;
    return true;
}

const char* env_record::text(env_var v) const {
    const value& x = values_[index_of(v)];
    return x.set ? x.text.c_str() : nullptr;
}

std::string env_record::text_or(env_var v, const char* fallback) const {
    const value& x = values_[index_of(v)];
    return x.set && !x.text.empty() ? x.text : std::string(fallback);
}

std::uint64_t env_record::number_or(env_var v, std::uint64_t fallback) const {
    const value& x = values_[index_of(v)];
    return x.has_number ? x.number : fallback;
}

const char* env_record::program_path() const { return program_path_.set ? program_path_.text.c_str() : nullptr; }

bool env_record::has_number(env_var v) const { return values_[index_of(v)].has_number; }

bool env_read(env_lookup lookup, const void* context, env_record& out, env_failure& why) {
    return env_reader::read(lookup, context, out, why);
}

const char* env_from_process(const char* name, const void*) { return std::getenv(name); }

std::string env_help_text(std::size_t column) {
    constexpr const char* indent = "  ";
    constexpr std::size_t gap = 2;
    std::string text;
    for (const env_entry& e : entries) {
        std::string head = std::string(indent) + e.name;
        head.resize(std::max(column, head.size() + gap), ' ');
        const std::string_view help = e.help;
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = help.find('\n', start);
            text += start == 0 ? head : std::string(column, ' ');
            text += help.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
            text += '\n';
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    }
    return text;
}

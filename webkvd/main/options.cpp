#include "webkvd/main/options.hpp"

#include "webkvd/main/registry.hpp"

#include <getopt.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace {

// Where a help text shows the option's default.
constexpr std::string_view default_mark = "{default}";
// Column at which help texts start, and the indent of options without a
// short form (so their long names line up with the others').
constexpr std::size_t help_column = 27;
constexpr const char* option_indent = "  ";
constexpr const char* long_only_indent = "      ";
// getopt_long's value for a long-only option: this plus its table index.
constexpr int long_only_base = 0x100;

constexpr option_entry entries[] = {
    {option_key::http_port, 'p', "http_port", "ADDR", 63, "127.0.0.1:8000",
     "HTTP listener: PORT (every IPv4 address), HOST:PORT\nor tcp://HOST:PORT; port 0 takes a free port"},
    {option_key::https_port, 's', "https_port", "ADDR", 63, nullptr, "HTTPS listener, in the same forms"},
    {option_key::cert, 'c', "cert", "FILE", 255, nullptr,
     "PEM file with the HTTPS certificate and its key\n(default {default})"},
    {option_key::reverse, 'r', "reverse", "HOST:PORT", 127, nullptr,
     "backend web server for requests no local route takes"},
    {option_key::www, 'w', "www", "DIR", 127, "examples/webroot/", "web root (default {default})"},
    {option_key::log, 'l', "log", "LEVEL", 0, nullptr,
     "notice level from 0 to 4, smaller says more\n(default {default}): 3 start-up lines, set-up failures,\n"
     "missing paths and an absent store; 4 nothing; 1 also\nwhat the connection layer refuses or drops; 0 also\n"
     "one line per data API call"},
    {option_key::daemon, 'd', nullptr, nullptr, 0, nullptr,
     "run as a daemon under a restarting supervisor; the\ncommand exits 0 once the server listens, or 1 with\n"
     "the reason on standard error; SIGTERM to the\nsupervisor stops the server and then the supervisor"},
    {option_key::usage, 'h', nullptr, "X", 0, nullptr,
     "short usage on standard error, exit status 1;\n-h alone: this text"},
    {option_key::help, '\0', "help", nullptr, 0, nullptr, "this text"},
    {option_key::version, '\0', "version", nullptr, 0, nullptr, "the version"},
};

// A text option's field; empty for the others.
std::span<char> text_field(server_config& cfg, option_key key) {
    switch (key) {
    case option_key::http_port: return cfg.http_port;
    case option_key::https_port: return cfg.https_port;
    case option_key::cert: return cfg.cert;
    case option_key::reverse: return cfg.reverse_host;
    case option_key::www: return cfg.www_root;
    default: return {};
    }
}

// The table's limits are the fields' sizes less their terminator.
static_assert(entries[0].limit == sizeof server_config::http_port - 1);
static_assert(entries[1].limit == sizeof server_config::https_port - 1);
static_assert(entries[2].limit == sizeof server_config::cert - 1);
static_assert(entries[3].limit == sizeof server_config::reverse_host - 1);
static_assert(entries[4].limit == sizeof server_config::www_root - 1);

std::string default_of(option_key key) {
    switch (key) {
    case option_key::cert: return default_cert;
    case option_key::www: return default_www_root;
    case option_key::log: return std::to_string(default_log_level);
    default: return {};
    }
}

int getopt_value(std::size_t index) {
    const option_entry& e = entries[index];
    return e.short_name != '\0' ? e.short_name : long_only_base + static_cast<int>(index);
}

const option_entry* entry_for(int value) {
    for (std::size_t i = 0; i < std::size(entries); ++i)
        if (getopt_value(i) == value) return &entries[i];
    return nullptr;
}

// getopt_long's option string and table, made from the entries.  The
// leading ':' keeps getopt quiet and tells a missing argument apart.
struct getopt_tables {
    std::string short_options = ":";
    std::vector<option> long_options;
    getopt_tables() {
        for (std::size_t i = 0; i < std::size(entries); ++i) {
            const option_entry& e = entries[i];
            const int has_arg = e.argument != nullptr ? required_argument : no_argument;
            if (e.short_name != '\0') {
                short_options.push_back(e.short_name);
                if (has_arg == required_argument) short_options.push_back(':');
            }
            if (e.long_name != nullptr) long_options.push_back({e.long_name, has_arg, nullptr, getopt_value(i)});
        }
        long_options.push_back({nullptr, 0, nullptr, 0});
    }
};

const getopt_tables& tables() {
    static const getopt_tables t;
    return t;
}

std::string formatted(const char* fmt, auto... args) {
    char line[512];
    const int n = std::snprintf(line, sizeof line, fmt, args...);
    return n > 0 ? std::string(line, std::min(static_cast<std::size_t>(n), sizeof line - 1)) : std::string();
}

// How the user spelled the option getopt just looked at: the word itself
// for a long option, "-x" for a short one.  A value given as the next word
// has moved the scan past it too.
std::string spelled(char* argv[], int ch) {
    int at = optind - 1;
    if (optarg != nullptr && at > 0 && optarg == argv[at]) --at;
    const char* word = at > 0 ? argv[at] : nullptr;
    if (word != nullptr && std::strncmp(word, "--", 2) == 0) return std::string(word, std::strcspn(word, "="));
    return std::string("-") + static_cast<char>(ch);
}

// A level of -l: one whole decimal number in range, nothing else.
bool read_level(const char* text, int& level) {
    if (text[0] < '0' || text[0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < min_log_level || v > max_log_level) return false;
    level = static_cast<int>(v);
    return true;
}

std::string names_of(const option_entry& e) {
    std::string s;
    if (e.short_name != '\0') s = std::string("-") + e.short_name;
    if (e.long_name != nullptr) s += (s.empty() ? "--" : ", --") + std::string(e.long_name);
    return s;
}

}  // namespace

std::span<const option_entry> option_table() { return entries; }

options_outcome options_parse(int argc, char* argv[], server_config& cfg, std::string& refusal) {
    const getopt_tables& t = tables();
    const char* program = argv[0];
    optind = 0;  // full re-initialisation of getopt's scan
    opterr = 0;
    for (;;) {
        optarg = nullptr;
        const int ch = getopt_long(argc, argv, t.short_options.c_str(), t.long_options.data(), nullptr);
        if (ch == -1) break;
        if (ch == ':') {
            // -h alone asks for the help, as --help does.
            if (optopt == 'h') return options_outcome::help;
            refusal = formatted(missing_argument_format, program, spelled(argv, optopt).c_str());
            return options_outcome::refused;
        }
        if (ch == '?') {
            const option_entry* known = optopt != 0 ? entry_for(optopt) : nullptr;
            if (known != nullptr)  // a long option without argument given one
                refusal = formatted(takes_no_argument_format, program, spelled(argv, optopt).c_str());
            else if (optopt != 0)
                refusal = formatted(unknown_option_format, program, (std::string("-") + static_cast<char>(optopt)).c_str());
            else
                refusal = formatted(unknown_option_format, program, argv[optind - 1]);
            return options_outcome::refused;
        }
        const option_entry* e = entry_for(ch);
        if (e == nullptr) continue;  // not reached: getopt returns only table values
        switch (e->key) {
        case option_key::usage: return options_outcome::usage;
        case option_key::help: return options_outcome::help;
        case option_key::version: return options_outcome::version;
        case option_key::daemon: cfg.daemon_mode = 1; break;
        case option_key::log:
            if (!read_level(optarg, cfg.log_level)) {
                refusal = formatted(bad_log_level_format, program, spelled(argv, ch).c_str(), min_log_level,
                                    max_log_level, optarg);
                return options_outcome::refused;
            }
            break;
        default: {
            std::span<char> field = text_field(cfg, e->key);
            const std::size_t n = std::strlen(optarg);
            if (n > e->limit || n >= field.size()) {
                refusal = formatted(too_long_format, program, spelled(argv, ch).c_str(), e->limit, n);
                return options_outcome::refused;
            }
            // A repeated option replaces the earlier value whole.
            std::memset(field.data(), 0, field.size());
            std::memcpy(field.data(), optarg, n);
            break;
        }
        }
    }
    if (optind < argc) {
        refusal = formatted(not_an_option_format, program, argv[optind]);
        return options_outcome::refused;
    }
    return options_outcome::run;
}

void options_write_usage(std::FILE* to, const char* argv0) {
    std::string usage = std::string("Usage: ") + argv0;
    std::string example = std::string("Example (in the source tree): ") + argv0;
    for (const option_entry& e : entries) {
        if (e.key == option_key::usage) continue;  // -h is another spelling of --help
        usage += " [";
        usage += e.short_name != '\0' ? std::string("-") + e.short_name : std::string("--") + e.long_name;
        if (e.argument != nullptr) usage += std::string(" ") + e.argument;
        usage += "]";
        if (e.example != nullptr) example += std::string(" -") + e.short_name + " " + e.example;
    }
    std::fprintf(to, "%s\n%s\n", usage.c_str(), example.c_str());
}

void options_write_help(std::FILE* to, const char* argv0) {
    std::string text = std::string("Usage: ") + argv0 + " [options]\n" + help_intro + "\nOptions (at least one of -p and -s):\n";
    for (const option_entry& e : entries) {
        std::string head = std::string(e.short_name != '\0' ? option_indent : long_only_indent) + names_of(e);
        if (e.argument != nullptr) head += std::string(" ") + e.argument;
        head.resize(std::max(help_column, head.size() + 2), ' ');
        std::string help = e.help;
        if (auto at = help.find(default_mark); at != std::string::npos) help.replace(at, default_mark.size(), default_of(e.key));
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = help.find('\n', start);
            text += (start == 0 ? head : std::string(help_column, ' ')) + help.substr(start, end - start) + "\n";
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    text += "\nEnvironment:\n";
    text += env_help_text(help_column);
    text += "\n";
    text += help_see_also;
    std::fputs(text.c_str(), to);
}

void options_write_version(std::FILE* to) { std::fprintf(to, version_format, WEBKVD_VERSION); }

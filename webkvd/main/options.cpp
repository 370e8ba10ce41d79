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

// Column at which help texts start.
constexpr std::size_t help_column = 27;
// getopt_long's value for a long-only option: this plus its table index.
constexpr int long_only_base = 0x100;

// The table's options: its first entries, up to the first variable.
std::span<const setting_entry> options() {
    const std::span<const setting_entry> all = setting_table();
    std::size_t n = 0;
    while (n < all.size() && all[n].source == setting_source::option) ++n;
    return all.first(n);
}

// A text option's field; empty for the others.
std::span<char> text_field(server_config& cfg, setting key) {
    switch (key) {
    case setting::http_port: return cfg.http_port;
    case setting::https_port: return cfg.https_port;
    case setting::cert: return cfg.cert;
    case setting::reverse: return cfg.reverse_host;
    case setting::www: return cfg.www_root;
    default: return {};
    }
}

int getopt_value(std::size_t index) {
    const setting_entry& e = options()[index];
    return e.short_name != '\0' ? e.short_name : long_only_base + static_cast<int>(index);
}

const setting_entry* entry_for(int value) {
    for (std::size_t i = 0; i < options().size(); ++i)
        if (getopt_value(i) == value) return &options()[i];
    return nullptr;
}

// getopt_long's option string and table, made from the entries.  The
// leading ':' keeps getopt quiet and tells a missing argument apart.
struct getopt_tables {
    std::string short_options = ":";
    std::vector<option> long_options;
    getopt_tables() {
        for (std::size_t i = 0; i < options().size(); ++i) {
            const setting_entry& e = options()[i];
            const int has_arg = e.argument != nullptr ? required_argument : no_argument;
            if (e.short_name != '\0') {
                short_options.push_back(e.short_name);
                if (has_arg == required_argument) short_options.push_back(':');
            }
            if (e.name != nullptr) long_options.push_back({e.name, has_arg, nullptr, getopt_value(i)});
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

}  // namespace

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
            const setting_entry* known = optopt != 0 ? entry_for(optopt) : nullptr;
            if (known != nullptr)  // a long option without argument given one
                refusal = formatted(takes_no_argument_format, program, spelled(argv, optopt).c_str());
            else if (optopt != 0)
                refusal = formatted(unknown_option_format, program, (std::string("-") + static_cast<char>(optopt)).c_str());
            else
                refusal = formatted(unknown_option_format, program, argv[optind - 1]);
            return options_outcome::refused;
        }
        const setting_entry* e = entry_for(ch);
        if (e == nullptr) continue;  // not reached: getopt returns only table values
        switch (e->id) {
        case setting::usage: return options_outcome::usage;
        case setting::help: return options_outcome::help;
        case setting::version: return options_outcome::version;
        case setting::daemon: cfg.daemon_mode = 1; break;
        case setting::log: {
            std::uint64_t level = 0;
            if (!env_number(optarg, e->min, e->max, level)) {
                refusal = formatted(bad_log_level_format, program, spelled(argv, ch).c_str(), min_log_level,
                                    max_log_level, optarg);
                return options_outcome::refused;
            }
            cfg.log_level = static_cast<int>(level);
            break;
        }
        default: {
            std::span<char> field = text_field(cfg, e->id);
            const std::size_t n = std::strlen(optarg);
            const auto limit = static_cast<std::size_t>(e->max);
            if (n > limit || n >= field.size()) {
                refusal = formatted(too_long_format, program, spelled(argv, ch).c_str(), limit, n);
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
    for (const setting_entry& e : options()) {
        if (e.id == setting::usage) continue;  // -h is another spelling of --help
        usage += " [";
        usage += e.short_name != '\0' ? std::string("-") + e.short_name : std::string("--") + e.name;
        if (e.argument != nullptr) usage += std::string(" ") + e.argument;
        usage += "]";
        if (e.example != nullptr) example += std::string(" -") + e.short_name + " " + e.example;
    }
    std::fprintf(to, "%s\n%s\n", usage.c_str(), example.c_str());
}

void options_write_help(std::FILE* to, const char* argv0) {
    std::string text = std::string("Usage: ") + argv0 + " [options]\n" + help_intro + "\nOptions (at least one of -p and -s):\n";
    text += settings_help_text(setting_source::option, help_column);
    text += "\nEnvironment:\n";
    text += settings_help_text(setting_source::environment, help_column);
    text += "\n";
    text += help_see_also;
    std::fputs(text.c_str(), to);
}

void options_write_version(std::FILE* to) { std::fprintf(to, version_format, WEBKVD_VERSION); }

// Command-line parsing of webkvd, as a table of argument lists.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "webkvd/main/config.hpp"
#include "webkvd/main/options.hpp"

namespace {

struct parsed {
    options_outcome outcome;
    server_config cfg;
    std::string refusal;
};

// Prepends the program name so each case lists only its options, and ends argv with a null pointer
// as main's argv is. The pointers come from data() on the strings in args, so args must stay
// unchanged until options_parse returns. cfg starts from config_defaults(), which is why a case
// states only the fields it changes. The outcome is set to run first and then replaced by the
// parser's answer.
parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "webkvd");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    parsed p{options_outcome::run, config_defaults(), {}};
    p.outcome = options_parse(static_cast<int>(args.size()), argv.data(), p.cfg, p.refusal);
    return p;
}

// The member defaults are what an empty command line leaves: empty ports and reverse host, the
// default web root, certificate and log level, no daemon mode, and the run outcome. A case names
// only what differs, and its designated initializers must follow this declaration order.
struct expected {
    std::string http_port = "";
    std::string https_port = "";
    std::string www_root = default_www_root;
    std::string reverse_host = "";
    std::string cert = default_cert;
    int log_level = default_log_level;
    int daemon_mode = 0;
    options_outcome outcome = options_outcome::run;
};

// name also becomes the generated test's name, so it may hold only letters, digits and
// underscores.
struct option_case {
    const char* name;
    std::vector<std::string> args;
    expected want;
};

// Failure messages name the case, not a dump of its bytes.
void PrintTo(const option_case& c, std::ostream* os) { *os << c.name; }

// Makes a value of n copies of ch, so that length limits can be tried at exactly the longest
// length and at one character more.
std::string many(char ch, std::size_t n) { return std::string(n, ch); }

class options_table : public ::testing::TestWithParam<option_case> {};

// Every field is compared even when a case sets only one, so a value that lands in the wrong field
// fails the case.
TEST_P(options_table, fills_config) {
    const option_case& tc = GetParam();
    parsed p = parse(tc.args);
    EXPECT_EQ(p.outcome, tc.want.outcome);
    EXPECT_EQ(p.cfg.http_port, tc.want.http_port);
    EXPECT_EQ(p.cfg.https_port, tc.want.https_port);
    EXPECT_EQ(p.cfg.www_root, tc.want.www_root);
    EXPECT_EQ(p.cfg.reverse_host, tc.want.reverse_host);
    EXPECT_EQ(p.cfg.cert, tc.want.cert);
    EXPECT_EQ(p.cfg.log_level, tc.want.log_level);
    EXPECT_EQ(p.cfg.daemon_mode, tc.want.daemon_mode);
}

const option_case cases[] = {
    {"defaults", {}, {}},
    {"short_forms",
     {"-p", "8000", "-s", "127.0.0.1:8443", "-c", "/c.pem", "-r", "10.1.1.1:80", "-w", "/w/", "-l", "0", "-d"},
     {"8000", "127.0.0.1:8443", "/w/", "10.1.1.1:80", "/c.pem", 0, 1}},
    {"long_forms",
     {"--http_port", "8000", "--https_port=8443", "--cert", "/c.pem", "--reverse=h:1", "--www", "/w/", "--log", "4"},
     {"8000", "8443", "/w/", "h:1", "/c.pem", 4}},
    {"attached_short_values", {"-p8000", "-l2"}, {.http_port = "8000", .log_level = 2}},
    {"repeated_option_replaces_whole_value", {"-w", "/a/long/root/", "-w", "/b/"}, {.www_root = "/b/"}},
    {"exact_field_size_minus_one_kept", {"-p", many('p', 63)}, {.http_port = many('p', 63)}},
    {"longest_values_kept", {"-w", many('w', 127), "-r", many('r', 127), "-c", many('c', 255)},
     {.www_root = many('w', 127), .reverse_host = many('r', 127), .cert = many('c', 255)}},
    {"h_without_value_asks_for_help", {"-p", "1", "-h"}, {.http_port = "1", .outcome = options_outcome::help}},
    {"h_with_value_asks_for_usage", {"-h", "x", "-p", "8000"}, {.outcome = options_outcome::usage}},
    {"help", {"--help"}, {.outcome = options_outcome::help}},
    {"version", {"--version"}, {.outcome = options_outcome::version}},
    {"help_ends_parsing", {"-p", "1", "--help", "-w", "/w/"}, {.http_port = "1", .outcome = options_outcome::help}},
    {"first_of_usage_and_help_wins", {"-h", "x", "--help"}, {.outcome = options_outcome::usage}},
};

// The fourth argument names each generated test after its case rather than its index.
INSTANTIATE_TEST_SUITE_P(webkvd, options_table, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Command lines that must not start a server: each is refused with the one
// line that names what is wrong.
struct refusal_case {
    const char* name;
    std::vector<std::string> args;
    // The whole expected text, including the "webkvd: " prefix and the final newline.
    std::string line;
};

void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

class options_refused : public ::testing::TestWithParam<refusal_case> {};

// Only the outcome and the line are checked; whatever cfg holds after a refusal is not compared.
TEST_P(options_refused, names_the_fault) {
    const refusal_case& tc = GetParam();
    parsed p = parse(tc.args);
    EXPECT_EQ(p.outcome, options_outcome::refused);
    EXPECT_EQ(p.refusal, tc.line);
}

// The limits are 63 characters for the ports, 127 for www and reverse, and 255 for cert. The
// option is named as written, so --reverse=... is reported as --reverse. A log level must be a
// bare digit from 0 to 4: signs, trailing letters and the empty string are refused. After "--"
// every argument counts as a non-option, so "-p" is the one reported. In -dx the d is accepted and
// the x is named.
const refusal_case refusals[] = {
    {"unknown_short", {"-p", "8000", "-x", "-w", "/w/"}, "webkvd: unknown option -x\n"},
    {"unknown_in_a_cluster", {"-dx"}, "webkvd: unknown option -x\n"},
    {"unknown_long", {"-s", "1", "--verbose", "-p", "8000"}, "webkvd: unknown option --verbose\n"},
    {"unknown_long_with_value", {"--colour=red"}, "webkvd: unknown option --colour=red\n"},
    {"missing_argument_short", {"-d", "-p"}, "webkvd: option -p needs an argument\n"},
    {"missing_argument_long", {"--www"}, "webkvd: option --www needs an argument\n"},
    {"non_option_first", {"extra", "-p", "8000"}, "webkvd: unexpected argument 'extra' (not an option)\n"},
    {"non_option_last", {"-p", "8000", "more"}, "webkvd: unexpected argument 'more' (not an option)\n"},
    {"after_double_dash", {"--", "-p", "8000"}, "webkvd: unexpected argument '-p' (not an option)\n"},
    {"help_takes_no_value", {"--help=x"}, "webkvd: option --help takes no argument\n"},
    {"log_text", {"-l", "verbose"}, "webkvd: option -l takes a level from 0 to 4, not 'verbose'\n"},
    {"log_leading_digits", {"-l", "4x"}, "webkvd: option -l takes a level from 0 to 4, not '4x'\n"},
    {"log_negative", {"-l-2"}, "webkvd: option -l takes a level from 0 to 4, not '-2'\n"},
    {"log_above_4", {"--log", "5"}, "webkvd: option --log takes a level from 0 to 4, not '5'\n"},
    {"log_empty", {"-l", ""}, "webkvd: option -l takes a level from 0 to 4, not ''\n"},
    {"log_signed", {"-l", "+1"}, "webkvd: option -l takes a level from 0 to 4, not '+1'\n"},
    {"http_port_64", {"-p", many('p', 64)}, "webkvd: option -p takes at most 63 characters, got 64\n"},
    {"https_port_long", {"--https_port", many('s', 200)}, "webkvd: option --https_port takes at most 63 characters, got 200\n"},
    {"www_128", {"-w", many('w', 128)}, "webkvd: option -w takes at most 127 characters, got 128\n"},
    {"reverse_long", {"--reverse=" + many('r', 128)}, "webkvd: option --reverse takes at most 127 characters, got 128\n"},
    {"cert_256", {"-c", many('c', 256)}, "webkvd: option -c takes at most 255 characters, got 256\n"},
};

INSTANTIATE_TEST_SUITE_P(webkvd, options_refused, ::testing::ValuesIn(refusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Every text option of the table takes its longest value and refuses one
// character more, in either spelling, naming the option as it was written.
TEST(options, every_text_option_refuses_a_value_over_its_longest) {
    // The walk goes over the table instead of a fixed list, so every text option in it gets this
    // check; environment entries and options that are not text are skipped.
    for (const setting_entry& e : setting_table()) {
        if (e.source != setting_source::option || e.type != setting_type::text) continue;
        const std::string short_form = std::string("-") + e.short_name;
        const std::string long_form = std::string("--") + e.name;
        // e.max is the longest length accepted. With 63 for the HTTP port, 63 characters run, and
        // 64 are refused with "takes at most 63 characters, got 64".
        const auto longest = static_cast<std::size_t>(e.max);
        SCOPED_TRACE(long_form);
        EXPECT_EQ(parse({short_form, many('v', longest)}).outcome, options_outcome::run);
        // Both spellings must be refused with the same counts, and each is echoed in the line as
        // it was given.
        for (const std::string& form : {short_form, long_form}) {
            const parsed p = parse({form, many('v', longest + 1)});
            EXPECT_EQ(p.outcome, options_outcome::refused);
            EXPECT_EQ(p.refusal, "webkvd: option " + form + " takes at most " + std::to_string(longest) +
                                     " characters, got " + std::to_string(longest + 1) + "\n");
        }
    }
}

TEST(options, parse_can_run_twice) {
    // The scan restarts, so a second parse reads its own arguments.
    EXPECT_EQ(parse({"-x"}).outcome, options_outcome::refused);
    // This call comes after a refused parse, so the value read here comes from a scan that follows
    // a failure.
    EXPECT_EQ(parse({"-p", "9"}).cfg.http_port, std::string("9"));
}

// Captures what a writer prints for the program name "./webkvd". Passing one byte less than the
// zero-filled buffer keeps the last byte zero, so buf is always a terminated string, and output
// past 8191 bytes is cut off. If fmemopen fails, the result is empty, so the find checks below
// fail instead of reading garbage.
std::string written(void (*write)(std::FILE*, const char*)) {
    char buf[8192] = {};
    std::FILE* f = fmemopen(buf, sizeof buf - 1, "w");
    if (f == nullptr) return {};
    write(f, "./webkvd");
    std::fclose(f);
    return buf;
}

TEST(options, usage_names_every_option_of_the_table) {
    const std::string usage = written(options_write_usage);
    // rfind with position 0 is a starts-with test; the program name printed is the one passed to
    // the writer.
    EXPECT_EQ(usage.rfind("Usage: ./webkvd [-p ADDR] ", 0), 0u) << usage;
    for (const setting_entry& e : setting_table()) {
        if (e.source != setting_source::option || e.id == setting::usage) continue;
        // An option with a short name must appear as "[-x"; one with only a long name must appear
        // as "[--name".
        const std::string name = e.short_name != '\0' ? std::string("[-") + e.short_name : std::string("[--") + e.name;
        EXPECT_NE(usage.find(name), std::string::npos) << name;
    }
    EXPECT_NE(usage.find("\nExample (in the source tree): ./webkvd -p 127.0.0.1:8000 -w examples/webroot/\n"),
              std::string::npos)
        << usage;
}

TEST(options, usage_example_paths_exist_in_the_source_tree) {
    for (const setting_entry& e : setting_table()) {
        // Only the www entry's example is checked. It is joined directly to index.html, so it must
        // end in a slash, as examples/webroot/ does in the usage line.
        if (e.example == nullptr || e.id != setting::www) continue;
        const std::string path = std::string(WEBKVD_SOURCE_DIR) + "/" + e.example;
        std::FILE* f = std::fopen((path + "index.html").c_str(), "r");
        EXPECT_NE(f, nullptr) << path;
        if (f != nullptr) std::fclose(f);
    }
}

TEST(options, help_lists_each_option_with_its_text) {
    const std::string help = written(options_write_help);
    // These are substring matches, so the column spacing of each line is part of what is checked.
    for (const char* line : {"  -p, --http_port ADDR     HTTP listener",
                             "  -w, --www DIR            web root (default /quillmere/webs/)",
                             "  -l, --log LEVEL          notice level from 0 to 4",
                             "  -d                       run as a daemon", "  -h X                     short usage",
                             "      --help               this text", "      --version            the version",
                             "  WEBKVD_PID_FILE"})
        EXPECT_NE(help.find(line), std::string::npos) << line;
}

TEST(options, www_opts_follow_the_www_option) {
    parsed p = parse({"-w", "/srv/www/"});
    // The record is built with an empty environment and no failure, so only the -w value differs
    // from the defaults.
    const webkvd_config cfg = config_build(p.cfg, env_record{}, env_failure{});
    EXPECT_EQ(cfg.www.document_root, "/srv/www/");
    EXPECT_FALSE(cfg.upload.enable_directory_listing);
    EXPECT_FALSE(cfg.upload.run_programs);
    // The upload area serves from the uploads directory, never lists directories or runs programs,
    // and its directory ends in '/'.
    EXPECT_EQ(cfg.upload.document_root, cfg.uploads.dir);
    EXPECT_EQ(cfg.uploads.dir.back(), '/');
}

using env_pairs = std::vector<std::pair<std::string, std::string>>;

// Looks a name up in the env_pairs passed as context, and the first matching pair wins. An absent
// name gives nullptr, which the reader sees as unset; that differs from a pair with an empty
// value.
const char* lookup_in(const char* name, const void* context) {
    for (const auto& [k, v] : *static_cast<const env_pairs*>(context))
        if (k == name) return v.c_str();
    return nullptr;
}

// Settings judged together, when the record is built: the failure names the
// variable and why, and one the registry refused first is the one reported.
TEST(options, record_refuses_settings_that_do_not_fit_together) {
    struct record_case {
        const char* name;
        std::vector<std::string> args;
        env_pairs env;
        std::string line;  // empty: usable
    };
    // An access check needs -r. An empty protected set is refused even with a backend. A registry
    // refusal such as WEBKVD_STATUS=maybe is reported ahead of the missing backend.
    const record_case cases[] = {
        {"access check without a backend", {}, {{"WEBKVD_AUTH_URL", "/check"}},
         "WEBKVD_AUTH_URL=/check needs a backend to ask: give -r host:port, or unset WEBKVD_AUTH_URL\n"},
        {"access check with a backend", {"-r", "127.0.0.1:9"}, {{"WEBKVD_AUTH_URL", "/check"}}, ""},
        {"access check with an empty set", {"-r", "127.0.0.1:9"},
         {{"WEBKVD_AUTH_URL", "/check"}, {"WEBKVD_AUTH_PROTECT", ""}},
         "WEBKVD_AUTH_PROTECT takes path prefixes beginning with '/' and the word cgi, separated by commas: ''\n"},
        {"the registry's refusal first", {}, {{"WEBKVD_AUTH_URL", "/check"}, {"WEBKVD_STATUS", "maybe"}},
         "WEBKVD_STATUS must be on or off: 'maybe'\n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        env_record env;
        env_failure why;
        // The bool result is not used; a refusal goes into why, and config_build is expected to
        // carry it into env_unusable ahead of its own checks.
        env_read(lookup_in, &tc.env, env, why);
        const webkvd_config cfg = config_build(parse(tc.args).cfg, env, why);
        EXPECT_EQ(cfg.env_unusable.line, tc.line);
        // An empty expected line means the record is usable, and refused() must agree with that.
        EXPECT_EQ(cfg.env_unusable.refused(), !tc.line.empty());
        if (tc.line.empty()) {
            EXPECT_EQ(cfg.auth.url, "/check");
        }
    }
}

// The jobs' part of the record: the variables typed, the methods file read
// once when the record is built; a bad file is refused with its line and
// reason, and a variable the registry refused stops the start before it.
TEST(options, record_reads_the_jobs_settings_and_methods_file) {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array; each run
    // gets a fresh directory.
    char dir_template[] = "/tmp/webkvd_options_XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string good = dir + "/good", bad = dir + "/bad", missing = dir + "/missing";
    for (const auto& [path, text] : {std::pair{good, "scan keep=3\n"}, std::pair{bad, "scan\nscan\n"}}) {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
    }
    struct jobs_case {
        const char* name;
        env_pairs env;
        bool on;
        std::string refused;  // the methods file's failure lines; empty: none
        std::string env_line; // the registry's refusal; empty: none
    };
    // An empty WEBKVD_METHODS counts as no file. A missing file is reported with the system's
    // error text and no line number. When the registry refuses a bound, the bad file is not
    // reported, so refused stays empty and only env_line is set.
    const jobs_case cases[] = {
        {"no methods file", {{"WEBKVD_RESULT_MAX", "5"}}, false, "", ""},
        {"empty: no methods file", {{"WEBKVD_METHODS", ""}}, false, "", ""},
        {"a usable file and bounds",
         {{"WEBKVD_METHODS", good}, {"WEBKVD_RESULT_DIR", dir}, {"WEBKVD_RESULT_MAX", "5"},
          {"WEBKVD_RESULT_BYTES", "4096"}},
         true, "", ""},
        {"a bad line", {{"WEBKVD_METHODS", bad}}, false,
         "Error in methods file: " + bad + ":2\ncause: method named twice: 'scan'\n", ""},
        {"no such file", {{"WEBKVD_METHODS", missing}}, false,
         "Error in methods file: " + missing + "\ncause: No such file or directory\n", ""},
        {"a refused bound first", {{"WEBKVD_METHODS", bad}, {"WEBKVD_RESULT_MAX", "0"}}, false, "",
         "WEBKVD_RESULT_MAX must be a whole number of results, from 1 to 1000000: '0'\n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        env_record env;
        env_failure why;
        env_read(lookup_in, &tc.env, env, why);
        // Default options, so only the environment varies between cases.
        const webkvd_config cfg = config_build(parse({}).cfg, env, why);
        EXPECT_EQ(cfg.jobs.on, tc.on);
        EXPECT_EQ(cfg.jobs.refused.text(), tc.refused);
        EXPECT_EQ(cfg.env_unusable.line, tc.env_line);
        if (tc.on) {
            EXPECT_NE(cfg.jobs.settings.methods.find("scan"), nullptr);
            EXPECT_EQ(cfg.jobs.settings.result_dir, dir);
            EXPECT_EQ(cfg.jobs.settings.result_max, 5u);
            EXPECT_EQ(cfg.jobs.settings.result_bytes, 4096u);
        }
    }
    // missing was never created; rmdir succeeds only because the directory is empty once good and
    // bad are removed.
    std::remove(good.c_str());
    std::remove(bad.c_str());
    ::rmdir(dir.c_str());
}

}  // namespace

// rook: one command against the store daemon per run.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rook/commands.hpp"
#include "rook/exchange.hpp"
#include "rook/import_checked.hpp"
#include "rook/live.hpp"
#include "rook/mode.hpp"
#include "rook/outcome.hpp"
#include "rook/scripted.hpp"
#include "rook/usage.hpp"
#include "rook/value_input.hpp"
#include "store/conn.hpp"
#include "store/conn_blocking.hpp"

namespace {

constexpr char connect_error_message[] = "connect to larkd error";
constexpr char value_too_large_text[] = "value on standard input longer than the store takes (%ld bytes)";
constexpr char stdin_failed_text[] = "cannot read standard input: ";

// Reads the value of "set KEY -"; 0, or the exit status of the failure.
int read_stdin_value(const char* key, const std::string& what, std::string* value) {
    long limit = rook_value_limit(key);
    switch (rook_read_stdin(limit, value)) {
        case rook_input::read:
            return rook_exit_done;
        case rook_input::too_large: {
            char text[sizeof value_too_large_text + 24];
            std::snprintf(text, sizeof text, value_too_large_text, limit);
            rook_report_text(what, text);
            return rook_exit_usage;
        }
        case rook_input::failed:
            rook_report_text(what, std::string(stdin_failed_text) + std::strerror(errno));
            return rook_exit_usage;
    }
    return rook_exit_usage;
}

}  // namespace

int main(int argc, char** argv) {
    // The store's socket comes from rook's environment, read once here.
    store_set_socket_path(std::getenv(store_socket_env));
    rook_mode mode;
    int skip = rook_parse_mode(argc - 1, argv + 1, &mode);
    int nargs = argc - 1 - skip;
    char** args = argv + 1 + skip;
    if (mode.quiet) rook_silence_stderr();

    // Help, the version and words rook cannot run are answered without the
    // daemon. With no words at all the daemon is reached first, so a bare
    // "rook" also checks that it is up.
    bool from_stdin = false;
    bool atomic = false;
    std::vector<rook_import_line> import_lines;
    if (nargs >= 1) {
        rook_request request = rook_classify(nargs, args);
        if (request == rook_request::command && mode.json && !rook_takes_json(args[0])) request = rook_request::no_json;
        if (request != rook_request::command) return rook_answer_without_daemon(request, nargs, args, mode.strict);
        if (std::strcmp(args[0], rook_word_import) == 0) {
            rook_import_kind kind = rook_import_kind_of(nargs, args);
            if (kind == rook_import_kind::check) return rook_import_check(rook_import_file(nargs, args));
            atomic = kind == rook_import_kind::atomic;
            // Every line is checked before the daemon is reached.
            if (atomic) {
                int status = rook_import_load(rook_import_file(nargs, args), &import_lines);
                if (status != rook_exit_done) return status;
            }
        }
        // watch and wait keep polling: they open (and reopen) their own
        // connection and have their own exit statuses.
        if (rook_is_live(args[0])) return rook_run_live(mode, nargs, args);
        from_stdin = rook_is_stdin_set(nargs, args);
    }
    std::string what = rook_what_of(nargs, args);
    std::string stdin_value;
    if (from_stdin) {
        // Read before connecting: a value too large is refused with nothing sent.
        if (int status = read_stdin_value(args[1], what, &stdin_value); status != rook_exit_done) return status;
    }
    // In strict mode a write to a closed connection is an exit status, not a
    // signal; an atomic import must live on to put its keys back.
    if (mode.strict || atomic) std::signal(SIGPIPE, SIG_IGN);

    int fd = store_open_blocking();
    if (fd < 0) {
        if (mode.strict || atomic) {
            rook_report_text(what, std::string(rook_unreachable_text) + std::strerror(errno));
            return rook_exit_unreachable;
        }
        std::perror(connect_error_message);
        return rook_exit_failure;
    }
    store_conn* c = static_cast<store_conn*>(std::calloc(1, sizeof(store_conn)));
    if (c == nullptr) return rook_exit_failure;
    c->fd = fd;
    int status = rook_exit_done;
    if (atomic)
        status = rook_import_apply(c, rook_import_file(nargs, args), import_lines);
    else if (mode.strict || mode.json || from_stdin)
        status = rook_run_scripted(c, mode, nargs, args, from_stdin ? &stdin_value : nullptr);
    else
        status = rook_run(c, nargs, args);
    store_close_blocking(c);
    std::free(c);
    return status;
}

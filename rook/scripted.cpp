/*
 * Runs one command with the options scripts use: strict exit statuses, JSON output, or a value
 * already read from standard input. Every command follows the same order: set_command writes the
 * command word into c->command, a store_build_* call builds the frame and returns its length
 * (negative when it does not fit), send puts it on the wire, and a rook_read_* call reads the
 * reply. conclude turns the answer into a strict status and reports any answer but done. A run
 * carries the connection, the mode and the "COMMAND KEY" text used in every message. Without
 * strict mode, sending is not checked and the exit statuses stay those of the default commands.
 */
#include "rook/scripted.hpp"

#include <cstring>
#include <string_view>

#include "rook/bulk.hpp"
#include "rook/commands.hpp"
#include "rook/exchange.hpp"
#include "rook/json_print.hpp"
#include "rook/outcome.hpp"
#include "rook/printers.hpp"
#include "rook/usage.hpp"
#include "store/conn_blocking.hpp"

// Handed to rook_save as the environment it reads.
extern char** environ;

namespace {

constexpr char too_large_text[] = "request too large, not sent";

struct run {
    store_conn* c;
    // A reference: the mode must outlive the run, which holds because the run lives inside
    // rook_run_scripted only.
    const rook_mode& mode;
    std::string what;
};

void set_command(store_conn* c, const char* word) {
    // A word longer than store_command_size - 1 bytes is cut, and the last byte is always a
    // terminator.
    std::strncpy(c->command, word, store_command_size - 1);
    c->command[store_command_size - 1] = '\0';
}

std::string_view key_of(const char* arg) {
    const char* eq = std::strchr(arg, '=');
    // "a=1" gives "a" and "a" gives "a", so messages name the key and not its value.
    return {arg, eq == nullptr ? std::strlen(arg) : static_cast<std::size_t>(eq - arg)};
}

// Sends a built frame: checked in strict mode (a failure is reported), as
// the default commands send otherwise. False when nothing useful went out.
bool send(run& r, int frame_len) {
    // A negative length means the request did not fit in a frame; nothing goes out.
    if (frame_len < 0) {
        rook_report_text(r.what, too_large_text);
        return false;
    }
    // The send result is ignored here, which matches the default commands.
    if (!r.mode.strict) {
        store_send_once(r.c, frame_len);
        return true;
    }
    if (rook_send(r.c, frame_len)) return true;
    rook_report(r.what, rook_answer::lost);
    return false;
}

// The strict status of an answer, reported when it is not done.
int conclude(run& r, rook_answer answer, std::string_view text) {
    // Only a refusal carries the daemon's text; the other answers are reported by their cause
    // alone.
    if (answer != rook_answer::done) rook_report(r.what, answer, answer == rook_answer::refused ? text : std::string_view{});
    return rook_status_of(answer);
}

bool is_read_failure(rook_answer answer) {
    return answer == rook_answer::timed_out || answer == rook_answer::lost || answer == rook_answer::malformed;
}

// get, inc, desc: a value reply.
int value_command(run& r, int frame_len, bool failure_fails) {
    // A frame that is too large gives the usage status in both modes; otherwise send fails only in
    // strict mode, where the failure means the store is unreachable.
    if (!send(r, frame_len)) return r.mode.strict && frame_len >= 0 ? rook_exit_unreachable : rook_exit_usage;
    std::string_view value, text;
    rook_answer answer = rook_read_value(r.c, r.mode.strict, &value, &text);
    if (answer == rook_answer::done) {
        if (r.mode.json)
            rook_json_print_value(value);
        else
            print_line(value);
    } else if (answer == rook_answer::missing) {
        // Strict mode tells a missing key by its status, not by an empty line.
        if (r.mode.json)
            rook_json_print_null();
        else if (!r.mode.strict)
            print_line({});
    }
    // Without strict mode, missing and refused answers exit ok; only a read failure fails, and
    // only for callers passing failure_fails (get and desc).
    if (r.mode.strict) return conclude(r, answer, text);
    return failure_fails && is_read_failure(answer) ? rook_exit_failure : rook_exit_ok;
}

// set and remove: an acknowledgement (read in strict mode only).
int ack_command(run& r, int frame_len) {
    if (!send(r, frame_len)) return r.mode.strict && frame_len >= 0 ? rook_exit_unreachable : rook_exit_usage;
    // Without strict mode, nothing is read after set or remove, so a refusal goes unnoticed.
    if (!r.mode.strict) return rook_exit_ok;
    std::string_view text;
    return conclude(r, rook_read_ack(r.c, &text), text);
}

// list, listall, export: a list stream.
int stream_command(run& r, int frame_len, bool export_form) {
    if (!send(r, frame_len)) return r.mode.strict && frame_len >= 0 ? rook_exit_unreachable : rook_exit_usage;
    std::string_view text;
    rook_answer answer = rook_answer::done;
    if (r.mode.json) {
        rook_json_object object;
        answer = rook_read_stream(r.c, r.mode.strict, false, [&object](std::string_view key, std::string_view value) {
            // JSON and export drop one final line feed of the value; the plain listing keeps it,
            // and print_line then adds none.
            if (!value.empty() && value.back() == '\n') value.remove_suffix(1);
            object.member(key, value);
        }, &text);
    } else if (export_form) {
        answer = rook_read_stream(r.c, r.mode.strict, true, [](std::string_view key, std::string_view value) {
            if (!value.empty() && value.back() == '\n') value.remove_suffix(1);
            print_export_statement(key, value);
        }, &text);
    } else {
        answer = rook_read_stream(r.c, r.mode.strict, false, [](std::string_view key, std::string_view value) {
            std::string line(key);
            line.append(1, '=').append(value);
            print_line(line);
        }, &text);
    }
    // Without strict mode, a broken stream still exits ok after printing what arrived.
    return r.mode.strict ? conclude(r, answer, text) : rook_exit_ok;
}

int version_command(run& r) {
    set_command(r.c, store_word_version);
    // Any send failure, including a frame too large, gives the unreachable status here.
    if (!send(r, store_build_version(r.c))) return rook_exit_unreachable;
    std::string_view text;
    rook_answer answer = rook_read_ack(r.c, &text);
    if (answer == rook_answer::done) print_line(text);
    // Version is always concluded by strict rules, even when strict mode is off.
    return conclude(r, answer, text);
}

}  // namespace

std::string rook_what_of(int nargs, char** args) {
    if (nargs < 1) return {};
    const char* word = args[0];
    // import is named by its file, so "import --atomic f" is named "import f".
    if (std::strcmp(word, rook_word_import) == 0) return rook_what(word, nargs > 1 ? rook_import_file(nargs, args) : "");
    // A prefix to watch is named whole, "=" and all.
    if (std::strcmp(word, rook_word_watch) == 0) return rook_what(word, nargs > 1 ? args[1] : "");
    // Every other command is named by the key before "=", so "set a=1" becomes "set a".
    return rook_what(word, nargs > 1 ? key_of(args[1]) : std::string_view{});
}

int rook_run_scripted(store_conn* c, const rook_mode& mode, int nargs, char** args, const std::string* stdin_value) {
    // Reached when strict or JSON mode is set and no command word follows: help is printed and the
    // run succeeds.
    if (nargs < 1) {
        rook_print_help(stdout);
        return rook_exit_ok;
    }
    run r{c, mode, rook_what_of(nargs, args)};
    const char* word = args[0];
    char** rest = args + 1;
    auto is = [word](const char* w) { return std::strcmp(word, w) == 0; };

    // list and export send the same request; only the printing differs. rest[0] is present because
    // rook_classify refused these words without an argument.
    if (is(store_word_list) || is(rook_word_export)) {
        set_command(c, store_word_list);
        return stream_command(r, store_build_word_arg(c, c->command, rest[0]), is(rook_word_export));
    }
    if (is(rook_word_listall)) {
        set_command(c, store_word_list);
        return stream_command(r, store_build_list_all(c), false);
    }
    if (is(store_word_version)) return version_command(r);
    if (is(rook_word_import)) {
        return rook_import(c, rest[0], mode.strict);
    }
    if (is(rook_word_save)) return rook_save(c, rest[0], environ, mode.strict);
    if (is(store_word_get)) {
        set_command(c, store_word_get);
        return value_command(r, store_build_word_arg(c, c->command, rest[0]), true);
    }
    if (is(store_word_remove)) {
        set_command(c, store_word_remove);
        return ack_command(r, store_build_word_arg(c, c->command, rest[0]));
    }
    if (is(store_word_set)) {
        set_command(c, store_word_set);
        // The bytes read from standard input are the value as they are; rest[0] is the bare key.
        if (stdin_value != nullptr) return ack_command(r, rook_build_set_bytes(c, rest[0], *stdin_value));
        // Every word after the command goes into the frame, nargs - 1 of them.
        return ack_command(r, store_build_keyvalue(c, c->command, rest, nargs - 1));
    }
    if (is(store_word_inc) || is(store_word_desc)) {
        // The word itself is the store's command here, since inc and desc send under their own
        // names.
        set_command(c, word);
        // inc reports nothing through its status by default, whatever the reply.
        return value_command(r, store_build_keyvalue(c, c->command, rest, nargs - 1), is(store_word_desc));
    }
    // Reached by a word rook_classify accepted that has no branch above; it is answered as
    // unknown.
    return rook_answer_without_daemon(rook_request::unknown_word, nargs, args, mode.strict);
}

/*
 * Maps rook's first argument word to a store request on the connection and turns the reply into
 * output and an exit status. Single requests set the command word, build a frame, send it once and
 * print the reply with a printer suited to it. import and save hand off to the bulk commands, and
 * a word not matched here goes to rook_answer_without_daemon with the full argument list.
 */
#include "rook/commands.hpp"

#include <cstdio>
#include <cstring>

#include "rook/bulk.hpp"
#include "rook/printers.hpp"
#include "rook/usage.hpp"
#include "store/conn_blocking.hpp"

// The process environment, passed to rook_save.
extern char** environ;

namespace {

constexpr char too_large_message[] = "request too large, not sent\n";

void set_command(store_conn* c, const char* word) {
    std::strncpy(c->command, word, store_command_size - 1);
    c->command[store_command_size - 1] = '\0';
}

// Sends a built frame; false (with a message) when it could not be built.
bool send_built(store_conn* c, int frame_len) {
    // A negative length means the builder could not fit the request; nothing is sent.
    if (frame_len < 0) {
        std::fputs(too_large_message, stderr);
        return false;
    }
    store_send_once(c, frame_len);
    return true;
}

bool send_word_arg(store_conn* c, const char* word, const char* arg) {
    set_command(c, word);
    return send_built(c, store_build_word_arg(c, c->command, arg));
}

// set, inc and desc: key=value and any further words joined to the value.
bool send_keyvalue(store_conn* c, const char* word, int nargs, char** args) {
    set_command(c, word);
    return send_built(c, store_build_keyvalue(c, c->command, args, nargs));
}

// Only store_ok counts as success, so any other result from print_value fails get and desc.
int status_of_value(int rc) { return rc == store_ok ? rook_exit_ok : rook_exit_failure; }

}  // namespace

int rook_run(store_conn* c, int nargs, char** args) {
    // With no words the help text goes to stdout and the run succeeds.
    if (nargs < 1) {
        rook_print_help(stdout);
        return rook_exit_ok;
    }
    const char* word = args[0];
    int n = nargs - 1;
    char** rest = args + 1;
    auto is = [word](const char* w) { return std::strcmp(word, w) == 0; };

    if (is(store_word_list)) {
        if (send_word_arg(c, store_word_list, rest[0])) (void)print_list(c);
    } else if (is(rook_word_listall)) {
        set_command(c, store_word_list);
        // listall reuses the list word with a frame from store_build_list_all.
        if (send_built(c, store_build_list_all(c))) (void)print_list(c);
    } else if (is(store_word_version)) {
        set_command(c, store_word_version);
        if (send_built(c, store_build_version(c))) (void)print_reply(c, false);
    } else if (is(rook_word_export)) {
        if (send_word_arg(c, store_word_list, rest[0])) (void)print_export(c);
    } else if (is(rook_word_import)) {
        return rook_import(c, rest[0], false);
    } else if (is(rook_word_save)) {
        return rook_save(c, rest[0], environ, false);
    } else if (is(store_word_get)) {
        if (!send_word_arg(c, store_word_get, rest[0])) return rook_exit_failure;
        return status_of_value(print_value(c));
    } else if (is(store_word_remove)) {
        // remove and set read no reply; their status shows only whether the frame was built and
        // sent.
        if (!send_word_arg(c, store_word_remove, rest[0])) return rook_exit_failure;
    } else if (is(store_word_set)) {
        if (!send_keyvalue(c, store_word_set, n, rest)) return rook_exit_failure;
    } else if (is(store_word_inc)) {
        // inc reports nothing through its status, whatever the reply.
        if (!send_keyvalue(c, store_word_inc, n, rest)) return rook_exit_failure;
        (void)print_value(c);
    } else if (is(store_word_desc)) {
        if (!send_keyvalue(c, store_word_desc, n, rest)) return rook_exit_failure;
        return status_of_value(print_value(c));
    } else {
        return rook_answer_without_daemon(rook_request::unknown_word, nargs, args);
    }
    return rook_exit_ok;
}

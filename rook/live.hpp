// watch and wait: the commands that poll the store, one request per
// interval, until something happens. Their connection is kept from poll to
// poll; each request and reply has the command line's socket time-outs.
#pragma once

#include <signal.h>

#include <functional>
#include <string>

#include "rook/live_args.hpp"
#include "rook/mode.hpp"
#include "rook/outcome.hpp"
#include "store/conn.hpp"

// Exit statuses of wait, in every mode.
constexpr int rook_wait_reached = 0;
constexpr int rook_wait_timed_out = 1;     // also a usage error
constexpr int rook_wait_unreachable = 2;   // unreachable, silent, lost, refused or malformed

// Runs watch or wait (args checked by rook_classify). Returns the exit status.
int rook_run_live(const rook_mode& mode, int nargs, char** args);

// watch PREFIX: exit 0 when stopped (SIGINT, SIGTERM, reader gone), 1 when
// output fails or the listing grows past its bound, 3 on a refusal, 4 when
// the store cannot be reached or answers wrongly.
int rook_watch(const rook_live_args& args, bool json, const std::string& what);

// wait KEY[=VALUE]: the statuses above.
int rook_wait(const rook_live_args& args, const std::string& what);

// A store connection kept from poll to poll.
class rook_link {
public:
    rook_link();
    ~rook_link();
    rook_link(const rook_link&) = delete;
    rook_link& operator=(const rook_link&) = delete;

    // One request and its reply: build writes the frame into the
    // connection's buffer and returns its length (-1 when it cannot);
    // read reads the reply. The connection is opened when there is none; a
    // kept one the daemon has closed is replaced once by a fresh one. After
    // a failed answer the connection is dropped (it may be out of step).
    rook_answer exchange(const std::function<int(store_conn*)>& build,
                         const std::function<rook_answer(store_conn*)>& read);

    // Writes the failure of the last exchange on standard error: the
    // connect failure with the system's reason, or the answer.
    void report(const std::string& what, rook_answer answer, std::string_view refusal) const;

private:
    void drop();
    store_conn c_;
    int connect_errno_ = 0;  // why the last connect failed; 0 when connected
};

// Sleeps ms milliseconds. With mask (the signal mask to have while asleep),
// a signal it lets through ends the sleep early.
void rook_pause_ms(long long ms, const sigset_t* mask);

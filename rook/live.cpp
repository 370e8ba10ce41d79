#include "rook/live.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "rook/exchange.hpp"
#include "rook/scripted.hpp"
#include "rook/words.hpp"
#include "store/conn_blocking.hpp"

namespace {

constexpr long long ms_per_s = 1000;
constexpr long long ns_per_ms = 1000000;

}  // namespace

rook_link::rook_link() {
    std::memset(&c_, 0, sizeof c_);
    c_.fd = -1;
}

rook_link::~rook_link() {
    drop();
    std::free(c_.buffer);
}

void rook_link::drop() {
    if (c_.fd >= 0) close(c_.fd);
    c_.fd = -1;
}

rook_answer rook_link::exchange(const std::function<int(store_conn*)>& build,
                                const std::function<rook_answer(store_conn*)>& read) {
    for (;;) {
        bool fresh = c_.fd < 0;
        if (fresh) {
            int fd = store_open_blocking();
            if (fd < 0) {
                connect_errno_ = errno;
                return rook_answer::lost;
            }
            c_.fd = fd;
        }
        connect_errno_ = 0;
        int n = build(&c_);
        // The requests are a word and one key from the command line, so only
        // running out of memory leaves them unbuilt: nothing can be asked.
        if (n < 0) {
            drop();
            return rook_answer::lost;
        }
        rook_answer answer = rook_send(&c_, n) ? read(&c_) : rook_answer::lost;
        if (answer == rook_answer::done || answer == rook_answer::missing) return answer;
        drop();
        // A daemon may close a connection that was quiet for a while: one
        // fresh connection tells that from a daemon that has gone.
        if (answer == rook_answer::lost && !fresh) continue;
        return answer;
    }
}

void rook_link::report(const std::string& what, rook_answer answer, std::string_view refusal) const {
    if (connect_errno_ != 0) {
        rook_report_text(what, std::string(rook_unreachable_text) + std::strerror(connect_errno_));
        return;
    }
    rook_report(what, answer, answer == rook_answer::refused ? refusal : std::string_view{});
}

void rook_pause_ms(long long ms, const sigset_t* mask) {
    long long end = store_now_ms() + ms;
    for (long long left = ms; left > 0; left = end - store_now_ms()) {
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(left / ms_per_s);
        ts.tv_nsec = static_cast<long>((left % ms_per_s) * ns_per_ms);
        // With a mask, a stop signal it lets through ends the sleep; other
        // interruptions (a stop and continue) sleep on for what is left.
        if (ppoll(nullptr, 0, &ts, mask) < 0 && errno == EINTR && mask != nullptr) return;
    }
}

int rook_run_live(const rook_mode& mode, int nargs, char** args) {
    rook_live_parsed parsed = rook_live_parse(nargs, args);
    // A store that closes the connection is a status, not the end by SIGPIPE;
    // the same goes for a reader of standard output that has gone.
    std::signal(SIGPIPE, SIG_IGN);
    std::string what = rook_what_of(nargs, args);
    if (std::strcmp(args[0], rook_word_watch) == 0) return rook_watch(parsed.args, mode.json, what);
    return rook_wait(parsed.args, what);
}

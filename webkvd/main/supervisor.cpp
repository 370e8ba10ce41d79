#include "webkvd/main/supervisor.hpp"

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "webkvd/http/log.hpp"
#include "webkvd/main/listeners.hpp"
#include "webkvd/main/startup_report.hpp"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

constexpr const char* null_device = "/dev/null";
constexpr int exit_stopped = 1;

// Job-control and hang-up signals must not stop or end a detached daemon.
void set_signal_dispositions() {
    std::signal(SIGCHLD, SIG_DFL);
    std::signal(SIGTSTP, SIG_IGN);
    std::signal(SIGTTOU, SIG_IGN);
    std::signal(SIGTTIN, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGABRT, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGUSR1, on_sigusr1);  // glibc's signal() restarts waitpid
}

void detach_streams() {
    (void)std::freopen(null_device, "r", stdin);
    (void)std::freopen(null_device, "r", stdout);
    (void)std::freopen(null_device, "r", stderr);
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Waits for the child; false when it cannot be waited for.
bool wait_for(pid_t child) {
    pid_t r;
    do {
        r = waitpid(child, nullptr, 0);
    } while (r < 0 && errno == EINTR);
    return r >= 0;
}

// The first server child's report, passed on to the launching process.
// Returns true when the child serves; otherwise the child has ended (or is
// ending) and the supervisor stops.
bool relay_first_report(int from_child, int to_launcher) {
    std::string r = report_read(from_child);
    if (r.empty()) {
        r = child_ended_text;
        notice(startup_notice_level, "%s", r.c_str());
    }
    report_write(to_launcher, r);
    return report_is_ready(r);
}

}  // namespace

void on_sigusr1(int sig) {
    if (sig == SIGUSR1) stop_requested = 1;
}

void supervisor_start(webkvd_config& cfg, serve_fn serve) {
    int launch[2];
    if (pipe2(launch, O_CLOEXEC) != 0) {
        report_start_failure(STDERR_FILENO, "pipe", errno);
        std::exit(exit_stopped);
    }
    pid_t pid = fork();
    if (pid < 0) {
        report_start_failure(STDERR_FILENO, "fork", errno);
        std::exit(exit_stopped);
    }
    if (pid > 0) {
        ::close(launch[1]);
        launcher_finish(launch[0]);
    }
    ::close(launch[0]);
    int to_launcher = launch[1];

    set_signal_dispositions();
    if (setsid() < 0) {
        report_start_failure(to_launcher, "setsid", errno);
        std::exit(exit_stopped);
    }
    detach_streams();
    log_open_syslog();
    log_configure({cfg.options.log_level, true});
    cfg.options.supervisor_pid = static_cast<int>(getpid());

    // The listeners are opened here, once: every server child serves the
    // same sockets, so a child started after another was killed never has
    // to bind while something the old one left (a script it was starting)
    // still holds the address.
    server_start start;
    setup_failure why;
    if (!open_listeners(cfg.options, start.listeners, why)) {
        setup_failure_notice(why);
        report_write(to_launcher, why.text());
        std::exit(exit_stopped);
    }

    for (;;) {
        if (stop_requested) std::exit(exit_stopped);
        int first_report[2] = {-1, -1};
        if (to_launcher >= 0 && pipe2(first_report, O_CLOEXEC) != 0) {
            report_start_failure(to_launcher, "pipe", errno);
            std::exit(exit_stopped);
        }
        start.report_fd = first_report[1];
        pid_t child = fork();
        if (child < 0) {
            if (to_launcher >= 0) report_start_failure(to_launcher, "fork", errno);
            std::exit(exit_stopped);
        }
        if (child == 0) {
            close_fd(first_report[0]);
            close_fd(to_launcher);
            serve(cfg, start);
            std::exit(exit_stopped);  // serve() does not return; never reached
        }
        if (to_launcher >= 0) {
            close_fd(first_report[1]);
            bool serving = relay_first_report(first_report[0], to_launcher);
            close_fd(first_report[0]);
            close_fd(to_launcher);
            start.report_fd = -1;
            if (!serving) {
                // The launching process has been told the start failed; no
                // server must be left running behind that.
                ::kill(child, SIGKILL);
                wait_for(child);
                std::exit(exit_stopped);
            }
        }
        // Any exit of the child, whatever its status, leads to a new one.
        if (!wait_for(child)) std::exit(exit_stopped);
    }
}

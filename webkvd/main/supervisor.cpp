#include "webkvd/main/supervisor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "webkvd/http/log.hpp"
#include "webkvd/main/listeners.hpp"
#include "webkvd/main/startup_report.hpp"

namespace {

volatile std::sig_atomic_t stop_requested = 0;
volatile std::sig_atomic_t term_requested = 0;
// The server child now running; 0 between children.
volatile std::sig_atomic_t current_child = 0;

constexpr const char* null_device = "/dev/null";
constexpr int exit_stopped = 1;
constexpr int exit_terminated = 0;
constexpr mode_t pid_file_mode = 0644;

// The pid file once written (the record's path), so that every end of the
// supervisor removes it; null in a server child and before it is written.
const std::string* written_pid_file = nullptr;

[[noreturn]] void supervisor_exit(int status) {
    if (written_pid_file != nullptr) ::unlink(written_pid_file->c_str());
    std::exit(status);
}

// SIGTERM ends the service: the running child gets it too, and once it has
// exited the supervisor ends instead of starting another.  kill() is safe
// in a handler.
void on_sigterm(int) {
    term_requested = 1;
    if (current_child > 0) ::kill(static_cast<pid_t>(current_child), SIGTERM);
}

// SIGHUP reloads the server: it is passed on to the running child, which
// reads its certificate and opens its access log again.  A child not yet
// started reads them at its start anyway.
void on_sighup(int) {
    if (current_child > 0) ::kill(static_cast<pid_t>(current_child), SIGHUP);
}

// Writes the supervisor's pid and a newline; 0 or the errno of the failure.
int write_pid_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, pid_file_mode);
    if (fd < 0) return errno;
    const std::string text = std::to_string(getpid()) + "\n";
    int err = 0;
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) err = errno != 0 ? errno : EIO;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) ::unlink(path.c_str());
    return err;
}

// Job-control signals must not stop a detached daemon, nor a hang-up end it:
// SIGHUP is the reload, passed on to the server child.
void set_signal_dispositions() {
    std::signal(SIGCHLD, SIG_DFL);
    std::signal(SIGTSTP, SIG_IGN);
    std::signal(SIGTTOU, SIG_IGN);
    std::signal(SIGTTIN, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGABRT, SIG_IGN);
    std::signal(SIGHUP, on_sighup);
    std::signal(SIGUSR1, on_sigusr1);  // glibc's signal() restarts waitpid
    std::signal(SIGTERM, on_sigterm);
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

void supervisor_start(const webkvd_config& cfg, serve_fn serve) {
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
    // Only a daemon has a supervisor: the record's sink is syslog.
    log_configure(cfg.log);

    // The listeners are opened here, once: every server child serves the
    // same sockets, so a child started after another was killed never has
    // to bind while something the old one left (a script it was starting)
    // still holds the address.
    server_start start;
    start.supervisor_pid = static_cast<int>(getpid());
    setup_failure why;
    if (!open_listeners(cfg.options, start.listeners, why)) {
        setup_failure_notice(why);
        report_write(to_launcher, why.text());
        std::exit(exit_stopped);
    }
    // Written before the launching process is told the server serves, so a
    // service manager that reads it then finds it.
    if (!cfg.pid_file.empty()) {
        if (int err = write_pid_file(cfg.pid_file); err != 0) {
            why = make_setup_failure(pid_file_failed_format, cfg.pid_file.c_str(), std::strerror(err));
            setup_failure_notice(why);
            report_write(to_launcher, why.text());
            std::exit(exit_stopped);
        }
        written_pid_file = &cfg.pid_file;
    }

    for (;;) {
        if (term_requested) supervisor_exit(exit_terminated);
        if (stop_requested) supervisor_exit(exit_stopped);
        int first_report[2] = {-1, -1};
        if (to_launcher >= 0 && pipe2(first_report, O_CLOEXEC) != 0) {
            report_start_failure(to_launcher, "pipe", errno);
            supervisor_exit(exit_stopped);
        }
        start.report_fd = first_report[1];
        pid_t child = fork();
        if (child < 0) {
            if (to_launcher >= 0) report_start_failure(to_launcher, "fork", errno);
            supervisor_exit(exit_stopped);
        }
        if (child == 0) {
            // The server ends in order on SIGTERM by its own means, and
            // takes SIGHUP once it can reload; until then a hang-up is ignored.
            std::signal(SIGTERM, SIG_DFL);
            std::signal(SIGHUP, SIG_IGN);
            written_pid_file = nullptr;
            close_fd(first_report[0]);
            close_fd(to_launcher);
            serve(cfg, start);
            std::exit(exit_stopped);  // serve() does not return; never reached
        }
        current_child = child;
        ++start.restarts;  // the next child's count
        // A SIGTERM that came between the fork and the line above.
        if (term_requested) ::kill(child, SIGTERM);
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
                supervisor_exit(exit_stopped);
            }
        }
        // Any exit of the child, whatever its status, leads to a new one
        // (unless SIGTERM or SIGUSR1 came).
        const bool waited = wait_for(child);
        current_child = 0;
        if (!waited) supervisor_exit(exit_stopped);
    }
}

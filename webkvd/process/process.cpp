#include "webkvd/process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace process {

namespace {

constexpr const char* null_device = "/dev/null";
constexpr int first_unshared_fd = 3;  // after standard input, output and error

struct child {
    pid_t pid;
    kind k;
};

std::vector<child>& children() {
    static std::vector<child> all;
    return all;
}

// Releases the spawn objects however start() leaves.
struct spawn_objects {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int rc = 0;
    bool have_actions = false, have_attr = false;

    spawn_objects() {
        rc = posix_spawn_file_actions_init(&actions);
        have_actions = rc == 0;
        if (rc == 0) rc = posix_spawnattr_init(&attr);
        have_attr = have_actions && rc == 0;
    }
    ~spawn_objects() {
        if (have_attr) posix_spawnattr_destroy(&attr);
        if (have_actions) posix_spawn_file_actions_destroy(&actions);
    }
};

int add_stream(posix_spawn_file_actions_t& a, int fd, int target, int null_mode) {
    if (fd < 0) return posix_spawn_file_actions_addopen(&a, target, null_device, null_mode, 0);
    return posix_spawn_file_actions_adddup2(&a, fd, target);
}

int set_up(spawn_objects& o, const start_spec& s) {
    int rc = add_stream(o.actions, s.stdin_fd, STDIN_FILENO, O_RDONLY);
    if (rc == 0) rc = add_stream(o.actions, s.stdout_fd, STDOUT_FILENO, O_WRONLY);
    if (rc == 0 && s.stderr_to_stdout) rc = posix_spawn_file_actions_adddup2(&o.actions, STDOUT_FILENO, STDERR_FILENO);
    if (rc == 0 && !s.dir.empty()) rc = posix_spawn_file_actions_addchdir_np(&o.actions, s.dir.c_str());
    // Sockets of the server (listeners, browsers) must not live on in a
    // child: a closed browser connection would stay open, and a restarted
    // server could not bind its port again.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&o.actions, first_unshared_fd);

    // The server ignores SIGPIPE; a child gets the usual dispositions and an
    // empty mask, and its own process group so that a signal meant for the
    // server's group (a terminal's interrupt) does not reach it and its
    // whole group can be killed.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&o.attr, &all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&o.attr, &none);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&o.attr, 0);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&o.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    return rc;
}

std::vector<char*> pointers(const std::vector<std::string>& v) {
    std::vector<char*> p;
    p.reserve(v.size() + 1);
    for (const auto& s : v) p.push_back(const_cast<char*>(s.c_str()));
    p.push_back(nullptr);
    return p;
}

// Forgets children()[i]; order does not matter.
void forget(std::size_t i) {
    auto& all = children();
    all[i] = all.back();
    all.pop_back();
}

// Ended (r == pid) or no longer ours to wait for: forget it.
bool collect(pid_t pid) {
    pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    return r == pid || (r < 0 && errno != EINTR);
}

}  // namespace

int start(kind k, const start_spec& s, pid_t& pid) {
    spawn_objects o;
    if (o.rc != 0) return o.rc;
    if (int rc = set_up(o, s); rc != 0) return rc;
    std::vector<char*> argv = pointers(s.argv);
    std::vector<char*> envp;
    if (s.env) envp = pointers(*s.env);
    pid_t child_pid = -1;
    int rc = ::posix_spawn(&child_pid, s.path.c_str(), &o.actions, &o.attr, argv.data(), s.env ? envp.data() : environ);
    if (rc != 0) return rc;
    children().push_back({child_pid, k});
    pid = child_pid;
    return 0;
}

bool reap(pid_t pid) {
    auto& all = children();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].pid != pid) continue;
        if (!collect(pid)) return false;
        forget(i);
        return true;
    }
    return true;
}

void reap_all(kind k) {
    auto& all = children();
    for (std::size_t i = 0; i < all.size();) {
        if (all[i].k == k && collect(all[i].pid))
            forget(i);
        else
            ++i;
    }
}

void kill_group(pid_t pid) {
    if (pid <= 0) return;
    if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

std::size_t running(kind k) {
    std::size_t n = 0;
    for (const child& c : children())
        if (c.k == k) ++n;
    return n;
}

}  // namespace process

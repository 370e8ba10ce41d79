#include "webkvd/process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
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
    bool ended = false;  // collected by collect_orphans(); status holds its wait status
    int status = 0;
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

// Ended (r == pid) or no longer ours to wait for: forget it.  status: the
// wait status when it ended now, else left alone.
bool collect(pid_t pid, int* status) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid && status != nullptr) *status = st;
    return r == pid || (r < 0 && errno != EINTR);
}

child* find_child(pid_t pid) {
    for (child& c : children())
        if (c.pid == pid) return &c;
    return nullptr;
}

// Forgets pid once it has ended: already collected, or (may_wait) ended now.
// True when it is gone or was never ours.
bool take(pid_t pid, int* status, bool may_wait) {
    auto& all = children();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].pid != pid) continue;
        if (all[i].ended) {
            if (status != nullptr) *status = all[i].status;
        } else if (!may_wait || !collect(pid, status)) {
            return false;
        }
        forget(i);
        return true;
    }
    return true;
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
    children().push_back({child_pid, k, false, 0});
    pid = child_pid;
    return 0;
}

bool reap(pid_t pid, int* status) { return take(pid, status, true); }

void reap_all(kind k) {
    auto& all = children();
    for (std::size_t i = 0; i < all.size();) {
        if (all[i].k == k && (all[i].ended || collect(all[i].pid, nullptr)))
            forget(i);
        else
            ++i;
    }
}

void kill_group(pid_t pid) {
    if (pid <= 0) return;
    if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

void signal_group(pid_t pgid, int sig) {
    // The group only: once it is empty its number may name another process.
    if (pgid > 0) ::kill(-pgid, sig);
}

bool group_alive(pid_t pgid) { return pgid > 0 && (::kill(-pgid, 0) == 0 || errno == EPERM); }

bool adopt_orphans() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL) == 0; }

namespace {
std::uint64_t collection_count = 0;
}  // namespace

std::uint64_t collections() { return collection_count; }

void collect_orphans() {
    ++collection_count;
    for (;;) {
        int st = 0;
        const pid_t pid = ::waitpid(-1, &st, WNOHANG);
        if (pid <= 0) return;
        if (child* c = find_child(pid)) {
            c->ended = true;
            c->status = st;
        }
    }
}

bool reap_ended(pid_t pid, int* status) { return take(pid, status, false); }

std::size_t running(kind k) {
    std::size_t n = 0;
    for (const child& c : children())
        if (c.k == k) ++n;
    return n;
}

}  // namespace process

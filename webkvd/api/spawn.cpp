#include "webkvd/api/spawn.hpp"

#include <cerrno>
#include <utility>

#include "webkvd/api/client_share.hpp"
#include "webkvd/calls/jobs.hpp"
#include "webkvd/net/connection.hpp"
#include "webkvd/process/process.hpp"

namespace {

constexpr const char* shell_path = "/bin/sh";

// Every script started by a call, with the client group it counts for.
struct started_script {
    pid_t pid;
    std::string group;
};
std::vector<started_script> started;
share_counter scripts_by_group;

// The one-second tick collects ended scripts; registered with the first start.
void register_reaper() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    net::loop::on_tick(script_reap);
    jobs::set_reaper(script_reap);
}

int spawn(process::start_spec& s, pid_t& pid) {
    s.stderr_to_stdout = true;
    return process::start(process::kind::script, s, pid);
}

void track(pid_t pid, const std::string& group) {
    started.push_back({pid, group});
    scripts_by_group.take(group);
}

}  // namespace

int script_start(const std::string& path, const std::string& name, const std::vector<std::string>& args,
                 const std::string& group, pid_t* pid_out) {
    register_reaper();
    script_reap();  // keeps the list short even between ticks

    process::start_spec s;
    s.path = path;
    s.argv.reserve(args.size() + 2);
    s.argv.push_back(name);
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    pid_t pid = -1;
    int rc = spawn(s, pid);
    if (rc == 0) track(pid, group);
    if (rc == 0 && pid_out != nullptr) *pid_out = pid;
    if (rc != ENOEXEC) return rc;

    // No "#!" line: the shell reads the file as its script, as a shell
    // would have done when handed the bare name.
    s.argv[0] = path;
    s.argv.insert(s.argv.begin(), shell_path);
    s.path = shell_path;
    rc = spawn(s, pid);
    if (rc == 0) track(pid, group);
    if (rc == 0 && pid_out != nullptr) *pid_out = pid;
    return rc;
}

void script_reap() {
    if (started.empty()) return;
    // One wait per ended child rather than one per running script: a call
    // reaps on its way in, and dozens may be running.
    process::collect_orphans();
    for (std::size_t i = 0; i < started.size();) {
        int status = 0;
        if (!process::reap_ended(started[i].pid, &status)) {
            ++i;
            continue;
        }
        jobs::script_exited(started[i].pid, status);
        scripts_by_group.give(started[i].group);
        if (i + 1 != started.size()) started[i] = std::move(started.back());
        started.pop_back();
    }
}

std::size_t scripts_of(const std::string& group) { return scripts_by_group.held(group); }

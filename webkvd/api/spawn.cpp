#include "webkvd/api/spawn.hpp"

#include <cerrno>

#include "webkvd/net/connection.hpp"
#include "webkvd/process/process.hpp"

namespace {

constexpr const char* shell_path = "/bin/sh";

// The one-second tick collects ended scripts; registered with the first start.
void register_reaper() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    net::loop::on_tick(script_reap);
}

int spawn(process::start_spec& s) {
    s.stderr_to_stdout = true;
    pid_t pid = -1;
    return process::start(process::kind::script, s, pid);
}

}  // namespace

int script_start(const std::string& path, const std::string& name, const std::vector<std::string>& args) {
    register_reaper();
    script_reap();  // keeps the list short even between ticks

    process::start_spec s;
    s.path = path;
    s.argv.reserve(args.size() + 2);
    s.argv.push_back(name);
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    int rc = spawn(s);
    if (rc != ENOEXEC) return rc;

    // No "#!" line: the shell reads the file as its script, as a shell
    // would have done when handed the bare name.
    s.argv[0] = path;
    s.argv.insert(s.argv.begin(), shell_path);
    s.path = shell_path;
    return spawn(s);
}

void script_reap() { process::reap_all(process::kind::script); }

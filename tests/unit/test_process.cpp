// The child-program facility: what a child inherits, the per-kind counts,
// reaping, and killing a whole process group.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "webkvd/process/process.hpp"

namespace {

constexpr auto poll_step = std::chrono::milliseconds(10);
constexpr int poll_tries = 500;  // 5 s

// Waits until pid has been collected.
bool reaped_in_time(pid_t pid) {
    for (int i = 0; i < poll_tries; ++i) {
        if (process::reap(pid)) return true;
        std::this_thread::sleep_for(poll_step);
    }
    return false;
}

// Runs a shell command line as a child of kind k with its output into a
// pipe; returns what it wrote once it has ended.
std::string output_of(const std::string& line, process::kind k = process::kind::script) {
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    process::start_spec s;
    s.path = "/bin/sh";
    s.argv = {"sh", "-c", line};
    s.stdout_fd = out[1];
    pid_t pid = -1;
    int rc = process::start(k, s, pid);
    ::close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(rc != 0 || reaped_in_time(pid));
    return text;
}

TEST(Process, ChildSeesNoDescriptorOfOursBeyondItsStreams) {
    int leaked = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
    ASSERT_GE(leaked, 3);
    EXPECT_EQ(output_of("ls /proc/self/fd | sort -n | tr '\\n' ' '"), "0 1 2 3 ");  // 3: ls's own listing
    ::close(leaked);
}

TEST(Process, ChildRunsInItsOwnProcessGroupWithDefaultSignals) {
    // The server ignores SIGPIPE and may block signals; its children must not inherit either.
    auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &block, &old_mask);
    // Read with builtins only: the shell blocks signals for a moment around a fork.
    std::string out = output_of(
        "ps -o pgid= -p $$; echo $$; "
        "while read -r l; do case $l in SigBlk*|SigIgn*) echo \"$l\";; esac; done < /proc/$$/status");
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    std::signal(SIGPIPE, old_pipe);

    std::size_t nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos) << out;
    EXPECT_EQ(std::stoi(out.substr(0, nl)), std::stoi(out.substr(nl + 1))) << "not a group leader";
    EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
    std::size_t ign = out.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos) << out;
    const unsigned long long ignored = std::stoull(out.substr(ign + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << out;
}

TEST(Process, CountsPerKindUntilReaped) {
    process::start_spec s;
    s.path = "/bin/sh";
    s.argv = {"sh", "-c", "sleep 30"};
    pid_t pid = -1;
    const std::size_t scripts = process::running(process::kind::script);
    const std::size_t cgis = process::running(process::kind::cgi);
    ASSERT_EQ(process::start(process::kind::cgi, s, pid), 0);
    EXPECT_EQ(process::running(process::kind::cgi), cgis + 1);
    EXPECT_EQ(process::running(process::kind::script), scripts);
    EXPECT_FALSE(process::reap(pid));  // still running: never waits
    process::reap_all(process::kind::script);
    EXPECT_EQ(process::running(process::kind::cgi), cgis + 1);  // another kind is left alone

    process::kill_group(pid);
    EXPECT_TRUE(reaped_in_time(pid));
    EXPECT_EQ(process::running(process::kind::cgi), cgis);
    EXPECT_TRUE(process::reap(pid));  // not ours any more: nothing to count
}

TEST(Process, OneCollectionServesEveryOwnerWithItsOwnStatus) {
    // Two children of different kinds end with their own codes; one
    // collection takes both, and each owner gets its status without a wait.
    process::start_spec s;
    s.path = "/bin/sh";
    pid_t script = -1, cgi = -1, running = -1;
    s.argv = {"sh", "-c", "exit 3"};
    ASSERT_EQ(process::start(process::kind::script, s, script), 0);
    s.argv = {"sh", "-c", "exit 5"};
    ASSERT_EQ(process::start(process::kind::cgi, s, cgi), 0);
    s.argv = {"sh", "-c", "sleep 30"};
    ASSERT_EQ(process::start(process::kind::script, s, running), 0);

    int script_status = -1, cgi_status = -1;
    bool script_done = false, cgi_done = false;
    for (int i = 0; i < poll_tries && !(script_done && cgi_done); ++i) {
        process::collect_orphans();
        if (!script_done) script_done = process::reap_ended(script, &script_status);
        if (!cgi_done) cgi_done = process::reap(cgi, &cgi_status);  // the owner's own reap finds it collected
        if (!(script_done && cgi_done)) std::this_thread::sleep_for(poll_step);
    }
    ASSERT_TRUE(script_done && cgi_done);
    EXPECT_TRUE(WIFEXITED(script_status) && WEXITSTATUS(script_status) == 3) << script_status;
    EXPECT_TRUE(WIFEXITED(cgi_status) && WEXITSTATUS(cgi_status) == 5) << cgi_status;
    EXPECT_FALSE(process::reap_ended(running));  // still running, and still counted
    process::kill_group(running);
    EXPECT_TRUE(reaped_in_time(running));
}

// True once pid has ended: gone, or a zombie nobody has collected yet.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(Process, KillingTheGroupEndsWhatTheProgramStarted) {
    auto marker = std::filesystem::temp_directory_path() / ("process-group-" + std::to_string(::getpid()));
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    process::start_spec s;
    s.path = "/bin/sh";
    s.stdout_fd = out[1];
    // The grandchild would write the marker after a second; its pid is the
    // handshake that says it runs.
    s.argv = {"sh", "-c", "(sleep 1; echo late > '" + marker.string() + "') & echo $!; wait"};
    pid_t pid = -1;
    ASSERT_EQ(process::start(process::kind::script, s, pid), 0);
    ::close(out[1]);
    char text[32] = {};
    ASSERT_GT(::read(out[0], text, sizeof text - 1), 0);
    ::close(out[0]);
    const pid_t grandchild = static_cast<pid_t>(std::atoi(text));
    ASSERT_GT(grandchild, 0);

    process::kill_group(pid);
    EXPECT_TRUE(reaped_in_time(pid));
    bool gone = false;
    for (int i = 0; i < poll_tries && !gone; ++i) {
        gone = ended(grandchild);
        if (!gone) std::this_thread::sleep_for(poll_step);
    }
    EXPECT_TRUE(gone) << "the background child outlived its group's kill";
    EXPECT_FALSE(std::filesystem::exists(marker));
    std::filesystem::remove(marker);
}

TEST(Process, FailuresAreReportedAndNothingIsCounted) {
    auto dir = std::filesystem::temp_directory_path() / ("process-noexec-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto script = dir / "plain";
    std::ofstream(script) << "echo no interpreter line\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const std::size_t before = process::running(process::kind::script);

    const struct {
        std::string path;
        int want;
    } cases[] = {
        {script.string(), ENOEXEC},  // the caller decides how to run it
        {(dir / "missing").string(), ENOENT},
    };
    for (const auto& tc : cases) {
        process::start_spec s;
        s.path = tc.path;
        s.argv = {tc.path};
        pid_t pid = -1;
        EXPECT_EQ(process::start(process::kind::script, s, pid), tc.want) << tc.path;
        EXPECT_EQ(process::running(process::kind::script), before) << tc.path;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace

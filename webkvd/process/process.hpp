// Child programs of the server: started detached from its descriptors and
// signals, collected when they end, killed with their whole process group,
// and counted per kind so that callers can cap how many run at once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace process {

enum class kind : std::uint8_t { script, cgi };

struct start_spec {
    std::string path;                               // file to execute
    std::vector<std::string> argv;                  // argv[0] first
    const std::vector<std::string>* env = nullptr;  // whole environment; null: the server's own
    std::string dir;                                // working directory; empty: the server's
    int stdin_fd = -1;                              // becomes standard input; -1: /dev/null
    int stdout_fd = -1;                             // becomes standard output; -1: /dev/null
    bool stderr_to_stdout = false;                  // else standard error is the server's
};

// Starts the program in a process group of its own, with the usual signal
// dispositions, an empty signal mask and no descriptor of the server's from 3
// on.  The child is counted under k until reap() collects it.  Returns 0, or
// the errno value of the failure (ENOEXEC for a file the kernel will not run).
int start(kind k, const start_spec& s, pid_t& pid);

// Collects pid when it has ended; never waits.  True when pid is gone (ended
// now or earlier, or not a child of ours): it is no longer counted.  status,
// when given, receives the wait status of a child that ended (left alone
// for one that was not ours).
bool reap(pid_t pid, int* status = nullptr);

// Collects every child of kind k that has ended; never waits.
void reap_all(kind k);

// Kills the program and whatever it started in its process group.
void kill_group(pid_t pid);
// Sends sig to every process of the process group pgid (never to a single
// process: a group that has just ended may share its number with another).
void signal_group(pid_t pgid, int sig);
// True while any process is left in the process group pgid.  A zombie
// counts: its parent has not collected it yet.
bool group_alive(pid_t pgid);

// Makes the server the parent of the orphans its children leave (their
// background children), so that it can collect them when they end instead
// of leaving that to init, which in a container may never do it.  False
// when the system refuses.
bool adopt_orphans();
// Collects every ended child, one wait each and one that finds none: a
// child started here keeps its wait status for reap() and reap_ended(); an
// adopted orphan is simply let go.  Never waits.
void collect_orphans();

// How many times collect_orphans() has run: a caller that needs ended
// children collected sees whether another owner just did it.
std::uint64_t collections();

// reap() without a wait of its own: true (and pid no longer counted) when
// collect_orphans() found pid ended, or pid is not a child of ours.  An
// owner of many children collects them all at once this way instead of
// asking after each one.
bool reap_ended(pid_t pid, int* status = nullptr);

// Children of kind k started and not yet collected.
std::size_t running(kind k);

}  // namespace process

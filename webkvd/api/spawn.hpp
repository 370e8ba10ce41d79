// Starting a call's script without a shell, and reaping it when it ends.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// Runs the file at path with argv[0] = name and then args, detached (see
// process::start): its standard streams are on /dev/null.  A file the kernel
// will not execute itself (a script without a "#!" line) is run by /bin/sh:
// /bin/sh <path> <args...>.  The server does not wait for the script; its
// exit is collected later by script_reap().  Returns 0, or an errno value
// when no process could be started.  The script counts for group (the
// calling client's, see client_group) until it is reaped.  pid_out, when
// given, receives the started process's id (also its process group's).
int script_start(const std::string& path, const std::string& name, const std::vector<std::string>& args,
                 const std::string& group, pid_t* pid_out = nullptr);

// Collects the exit of every started script that has ended, and tells the
// jobs how it ended; never waits.
void script_reap();

// Scripts started for group and not yet reaped.
std::size_t scripts_of(const std::string& group);

// Settings of the CGI runner, given once at start-up.
#pragma once

#include <string>

namespace cgi {

inline constexpr unsigned default_time_limit_s = 30;

struct config {
    unsigned time_limit_s = default_time_limit_s;  // seconds a program may run
    // PATH programs start with: the server's own, read with the rest of its
    // environment at start-up; empty: default_path (cgi_env.hpp).
    std::string program_path{};
};
void configure(const config& cfg);
const config& settings();

}  // namespace cgi

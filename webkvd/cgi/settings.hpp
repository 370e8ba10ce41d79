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
// The runner uses cfg from now on, by reference: it is main's record, which
// outlives the server (a test's own config must outlive its runs).
void configure(const config& cfg);
// The configured settings; the defaults before configure().
const config& settings();

}  // namespace cgi

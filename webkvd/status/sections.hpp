// The sections of the status page.  Each module that has something to show
// hands in one function that writes its section (see page.hpp) from its own
// counters; the page calls them in the order they were added.  A section
// function only reads counters: it never waits, opens nothing and changes
// nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "webkvd/status/page.hpp"

namespace status {

using section_fn = void (*)(page& p);

// At most this many sections (the modules of the server).
inline constexpr std::size_t max_sections = 24;

// Adds the section `name` (letters, digits and '_': it is part of metric
// names).  False when the name is taken, not usable, or the table is full.
bool add_section(std::string_view name, section_fn fn);

// The whole page in the form asked for.
std::string render(const render_options& opts);

// What the server section shows about the process.
struct server_facts {
    std::string version;
    unsigned restarts = 0;  // server children the daemon's supervisor started before this one
};
// Sets the facts, marks the start of the uptime, and adds the sections of
// the modules below the router (connections, calls, scripts, budgets,
// backend, access check, store, TLS).  Called once at start-up.
void configure(const server_facts& facts);

}  // namespace status

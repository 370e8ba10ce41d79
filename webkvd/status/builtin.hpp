// The sections of the modules below the router, each written from that
// module's own counters.
#pragma once

namespace status {

// Adds connections, calls, scripts, budgets, backend, auth, store and tls.
void add_builtin_sections();

}  // namespace status

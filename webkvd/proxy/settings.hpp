// Settings of the proxy, given at start-up; read by forwarding and by the
// access check, which keeps its own links under the same rules.
#pragma once

struct proxy_config {
    bool backend_keepalive = true;  // backend links are kept alive and parked between exchanges
};
void proxy_configure(const proxy_config& cfg);
const proxy_config& proxy_settings();

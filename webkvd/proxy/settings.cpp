/*
 * Keeps one process-wide proxy configuration, which proxy_configure replaces whole.
 */
#include "webkvd/proxy/settings.hpp"

namespace {
proxy_config settings;
}

void proxy_configure(const proxy_config& cfg) { settings = cfg; }
const proxy_config& proxy_settings() { return settings; }

#include "webkvd/router/settings.hpp"

namespace {
router_config settings;
}

const router_config& router_settings() { return settings; }
void router_keep_settings(const router_config& cfg) { settings = cfg; }

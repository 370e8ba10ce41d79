/*
 * Holds the router's single module object; each router_keep_settings call builds a fresh one and
 * replaces it whole.
 */
#include "webkvd/router/settings.hpp"

namespace {
router_module module;
}

const router_config& router_settings() { return module.config; }
router_module& router_state() { return module; }

void router_keep_settings(const router_config& cfg) {
    router_module m;
    m.config = cfg;
    m.access = access_parse(cfg.access);
    module = std::move(m);
}

// The router's module object: its part of the configuration, given once at
// start-up (router_configure), and what is derived from it.
#pragma once

#include <optional>
#include <string>

#include "webkvd/files/serve.hpp"
#include "webkvd/router/access.hpp"

struct router_config {
    files::serve_opts www;     // the web root
    files::serve_opts upload;  // the upload directory: no listings, never run
    access_settings access;    // trusted origins and allowed host names
    bool status_on = true;     // the /_status route is there (WEBKVD_STATUS)
};

struct router_module {
    router_config config;
    access_rules access;  // config.access, parsed
    // Where the upload directory lies in the web root ("/uploads/"), empty
    // when it does not; resolved by the access check when it first needs it.
    std::optional<std::string> upload_in_web_root;
};

// The settings router_configure (router.hpp) was given.
const router_config& router_settings();
router_module& router_state();
// Makes cfg the router's settings; router_configure's first step.
void router_keep_settings(const router_config& cfg);

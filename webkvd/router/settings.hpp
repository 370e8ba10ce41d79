// What the router needs from start-up, kept once for its routes and steps.
#pragma once

#include "webkvd/files/serve.hpp"
#include "webkvd/router/access.hpp"

struct router_config {
    files::serve_opts www;     // the web root
    files::serve_opts upload;  // the upload directory: no listings, never run
    access_settings access;    // trusted origins and allowed host names
    bool status_on = true;     // the /_status route is there (WEBKVD_STATUS)
};

// The settings router_configure (router.hpp) was given.
const router_config& router_settings();
// Keeps cfg as the router's settings; router_configure's first step.
void router_keep_settings(const router_config& cfg);

#include "webkvd/cgi/settings.hpp"

namespace cgi {

namespace {

config settings_;

}  // namespace

void configure(const config& cfg) { settings_ = cfg; }
const config& settings() { return settings_; }

}  // namespace cgi

#include "webkvd/cgi/settings.hpp"

namespace cgi {

namespace {

const config defaults{};
// The record's part, set once by main; never a copy of it.
const config* bound = &defaults;

}  // namespace

void configure(const config& cfg) { bound = &cfg; }
const config& settings() { return *bound; }

}  // namespace cgi

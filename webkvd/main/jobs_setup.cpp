/*
 * Builds the jobs' part of the configuration. The result directory and its bounds always take the
 * environment's value or the jobs defaults. The methods file, when one is named, is loaded once,
 * and it decides whether jobs are on or whether set-up is refused.
 */
#include "webkvd/main/jobs_setup.hpp"

#include <string>
#include <utility>

namespace {

// Between the file and the number of the line at fault.
constexpr const char* line_separator = ":";

}  // namespace

jobs_config jobs_config_of(const env_record& env) {
    jobs_config c;
    c.settings.result_dir = env.text_or(env_var::result_dir, jobs::default_result_dir);
    c.settings.result_max = env.number_or(env_var::result_max, jobs::default_result_max);
    c.settings.result_bytes = env.number_or(env_var::result_bytes, jobs::default_result_bytes);
    const std::string path = env.text_or(env_var::methods, "");
    if (path.empty()) return c;
    jobs::methods_error why;
    if (!jobs::load_methods(path, c.settings.methods, why)) {
        const std::string where = why.line == 0 ? path : path + line_separator + std::to_string(why.line);
        c.refused = make_setup_failure(methods_failed_format, where.c_str(), why.reason);
        return c;
    }
    c.on = true;
    return c;
}

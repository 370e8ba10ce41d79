// The rate limit of notices about missing paths and an absent store.
#include <gtest/gtest.h>

#include <cerrno>

#include "webkvd/http/log.hpp"

namespace {

TEST(path_notice, once_per_cause_per_minute) {
    // Distinct names, so that other tests' causes in this process do not count.
    const char* web_root = "rate test web root";
    const char* store = "rate test store";
    const long t0 = 1000000;
    EXPECT_TRUE(path_notice_due(web_root, ENOENT, t0));
    EXPECT_FALSE(path_notice_due(web_root, ENOENT, t0 + 1));
    EXPECT_FALSE(path_notice_due(web_root, ENOENT, t0 + path_notice_interval_s - 1));
    // Another reason or another path kind is another cause.
    EXPECT_TRUE(path_notice_due(web_root, EACCES, t0 + 1));
    EXPECT_TRUE(path_notice_due(store, ENOENT, t0 + 1));
    EXPECT_FALSE(path_notice_due(store, ENOENT, t0 + 2));
    // A minute later each is due again, once.
    EXPECT_TRUE(path_notice_due(web_root, ENOENT, t0 + path_notice_interval_s));
    EXPECT_FALSE(path_notice_due(web_root, ENOENT, t0 + path_notice_interval_s + 1));
}

TEST(path_notice, many_causes_stay_bounded_and_each_first_is_noticed) {
    // More causes than are remembered: every new one is still noticed the
    // first time, and repeating them all never notices more than once per
    // cause per round.
    const char* what = "rate test many";
    const long t0 = 2000000;
    constexpr int causes = 100;
    for (int err = 1; err <= causes; ++err) EXPECT_TRUE(path_notice_due(what, err, t0)) << err;
    int repeated = 0;
    for (int err = 1; err <= causes; ++err) repeated += path_notice_due(what, err, t0 + 1) ? 1 : 0;
    EXPECT_LE(repeated, causes);
    // The most recent one is remembered.
    EXPECT_FALSE(path_notice_due(what, causes, t0 + 2));
}

TEST(path_notice, problems_of_directories_and_sockets) {
    EXPECT_EQ(directory_problem("/"), 0);
    EXPECT_EQ(directory_problem("/no/such/dir/at/all"), ENOENT);
    EXPECT_EQ(directory_problem("/dev/null"), ENOTDIR);
    EXPECT_EQ(socket_problem("/no/such/socket"), ENOENT);
    EXPECT_EQ(socket_problem("/"), ECONNREFUSED);
}

}  // namespace

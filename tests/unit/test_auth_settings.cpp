// The access check's settings from the environment's values, and its
// answer cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webkvd/auth/cache.hpp"
#include "webkvd/main/auth_setup.hpp"

namespace {

// One row of the settings table: the URL, protect and cache values as the environment would give
// them (null when unset), whether a backend route exists, and the failure format the build must
// return.
struct settings_case {
    const char* what;
    const char* url;
    const char* protect;
    const char* cache;
    bool has_backend;
    const char* failure;  // expected format; null: usable
};

// Each row goes through auth_settings_build. An empty URL turns the check off, so the other values
// are not judged, even nonsense ones. A set URL is checked for a backend first, then for its own
// form, then the cache value and the protect list.
TEST(AuthSettings, UnusableValuesAreSetUpFailures) {
    const settings_case cases[] = {
        {"unset: no check", nullptr, nullptr, nullptr, false, nullptr},
        {"empty: no check", "", "nonsense", "x", false, nullptr},
        {"no backend to ask", "/check", nullptr, nullptr, false, auth_no_backend_format},
        {"not a path", "check", nullptr, nullptr, true, auth_bad_url_format},
        {"blank in the path", "/check HTTP/1.0", nullptr, nullptr, true, auth_bad_url_format},
        {"cache not a number", "/check", nullptr, "10s", true, auth_bad_cache_format},
        {"cache negative", "/check", nullptr, "-1", true, auth_bad_cache_format},
        {"cache over a day", "/check", nullptr, "86401", true, auth_bad_cache_format},
        {"prefix without slash", "/check", "/_api/,_temp/", nullptr, true, auth_bad_protect_format},
        {"set naming nothing", "/check", " , ", nullptr, true, auth_bad_protect_format},
        {"usable", "/check", "/_api/, cgi", "86400", true, nullptr},
    };
    for (const auto& c : cases) {
        auth::config cfg;
        std::string value;
        // EXPECT_STREQ compares by content and treats two null pointers as equal, so a usable row
        // passes only when the build returns null.
        EXPECT_STREQ(auth_settings_build(c.url, c.protect, c.cache, c.has_backend, cfg, value), c.failure) << c.what;
    }
}

// The same cfg is built twice. The second build has no protect list and no cache value, and it
// turns route policy and programs back on and resets the cache time to 0. So each build sets these
// fields again and keeps nothing from the earlier one.
TEST(AuthSettings, ProtectListReplacesTheRoutePolicy) {
    auth::config cfg;
    std::string value;
    // The protect list " /_api/ ,,/_ROOT/" has its blanks trimmed and its empty item skipped. The
    // letter case of each prefix is kept.
    ASSERT_STREQ(auth_settings_build("/check", " /_api/ ,,/_ROOT/", "5", true, cfg, value), nullptr);
    EXPECT_EQ(cfg.url, "/check");
    EXPECT_EQ(cfg.cache_seconds, 5u);
    EXPECT_FALSE(cfg.by_route_policy);
    EXPECT_FALSE(cfg.programs);
    EXPECT_EQ(cfg.prefixes, (std::vector<std::string>{"/_api/", "/_ROOT/"}));

    ASSERT_STREQ(auth_settings_build("/check", nullptr, nullptr, true, cfg, value), nullptr);
    EXPECT_TRUE(cfg.by_route_policy);
    EXPECT_TRUE(cfg.programs);
    EXPECT_EQ(cfg.cache_seconds, 0u);
}

// The cache is shared by the whole process, so it is cleared before and after each test to keep
// entries from leaking between tests.
class AuthCache : public ::testing::Test {
protected:
    void SetUp() override { auth::cache_clear(); }
    void TearDown() override { auth::cache_clear(); }
    auth::cache_clock::time_point t0 = auth::cache_clock::now();
};

auth::cache_subject subject(std::string_view cookie, std::string_view authorization = {},
                          std::string_view method = "GET", std::string_view path = "/_api/a.") {
    return {cookie, authorization, method, path};
}

// An answer kept for 10 seconds from t0 still allows at t0+9 but not at t0+10, so its end is
// exclusive. Each of the other subjects changes one thing. None of them matches, so the key keeps
// the field boundaries ("s=1B" with "asic x" joins to the same text). It also keeps the method's
// letter case and the exact path, query included.
TEST_F(AuthCache, AnswerHoldsForItsTimeOnlyForItsCredentialsMethodAndPath) {
    std::string key = auth::cache_key(subject("s=1", "Basic x"));
    auth::cache_remember(key, 10, t0);
    EXPECT_TRUE(auth::cache_allows(key, t0 + std::chrono::seconds(9)));
    EXPECT_FALSE(auth::cache_allows(key, t0 + std::chrono::seconds(10)));
    struct {
        const char* name;
        auth::cache_subject other;
    } others[] = {
        {"the split between the values", subject("s=1B", "asic x")},
        {"the cookie alone", subject("s=1")},
        {"another method", subject("s=1", "Basic x", "POST")},
        {"the method in another case", subject("s=1", "Basic x", "get")},
        {"another path", subject("s=1", "Basic x", "GET", "/_api/b.")},
        {"a longer path", subject("s=1", "Basic x", "GET", "/_api/a.b")},
        {"a query", subject("s=1", "Basic x", "GET", "/_api/a.?x")},
        {"method and path run together", subject("s=1", "Basic x", "GET/", "_api/a.")},
    };
    for (const auto& o : others)
        EXPECT_FALSE(auth::cache_allows(auth::cache_key(o.other), t0)) << o.name;
}

// An answer for a request without credentials would count for every client
// without them: such requests are never remembered.
TEST_F(AuthCache, RequestsWithoutCredentialsAreNeverRemembered) {
    // With an empty cookie and an empty authorization, the key is empty whatever the method and
    // path. Remembering an empty key stores nothing.
    for (const auto& s : {subject(""), subject("", "", "POST", "/_api/"), subject("", "", "GET", "/_temp/x")}) {
        EXPECT_TRUE(auth::cache_key(s).empty());
        auth::cache_remember(auth::cache_key(s), 10, t0);
    }
    EXPECT_EQ(auth::cache_size(), 0u);
    EXPECT_FALSE(auth::cache_key(subject("", "Bearer t")).empty());
}

// A cookie of max_cache_key_bytes+1 bytes gives an empty key. So does a path of exactly that many
// bytes, because the other fields push the key over the limit.
TEST_F(AuthCache, BoundedInEntriesAndKeySize) {
    EXPECT_TRUE(auth::cache_key(subject(std::string(auth::max_cache_key_bytes + 1, 'c'))).empty());
    EXPECT_TRUE(auth::cache_key(subject("s=1", "", "GET", std::string(auth::max_cache_key_bytes, '/'))).empty());
    auth::cache_remember("", 10, t0);
    EXPECT_EQ(auth::cache_size(), 0u);
    std::vector<std::string> cookies;
    for (std::size_t i = 0; i <= auth::max_cache_entries; ++i) cookies.push_back("s=" + std::to_string(i));
    // Lifetimes rise with i, from 10 seconds for cookies[0]. The one extra entry must push out
    // cookies[0], which expires first.
    for (std::size_t i = 0; i <= auth::max_cache_entries; ++i)
        auth::cache_remember(auth::cache_key(subject(cookies[i])), static_cast<unsigned>(10 + i), t0);
    EXPECT_EQ(auth::cache_size(), auth::max_cache_entries);
    // The entry expiring first gave way to the newest.
    EXPECT_FALSE(auth::cache_allows(auth::cache_key(subject(cookies[0])), t0));
    EXPECT_TRUE(auth::cache_allows(auth::cache_key(subject(cookies[1])), t0));
    EXPECT_TRUE(auth::cache_allows(auth::cache_key(subject(cookies.back())), t0));
}

}  // namespace

// Route choice: which route takes a path, in table order, and the upload
// route holding on to its connection.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "support/fake_connection.hpp"
#include "webkvd/router/router.hpp"
#include "webkvd/router/routes.hpp"

namespace {

class Routes : public ::testing::Test {
protected:
    std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("routes-www-" + std::to_string(::getpid()));

    void SetUp() override {
        std::filesystem::create_directories(root / "dir.d");
        std::ofstream(root / "page.html") << "page\n";
        router_config cfg;
        cfg.www.document_root = root.string() + "/";
        router_configure(cfg);
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    static std::string_view route_of(std::string_view path) {
        return route_table()[static_cast<std::size_t>(route_find(path))].name;
    }
};

TEST_F(Routes, EachPathGoesToTheFirstRouteThatTakesIt) {
    const struct {
        const char* path;
        const char* route;
    } cases[] = {
        {"/_api/a,b", "api"},
        {"/_api", "proxy"},       // the prefix includes its slash
        {"/_API/a", "proxy"},     // local prefixes are matched byte for byte
        {"/_root/x.txt", "root"},
        {"/_temp/", "temp"},
        {"/_resp/12", "resp"},
        {"/_result/12", "result"},
        {"/page.html", "web_file"},
        {"/dir.d", "proxy"},      // a directory is no file
        {"/missing.html", "proxy"},
        {"/", "proxy"},
        {"/_upload", "proxy"},    // the upload route is sticky, chosen before the table
    };
    for (const auto& tc : cases) EXPECT_EQ(route_of(tc.path), tc.route) << tc.path;
}

TEST_F(Routes, HandlersGetThePathWithThePrefixCut) {
    const struct {
        const char* route;
        const char* path;
        const char* handed;
    } cases[] = {
        {"api", "/_api/a,b", "a,b"},
        {"root", "/_root/x.txt", "/x.txt"},  // file routes keep the path absolute
        {"temp", "/_temp/f", "/f"},
        {"resp", "/_resp/12", "12"},
        {"result", "/_result/7", "7"},
        {"web_file", "/page.html", "/page.html"},
    };
    for (const auto& tc : cases) {
        for (const route& r : route_table()) {
            if (r.name != tc.route) continue;
            ASSERT_TRUE(route_matches(r, tc.path)) << tc.path;
            EXPECT_EQ(std::string_view(tc.path).substr(r.cut), tc.handed) << tc.path;
        }
    }
}

TEST_F(Routes, UploadIsMatchedInAnyCaseAndKeepsItsConnection) {
    fake_connection c;
    http_event_handler(c, net::EV_ACCEPT, nullptr, 0);
    ASSERT_NE(c.user_data, nullptr);
    net::http_message m;
    m.method = "POST";
    m.uri = "/_UpLoAd";
    m.proto = "HTTP/1.1";
    http_event_handler(c, net::EV_HTTP_HEAD, &m, 0);
    // Taken by the endpoint, which streams only its exact prefix: refused.
    EXPECT_EQ(c.out, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

    c.out.clear();
    c.after_send = false;
    m.uri = "/_api/a";  // a later request of the same connection stays with the endpoint
    http_event_handler(c, net::EV_HTTP_HEAD, &m, 0);
    EXPECT_EQ(c.out, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    http_event_handler(c, net::EV_CLOSE, nullptr, 0);
    EXPECT_EQ(c.user_data, nullptr);
}

}  // namespace

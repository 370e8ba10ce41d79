// What a request path reaches, read as the file server reads it: the name
// the access check's protection is decided on, so every spelling of one
// file must come out the same.
#include <gtest/gtest.h>

#include <string>

#include "webkvd/files/path.hpp"

namespace {

TEST(NormalizePath, EverySpellingOfAPathComesOutTheSame) {
    const struct {
        const char* raw;
        const char* normal;
    } cases[] = {
        {"/private/x", "/private/x"},
        {"//private/x", "/private/x"},
        {"///private//x", "/private/x"},
        {"/%70rivate/x", "/private/x"},
        {"/%70%72%69%76%61%74%65/%78", "/private/x"},
        {"/./private/x", "/private/x"},
        {"/%2e/private/x", "/private/x"},
        {"/a/../private/x", "/private/x"},
        {"/a/%2E%2E/private/x", "/private/x"},
        {"/a/b/../../private/x", "/private/x"},
        {"/../private/x", "/private/x"},
        {"/../../../private/x", "/private/x"},
        {"/a%2f..%2fprivate/x", "/private/x"},
        {"/private/./x", "/private/x"},
        {"/private/", "/private/"},
        {"/private/.", "/private/"},
        {"/private/x/..", "/private/"},
        {"/private", "/private"},
        {"/", "/"},
        {"/..", "/"},
        {"/_root/private/x", "/_root/private/x"},
        {"/_root/../private/x", "/private/x"},
        // Letter case is the file system's business, and it keeps it.
        {"/PRIVATE/x", "/PRIVATE/x"},
        {"/private/%41", "/private/A"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(files::normalize_path(c.raw, out), files::path_status::ok) << c.raw;
        EXPECT_EQ(out, c.normal) << c.raw;
    }
}

TEST(NormalizePath, WhatTheFileServerCannotReadIsNotANormalPath) {
    const struct {
        const char* raw;
        files::path_status status;
    } cases[] = {
        {"", files::path_status::malformed},
        {"private/x", files::path_status::malformed},
        {"/private/%7", files::path_status::malformed},
        {"/private/%zz", files::path_status::malformed},
        {"/private/%00x", files::path_status::refused},
    };
    for (const auto& c : cases) {
        std::string out = "left over";
        EXPECT_EQ(files::normalize_path(c.raw, out), c.status) << c.raw;
        EXPECT_TRUE(out.empty()) << c.raw;
    }
}

}  // namespace

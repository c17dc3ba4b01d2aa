/*
 * Runs CleanPath over a table of raw paths and the clean form expected for each.
 */
#include "service/http/url_path.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tz61 {
namespace {

TEST(CleanPathTest, FormsTheCleanPath) {
  // A ".." at the root stays there, so "/a/b/../../.." ends at "/". A closing slash is kept, but a
  // closing "." leaves none: "/a/./b/." becomes "/a/b". Names that merely begin with dots are
  // ordinary.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},
      {"/", "/"},
      {"metrics", "/metrics"},
      {"/metrics", "/metrics"},
      {"/metrics/", "/metrics/"},
      {"//metrics", "/metrics"},
      {"/a//b///c", "/a/b/c"},
      {"/./metrics", "/metrics"},
      {"/a/./b/.", "/a/b"},
      {"/a/../metrics", "/metrics"},
      {"/a/b/../../..", "/"},
      {"/..", "/"},
      {"/../a/", "/a/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"//", "/"},
      {"/a/b/", "/a/b/"},
      {"/a/b//", "/a/b/"},
      {"/...", "/..."},
      {"/.a/..b", "/.a/..b"},
  };
  for (const auto& [path, clean] : cases) EXPECT_EQ(CleanPath(path), clean) << "path \"" << path << "\"";
}

}  // namespace
}  // namespace tz61

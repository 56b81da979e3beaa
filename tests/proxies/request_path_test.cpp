// The path of a request as a server reads it, which the rules on a request's URL compare:
// escapes decoded (and only escapes), dot segments resolved, runs of slashes made one.
#include <gtest/gtest.h>

#include <string>

#include "proxies/www/request_path.h"

namespace {

TEST(RequestPathTest, EscapesAreDecodedAndDotSegmentsResolved) {
  struct {
    std::string path;
    std::string normalised;
  } cases[] = {
      {"", ""},
      {"/", "/"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      // Escapes, in either case; "+" is no space in a path; what is no escape stays.
      {"/%66orbidden", "/forbidden"},
      {"/%46%4f%52", "/FOR"},
      {"/a+b", "/a+b"},
      {"/a%2Bb", "/a+b"},
      {"/%zz/%4", "/%zz/%4"},
      {"/%", "/%"},
      {"/%%34%31", "/%41"},  // decoded once only, as a server does
      {std::string("/a%00b"), std::string("/a\0b", 4)},
      // Dot segments, written or escaped, and escaped slashes.
      {"/a/../b", "/b"},
      {"/a/./b", "/a/b"},
      {"/../b", "/b"},
      {"/../../..", "/"},
      {"/a/b/..", "/a/"},
      {"/a/b/.", "/a/b/"},
      {"/a/%2e%2E/b", "/b"},
      {"/a%2f..%2Fb", "/b"},
      {"/a/.b/..c/...", "/a/.b/..c/..."},
      // Runs of slashes are one.
      {"//a///b", "/a/b"},
      {"/a//", "/a/"},
      // A path without a leading slash stays without one.
      {"a/../b", "b"},
      // The "?" that an empty query leaves in the path is part of it.
      {"/a?", "/a?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.normalised, NormalisedRequestPath(c.path));
  }
}

}  // namespace

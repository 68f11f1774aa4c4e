/*
 * Runs a table of root and path pairs through JoinPath, covering a root that already ends in a
 * slash and an empty string on either side.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/path.h"

namespace {

TEST(JoinPath, OneSlashBetweenRootAndPath) {
  struct Case {
    const char* root;
    const char* path;
    const char* joined;
  };
  const Case cases[] = {
      {"/data", "a/b", "/data/a/b"},
      {"/data/", "a", "/data/a"},
      {"/", "a", "/a"},
      {"", "a/b", "a/b"},
      {"/data", "", "/data"},
      {"", "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(JoinPath(c.root, c.path), c.joined) << c.root << " + " << c.path;
}

}  // namespace

// Names and relative paths from messages that end up on disk or in archives.
#include <gtest/gtest.h>

#include "name_rules.h"

namespace {

// A plain name has 1 to 255 characters out of ASCII letters, digits, dot, underscore and hyphen.
// Of the names made of dots, "." and ".." are refused, while "..." is an ordinary name.
TEST(NameRules, PlainName) {
  struct Case {
    std::string name;
    bool plain;
  };
  const Case cases[] = {
      {"disk0", true},
      {"a.b_c-D9", true},
      {"...", true},
      {".hidden", true},
      {std::string(255, 'x'), true},
      {std::string(256, 'x'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"c:", false},
      {"a b", false},
      {std::string("a\0b", 3), false},
      {"\xc3\xa4", false},  // non-ASCII
      {"job*", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsPlainName(c.name), c.plain);
  }
}

// Joining turns backslashes into slashes and drops empty and "." components, so "a//./b/" under
// "/mnt/p" gives "/mnt/p/a/b". A ".." component is refused outright, not resolved.
TEST(NameRules, JoinUnderRoot) {
  struct Case {
    std::string root;
    std::string path;
    const char* joined;  // nullptr: refused
  };
  const Case cases[] = {
      {"/mnt/p", "", "/mnt/p"},
      {"/mnt/p", "Users/x.txt", "/mnt/p/Users/x.txt"},
      {"/mnt/p/", "Users\\x.txt", "/mnt/p/Users/x.txt"},
      {"/mnt/p", "a//./b/", "/mnt/p/a/b"},
      {"", "a/b", "a/b"},
      {"/mnt/p", "/etc", nullptr},
      {"/mnt/p", "\\etc", nullptr},
      {"/mnt/p", "..", nullptr},
      {"/mnt/p", "a/../../etc", nullptr},
      {"/mnt/p", "a\\..\\..\\etc", nullptr},
      {"/mnt/p", std::string("a\0/etc", 6), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string out = "untouched";
    EXPECT_EQ(JoinUnderRoot(c.root, c.path, &out), c.joined != nullptr);
    // A refused path must leave the output as it was.
    EXPECT_EQ(out, c.joined ? c.joined : "untouched");
    // The separate path check has to agree with the join on every row, so the two rules must be
    // changed together.
    EXPECT_EQ(IsRelativeInsidePath(c.path), c.joined != nullptr);
  }
}

}  // namespace

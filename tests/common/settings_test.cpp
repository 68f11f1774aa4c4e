/*
 * Feeds in-memory text to ReadSettings and compares both its result and the map it leaves, because
 * a failed read keeps what was stored before the bad line. Number conversion is tested on its own
 * with ParseSettingsNumber. LoadSettingsFile then runs on real files whose contents land in the
 * map behind ProcessSettings; the whole process shares that map, so the test clears it before and
 * after. The last test cuts the indented blocks out of the project's documents and runs them
 * through the same reader.
 */
#include "common/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// The map is compared on failing rows too. An opened section that got no keys is still present, as
// {"s", {}}, while a bad section header leaves nothing.
struct ParseCase {
  const char* name;
  const char* text;
  bool result;
  SettingsMap expected;
};

TEST(SettingsTest, GrammarTable) {
  const ParseCase cases[] = {
      {"empty file", "", true, {}},
      {"section and keys",
       "[logging]\ndebug = 1\nsources=255\n",
       true,
       {{"logging", {{"debug", "1"}, {"sources", "255"}}}}},
      {"no blanks around equals", "[a]\nk=v\n", true, {{"a", {{"k", "v"}}}}},
      {"blanks inside brackets",
       "[  logging \t]  \n max_chunk_size\t=\t0 \r\n",
       true,
       {{"logging", {{"max_chunk_size", "0"}}}}},
      {"comment and blank lines", "# top\n\n   \n[s]\n#k=1\nk=2\n", true, {{"s", {{"k", "2"}}}}},
      {"crlf line ends", "[s]\r\nk=1\r\n", true, {{"s", {{"k", "1"}}}}},
      {"value may start with digit or underscore",
       "[s]\na=_x\nb=9z\n",
       true,
       {{"s", {{"a", "_x"}, {"b", "9z"}}}}},
      {"empty section kept", "[s]\n[t]\nk=1\n", true, {{"s", {}}, {"t", {{"k", "1"}}}}},
      {"last line without line end is ignored", "[s]\na=1\nb=2", true, {{"s", {{"a", "1"}}}}},
      {"comment after section bracket", "[s] # c\nk=1\n", false, {}},
      {"indented hash is not a comment", "[s]\n  # c\n", false, {{"s", {}}}},
      {"section name starts with digit", "[1s]\n", false, {}},
      {"section name starts with underscore", "[_s]\n", false, {}},
      {"empty brackets", "[]\n", false, {}},
      {"missing closing bracket", "[s\n", false, {}},
      {"bad character in section name", "[a-b]\n", false, {}},
      {"key before any section", "k=1\n[s]\n", false, {}},
      {"second section of the same name keeps the first",
       "[logging]\ndebug=1\n[logging]\nsources=1\n",
       false,
       {{"logging", {{"debug", "1"}}}}},
      {"repeated key keeps first value", "[s]\nk=1\nk=2\nz=3\n", false, {{"s", {{"k", "1"}}}}},
      {"values before a bad key stay", "[s]\na=1\nb-c=2\nd=3\n", false, {{"s", {{"a", "1"}}}}},
      {"key starting with digit", "[s]\n1k=1\n", false, {{"s", {}}}},
      {"key starting with underscore", "[s]\n_k=1\n", false, {{"s", {}}}},
      {"empty value", "[s]\nk=\n", false, {{"s", {}}}},
      {"missing equals", "[s]\nk 1\n", false, {{"s", {}}}},
      {"second word after value", "[s]\nk=1 2\n", false, {{"s", {}}}},
      {"path value with colon", "[s]\np=c:x\n", false, {{"s", {}}}},
      {"path value with backslash", "[s]\np=a\\b\n", false, {{"s", {}}}},
      {"signed value", "[s]\nk=-1\n", false, {{"s", {}}}},
  };
  // With "[s]\nk=1\nk=2\nz=3\n" the second k stops the reader: the result is false, k keeps 1 and
  // z is not stored.
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsMap map;
    std::istringstream in(c.text);
    EXPECT_EQ(ReadSettings(in, map), c.result);
    EXPECT_EQ(map, c.expected);
  }
}

TEST(SettingsTest, KeysOrderedByBytes) {
  SettingsMap map;
  std::istringstream in("[s]\nsources=1\nZ=1\ndebug=1\nmax_chunk_size=1\ndebugx=1\n");
  ASSERT_TRUE(ReadSettings(in, map));
  std::string order;
  // Z comes first because its byte 0x5A is below the lower-case letters, which start at 0x61;
  // debug precedes debugx because a prefix sorts before the longer string.
  for (const auto& kv : map["s"]) order += kv.first + ",";
  EXPECT_EQ(order, "Z,debug,debugx,max_chunk_size,sources,");
}

TEST(SettingsTest, ReadErrorIsFailure) {
  SettingsMap map;
  std::istringstream in("[s]\nk=1\n");
  // The text is valid, so only the stream state can cause the failure. Empty input counts as
  // success, hence a read error must be told apart from it.
  in.setstate(std::ios::badbit);
  EXPECT_FALSE(ReadSettings(in, map));
}

TEST(SettingsTest, NumbersTakeTheWholeValue) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  // 2147483648 no longer fits a signed 32-bit int and must pass; 9223372036854775808 is one past
  // INT64_MAX and must be refused, not wrapped or clamped.
  const Case cases[] = {
      {"0", true, 0},
      {"16777215", true, 16777215},
      {"2147483648", true, 2147483648LL},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"", false, 0},
      {"12a", false, 0},
      {"x", false, 0},
      {" 1", false, 0},
      {"0x10", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects -7, so a call that reports success without storing a number fails the
    // comparison.
    int64_t v = -7;
    EXPECT_EQ(ParseSettingsNumber(c.text, &v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

TEST(SettingsTest, LoadsFileIntoProcessMap) {
  char tmpl[] = "/tmp/settings_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  ProcessSettings().clear();

  // Absent file: nothing read, defaults everywhere.
  EXPECT_FALSE(LoadSettingsFile((dir + "/missing.cfg").c_str()));
  EXPECT_TRUE(ProcessSettings().empty());
  EXPECT_TRUE(SettingsSectionOrEmpty(kLoggingSection).empty());

  // A file with a bad line: the result is ignored, what came before is used.
  std::string path = dir + "/qm.cfg";
  {
    // The stream is destroyed at the end of this scope, which flushes the text before
    // LoadSettingsFile opens the path.
    std::ofstream out(path);
    out << "[logging]\ndebug=1\nmax_chunk_size=2\nbad line\nsources=3\n";
  }
  EXPECT_TRUE(LoadSettingsFile(path.c_str()));
  const SettingsSection& logging = SettingsSectionOrEmpty(kLoggingSection);
  EXPECT_EQ(logging, (SettingsSection{{"debug", "1"}, {"max_chunk_size", "2"}}));
  EXPECT_TRUE(SettingsSectionOrEmpty("security").empty());

  ProcessSettings().clear();
  std::string cmd = "rm -rf '" + dir + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
}

// The settings blocks that the documents show must work as a user copies them: every key line
// of each block is read, none stops the reader.
TEST(SettingsTest, EveryBlockOfTheDocumentsReadsWhole) {
  int blocks = 0;
  for (const char* doc : {"/README.md", "/docs/management-server.md"}) {
    std::ifstream in(std::string(FERRO_SOURCE_DIR) + doc);
    ASSERT_TRUE(in.good()) << doc;
    std::string line, block;
    // Judges the block by its first line that is neither empty nor a # comment: only one starting
    // with [ is settings, so shell commands are skipped.
    auto check = [&]() {
      std::istringstream text(block);
      std::string first;
      for (std::string l; std::getline(text, l);)
        if (!l.empty() && l[0] != '#') {
          first = l;
          break;
        }
      if (first.empty() || first[0] != '[') return;  // not a settings block
      ++blocks;
      // Keys are counted without the reader, so a line it dropped shows up as a difference between
      // stored and keys.
      size_t keys = 0;
      std::istringstream count(block);
      for (std::string l; std::getline(count, l);)
        if (!l.empty() && l[0] != '#' && l[0] != '[') ++keys;
      SettingsMap map;
      std::istringstream parse(block);
      EXPECT_TRUE(ReadSettings(parse, map)) << doc << ":\n" << block;
      size_t stored = 0;
      for (const auto& section : map) stored += section.second.size();
      EXPECT_EQ(stored, keys) << doc << ":\n" << block;
    };
    while (std::getline(in, line)) {
      // Four leading spaces mark a code block in these documents. A line without them, even an
      // empty one, ends the block.
      if (line.rfind("    ", 0) == 0) {
        block += line.substr(4) + "\n";
        continue;
      }
      if (!block.empty()) check();
      block.clear();
    }
    // A document that ends inside a block has no later line to trigger the check.
    if (!block.empty()) check();
  }
  // Without this floor the test would pass if no block were found at all.
  EXPECT_GE(blocks, 4);
}

}  // namespace

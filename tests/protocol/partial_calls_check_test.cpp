// The CI check that keeps required-field-testing protobuf calls out of the code: it finds
// them in every scanned folder and passes code that uses only the Partial forms.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "roundtrip.h"

namespace {

// The script comes from the source tree named by FERRO_SOURCE_DIR, while the folders it checks are
// built anew for each case below.
const std::string kScript = std::string(FERRO_SOURCE_DIR) + "/scripts/check-partial-calls.sh";

TEST(PartialCallsCheck, FlagsNonPartialCalls) {
  struct Case {
    const char* dir;
    const char* file;
    const char* code;
    // Expected exit status: 0 when nothing is flagged, 1 when the call is. A non-zero value also
    // turns on the look into the report.
    int status;
  };
  const Case cases[] = {
      {"src/common", "a.cpp",
       "ok = m.SerializePartialToString(&s) && m.ParsePartialFromArray(p, n);", 0},
      {"src/common", "a.cpp", "m.MergePartialFromCodedStream(&in);", 0},
      {"src/common", "a.cpp", "m.SerializeToString(&s);", 1},
      {"protocol", "b.h", "return m.ParseFromString(s);", 1},
      {"tools/detacher", "c.cpp", "m.SerializeToArray(p, n);", 1},
      {"src/worker", "d.cc", "m.MergeFromCodedStream(&in);", 1},
      {"src/fbb", "e.cpp", "auto s = m.SerializeAsString();", 1},
      {"src/tape", "f.cpp", "m.ParseFromArray(p, n);", 1},
      {"src/flr", "g.cpp", "m.ParseFromCodedStream(&in);", 1},
      {"tests", "h.cpp", "m.SerializeToString(&s);", 0},  // not a scanned folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + ": " + c.code);
    // A tree of its own per case keeps a flagged file of an earlier case from turning a later 0
    // into a 1.
    const std::string root = roundtrip::MakeTempDir("msg1-check");
    ASSERT_FALSE(root.empty());
    // The three top folders exist in each case, even when the code goes into one of them or into
    // tests; mkdir -p then adds the deeper levels and accepts those already there.
    for (const char* d : {"/src", "/protocol", "/tools"}) mkdir((root + d).c_str(), 0755);
    ASSERT_EQ(roundtrip::Run({"mkdir", "-p", root + "/" + c.dir}), 0);
    ASSERT_TRUE(
        roundtrip::WriteFile(root + "/" + c.dir + "/" + c.file, std::string(c.code) + "\n"));
    const std::string report = root + "/report.txt";
    EXPECT_EQ(roundtrip::Run({kScript, root}, "", report), c.status);
    if (c.status != 0) {
      // The exit status alone would not show which file was hit, so the report must also name it,
      // for example src/fbb/e.cpp.
      EXPECT_NE(roundtrip::ReadFile(report).find(std::string(c.dir) + "/" + c.file),
                std::string::npos);
    }
    roundtrip::RemoveTree(root);
  }
}

}  // namespace

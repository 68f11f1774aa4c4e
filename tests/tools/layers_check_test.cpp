// The CI check that keeps every layer from including a header of a layer above it.
#include <gtest/gtest.h>

#include "protocol/roundtrip.h"

namespace {

// The script runs straight from the source tree, so an edit to it is tested without a rebuild.
const std::string kScript = std::string(FERRO_SOURCE_DIR) + "/scripts/check-layers.sh";

TEST(LayersCheck, FlagsUpwardIncludes) {
  // One source line put into a file in dir, and the exit status wanted from the script: 0 lets the
  // include pass, 1 flags it.
  struct Case {
    const char* dir;
    const char* code;
    int status;
  };
  // Spaces after the # must not hide an include, and a path in a comment must not count. The same
  // worker header is refused in src/tape but allowed in src/tape/jobs, so the deeper folder ranks
  // as a layer of its own.
  const Case cases[] = {
      {"src/pipeline", "#include \"common/logger.h\"", 0},
      {"src/pipeline", "#include \"worker/progress_reporter.h\"", 1},
      {"src/service", "#include \"pipeline/io_context.h\"", 1},
      {"src/service", "#include \"progress_record.h\"", 0},
      {"src/common", "#  include \"disk/gpt_format.h\"", 1},
      {"src/platform", "#include \"common/logger.h\"", 1},
      {"protocol", "#include \"service/job.h\"", 1},
      {"src/worker", "#include \"pipeline/io_context.h\"", 0},
      {"src/pipeline", "// see \"worker/progress_reporter.h\"", 0},
      {"src/common", "#include \"fbb/storage.h\"", 1},
      {"src/fbb", "#include \"pipeline/io_context.h\"", 0},
      {"src/iscsi", "#include \"flr/flr_mounter.h\"", 1},
      {"src/disk", "#include \"tape/jobs/tape_reader.h\"", 1},
      {"src/tape", "#include \"worker/worker_entry.h\"", 1},
      {"src/tape/jobs", "#include \"worker/worker_entry.h\"", 0},
      {"src/tape/jobs", "#include \"service/job.h\"", 1},
      {"src/flr", "#include \"iscsi/portal.h\"", 0},
      {"src/flr", "#include \"worker/worker_entry.h\"", 1},
      {"src/worker", "#include \"service/job.h\"", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + ": " + c.code);
    // A new tree for each case keeps one row's a.cpp from deciding the status of the next.
    const std::string root = roundtrip::MakeTempDir("layers-check");
    ASSERT_FALSE(root.empty());
    ASSERT_EQ(roundtrip::Run({"mkdir", "-p", root + "/src", root + "/" + c.dir}), 0);
    ASSERT_TRUE(roundtrip::WriteFile(root + "/" + c.dir + "/a.cpp", std::string(c.code) + "\n"));
    const std::string report = root + "/report.txt";
    EXPECT_EQ(roundtrip::Run({kScript, root}, "", report), c.status);
    if (c.status != 0) {
      // A refusal must also name the offending folder, not just exit with 1.
      EXPECT_NE(roundtrip::ReadFile(report).find(c.dir), std::string::npos);
    }
    roundtrip::RemoveTree(root);
  }
}

// The tree itself keeps to its layers.
TEST(LayersCheck, SourceTreeLooksOnlyDown) {
  const std::string dir = roundtrip::MakeTempDir("layers-tree");
  ASSERT_FALSE(dir.empty());
  // gtest evaluates the streamed report only when the check fails, and it does so before the
  // folder is removed.
  EXPECT_EQ(roundtrip::Run({kScript, FERRO_SOURCE_DIR}, "", dir + "/report.txt"), 0)
      << roundtrip::ReadFile(dir + "/report.txt");
  roundtrip::RemoveTree(dir);
}

}  // namespace

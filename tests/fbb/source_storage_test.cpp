// The source storage of a folder backup: plain paths, and device paths
// mounted as links under "qm-mount" in the current folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "fbb/fbb_test_util.h"
#include "fbb/source_storage.h"
#include "fbb/storage_fs.h"
#include "fbb/volume_fs.h"

namespace {

using fbbtest::TempDir;

// Runs the test inside a scratch folder that holds "qm-mount".
class SourceStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(nullptr, getcwd(buf, sizeof buf));
    cwd_ = buf;
    ASSERT_EQ(0, chdir(work_.path().c_str()));
    ASSERT_EQ(0, mkdir("qm-mount", 0700));
    ASSERT_EQ(0, mkdir((device_ / "Users").c_str(), 0700));
    ASSERT_EQ(0, mkdir((device_ / "Users/Alice").c_str(), 0700));
    WriteWholeFile(device_ / "Users/Alice/doc", "d");
  }
  void TearDown() override { ASSERT_EQ(0, chdir(cwd_.c_str())); }
  std::string Marked(const std::string& inner) { return device_.path() + fbb::kSourceDeviceMarker + inner; }
  std::string cwd_;
  TempDir work_;
  TempDir device_;
};

TEST_F(SourceStorage, SplitParentPath) {
  struct Case {
    const char* path;
    bool ok;
    const char* parent;
    const char* last;
  } cases[] = {
      {"/data/Project", true, "/data", "Project"},
      {"/Project", true, "/", "Project"},
      {"Users/Alice", true, "Users", "Alice"},
      {"Project", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string parent, last;
    EXPECT_EQ(c.ok, fbb::SplitParentPath(c.path, &parent, &last));
    if (c.ok) {
      EXPECT_EQ(c.parent, parent);
      EXPECT_EQ(c.last, last);
    }
  }
}

TEST_F(SourceStorage, PlainPathAndRefusedInput) {
  fbb::StorageList owned;
  std::string item;
  Storage* s = fbb::OpenSourceStorage(device_ / "Users/Alice", "pair1", &owned, &item);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(device_ / "Users", s->Root());
  EXPECT_EQ("Alice", item);
  EXPECT_EQ("pair1", s->Name());
  EXPECT_EQ(nullptr, fbb::OpenSourceStorage("Project", "pair1", &owned, &item));
  EXPECT_EQ(nullptr, fbb::OpenSourceStorage(Marked("Users/Alice"), "../evil", &owned, &item));
  EXPECT_EQ(1u, owned.size());
  EXPECT_TRUE(fbbtest::Listing("qm-mount").empty());
}

TEST_F(SourceStorage, DeviceIsMountedReusedReplacedAndUnmounted) {
  {
    fbb::StorageList owned;
    std::string item;
    Storage* s = fbb::OpenSourceStorage(Marked("Users/Alice"), "pair1", &owned, &item);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ("./qm-mount/pair1/Users", s->Root());
    EXPECT_EQ("Alice", item);
    EXPECT_TRUE(s->IsFilePath("Alice/doc"));
    struct stat st;
    ASSERT_EQ(0, lstat("qm-mount/pair1", &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // A second job while the link still reaches the device reuses it.
    fbb::StorageList second;
    ASSERT_NE(nullptr, fbb::OpenSourceStorage(Marked("Users/Alice"), "pair1", &second, &item));
    static_cast<fbb::VolumeFS*>(second.front().get())->Forget();  // the first job owns the link
  }
  EXPECT_NE(0, access("qm-mount/pair1", F_OK));  // the owner list removed it

  // A stale link (its device gone) is replaced.
  ASSERT_EQ(0, symlink("/nonexistent-device/", "qm-mount/pair2"));
  fbb::StorageList owned;
  std::string item;
  Storage* s = fbb::OpenSourceStorage(Marked("Users/Alice"), "pair2", &owned, &item);
  ASSERT_NE(nullptr, s);
  EXPECT_TRUE(s->IsFilePath("Alice/doc"));
  auto* volume = static_cast<fbb::VolumeFS*>(owned.front().get());
  volume->Detach(false);
  EXPECT_NE(0, access("qm-mount/pair2", F_OK));
  volume->Detach(false);  // a second unmount does nothing
  EXPECT_TRUE(volume->Root().empty());
}

}  // namespace

// The source storage of a folder backup: plain paths, and device paths
// mounted as links under "qm-mount" in the current folder.
#include <gtest/gtest.h>

#include <fcntl.h>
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
  std::string Marked(const std::string& inner) {
    return device_.path() + fbb::kSourceDeviceMarker + inner;
  }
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

// A link already under "qm-mount" is reused only when it leads to the very device asked for;
// any other one is replaced as a link, and what it pointed at is left as it was.
TEST_F(SourceStorage, OnlyALinkToTheSameDeviceIsReused) {
  TempDir older;  // the snapshot an earlier job read
  ASSERT_EQ(0, mkdir((older / "Users").c_str(), 0700));
  ASSERT_EQ(0, mkdir((older / "Users/Alice").c_str(), 0700));
  WriteWholeFile(older / "Users/Alice/doc", "old");
  WriteWholeFile(work_ / "planted", "keep");
  const std::string expected = device_.path() + "/";
  struct Case {
    const char* name;
    std::string existing;  // link text; "dir" for an empty folder in its place
    bool reused;
  };
  const Case cases[] = {
      {"same device", expected, true},
      {"another snapshot", older.path() + "/", false},
      {"same device without the slash", device_.path(), false},
      {"a planted file", work_ / "planted", false},
      {"a gone device", "/nonexistent-device/", false},
      {"an empty folder", "dir", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = "qm-mount/pair3";
    if (c.existing == "dir")
      ASSERT_EQ(0, mkdir(link.c_str(), 0700));
    else
      ASSERT_EQ(0, symlink(c.existing.c_str(), link.c_str()));
    // An old time marks the entry that was there: a new link has the current one.
    const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, link.c_str(), old_times, AT_SYMLINK_NOFOLLOW));
    {
      fbb::StorageList owned;
      std::string item;
      Storage* s = fbb::OpenSourceStorage(Marked("Users/Alice"), "pair3", &owned, &item);
      ASSERT_NE(nullptr, s);
      struct stat after;
      ASSERT_EQ(0, lstat(link.c_str(), &after));
      ASSERT_TRUE(S_ISLNK(after.st_mode));
      char target[4096] = {};
      ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
      EXPECT_EQ(expected, target);
      EXPECT_EQ(c.reused, after.st_mtim.tv_sec == 1000000000);
      EXPECT_EQ("d", ReadWholeFile(link + "/Users/Alice/doc"));
    }
    EXPECT_NE(0, access(link.c_str(), F_OK));
    EXPECT_EQ("old", ReadWholeFile(older / "Users/Alice/doc"));
    EXPECT_EQ("keep", ReadWholeFile(work_ / "planted"));
  }
}

}  // namespace

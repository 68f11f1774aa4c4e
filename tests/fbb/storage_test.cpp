// The local file-system storage on a real temporary tree.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "fbb/fbb_test_util.h"
#include "fbb/security_format.h"
#include "fbb/storage_fs.h"
#include "platform/env.h"
#include "platform/fault_env.h"
#include "support/test_util.h"

namespace {

using fbbtest::TempDir;

// Builds a small tree with one file, folder, link and FIFO for each test, then drives StorageFS
// over it and checks the outcome with plain system calls. Paths handed to the storage are relative
// to its root, while the checks use the full path under dir_. Most failures are read in two steps:
// the call's own result, then LastError before another call on the same storage can replace it.
// Faults that a real tree does not give on demand come from FaultEnv, and lack of rights from a
// forked child.
class StorageTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_EQ(0, mkdir((dir_ / "sub").c_str(), 0755));
    WriteWholeFile(dir_ / "file", std::string(1234, 'x'));
    // The link text is relative, so it resolves beside the link, inside the scratch folder.
    ASSERT_EQ(0, symlink("file", (dir_ / "link").c_str()));
    ASSERT_EQ(0, mkfifo((dir_ / "fifo").c_str(), 0600));
  }
  TempDir dir_;
};

TEST_F(StorageTree, KindsThroughLstatAndStat) {
  StorageFS fs("t", dir_.path());
  struct Case {
    const char* path;
    uint32_t lstat_kind;
    uint32_t stat_kind;
  } cases[] = {
      {"file", kStorageFile, kStorageFile},
      {"sub", kStorageFolder, kStorageFolder},
      {"link", kStorageLink, kStorageFile},  // followed to its file
      {"fifo", kStorageOther, kStorageOther},
  };
  // Only "link" changes kind between the two calls: kStorageLink when looked at itself,
  // kStorageFile when followed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    StorageStat st;
    ASSERT_EQ(0, fs.Stat(c.path, &st, false, false));
    EXPECT_EQ(c.lstat_kind, st.kind);
    EXPECT_EQ(0u, st.mount_point);
    ASSERT_EQ(0, fs.Stat(c.path, &st, true, true));
    EXPECT_EQ(c.stat_kind, st.kind);
  }
  StorageStat st;
  ASSERT_EQ(0, fs.Stat("file", &st, true, false));
  EXPECT_EQ(1234u, st.size);
  EXPECT_NEAR(static_cast<double>(time(nullptr)), static_cast<double>(st.modified), 60.0);
  EXPECT_EQ(-1, fs.Stat("none", &st, true, false));
  EXPECT_EQ(ENOENT, fs.LastError());
  // One error number maps to two statuses: the flag turns 65 into 63 for the same ENOENT.
  EXPECT_EQ(65, fs.ErrorStatus(ENOENT, false));
  EXPECT_EQ(63, fs.ErrorStatus(ENOENT, true));
  EXPECT_TRUE(fs.IsFilePath("file"));
  // The path test does not follow links, although a following Stat reports this entry as a file.
  EXPECT_FALSE(fs.IsFilePath("link"));
  EXPECT_TRUE(fs.IsFolderPath("sub"));
  EXPECT_EQ(-1, fs.RequireFile("sub", &st));
  EXPECT_EQ(EINVAL, fs.LastError());
  // "/" sits on its own file system root: a mount point.
  StorageFS root("r", "");
  ASSERT_EQ(0, root.Stat("/", &st, false, false));
  EXPECT_EQ(1u, st.mount_point);
}

TEST_F(StorageTree, WalkListsOneLevelWithPrefix) {
  StorageFS fs("t", dir_.path());
  WriteWholeFile(dir_ / "sub/inner", "i");
  // A set, because a directory is read in no fixed order.
  std::set<std::string> all;
  ASSERT_EQ(0, fs.Walk(
                   "", [&](const std::string& p) { all.insert(p); }, false));
  EXPECT_EQ((std::set<std::string>{"file", "sub", "link", "fifo"}), all);
  std::set<std::string> folders;
  ASSERT_EQ(0, fs.Walk(
                   "", [&](const std::string& p) { folders.insert(p); }, true));
  EXPECT_EQ((std::set<std::string>{"sub"}), folders);
  std::map<std::string, uint32_t> kinds;
  ASSERT_EQ(0, fs.WalkWithStat(
                   "sub", [&](const std::string& p, const StorageStat& st) { kinds[p] = st.kind; },
                   false));
  // Names come back with the walked folder in front, "sub/inner" and not "inner", so they are
  // relative to the storage root.
  EXPECT_EQ((std::map<std::string, uint32_t>{{"sub/inner", kStorageFile}}), kinds);
  ASSERT_EQ(0, mkdir((dir_ / "empty").c_str(), 0755));
  int calls = 0;
  EXPECT_EQ(0, fs.Walk(
                   "empty", [&](const std::string&) { ++calls; }, false));
  // Success with no calls also shows that "." and ".." are not handed to the visitor.
  EXPECT_EQ(0, calls);
  EXPECT_EQ(-1, fs.Walk(
                    "missing", [&](const std::string&) { ++calls; }, false));
  EXPECT_EQ(ENOENT, fs.LastError());
  // Without a root even the empty path is refused, and with EINVAL rather than ENOENT.
  StorageFS rootless;
  EXPECT_EQ(-1, rootless.Walk(
                    "", [&](const std::string&) {}, false));
  EXPECT_EQ(EINVAL, rootless.LastError());
}

// Only an entry gone since the listing drops out quietly; one that cannot be looked at for
// any other reason leaves the listing incomplete, and the walk says so after the rest.
TEST_F(StorageTree, WalkFailsForAnEntryItCannotLookAt) {
  WriteWholeFile(dir_ / "sub/one", "1");
  WriteWholeFile(dir_ / "sub/two", "2");
  const struct {
    int err;
    int result;
  } cases[] = {{ENOENT, 0}, {EACCES, -1}, {EIO, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    StorageFS fs("t", dir_.path());
    FaultEnv env;
    ScopedEnv use(&env);
    // The first stat fails and the second works, so one of the two files is still seen. Which one
    // depends on the directory order, hence the check on the count alone.
    env.FailNth("stat", 1, c.err);
    std::set<std::string> seen;
    EXPECT_EQ(c.result,
              fs.WalkWithStat(
                  "sub", [&](const std::string& p, const StorageStat&) { seen.insert(p); }, false));
    if (c.result != 0) {
      EXPECT_EQ(c.err, fs.LastError());
    }
    EXPECT_EQ(1u, seen.size());
  }
}

TEST_F(StorageTree, CreateExclusiveWriteReadRenameUnlink) {
  StorageFS fs("t", dir_.path());
  EXPECT_EQ(nullptr, fs.OpenFile("file", kStorageCreateNew));
  EXPECT_EQ(EEXIST, fs.LastError());
  // An open mode outside the known ones gives no handle and EINVAL.
  EXPECT_EQ(nullptr, fs.OpenFile("x", 5));
  EXPECT_EQ(EINVAL, fs.LastError());
  EXPECT_EQ(nullptr, fs.OpenFileEx("file", kStorageWrite, kStorageOpenShared));
  StorageHandle* h = fs.OpenFile("new", kStorageCreateNew);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(5, fs.Write(h, "hello", 5));
  // Cuts "hello" to "hell"; the 4-byte read and the copy below depend on it.
  EXPECT_EQ(0, fs.Truncate(h, 4));
  EXPECT_EQ(0, fs.Sync(h));
  EXPECT_EQ(0, fs.Close(h));
  EXPECT_EQ(-1, fs.Close(nullptr));
  EXPECT_EQ(EINVAL, fs.LastError());
  ASSERT_EQ(0, fs.Rename("new", "sub/moved"));
  h = fs.OpenFile("sub/moved", kStorageRead);
  ASSERT_NE(nullptr, h);
  char buf[16] = {};
  EXPECT_EQ(4, fs.Read(h, buf, sizeof buf));  // short only at the end
  EXPECT_EQ("hell", std::string(buf));
  // Seek returns the new offset. From 2 in a 4-byte file exactly two bytes remain for the next
  // read.
  EXPECT_EQ(2, fs.Seek(h, 2, SEEK_SET));
  EXPECT_EQ(2, fs.Read(h, buf, 2));
  EXPECT_EQ(0, fs.CloseFile(h, false));
  EXPECT_EQ(0, fs.Copy("sub/moved", "copy"));
  EXPECT_EQ("hell", ReadWholeFile(dir_ / "copy"));
  EXPECT_EQ(0, fs.Unlink("sub/moved"));
  EXPECT_EQ(-1, fs.Unlink("sub/moved"));
  EXPECT_EQ(ENOENT, fs.LastError());
  // Works only after the Unlink above, as a folder must be empty to be removed.
  EXPECT_EQ(0, fs.Rmdir("sub"));
}

TEST_F(StorageTree, FoldersModesMarkerAndFreeSpace) {
  StorageFS fs("t", dir_.path());
  fs.SetCreateModes(0600, 0700);
  // Under 022 neither 0600 nor 0700 loses a bit, so exact modes can be expected whatever mask the
  // run started with.
  const mode_t old = umask(022);
  ASSERT_EQ(0, fs.Mkdir("made"));
  StorageHandle* h = fs.OpenFile("made/f", kStorageWrite);
  umask(old);
  ASSERT_NE(nullptr, h);
  fs.Close(h);
  struct stat st;
  ASSERT_EQ(0, stat((dir_ / "made").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  ASSERT_EQ(0, stat((dir_ / "made/f").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  // With true the folder has to be new: an existing one fails and the root stays where it was.
  // With false the existing folder becomes the root, and later paths such as "f" count from there.
  EXPECT_EQ(-1, fs.EnterFolder("made", true));
  EXPECT_EQ(EEXIST, fs.LastError());
  EXPECT_EQ(dir_.path(), fs.Root());
  ASSERT_EQ(0, fs.EnterFolder("made", false));
  EXPECT_EQ(dir_ / "made", fs.Root());
  EXPECT_TRUE(fs.IsFilePath("f"));

  ASSERT_TRUE(fs.OpenMarker("marker"));
  // One marker at a time: a second is refused while the first is open, and closing deletes the
  // marker file.
  EXPECT_FALSE(fs.OpenMarker("other"));
  EXPECT_EQ(0, access((dir_ / "made/marker").c_str(), F_OK));
  EXPECT_TRUE(fs.CloseMarker());
  EXPECT_NE(0, access((dir_ / "made/marker").c_str(), F_OK));

  uint64_t avail = 0, total = 0;
  ASSERT_EQ(0, fs.FreeSpace(&avail, &total));
  EXPECT_GT(total, 0u);
  EXPECT_LE(avail, total);
  EXPECT_EQ(0, fs.CheckWritable());
  EXPECT_EQ((std::vector<std::string>{"f"}), fbbtest::Listing(dir_ / "made"));  // the probe is gone

  // Empties the folder first, so that Detach(true) can remove it along with clearing the root.
  ASSERT_EQ(0, unlink((dir_ / "made/f").c_str()));
  fs.Detach(true);
  EXPECT_TRUE(fs.Root().empty());
  EXPECT_NE(0, access((dir_ / "made").c_str(), F_OK));
}

// The attribute word carries the set-uid, set-gid and sticky bits under this platform's mark;
// a word of another form (file attributes of another system, or none) changes nothing.
TEST_F(StorageTree, AttributeWordCarriesTheSpecialModeBits) {
  StorageFS fs("t", dir_.path());
  ASSERT_EQ(0, chmod((dir_ / "file").c_str(), 04751));
  EXPECT_EQ(fbb::kUnixAttributesMark | 04000, fs.GetAttributes("file"));
  // The link's target has set-uid at this point, so the bare mark shows the link was not followed.
  // A missing item gives 0, without even the mark.
  EXPECT_EQ(fbb::kUnixAttributesMark, fs.GetAttributes("link"));
  EXPECT_EQ(0u, fs.GetAttributes("missing"));
  const struct {
    uint32_t word;
    mode_t mode;
  } cases[] = {
      {fbb::kUnixAttributesMark | 02000, 02751},
      {fbb::kUnixAttributesMark | 07000, 07751},
      {fbb::kUnixAttributesMark, 0751},
      {0x20, 0751},  // archive bit of another system
      {0xFFFFFFFF, 0751},
      {fbb::kUnixAttributesMark | 0x20, 0751},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // Resets the mode for each word, so bits set by one case cannot pass for the work of the next.
    // For example, the mark with 02000 turns 0751 into 02751.
    ASSERT_EQ(0, chmod((dir_ / "file").c_str(), 0751));
    // The answer is 0 even for a word that is ignored, so success does not mean that the mode
    // changed.
    EXPECT_EQ(0, fs.SetAttributes("file", c.word));
    struct stat s;
    ASSERT_EQ(0, stat((dir_ / "file").c_str(), &s));
    EXPECT_EQ(c.mode, s.st_mode & 07777);
  }
  // A link is left alone, and so is what it points to.
  EXPECT_EQ(0, fs.SetAttributes("link", fbb::kUnixAttributesMark | 04000));
  struct stat s;
  // 0751 is what the last case left; had the link been followed, the file would now have 04751.
  ASSERT_EQ(0, stat((dir_ / "file").c_str(), &s));
  EXPECT_EQ(0751u, s.st_mode & 07777);
  EXPECT_EQ(1, fs.SetAttributes("missing", fbb::kUnixAttributesMark | 04000));
  EXPECT_EQ(ENOENT, errno);
}

// A time update answers fixed codes, 13 when the item cannot be reached and 22 for a path that
// cannot be made full, and keeps the error number for LastError.
TEST_F(StorageTree, SetTimesAnswersItsFixedCodes) {
  StorageFS fs("t", dir_.path());
  // The explicit length 8 keeps the zero byte in the last path. Without it the string would end at
  // "bad", a merely missing item that answers 13 instead of 22.
  const struct {
    std::string path;
    int result;
    int error;  // LastError after a failure
  } cases[] = {
      {"file", 0, 0},
      {"sub", 0, 0},
      {"missing", 13, ENOENT},
      {"file/below", 13, ENOTDIR},
      {std::string("bad\0path", 8), 22, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.result, fs.SetTimes(c.path, 1500000000, 1600000000));
    if (c.result != 0) {
      EXPECT_EQ(c.error, fs.LastError());
      continue;
    }
    struct stat s;
    ASSERT_EQ(0, stat((dir_ / c.path).c_str(), &s));
    // The two times differ so that swapping access and modification would show.
    EXPECT_EQ(1500000000, s.st_atime);
    EXPECT_EQ(1600000000, s.st_mtime);
  }
}

TEST_F(StorageTree, CheckWritableRefusedForAnUnprivilegedUser) {
  // Others may enter the folder but not write in it, so the refusal is about writing.
  ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));
  // Dropping root cannot be undone, so a child does it and the test process keeps its rights.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, since after setuid the process may no longer change it. _exit leaves
    // without running the parent's exit handlers in the child.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    FaultEnv quick;  // no pauses between the access-denied retries
    Env::SetCurrent(&quick);
    StorageFS fs("t", dir_.path());
    const int code = fs.CheckWritable();
    StorageFS tmp("t", "/tmp");
    // Exit 0 needs both the refusal, 62, and a writable /tmp. Otherwise the code is raised by one,
    // so a wrongly granted 0 leaves as 1 and a failing /tmp as 63.
    _exit(code == 62 && tmp.CheckWritable() == 0 ? 0 : (code & 0x7f) + 1);
  }
  testutil::ChildGuard guard(pid);
  int status = 0;
  ASSERT_TRUE(guard.Wait(&status, 60000));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace

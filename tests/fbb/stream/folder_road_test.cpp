// The folder road in one process: walk and read a tree, filter it against its differential
// base, and restore it with the folder writer in each restore mode.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "common/spawned_tool.h"
#include "fbb/backup_strategy.h"
#include "fbb/fbb_test_util.h"
#include "fbb/storage_fs.h"
#include "fbb/stream/file_diff_filter.h"
#include "fbb/stream/file_stream_reader.h"
#include "fbb/stream/folder_writer.h"
#include "pipeline/digest_stages.h"
#include "stream_harness.h"
#include "worker/progress_reporter.h"

namespace {

using fbbtest::TempDir;
using streamtest::CaptureSink;

// Long, but still below the 255 bytes that common Linux file systems allow for one name.
const std::string kLongName(200, 'L');
const std::string kOddName = "name with spaces \xc3\xa9\xe6\x97\xa5";

// Replaces the whole file. The temporary stream is closed at the end of the statement, so the data
// can be read as soon as the function returns.
void Write(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// A tree with nested folders, empty files, a file of exactly two 4 KiB blocks, a sparse file,
// a long name and a name with spaces and non-ASCII letters.
void MakeTree(const std::string& top) {
  ASSERT_EQ(0, mkdir(top.c_str(), 0755));
  ASSERT_EQ(0, mkdir((top + "/a").c_str(), 0755));
  ASSERT_EQ(0, mkdir((top + "/a/b").c_str(), 0755));
  ASSERT_EQ(0, mkdir((top + "/empty dir").c_str(), 0755));
  Write(top + "/a/b/empty", "");
  Write(top + "/two-blocks", std::string(8192, 'x'));
  // 8292 bytes in blocks 0, 1 and 2, each with its own fill byte and the last one short. Tests
  // overwrite block 1 and can then tell from the bytes which block was sent.
  Write(top + "/a/three-blocks",
        std::string(4096, '1') + std::string(4096, '2') + std::string(100, '3'));
  Write(top + "/" + kLongName, "long");
  Write(top + "/a/" + kOddName, "odd");
  const int fd = open((top + "/sparse").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // Sets the size to 1 MiB without writing data. The five bytes then go to offset 1048571 and end
  // exactly at the size, so the file is a hole with a short tail.
  ASSERT_EQ(0, ftruncate(fd, 1 << 20));
  ASSERT_EQ(5, pwrite(fd, "tail!", 5, (1 << 20) - 5));
  close(fd);
  // A fixed time in the past, which a freshly written copy cannot have by chance. The restore
  // tests look for this number to see that the time was carried over.
  struct timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
  utimensat(AT_FDCWD, (top + "/two-blocks").c_str(), times, 0);
}

// A complete chain from the folder walk to a last stage of the test's choice. Roads built on the
// same base_root continue one another: the first finds no base and sends the whole tree, later
// ones are compared with what the last successful run left. A test that uses Run() deletes
// nothing; one that wants to look into its sink starts, stops and deletes the reader itself.
struct Road {
  std::shared_ptr<IOContext> context = streamtest::SmallContext();
  DiskProgress progress;
  StorageFS source;
  fbb::FileStreamReader* reader = nullptr;
  fbb::FileDiffFilter* filter = nullptr;

  // reader -> digests -> differential filter (base kept under `base_root`) -> `sink`.
  Road(const std::string& root, const std::string& item, const std::string& base_root,
       IOWorker* sink,
       std::shared_ptr<fbb::IBackupStrategy> strategy = std::make_shared<fbb::BackupMode>(),
       bool acl = false)
      : source("src", root) {
    context->progress = &progress;
    reader = new fbb::FileStreamReader(context, &source, acl);
    reader->SetParser(new fbb::FoldersParser(context, "pair1", &source, item, 0));
    reader->Parser()->workers = 3;
    // The cache folder is set before Initialize. It lies under base_root like the base itself, so
    // a test that gives each run the same folder keeps both.
    reader->Parser()->SetCacheFolder(base_root + "/qm-fbb");
    EXPECT_EQ(0, reader->Parser()->Initialize({}));
    auto* digest = new DigestEvaluator(context, kDigestSha512);
    filter = new fbb::FileDiffFilter(context, "pair1",
                                     new fbb::DiffBaseTableManager(nullptr, base_root), strategy);
    // The base has to be open before PreviousBase() is asked for, because the next line hands that
    // table to the reader as well. Reader and filter thus compare against the same state.
    EXPECT_EQ(0, filter->OpenDiffBase(0));
    reader->SetPreviousBase(filter->PreviousBase());
    reader->SetNext(digest);
    digest->SetNext(filter);
    // sink may be null here. A FolderWriter needs this road's context, which exists only once the
    // Road is built, so those tests call SetNext on the filter again before they run the chain.
    filter->SetNext(sink);
  }
  bool Run() { return streamtest::RunChain(context, reader); }
};

// Gives an empty string for equal trees and otherwise the tool's output, so that a failed
// EXPECT_EQ("", ...) prints the differences. It compares names and contents; owners, modes and
// times need checks of their own.
std::string DiffTrees(const std::string& a, const std::string& b) {
  SpawnedTool diff({"/usr/bin/diff", "-r", a, b}, true);
  const int rc = diff.Finish(30000);
  return rc == 0 ? std::string() : "diff " + std::to_string(rc) + ": " + diff.Output();
}

// Uses lstat, so for a link it gives the link's own time and not that of its target. A missing
// item gives -1, which matches none of the fixed times used here.
long long MTime(const std::string& path) {
  struct stat s;
  return lstat(path.c_str(), &s) == 0 ? static_cast<long long>(s.st_mtime) : -1;
}

TEST(FolderRoad, RestoresTheTreeInEveryMode) {
  for (uint32_t mode :
       {fbb::kRestoreNewLocation, fbb::kRestoreKeepExisting, fbb::kRestoreOverwrite}) {
    SCOPED_TRACE(mode);
    // New folders for each mode. With an empty base the run is a full one, so the three modes
    // start from the same state.
    TempDir src, dst, base;
    MakeTree(src / "top");
    StorageFS target("pair1", dst.path());
    Road road(src.path(), "top", base.path(), nullptr);
    auto* writer = new fbb::FolderWriter(road.context, &target, 1, mode, "pair1", false);
    road.filter->SetNext(writer);
    ASSERT_TRUE(road.Run()) << road.progress.FirstError();
    // With nothing in the target yet, the new-location mode also uses the plain name "top"; it
    // takes another name only when that one is in use.
    EXPECT_EQ("", DiffTrees(src / "top", dst / "top"));
    EXPECT_EQ(1500000000, MTime(dst / "top/two-blocks"));
    // Creating entries in a folder changes its time, so the writer has to set folder times after
    // their contents are in place.
    EXPECT_EQ(MTime(src / "top/a"), MTime(dst / "top/a"));
    // The staging folder is gone.
    EXPECT_EQ(std::vector<std::string>{"top"}, fbbtest::Listing(dst.path()));
  }
}

// Links of the source go as links, whatever they point at, and come back as links with the
// same text; an unchanged link is left as it is, a changed one is made again.
TEST(FolderRoad, LinksGoAndComeBackAsLinks) {
  // One link inside the tree, one absolute, one that leads out of the tree and one to nothing.
  // Following them would read the wrong data or fail, depending on the link.
  const std::vector<std::pair<std::string, std::string>> links = {{"top/a/rel", "../two-blocks"},
                                                                  {"top/abs", "/etc/hostname"},
                                                                  {"top/out", "../../outside"},
                                                                  {"top/dangling", "x"}};
  auto text = [](const std::string& path) {
    // readlink adds no terminator. The zeroed buffer supplies it, as the texts used here are far
    // shorter than 256 bytes.
    char buf[256] = {};
    return readlink(path.c_str(), buf, sizeof buf) > 0 ? std::string(buf)
                                                       : std::string("(not a link)");
  };
  for (uint32_t mode :
       {fbb::kRestoreNewLocation, fbb::kRestoreKeepExisting, fbb::kRestoreOverwrite}) {
    SCOPED_TRACE(mode);
    TempDir src, dst, base;
    MakeTree(src / "top");
    // Differs from the 1500000000 of two-blocks, so that a time set on the target instead of the
    // link is noticed.
    const struct timespec when[2] = {{1400000000, 0}, {1400000000, 0}};
    for (const auto& l : links) {
      ASSERT_EQ(0, symlink(l.second.c_str(), (src / l.first).c_str()));
      // Without AT_SYMLINK_NOFOLLOW the call would change the time of two-blocks through
      // top/a/rel, reach for a system file through top/abs and fail on the dangling link.
      ASSERT_EQ(0, utimensat(AT_FDCWD, (src / l.first).c_str(), when, AT_SYMLINK_NOFOLLOW));
    }
    StorageFS target("pair1", dst.path());
    {
      // The inner block ends this road before a second one opens the same base. target stays
      // outside because both runs write to it.
      Road road(src.path(), "top", base.path(), nullptr);
      road.filter->SetNext(new fbb::FolderWriter(road.context, &target, 1, mode, "pair1", false));
      ASSERT_TRUE(road.Run()) << road.progress.FirstError();
    }
    for (const auto& l : links) {
      EXPECT_EQ(l.second, text(dst / l.first)) << l.first;
      EXPECT_EQ(1400000000, MTime(dst / l.first)) << l.first;
    }
    // What they point at keeps its own time.
    EXPECT_EQ(1500000000, MTime(dst / "top/two-blocks"));
    EXPECT_EQ(std::string(8192, 'x'), ReadWholeFile(dst / "top/two-blocks"));
    // The second, incremental run is checked for the overwrite mode alone, the one in which a
    // changed link has to replace the one already there.
    if (mode != fbb::kRestoreOverwrite) continue;
    // Incremental: one link changes.
    struct stat before;
    // Keeps the inode number of a link that does not change. A link that was removed and made
    // again would normally get another one, even with the same text and time.
    ASSERT_EQ(0, lstat((dst / "top/a/rel").c_str(), &before));
    // The text of a link cannot be edited in place, so the change is a removal and a new link
    // under the same name.
    ASSERT_EQ(0, unlink((src / "top/abs").c_str()));
    ASSERT_EQ(0, symlink("/etc/os-release", (src / "top/abs").c_str()));
    Road road(src.path(), "top", base.path(), nullptr);
    road.filter->SetNext(new fbb::FolderWriter(road.context, &target, 1, mode, "pair1", false));
    ASSERT_TRUE(road.Run()) << road.progress.FirstError();
    EXPECT_EQ("/etc/os-release", text(dst / "top/abs"));
    struct stat after;
    ASSERT_EQ(0, lstat((dst / "top/a/rel").c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
  }
}

// The kernel's access list of user::rw-, user:1001:rw-, group::r--, group:2002:r--, mask::rw-,
// other::---.
const uint8_t kKernelAcl[] = {2,    0,    0,    0,    0x01, 0,    6,    0,    0xFF, 0xFF, 0xFF,
                              0xFF, 0x02, 0,    6,    0,    0xE9, 0x03, 0,    0,    0x04, 0,
                              4,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0x08, 0,    4,    0,    0xD2,
                              0x07, 0,    0,    0x10, 0,    6,    0,    0xFF, 0xFF, 0xFF, 0xFF,
                              0x20, 0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF};

// An empty string stands for "no access list": the attribute is absent on a file that has plain
// mode bits, and lgetxattr then fails. The l variant looks at the item itself and does not follow
// a link.
std::string AclOf(const std::string& path) {
  char buf[256];
  const ssize_t n = lgetxattr(path.c_str(), "system.posix_acl_access", buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// With the security switch on, owners, groups, modes (set-id and sticky bits too) and access
// lists come back as they were, a link's owner too; as root here, so every one can be set.
TEST(FolderRoad, OwnersModesAndAccessListsComeBack) {
  if (geteuid() != 0) GTEST_SKIP() << "needs the rights to give files away";
  struct Item {
    const char* path;
    uid_t uid;
    gid_t gid;
    // 0 means that the mode is neither set nor compared. It is used for the link, whose mode
    // cannot be changed on Linux.
    mode_t mode;
  };
  // The ids need no accounts on the machine, as chown works with bare numbers. Owner and group
  // differ from each other in most rows, so a swap of the two would show.
  const Item items[] = {{"top/two-blocks", 1234, 5678, 0640},
                        {"top/a", 4321, 8765, 0750},
                        {"top/a/b/empty", 0, 0, 0604},
                        {"top/listed", 0, 0, 0660},
                        {"top/link", 1111, 2222, 0},
                        // Set-uid, set-gid and sticky bits, on files and folders.
                        {"top/a/three-blocks", 1234, 5678, 06755},
                        {"top/a/b", 0, 5678, 02770},
                        {"top/empty dir", 0, 0, 01777}};
  for (uint32_t mode : {fbb::kRestoreNewLocation, fbb::kRestoreOverwrite}) {
    SCOPED_TRACE(mode);
    TempDir src, dst, base;
    MakeTree(src / "top");
    Write(src / "top/listed", "with a list");
    ASSERT_EQ(0, symlink("two-blocks", (src / "top/link").c_str()));
    const std::string acl(reinterpret_cast<const char*>(kKernelAcl), sizeof kKernelAcl);
    // Not all file systems store these lists, so a refusal skips the test instead of failing it.
    if (setxattr((src / "top/listed").c_str(), "system.posix_acl_access", acl.data(), acl.size(),
                 0) != 0)
      GTEST_SKIP() << "no POSIX access lists on this file system";
    for (const Item& i : items) {
      // The owner comes before the mode, because Linux clears the set-id bits when a file changes
      // hands: 06755 set first would end up as 0755. lchown gives away the link itself and not
      // two-blocks behind it.
      ASSERT_EQ(0, lchown((src / i.path).c_str(), i.uid, i.gid)) << i.path;
      // chmod on a file with an access list rewrites the list's mask. "listed" needs no chmod
      // anyway: rw- for the user, rw- in the mask and nothing for others already read as 0660.
      if (i.mode != 0 && std::string(i.path) != "top/listed") {
        ASSERT_EQ(0, chmod((src / i.path).c_str(), i.mode)) << i.path;
      }
    }
    StorageFS target("pair1", dst.path());
    // The last argument turns the security data on; Road leaves it off by default.
    Road road(src.path(), "top", base.path(), nullptr, std::make_shared<fbb::BackupMode>(), true);
    road.filter->SetNext(new fbb::FolderWriter(road.context, &target, 1, mode, "pair1", false));
    ASSERT_TRUE(road.Run()) << road.progress.FirstError();
    for (const Item& i : items) {
      SCOPED_TRACE(i.path);
      struct stat s;
      ASSERT_EQ(0, lstat((dst / i.path).c_str(), &s));
      EXPECT_EQ(i.uid, s.st_uid);
      EXPECT_EQ(i.gid, s.st_gid);
      if (i.mode != 0) {
        // 07777 drops the file type but keeps the set-id and sticky bits, which a mask of 0777
        // would lose.
        EXPECT_EQ(i.mode, s.st_mode & 07777);
      }
    }
    // Compared byte for byte with the list that was set. The next line checks the other direction:
    // a file without a list must not be given one.
    EXPECT_EQ(acl, AclOf(dst / "top/listed"));
    EXPECT_EQ("", AclOf(dst / "top/two-blocks"));
    EXPECT_EQ("", DiffTrees(src / "top", dst / "top"));
  }
}

// A restore without the rights to give items away keeps them its own, sets what it may (the
// mode) and still succeeds.
TEST(FolderRoad, SecurityIsSetAsFarAsTheRestoreMay) {
  TempDir src, dst, base;
  MakeTree(src / "top");
  // The child below runs as user 65534. It has to enter the source, write into the base and own
  // the target folder, hence the three calls.
  ASSERT_EQ(0, chmod(src.path().c_str(), 0755));
  ASSERT_EQ(0, chmod(base.path().c_str(), 0777));
  ASSERT_EQ(0, chown(dst.path().c_str(), 65534, 65534));
  // The child is neither owner nor group of this file and reads it through the last digit of 0604.
  // It cannot give its copy to 1234, so the copy stays with 65534 while the mode must still match.
  ASSERT_EQ(0, chown((src / "top/a/three-blocks").c_str(), 1234, 5678));
  ASSERT_EQ(0, chmod((src / "top/a/three-blocks").c_str(), 0604));
  ASSERT_EQ(0, chmod((src / "top/two-blocks").c_str(), 06644));
  // Giving up root cannot be undone, so it happens in a child process and the remaining tests keep
  // their rights.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: after setuid the process no longer has the right to change its group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    StorageFS target("pair1", dst.path());
    Road road(src.path(), "top", base.path(), nullptr, std::make_shared<fbb::BackupMode>(), true);
    road.filter->SetNext(
        new fbb::FolderWriter(road.context, &target, 1, fbb::kRestoreOverwrite, "pair1", false));
    // Failures in the child are not seen by the parent's test run, so each step has its own exit
    // code, from 10 to 14. _exit also skips the destructors, which leaves the temporary folders to
    // the parent.
    if (!road.Run()) _exit(11);
    struct stat s;
    if (lstat((dst / "top/a/three-blocks").c_str(), &s) != 0) _exit(12);
    if (s.st_uid != 65534 || (s.st_mode & 07777) != 0604) _exit(13);
    // Its own file, in its own group: the set-id bits come back too.
    if (lstat((dst / "top/two-blocks").c_str(), &s) != 0 || (s.st_mode & 07777) != 06644) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  // The exit status has a meaning only after a normal exit; a child killed by a signal stops the
  // test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(FolderRoad, NewLocationModeRestoresBesideExistingData) {
  TempDir src, dst, base;
  MakeTree(src / "top");
  // Both the plain name and the first alternative are taken, so the writer has to go on to
  // "top-recovered-1". The existing "top" must stay empty.
  ASSERT_EQ(0, mkdir((dst / "top").c_str(), 0755));
  ASSERT_EQ(0, mkdir((dst / "top-recovered").c_str(), 0755));
  StorageFS target("pair1", dst.path());
  Road road(src.path(), "top", base.path(), nullptr);
  road.filter->SetNext(
      new fbb::FolderWriter(road.context, &target, 1, fbb::kRestoreNewLocation, "pair1", false));
  ASSERT_TRUE(road.Run());
  EXPECT_EQ("", DiffTrees(src / "top", dst / "top-recovered-1"));
  EXPECT_TRUE(fbbtest::Listing(dst / "top").empty());
}

TEST(FolderRoad, OverwriteReplacesAndKeepExistingKeeps) {
  for (uint32_t mode : {fbb::kRestoreKeepExisting, fbb::kRestoreOverwrite}) {
    SCOPED_TRACE(mode);
    TempDir src, dst, base;
    MakeTree(src / "top");
    ASSERT_EQ(0, mkdir((dst / "top").c_str(), 0755));
    // Stands where the restore wants to put two-blocks. Both modes work inside the existing "top",
    // so this one file shows whether old or new data wins.
    Write(dst / "top/two-blocks", "old bytes");
    StorageFS target("pair1", dst.path());
    Road road(src.path(), "top", base.path(), nullptr);
    road.filter->SetNext(new fbb::FolderWriter(road.context, &target, 1, mode, "pair1", false));
    ASSERT_TRUE(road.Run());
    EXPECT_EQ(mode == fbb::kRestoreOverwrite ? std::string(8192, 'x') : "old bytes",
              ReadWholeFile(dst / "top/two-blocks"));
  }
}

// Three runs over one base: the first fills it, the second finds nothing to send, and the third
// sees one changed block and one deleted file.
TEST(FolderRoad, IncrementalRunsSendOnlyWhatChanged) {
  TempDir src, base;
  MakeTree(src / "top");
  {
    Road road(src.path(), "top", base.path(), nullptr);
    road.filter->SetNext(new CaptureSink(road.context));
    ASSERT_TRUE(road.Run());
  }
  {
    // Unchanged: no file data at all, no file record either.
    Road road(src.path(), "top", base.path(), nullptr);
    auto* sink = new CaptureSink(road.context);
    road.filter->SetNext(sink);
    // The chain owns the sink: it is read before the chain goes.
    ASSERT_EQ(0, road.reader->Start());
    while (road.context->ChainResult() == kChainRunning) usleep(5000);
    EXPECT_EQ(0u, sink->DataBytes());
    // An unchanged file sends no trailer either; the deletion and change checks further down rely
    // on records standing for real differences.
    EXPECT_EQ(nullptr, sink->Trailer("top/two-blocks"));
    // The order for a chain driven by hand: stop it, complete it and delete the reader last. The
    // sink goes with it, so its contents have to be checked before.
    road.reader->Stop(false);
    road.reader->Complete(true);
    delete road.reader;
  }
  // Change the middle block of a three-block file (same size, later time), delete another.
  {
    // Opening for reading and writing keeps the old content, while output alone would empty the
    // file. Writing 4096 bytes at offset 4096 replaces exactly block 1 and leaves the size at
    // 8292.
    std::fstream f(src / "top/a/three-blocks", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096);
    f << std::string(4096, 'Z');
  }
  // A time far from the first one, so the change is seen even if both writes fall into the same
  // tick of the clock.
  struct timespec later[2] = {{2000000000, 0}, {2000000000, 0}};
  utimensat(AT_FDCWD, (src / "top/a/three-blocks").c_str(), later, 0);
  ASSERT_EQ(0, unlink((src / "top/two-blocks").c_str()));
  Road road(src.path(), "top", base.path(), nullptr);
  auto* sink = new CaptureSink(road.context);
  road.filter->SetNext(sink);
  ASSERT_EQ(0, road.reader->Start());
  while (road.context->ChainResult() == kChainRunning) usleep(5000);
  EXPECT_EQ(kChainOk, road.context->ChainResult());
  // One block out of three. Blocks 0 and 2 were read again as well, but their digests match the
  // base and the filter holds their data back.
  EXPECT_EQ(4096u, sink->DataBytes());
  bool middle = false;
  for (const auto& s : sink->seen)
    if (s.length != 0) middle = s.index == 1 && s.data == std::string(4096, 'Z');
  EXPECT_TRUE(middle);
  EXPECT_NE(nullptr, sink->Trailer("top/a/three-blocks"));
  // The deleted file is known only from the base, since the walk no longer meets it.
  EXPECT_TRUE(sink->Deleted("top/two-blocks"));
  road.reader->Stop(false);
  road.reader->Complete(true);
  delete road.reader;
}

// An incremental run sends only the changed block of a changed file. A folder target keeps no
// copy to lay it onto: mode 2 keeps the target's file as it is, modes 1 and 3 fail the run
// and leave the target as the full run made it.
TEST(FolderRoad, FileChangedInPartNeverLeavesAWrongFileAtAFolderTarget) {
  // The expected outcome per mode. ok false means that the chain fails with kWriterSequence, but
  // in all three cases the target's file must equal the copy from the full run.
  const struct {
    uint32_t mode;
    bool ok;
  } cases[] = {{fbb::kRestoreNewLocation, false},
               {fbb::kRestoreKeepExisting, true},
               {fbb::kRestoreOverwrite, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir src, dst, base;
    MakeTree(src / "top");
    StorageFS target("pair1", dst.path());
    {
      Road road(src.path(), "top", base.path(), nullptr);
      road.filter->SetNext(new fbb::FolderWriter(road.context, &target, 1, c.mode, "pair1", false));
      ASSERT_TRUE(road.Run()) << road.progress.FirstError();
    }
    // Taken after the full run and before the source changes, so it is the old content that the
    // second run must leave alone.
    const std::string full_copy = ReadWholeFile(dst / "top/a/three-blocks");
    {
      std::fstream f(src / "top/a/three-blocks", std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(4096);
      f << std::string(4096, 'Z');
    }
    struct timespec later[2] = {{2000000000, 0}, {2000000000, 0}};
    utimensat(AT_FDCWD, (src / "top/a/three-blocks").c_str(), later, 0);
    Road road(src.path(), "top", base.path(), nullptr);
    // The writer gets block 1 without blocks 0 and 2. Putting that into a new file would give a
    // copy with the right name and wrong content.
    road.filter->SetNext(new fbb::FolderWriter(road.context, &target, 1, c.mode, "pair1", false));
    EXPECT_EQ(c.ok, road.Run());
    EXPECT_EQ(c.ok ? 0 : fbb::kWriterSequence, road.progress.FirstError());
    EXPECT_EQ(full_copy, ReadWholeFile(dst / "top/a/three-blocks"));
    // Also checked after a failed run: no staging folder may stay behind, and the new-location
    // mode must not leave a second "top" under another name.
    EXPECT_EQ(std::vector<std::string>{"top"}, fbbtest::Listing(dst.path()));
  }
}

// Files below such a folder are in the base but missing from the walk, exactly like deleted ones.
// Were the run to go on, they would be reported as deleted although they still exist, so it has to
// fail with no deletion sent.
TEST(FolderRoad, UnreadableFolderFailsWithoutDeletions) {
  // Root's folder, closed to others; or listable but not searchable, so that only the
  // look at each entry fails.
  for (mode_t mode : {0700, 0744}) {
    SCOPED_TRACE(mode);
    TempDir src, base;
    MakeTree(src / "top");
    ASSERT_EQ(0, chmod(base.path().c_str(), 0777));
    ASSERT_EQ(0, chmod(src.path().c_str(), 0755));
    // A first run as root gives a base that lists everything.
    {
      Road road(src.path(), "top", base.path(), nullptr);
      road.filter->SetNext(new CaptureSink(road.context));
      ASSERT_TRUE(road.Run());
    }
    ASSERT_EQ(0, chmod((src / "top/a").c_str(), mode));
    // The base was written by root and the child has to update it. The capital X adds the search
    // right to folders without making plain files executable.
    SpawnedTool chmod_tool({"/bin/chmod", "-R", "a+rwX", base.path()});
    ASSERT_EQ(0, chmod_tool.Finish(10000));
    // Root is not held back by file modes, so the failing walk has to run in a child without those
    // rights.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
      Road road(src.path(), "top", base.path(), nullptr);
      road.reader->Parser()->SetReportPath(base / "skipped.csv");
      auto* sink = new CaptureSink(road.context);
      road.filter->SetNext(sink);
      if (road.reader->Start() != 0) _exit(11);
      // Waits at most 6000 times 10 ms, one minute. Without a limit a hanging chain would also
      // hold the parent in waitpid.
      for (int i = 0; i < 6000 && road.context->ChainResult() == kChainRunning; ++i) usleep(10000);
      int code = 0;
      // Later checks overwrite earlier ones, so the exit code names the last check that failed: a
      // run that ends well and reports no error gives 14 and not 12.
      if (road.context->ChainResult() != kChainFailed) code = 12;
      for (const auto& s : sink->seen)
        if (s.has_record && s.meta.Has(fbb::kMetaDeleted)) code = 13;
      if (road.progress.FirstError() != fbb::kWalkAccessDenied) code = 14;
      road.reader->Stop(true);
      // _exit runs no destructors, so the chain is taken down by hand before the parent reads the
      // report.
      delete road.reader;
      _exit(code);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    // The same single row for both modes: it names the folder, even where the folder could be
    // listed and the look at its entries failed. 13 is EACCES on Linux.
    EXPECT_EQ("\"" + src.path() + "/top/a\",\"dir\",\"Windows error: 13 (Permission denied)\"\r\n",
              ReadWholeFile(base / "skipped.csv"));
  }
}

TEST(FolderRoad, TouchedButEqualFileClosesAsUnchangedAndTheTargetKeepsIt) {
  TempDir src, dst, base;
  MakeTree(src / "top");
  StorageFS target("pair1", dst.path());
  {
    Road road(src.path(), "top", base.path(), nullptr);
    road.filter->SetNext(
        new fbb::FolderWriter(road.context, &target, 1, fbb::kRestoreOverwrite, "pair1", false));
    ASSERT_TRUE(road.Run());
  }
  const std::string restored = dst / "top/two-blocks";
  // The inode shows whether the file was left alone. A new file moved into its place would hold
  // the same bytes under another number.
  struct stat before;
  ASSERT_EQ(0, stat(restored.c_str(), &before));
  // A new time, the same bytes: the header goes on stripped, the trailer says unchanged.
  struct timespec later[2] = {{1700000000, 0}, {1700000000, 0}};
  // The new time makes the file look changed, so it is read again; the equal digests then show
  // that there is nothing to send.
  utimensat(AT_FDCWD, (src / "top/two-blocks").c_str(), later, 0);
  Road road(src.path(), "top", base.path(), nullptr);
  road.filter->SetNext(
      new fbb::FolderWriter(road.context, &target, 1, fbb::kRestoreOverwrite, "pair1", false));
  ASSERT_TRUE(road.Run()) << road.progress.FirstError();
  struct stat after;
  ASSERT_EQ(0, stat(restored.c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(std::string(8192, 'x'), ReadWholeFile(restored));
}

// Three runs: one that commits a base, one that fails at the writer, and one that proves nothing
// was lost. A base committed by the failed run would list small-new as done, and no later run
// would send it.
TEST(FolderRoad, NewBaseIsCommittedOnlyWhenTheChainSucceeds) {
  TempDir src, base;
  MakeTree(src / "top");
  {
    Road road(src.path(), "top", base.path(), nullptr);
    road.filter->SetNext(new CaptureSink(road.context));
    ASSERT_TRUE(road.Run());
  }
  const std::string packed = base / "qm-base/pair1";
  const std::string first = ReadWholeFile(packed);
  // Guards the comparison below, which would also hold for two empty strings.
  ASSERT_FALSE(first.empty());
  // A run whose last stage fails (its target is gone) leaves the committed base as it was.
  WriteWholeFile(src / "top/a/small-new", "new");
  {
    Road road(src.path(), "top", base.path(), nullptr);
    // The folder does not exist, so the failure comes from the last stage, after the walk and the
    // filter have had their chance to fill a new base.
    StorageFS target("pair1", base / "no-such-folder");
    road.filter->SetNext(
        new fbb::FolderWriter(road.context, &target, 1, fbb::kRestoreOverwrite, "pair1", false));
    EXPECT_FALSE(road.Run());
  }
  EXPECT_EQ(first, ReadWholeFile(packed));
  // So the next run still sends the new file.
  Road road(src.path(), "top", base.path(), nullptr);
  auto* sink = new CaptureSink(road.context);
  road.filter->SetNext(sink);
  ASSERT_EQ(0, road.reader->Start());
  while (road.context->ChainResult() == kChainRunning) usleep(5000);
  EXPECT_NE(nullptr, sink->Trailer("top/a/small-new"));
  // Just the three bytes of "new": the rest of the tree still matches the base of the first run.
  EXPECT_EQ(3u, sink->DataBytes());
  road.reader->Stop(false);
  delete road.reader;
}

TEST(FolderRoad, SkippedItemsGoToTheReport) {
  TempDir src, base;
  MakeTree(src / "top");
  ASSERT_EQ(0, mkfifo((src / "top/a-pipe").c_str(), 0644));  // nothing to back up in it
  Road road(src.path(), "top", base.path(), nullptr);
  road.reader->Parser()->SetReportPath(base / "report.csv");
  road.filter->SetNext(new CaptureSink(road.context));
  // A skipped pipe does not fail the run; it shows in the report alone.
  ASSERT_TRUE(road.Run());
  // The whole report is compared, so nothing else in the tree may have been skipped. A pipe is
  // listed as "file", and the row ends with a carriage return and a line feed.
  EXPECT_EQ("\"" + src.path() + "/top/a-pipe\",\"file\",\"Cannot backup - item is skipped\"\r\n",
            ReadWholeFile(base / "report.csv"));
}

// Unlike the default mode, this one sends a trailer for unchanged files too. The flags tell the
// receiver how much is the same, and no data goes out when the content is equal.
TEST(FolderRoad, CopyModePassesEveryItemAndMarksEqualContent) {
  TempDir src, base;
  MakeTree(src / "top");
  auto copy = std::make_shared<fbb::CopyMode>();
  {
    Road road(src.path(), "top", base.path(), nullptr, copy);
    road.filter->SetNext(new CaptureSink(road.context));
    ASSERT_TRUE(road.Run());
  }
  // Touched with the same bytes: the copy sends its trailer marked as equal content; an
  // untouched file still passes, without data.
  struct timespec later[2] = {{1700000000, 0}, {1700000000, 0}};
  utimensat(AT_FDCWD, (src / "top/a/three-blocks").c_str(), later, 0);
  // The runs differ through the base. In run 0 the touched file has a new time, so just its
  // content counts as unchanged; that run stores the new time, and in run 1 the file is unchanged
  // as a whole.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Road road(src.path(), "top", base.path(), nullptr, copy);
    auto* sink = new CaptureSink(road.context);
    road.filter->SetNext(sink);
    ASSERT_EQ(0, road.reader->Start());
    while (road.context->ChainResult() == kChainRunning) usleep(5000);
    EXPECT_EQ(kChainOk, road.context->ChainResult());
    const auto* touched = sink->Trailer("top/a/three-blocks");
    ASSERT_NE(nullptr, touched);
    EXPECT_TRUE(touched->meta.Has(fbb::kMetaContentUnchanged));
    EXPECT_EQ(run == 1, touched->meta.Has(fbb::kMetaUnchanged));
    const auto* untouched = sink->Trailer("top/two-blocks");
    ASSERT_NE(nullptr, untouched);
    EXPECT_TRUE(untouched->meta.Has(fbb::kMetaUnchanged));
    EXPECT_EQ(0u, sink->DataBytes());
    road.reader->Stop(false);
    // Run 1 depends on the base that run 0 leaves behind, so the chain is completed before it is
    // deleted.
    road.reader->Complete(true);
    delete road.reader;
  }
}

// Exclusions ignore case and match whole names: "top/data" takes out "top/Data" and what is in it,
// but not "top/database".
TEST(FolderRoad, ExcludedPathsAreLeftOut) {
  TempDir src, base;
  MakeTree(src / "top");
  ASSERT_EQ(0, mkdir((src / "top/Data").c_str(), 0755));
  ASSERT_EQ(0, mkdir((src / "top/database").c_str(), 0755));
  WriteWholeFile(src / "top/Data/x", "x");
  Road road(src.path(), "top", base.path(), nullptr);
  // Replaces the empty list that the Road constructor passed. One entry is relative to the source
  // root and the other a full path, and both forms must work.
  ASSERT_EQ(0, road.reader->Parser()->Initialize({"top/data", src / "TOP/A"}));
  auto* sink = new CaptureSink(road.context);
  road.filter->SetNext(sink);
  ASSERT_EQ(0, road.reader->Start());
  while (road.context->ChainResult() == kChainRunning) usleep(5000);
  // A set, because the header and the trailer of an item carry the same path and would otherwise
  // count twice.
  std::set<std::string> paths;
  for (const auto& s : sink->seen)
    if (s.has_record) paths.insert(s.meta.path);
  EXPECT_EQ(0u, paths.count("top/Data"));
  EXPECT_EQ(0u, paths.count("top/Data/x"));
  // Excluded through its parent: "TOP/A" names the folder "top/a", and nothing below it may be
  // sent.
  EXPECT_EQ(0u, paths.count("top/a/three-blocks"));
  EXPECT_EQ(1u, paths.count("top/database"));
  EXPECT_EQ(1u, paths.count("top/two-blocks"));
  road.reader->Stop(false);
  delete road.reader;
}

TEST(FolderRoad, LinkSwappedInAfterTheListingIsNotRead) {
  TempDir src;
  MakeTree(src / "top");
  // Lies beside "top", so its content could get into the backup only through the link made below.
  WriteWholeFile(src / "secret", "not for the backup");
  StorageFS source("src", src.path());
  auto context = streamtest::SmallContext();
  fbb::FileStreamReader reader(context, &source, false);
  reader.SetNext(new CaptureSink(context));
  StorageStat st;
  // Taken while the path is still a regular file. The swap afterwards is what can happen between
  // the walk and the read, so the reader cannot rely on this record when it opens the path.
  ASSERT_EQ(0, source.Stat("top/a/three-blocks", &st, false, false));
  ASSERT_EQ(0, unlink((src / "top/a/three-blocks").c_str()));
  ASSERT_EQ(0, symlink((src / "secret").c_str(), (src / "top/a/three-blocks").c_str()));
  int err = 0;
  EXPECT_FALSE(reader.SendItem("top/a/three-blocks", st, &err));
  // The error Linux gives when a path is opened without following links and its last part is one.
  // It shows that the open itself refused the link.
  EXPECT_EQ(ELOOP, err);
}

// Mounting "top" inside itself makes a path without end: top/a/loop/a/loop and so on. There is no
// link in it to refuse, so the walk has to notice by itself that it is back in a folder it came
// through.
TEST(FolderRoad, BindMountOfAnAncestorIsWalkedOnce) {
  TempDir src, base;
  MakeTree(src / "top");
  const std::string loop = src / "top/a/loop";
  ASSERT_EQ(0, mkdir(loop.c_str(), 0755));
  SpawnedTool mount({"/bin/mount", "--bind", src / "top", loop}, true);
  if (mount.Finish(10000) != 0) GTEST_SKIP() << "no bind mounts here: " << mount.Output();
  // Declared after the temporary folders and therefore destroyed before them. If the mount were
  // still there, removing the source folder would go through it into the tree.
  struct Unmount {
    std::string path;
    ~Unmount() { SpawnedTool({"/bin/umount", path}, true).Finish(10000); }
  } unmount{loop};
  Road road(src.path(), "top", base.path(), nullptr);
  auto* sink = new CaptureSink(road.context);
  road.filter->SetNext(sink);
  ASSERT_EQ(0, road.reader->Start());
  // Limited to about a minute, so a walk that goes round in circles fails the test instead of
  // running on.
  for (int i = 0; i < 6000 && road.context->ChainResult() == kChainRunning; ++i) usleep(10000);
  EXPECT_EQ(kChainOk, road.context->ChainResult());
  size_t two_blocks = 0;
  // Counts trailers, as a file has one of them but also a header. Searching for a part of the path
  // finds the file below the mount too, where a second walk would report it.
  for (const auto& s : sink->seen)
    if (s.has_record && s.meta.Has(fbb::kMetaTrailer) &&
        s.meta.path.find("two-blocks") != std::string::npos)
      ++two_blocks;
  EXPECT_EQ(1u, two_blocks);
  road.reader->Stop(false);
  delete road.reader;
}

// A resumed run keeps the new base of the run it resumes, cut a little before the resume point
// (the last items of that run are sent again), and goes on filling it.
TEST(FolderRoad, AResumedRunKeepsTheNewBaseUpToItsCut) {
  // The filter is used here without a reader or a chain: the test fills a table as an interrupted
  // run would have, then opens it with a resume point.
  TempDir base;
  auto* manager = new fbb::DiffBaseTableManager(nullptr, base.path());
  StorageFS bases("bases", base.path());
  // The manager is used before a filter has opened the base, so its folder is made by hand.
  ASSERT_EQ(0, bases.Mkdir("qm-base"));
  {
    // The inner block closes the table before the filter opens the same one again.
    std::unique_ptr<fbb::DiffTable> kept(manager->CreateNewTable("pair1", fbb::kTableCreate));
    ASSERT_NE(nullptr, kept);
    for (uint64_t ordinal : {1, 970, 971, 1000})
      ASSERT_EQ(0, kept->Put(ordinal, "f" + std::to_string(ordinal), ordinal, {}));
  }
  auto context = streamtest::SmallContext();
  fbb::FileDiffFilter filter(context, "pair1", manager, std::make_shared<fbb::BackupMode>());
  // Resuming at 1000 keeps the entries up to 970 and drops those from 971 on, so the last 30
  // ordinals are filled again by the resumed run.
  ASSERT_EQ(0, filter.OpenDiffBase(1000));
  fbb::DiffTable* table = filter.NewBase();
  ASSERT_NE(nullptr, table);
  std::vector<fbb::DigestEntry> entries;
  // The second number is what Get returns: 0 for an entry that was kept, 12 for one that was cut.
  // 970 and 971 lie on the two sides of the cut.
  const std::pair<int, int> cases[] = {{1, 0}, {970, 0}, {971, 12}, {1000, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(c.second, table->Get("f" + std::to_string(c.first), &entries));
  }
  // A dropped ordinal must be free again, because the resumed run sends that item once more.
  EXPECT_EQ(0, table->Put(971, "f971", 971, {}));
}

}  // namespace

// One bad file must not cost the rest of the run: it is listed in the report, left out of the
// target and kept out of the base as done, so the next run sends it. A file found empty at its
// read is no failure and is restored as empty.
TEST(FolderRoad, AFileThatCannotBeReadIsSkippedAndTheRunGoesOn) {
  struct Case {
    const char* name;
    const char* file;
    streamtest::SourceFaultEnv::Kind kind;
    bool skipped;          // in the report, and not restored
    const char* restored;  // what the target holds otherwise
  } cases[] = {
      {"first read fails", "top/two-blocks", streamtest::SourceFaultEnv::kFailFirstRead, true,
       nullptr},
      {"read fails after one block", "top/a/three-blocks",
       streamtest::SourceFaultEnv::kFailSecondRead, true, nullptr},
      {"emptied between walk and read", "top/two-blocks", streamtest::SourceFaultEnv::kEmptyAtOpen,
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir src, dst, base;
    MakeTree(src / "top");
    StorageFS target("pair1", dst.path());
    {
      streamtest::SourceFaultEnv faulty("/" + std::string(c.file), c.kind);
      // In place before the road is built and cleared right after the run, ahead of the ASSERT
      // that could leave the function while the local fault object is still current.
      Env::SetCurrent(&faulty);
      Road road(src.path(), "top", base.path(), nullptr);
      road.reader->Parser()->SetReportPath(base / "report.csv");
      road.filter->SetNext(
          new fbb::FolderWriter(road.context, &target, 1, fbb::kRestoreOverwrite, "pair1", false));
      const bool ok = road.Run();
      Env::SetCurrent(nullptr);
      ASSERT_TRUE(ok) << road.progress.FirstError();
    }
    const std::string report = ReadWholeFile(base / "report.csv");
    // The check works in both directions: a skipped file must be named in the report, and the
    // emptied one must not be.
    EXPECT_EQ(c.skipped, report.find(src / c.file) != std::string::npos) << report;
    if (c.skipped)
      EXPECT_NE(0, access((dst / c.file).c_str(), F_OK));
    else
      EXPECT_EQ(c.restored, ReadWholeFile(dst / c.file));
    // Every other item arrived.
    EXPECT_EQ(ReadWholeFile(src / "top/sparse"), ReadWholeFile(dst / "top/sparse"));
    EXPECT_EQ("odd", ReadWholeFile(dst / ("top/a/" + kOddName)));
    // The next run, without the fault, sends the skipped file whole.
    Road road(src.path(), "top", base.path(), nullptr);
    road.filter->SetNext(
        new fbb::FolderWriter(road.context, &target, 1, fbb::kRestoreOverwrite, "pair1", false));
    ASSERT_TRUE(road.Run()) << road.progress.FirstError();
    // Holds for the emptied file too: its empty copy from the first run has been replaced by the
    // full 8192 bytes.
    EXPECT_EQ("", DiffTrees(src / "top", dst / "top"));
  }
}

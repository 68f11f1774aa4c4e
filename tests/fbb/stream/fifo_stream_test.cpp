// Named-pipe sources: tar streams from GNU tar, bsdtar and python's tarfile written into the
// FIFO give the entries and sizes that the tools list; plain streams become one file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "PrimaryProtocol.pb.h"
#include "common/spawned_tool.h"
#include "fbb/fbb_test_util.h"
#include "fbb/stream/fifo_stream_in.h"
#include "primary_constants.h"
#include "stream_harness.h"
#include "support/test_util.h"
#include "worker/progress_reporter.h"

namespace {

using fbbtest::TempDir;
using streamtest::CaptureSink;

// Feeds archive or plain bytes through a real FIFO into a reading stage and compares what comes
// out with what went in. PipeRun does one such pass: it creates the channel, writes from a second
// thread, waits for the chain's result and keeps what the sink captured. Entries and Bytes rebuild
// names, sizes and contents from that capture, and Listed gives GNU tar's view of the same
// archive. The last two tests call CreateChannel directly, to check who may own a pipe name and
// when nothing is created.
constexpr uint32_t kStream = 0x20000, kTar = 0x40000;

// The pair id and source path together name the FIFO, "pair-stream", and the source path alone
// names the single file of a plain stream.
PrimaryProtocol::Request PipeRequest(uint32_t pair_flags) {
  PrimaryProtocol::Request r;
  r.mutable_source()->mutable_raw()->set_type(kRawPipe);
  auto* pair = r.add_folders();
  pair->set_folder_id(1);
  pair->set_id("pair");
  pair->set_src_path("stream");
  pair->set_flags(pair_flags);
  return r;
}

// Holds one pass; a second stream takes a new PipeRun, because the context keeps the result of the
// first. The context also gets a raw pointer to progress, so the object must stay in place once
// Run has been called.
struct PipeRun {
  std::shared_ptr<IOContext> context = streamtest::SmallContext();
  DiskProgress progress;
  std::vector<streamtest::Seen> seen;
  bool ok = false;

  // Creates the FIFO, writes `bytes` into it from another thread and collects what the
  // stage sends.
  void Run(const std::string& folder, const std::string& bytes, bool tar) {
    context->progress = &progress;
    fbb::FifoStreamIn* stage =
        tar ? new fbb::TarFifoStreamIn(context) : new fbb::FifoStreamIn(context);
    std::unique_ptr<IOWorker> owned(stage);
    ASSERT_EQ(fbb::kFifoCreated,
              stage->CreateChannel(PipeRequest(kStream | (tar ? kTar : 0)), 0, folder));
    auto* sink = new CaptureSink(context);
    stage->SetNext(sink);
    const std::string path = stage->FifoPath();
    // Opening a FIFO for writing blocks until a reader opens it, so doing this on the test's own
    // thread before Start would hang.
    std::thread writer([&] {
      const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      testutil::WriteAll(fd, bytes);
      // Closing the only writer is what gives the reader its end of stream.
      close(fd);
    });
    ASSERT_EQ(0, stage->Start());
    // Polls every 10 ms, 6000 times at most, so a stuck chain ends the wait after about a minute.
    for (int i = 0; i < 6000 && context->ChainResult() == kChainRunning; ++i) usleep(10000);
    writer.join();
    // Taken before Stop, so that stopping cannot influence the recorded result.
    ok = context->ChainResult() == kChainOk;
    stage->Stop(true);
    // Copied while the stage and sink still exist; the stage is deleted when Run returns.
    seen = sink->seen;
  }

  // "d name" for folders and "size name" for files, from the trailers.
  std::multiset<std::string> Entries() const {
    // A multiset, so an entry sent twice shows up as a difference.
    std::multiset<std::string> out;
    for (const auto& s : seen)
      if (s.has_record && s.meta.Has(fbb::kMetaTrailer))
        out.insert((s.meta.IsFolder() ? std::string("d") : std::to_string(s.meta.size)) + " " +
                   s.meta.path);
    return out;
  }
  std::string Bytes(const std::string& path) const {
    std::string out;
    bool in = false;
    for (const auto& s : seen) {
      if (s.has_record && s.meta.path == path && !s.meta.Has(fbb::kMetaTrailer)) in = true;
      // Sits between the two tests so that data carried by the opening record, by messages without
      // a record and by the trailer itself all count. Closing the range before this line would
      // lose the trailer's bytes.
      if (in) out += s.data;
      if (s.has_record && s.meta.path == path && s.meta.Has(fbb::kMetaTrailer)) in = false;
    }
    return out;
  }
};

// What GNU tar lists for an archive, in the same form.
std::multiset<std::string> Listed(const std::string& archive) {
  // Literal quoting keeps the non-ASCII name as raw bytes; tar could otherwise print escapes that
  // match no entry.
  SpawnedTool list({"/usr/bin/tar", "--quoting-style=literal", "-tvf", archive});
  EXPECT_EQ(0, list.Finish(30000));
  std::multiset<std::string> out;
  std::istringstream lines(list.Output());
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string perms, owner, size, date, time;
    f >> perms >> owner >> size >> date >> time;
    std::string name;
    // The name is the rest of the line, not one more word, because it may contain spaces. The next
    // line drops the single blank in front of it.
    std::getline(f, name);
    name = name.substr(1);
    while (name.compare(0, 2, "./") == 0) name.erase(0, 2);
    // tar lists folders with a closing slash, which the stage's paths do not have.
    if (!name.empty() && name.back() == '/') name.pop_back();
    if (name.empty() || name == ".") continue;
    out.insert((perms[0] == 'd' ? std::string("d") : size) + " " + name);
  }
  return out;
}

void MakeTree(const std::string& top, const std::string& long_folder,
              const std::string& long_file) {
  ASSERT_EQ(0, mkdir(top.c_str(), 0755));
  ASSERT_EQ(0, mkdir((top + "/sub").c_str(), 0755));
  ASSERT_EQ(0, mkdir((top + "/" + long_folder).c_str(), 0755));
  WriteWholeFile(top + "/empty", "");
  // 8209 bytes: two full 4096-byte pieces and 17 more. The last 512-byte tar block is therefore
  // mostly padding, 495 bytes that must not reach the file's data.
  WriteWholeFile(top + "/sub/blocks", std::string(4096 * 2 + 17, 'q'));
  WriteWholeFile(top + "/with space \xc3\xa9", "odd");
  WriteWholeFile(top + "/" + long_folder + "/" + long_file, "deep");
}

// Returns an empty string on success and the tool's output on failure, so ASSERT_EQ("", Make(...))
// prints what the tool said.
std::string Make(const std::vector<std::string>& argv) {
  SpawnedTool tool(argv, true);
  const int rc = tool.Finish(60000);
  return rc == 0 ? std::string() : tool.Output();
}

class FifoStream : public ::testing::Test {
 protected:
  // A stage that refuses a stream stops reading early. The writer's next write must then fail with
  // an error instead of killing the test process by signal.
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
  TempDir dir;
  std::string PipeFolder() const { return dir / "pipes"; }
};

TEST_F(FifoStream, TarStreamsFromRealToolsGiveTheListedEntries) {
  // ustar: a 130-byte path split over prefix and name; pax: a 250-byte path in a pax record.
  const std::string f60(60, 'f'), n60(60, 'n'), f120(120, 'F'), n120(120, 'N');
  TempDir src;
  MakeTree(src / "u", f60, n60);
  MakeTree(src / "p", f120, n120);
  struct Case {
    const char* what;
    std::vector<std::string> argv;
  } cases[] = {
      {"GNU ustar",
       {"/usr/bin/tar", "--format=ustar", "-cf", dir / "a.tar", "-C", src.path(), "u"}},
      {"GNU pax", {"/usr/bin/tar", "--format=pax", "-cf", dir / "a.tar", "-C", src.path(), "p"}},
      {"bsdtar", {"/usr/bin/bsdtar", "-cf", dir / "a.tar", "-C", src.path(), "p", "u"}},
      {"bsdtar ustar",
       {"/usr/bin/bsdtar", "--format=ustar", "-cf", dir / "a.tar", "-C", src.path(), "u"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ("", Make(c.argv));
    const std::string archive = ReadWholeFile(dir / "a.tar");
    PipeRun run;
    run.Run(PipeFolder(), archive, true);
    EXPECT_TRUE(run.ok) << run.progress.FirstError();
    const auto listed = Listed(dir / "a.tar");
    EXPECT_EQ(listed, run.Entries());
    // Two empty lists would also be equal, so this makes sure there was something to compare; each
    // tree alone has seven entries.
    EXPECT_GE(listed.size(), 6u);
    // The ustar archives hold only "u"; the others all contain "p".
    const std::string top = std::string(c.what).find("ustar") != std::string::npos ? "u" : "p";
    EXPECT_EQ(std::string(4096 * 2 + 17, 'q'), run.Bytes(top + "/sub/blocks"));
  }
}

// The stream carries files and folders only: a symbolic link, as GNU tar and bsdtar write
// one, stops the stream with a failure instead of passing as something else.
TEST_F(FifoStream, LinkEntriesStopTheStream) {
  TempDir src;
  ASSERT_EQ(0, mkdir((src / "t").c_str(), 0755));
  WriteWholeFile(src / "t/a", "a");
  ASSERT_EQ(0, symlink("a", (src / "t/z-link").c_str()));
  const std::vector<std::string> cases[] = {
      {"/usr/bin/tar", "--format=pax", "-cf", dir / "l.tar", "-C", src.path(), "t"},
      {"/usr/bin/tar", "--format=ustar", "-cf", dir / "l.tar", "-C", src.path(), "t"},
      {"/usr/bin/bsdtar", "-cf", dir / "l.tar", "-C", src.path(), "t"},
  };
  for (const auto& argv : cases) {
    SCOPED_TRACE(argv[0] + " " + argv[1]);
    ASSERT_EQ("", Make(argv));
    PipeRun run;
    run.Run(PipeFolder(), ReadWholeFile(dir / "l.tar"), true);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(1, run.progress.FirstError());  // the stream failed
    // Entries ahead of the link may already have been sent, so only the link's own name is ruled
    // out.
    for (const auto& e : run.Entries()) EXPECT_EQ(std::string::npos, e.find("z-link")) << e;
  }
}

TEST_F(FifoStream, PythonPaxSizesAndBase256SizesReadRight) {
  // A pax record carries the size while the header says 0; a GNU header carries its size in
  // base-256.
  const std::string script = R"PY(
import io, sys, tarfile
def add(t, name, data, pax=None):
    ti = tarfile.TarInfo(name); ti.size = len(data); ti.mtime = 1600000000
    if pax: ti.pax_headers = pax
    t.addfile(ti, io.BytesIO(data))
out = sys.argv[1]
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as t:
    add(t, "pax/sized", b"x" * 123, {"size": "123"})
    add(t, "pax/" + "L" * 180, b"long")
raw = bytearray(buf.getvalue())
# Zero the ustar size of the entry that follows the first pax header, fix its checksum.
def fix(buf, off):
    buf[off + 148:off + 156] = b" " * 8
    buf[off + 148:off + 156] = b"%06o\0 " % sum(buf[off:off + 512])
first_pax_len = int(raw[124:136].strip(b"\0 ") or b"0", 8)
entry = 512 + (first_pax_len + 511) // 512 * 512
raw[entry + 124:entry + 136] = b"\0" * 12
fix(raw, entry)
gnu = io.BytesIO()
with tarfile.open(fileobj=gnu, mode="w", format=tarfile.GNU_FORMAT) as t:
    add(t, "gnu/b256", b"y" * 700)
g = bytearray(gnu.getvalue())
g[124:136] = bytes([0x80] + [0] * 9 + [700 >> 8, 700 & 255])
g[257:263] = b"ustar\0"
fix(g, 0)
open(out, "wb").write(bytes(raw[:-1024]) + bytes(g))
)PY";
  WriteWholeFile(dir / "make.py", script);
  ASSERT_EQ("", Make({"/usr/bin/python3", dir / "make.py", dir / "py.tar"}));
  PipeRun run;
  // tarfile pads an archive to 10240 bytes, so zero blocks remain between the two joined archives
  // even after the cut of 1024. The reader has to pass over them to reach "gnu/b256".
  run.Run(PipeFolder(), ReadWholeFile(dir / "py.tar"), true);
  EXPECT_TRUE(run.ok) << run.progress.FirstError();
  EXPECT_EQ((std::multiset<std::string>{"123 pax/sized", "4 pax/" + std::string(180, 'L'),
                                        "700 gnu/b256"}),
            run.Entries());
  EXPECT_EQ(std::string(700, 'y'), run.Bytes("gnu/b256"));
}

// A name that fills its whole field is read whole; a folder entry without a name is passed
// over like the archive's own top, and the entries after it still arrive.
TEST_F(FifoStream, FullNameFieldAndNamelessFolder) {
  const std::string script = R"PY(
import io, sys, tarfile
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as t:
    ti = tarfile.TarInfo("N" * 100); ti.size = 1; t.addfile(ti, io.BytesIO(b"1"))
    ti = tarfile.TarInfo("gone"); ti.type = tarfile.DIRTYPE; t.addfile(ti)
    ti = tarfile.TarInfo("after"); ti.size = 2; t.addfile(ti, io.BytesIO(b"22"))
raw = bytearray(buf.getvalue())
folder = 1024  # the first entry's header and its one data block
raw[folder:folder + 100] = b"\0" * 100
raw[folder + 148:folder + 156] = b" " * 8
raw[folder + 148:folder + 156] = b"%06o\0 " % sum(raw[folder:folder + 512])
open(sys.argv[1], "wb").write(bytes(raw))
)PY";
  WriteWholeFile(dir / "make.py", script);
  ASSERT_EQ("", Make({"/usr/bin/python3", dir / "make.py", dir / "names.tar"}));
  PipeRun run;
  run.Run(PipeFolder(), ReadWholeFile(dir / "names.tar"), true);
  EXPECT_TRUE(run.ok) << run.progress.FirstError();
  // A 100-byte name leaves no room for a closing zero, so the field's width must end it. The
  // blanked folder would show as a "d" entry if it were sent.
  EXPECT_EQ((std::multiset<std::string>{"1 " + std::string(100, 'N'), "2 after"}), run.Entries());
}

TEST_F(FifoStream, NamesThatEscapeAreRefused) {
  // The third name starts harmlessly: "a/.." is back at the top, and only the second ".." leaves
  // it. Looking at the first part alone would let it through.
  for (const char* name : {"../x", "/etc/x", "a/../../x"}) {
    SCOPED_TRACE(name);
    const std::string script = std::string(R"PY(
import io, sys, tarfile
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as t:
    ti = tarfile.TarInfo("ok"); ti.size = 1; t.addfile(ti, io.BytesIO(b"1"))
    ti = tarfile.TarInfo(")PY") +
                               name + R"PY("); ti.size = 1; t.addfile(ti, io.BytesIO(b"2"))
open(sys.argv[1], "wb").write(buf.getvalue())
)PY";
    WriteWholeFile(dir / "bad.py", script);
    ASSERT_EQ("", Make({"/usr/bin/python3", dir / "bad.py", dir / "bad.tar"}));
    PipeRun run;
    run.Run(PipeFolder(), ReadWholeFile(dir / "bad.tar"), true);
    EXPECT_FALSE(run.ok);
    // The good entry ahead may be sent before the refusal, but nothing under another path.
    for (const auto& s : run.seen) EXPECT_EQ("ok", s.meta.path);
  }
}

TEST_F(FifoStream, PlainStreamIsOneFile) {
  // Three full 4096-byte pieces and 5 bytes over, so the short last read is covered too.
  const std::string bytes(4096 * 3 + 5, 'p');
  PipeRun run;
  run.Run(PipeFolder(), bytes, false);
  EXPECT_TRUE(run.ok);
  EXPECT_EQ((std::multiset<std::string>{std::to_string(bytes.size()) + " stream"}), run.Entries());
  EXPECT_EQ(bytes, run.Bytes("stream"));
  PipeRun empty;
  // The writer opens and closes without a byte: this is a valid file of size 0, not a failure.
  empty.Run(PipeFolder(), "", false);
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ((std::multiset<std::string>{"0 stream"}), empty.Entries());
}

TEST_F(FifoStream, FifoIsPrivateAndNeverReplacesOtherFiles) {
  auto context = streamtest::SmallContext();
  {
    // Lives in its own scope so that its FIFO name is free again before an ordinary file is put
    // there.
    fbb::FifoStreamIn stage(context);
    ASSERT_EQ(fbb::kFifoCreated, stage.CreateChannel(PipeRequest(kStream), 0, PipeFolder()));
    struct stat s;
    ASSERT_EQ(0, lstat(stage.FifoPath().c_str(), &s));
    EXPECT_TRUE(S_ISFIFO(s.st_mode));
    EXPECT_EQ(0600u, s.st_mode & 0777);
    ASSERT_EQ(0, lstat(PipeFolder().c_str(), &s));
    EXPECT_EQ(0700u, s.st_mode & 0777);
  }
  WriteWholeFile(PipeFolder() + "/pair-stream", "a file of someone");
  fbb::FifoStreamIn stage(context);
  EXPECT_EQ(fbb::kFifoNotCreated, stage.CreateChannel(PipeRequest(kStream), 0, PipeFolder()));
  EXPECT_EQ("a file of someone", ReadWholeFile(PipeFolder() + "/pair-stream"));
  // A folder open to others is not used.
  ASSERT_EQ(0, chmod(PipeFolder().c_str(), 0777));
  // With the file gone, only the folder's mode is left as a reason for the next refusal.
  ASSERT_EQ(0, unlink((PipeFolder() + "/pair-stream").c_str()));
  EXPECT_EQ(fbb::kFifoNotCreated, stage.CreateChannel(PipeRequest(kStream), 0, PipeFolder()));
  // Requests that are not a pipe stream, or whose names are not plain, make nothing.
  auto folder_pair = PipeRequest(0);
  // The folder is still open to others here, so getting kFifoBadRequest instead of kFifoNotCreated
  // shows that the request is judged first.
  EXPECT_EQ(fbb::kFifoBadRequest, stage.CreateChannel(folder_pair, 0, PipeFolder()));
  auto bad = PipeRequest(kStream);
  bad.mutable_folders(0)->set_src_path("../x");
  EXPECT_EQ(fbb::kFifoBadRequest, stage.CreateChannel(bad, 0, PipeFolder()));
}

// One reader per pipe name: a second stage on a name in use is refused and leaves the first
// one's FIFO alone; a FIFO and lock file left by a stage that is gone are taken over.
TEST_F(FifoStream, PipeNameHasOneReaderAndStaleOnesAreTakenOver) {
  auto context = streamtest::SmallContext();
  std::string path;
  {
    fbb::FifoStreamIn first(context);
    ASSERT_EQ(fbb::kFifoCreated, first.CreateChannel(PipeRequest(kStream), 0, PipeFolder()));
    path = first.FifoPath();
    struct stat before, after;
    ASSERT_EQ(0, lstat(path.c_str(), &before));
    // Both stages live in one process, so the claim on the name has to hold between objects too,
    // not just between processes.
    fbb::FifoStreamIn second(context);
    EXPECT_EQ(fbb::kFifoNotCreated, second.CreateChannel(PipeRequest(kStream), 0, PipeFolder()));
    ASSERT_EQ(0, lstat(path.c_str(), &after));
    // The same inode proves the FIFO was left alone, not deleted and made again under its old
    // name.
    EXPECT_EQ(before.st_ino, after.st_ino);
  }
  EXPECT_NE(0, access(path.c_str(), F_OK));
  // What a killed worker leaves: its FIFO and its lock file, with no lock held.
  ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
  // The lock file's presence alone does not block a name; only a lock that is held does.
  WriteWholeFile(path + "~lock", "");
  fbb::FifoStreamIn next(context);
  EXPECT_EQ(fbb::kFifoCreated, next.CreateChannel(PipeRequest(kStream), 0, PipeFolder()));
}

}  // namespace

// Folder and named-pipe chain builders: the requests they refuse before any stage runs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <new>

#include "PrimaryProtocol.pb.h"
#include "fbb/fbb_test_util.h"
#include "primary_constants.h"
#include "worker/folder_chain.h"
#include "worker/progress_reporter.h"

namespace {

// While set, every non-throwing allocation fails: the builders' own allocation failures.
std::atomic<bool> g_fail_nothrow_new{false};

}  // namespace

// Replaces the nothrow form of new for the whole test program, so the flag also reaches
// allocations inside the chain builders. Plain new stays untouched: strings, containers and gtest
// keep working while the flag is set.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (g_fail_nothrow_new.load()) return nullptr;
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

namespace {

// A type of 0 leaves that side out of the message altogether, so FolderRequest(0, kRawFolder, ...)
// has a target but no source. The single pair makes 0 the one valid pair index.
PrimaryProtocol::Request FolderRequest(uint32_t source_type, uint32_t target_type,
                                       uint32_t pair_flags) {
  PrimaryProtocol::Request r;
  if (source_type) r.mutable_source()->mutable_raw()->set_type(source_type);
  if (target_type) r.mutable_target()->mutable_raw()->set_type(target_type);
  auto* pair = r.add_folders();
  pair->set_folder_id(1);
  pair->set_id("pair1");
  pair->set_src_path("/tmp/some-source");
  pair->set_dst_path("/tmp/some-target");
  pair->set_flags(pair_flags);
  return r;
}

// Holds what a builder needs, made anew for each case so that a status recorded in one cannot show
// up in the next. The context and env keep raw pointers to members of this object, so it must not
// be copied or moved; progress is declared first and is therefore destroyed last, after the
// context.
struct Built {
  DiskProgress progress;
  std::shared_ptr<IOContext> context = std::make_shared<IOContext>();
  fbb::StorageList storages;
  FolderChainEnv env;
  Built() {
    context->logger = nullptr;
    context->progress = &progress;
    env.storages = &storages;
  }
};

// Each case has a single thing wrong. The cases other than the mode case pass 3u << 20, so that a
// mode of 0 is not what gets them refused.
TEST(FolderChain, BackChainRefusals) {
  struct Case {
    const char* what;
    PrimaryProtocol::Request request;
  } cases[] = {
      {"no target", FolderRequest(0, 0, 3u << 20)},
      {"raw type with another bit", FolderRequest(0, kRawFolder | 1, 3u << 20)},
      {"restore mode 0", FolderRequest(0, kRawFolder, 0)},
      {"empty destination",
       [] {
         auto r = FolderRequest(0, kRawFolder, 3u << 20);
         r.mutable_folders(0)->set_dst_path("");
         return r;
       }()},
      {"id that is not a plain name",
       [] {
         auto r = FolderRequest(0, kRawFolder, 3u << 20);
         r.mutable_folders(0)->set_id("../x");
         return r;
       }()},
      {"pair index outside", FolderRequest(0, kRawFolder, 3u << 20)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Built b;
    // The case is picked by its text, so renaming it means changing this line too; with index 0
    // its request would be a well-formed one.
    const int index = std::string(c.what) == "pair index outside" ? 1 : 0;
    EXPECT_EQ(nullptr,
              BuildFolderBackendChain(b.env, b.context, nullptr, nullptr, c.request, index));
  }
}

TEST(FolderChain, FrontChainRefusals) {
  fbbtest::TempDir dir;
  auto request = [&](uint32_t type, const std::string& src, const std::string& id) {
    auto r = FolderRequest(type, 0, 0);
    r.mutable_folders(0)->set_src_path(src);
    r.mutable_folders(0)->set_id(id);
    return r;
  };
  // The source folder really exists, so a missing one cannot be what gets the bad type or the bad
  // id refused.
  ASSERT_EQ(0, mkdir((dir / "top").c_str(), 0755));
  struct Case {
    const char* what;
    PrimaryProtocol::Request request;
  } cases[] = {
      {"raw type 0x41", request(kRawFolder | 1, dir / "top", "pair1")},
      {"empty source path", request(kRawFolder, "", "pair1")},
      {"id that is not a plain name", request(kRawFolder, dir / "top", "a/b")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Built b;
    EXPECT_EQ(nullptr, BuildFolderFrontendChain(b.env, b.context, nullptr, nullptr, c.request, 0));
  }
}

TEST(FolderChain, PipeChainNeedsAStreamPair) {
  fbbtest::TempDir dir;
  Built b;
  b.env.pipe_folder = dir / "pipes";
  auto r = FolderRequest(kRawPipe, 0, 0x40000);  // tar, but not marked as a stream
  r.mutable_folders(0)->set_src_path("stream");
  EXPECT_EQ(nullptr, BuildFifoFrontendChain(b.env, b.context, nullptr, nullptr, r, 0));
  // The builder returns just a pointer; the reason for a null one has to be read from progress.
  EXPECT_EQ(4, b.progress.FirstError());
}

// An id that could name a file outside the base and report folders is a bad request on either
// side, before any storage is opened.
TEST(FolderChain, AnIdThatIsNoPlainNameIsABadRequest) {
  fbbtest::TempDir dir;
  ASSERT_EQ(0, mkdir((dir / "top").c_str(), 0755));
  for (bool front : {true, false}) {
    SCOPED_TRACE(front ? "front" : "back");
    Built b;
    auto r = front ? FolderRequest(kRawFolder, 0, 0) : FolderRequest(0, kRawFolder, 3u << 20);
    r.mutable_folders(0)->set_src_path(dir / "top");
    r.mutable_folders(0)->set_id("../x");
    IOWorker* head = front ? BuildFolderFrontendChain(b.env, b.context, nullptr, nullptr, r, 0)
                           : BuildFolderBackendChain(b.env, b.context, nullptr, nullptr, r, 0);
    EXPECT_EQ(nullptr, head);
    EXPECT_EQ(4, b.progress.FirstError());
    EXPECT_TRUE(b.storages.empty());
  }
}

// A stage that cannot be allocated fails the chain with the out-of-memory status.
TEST(FolderChain, AnAllocationFailureIsRecordedAsOutOfMemory) {
  Built b;
  auto r = FolderRequest(kRawPipe, 0, 0);
  r.mutable_folders(0)->set_src_path("stream");
  // Set around the one call under test and cleared before the checks, so that the failures do not
  // spread to other code.
  g_fail_nothrow_new = true;
  IOWorker* head = BuildFifoFrontendChain(b.env, b.context, nullptr, nullptr, r, 0);
  g_fail_nothrow_new = false;
  EXPECT_EQ(nullptr, head);
  EXPECT_EQ(2, b.progress.FirstError());
}

}  // namespace

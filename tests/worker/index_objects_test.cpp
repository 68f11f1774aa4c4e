// Object indexing in-process: paths at the block's limit, and folders that
// cannot be read, which must never make the index report false deletions.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "FlrProtocol.pb.h"
#include "PrimaryProtocol.pb.h"
#include "common/buffered_stream.h"
#include "common/control_messages.h"
#include "common/message_framing.h"
#include "common/socket_channel.h"
#include "fbb/index_table.h"
#include "fbb/storage_fs.h"
#include "platform/env.h"
#include "worker/fake_service.h"
#include "worker/index_objects_action.h"

namespace {

namespace fs = std::filesystem;
using PrimaryProtocol::Request;
using PrimaryProtocol::Status;

// Fails the listing of every folder whose path ends in `suffix`.
class UnlistableEnv : public EnvWrapper {
 public:
  // The suffix is compared with the end of the path, so "/tree" fails the root alone and leaves
  // /tree/sub listable.
  explicit UnlistableEnv(std::string suffix)
      : EnvWrapper(Env::Default()), suffix_(std::move(suffix)) {}
  int ListDir(const char* path, std::vector<std::string>* names) override {
    std::string p(path);
    if (p.size() >= suffix_.size() &&
        p.compare(p.size() - suffix_.size(), suffix_.size(), suffix_) == 0) {
      SetErrno(EACCES);
      return -1;
    }
    return EnvWrapper::ListDir(path, names);
  }

 private:
  std::string suffix_;
};

// Lists the folder whose path ends in `folder`, but cannot look at any entry in it: a folder
// that can be read but not searched.
class UnsearchableEnv : public EnvWrapper {
 public:
  // The added slash keeps the folder itself out of the match: for "/tree/sub", a Stat of /tree/sub
  // works and one of /tree/sub/x fails.
  explicit UnsearchableEnv(const std::string& folder)
      : EnvWrapper(Env::Default()), inside_(folder + "/") {}
  int Stat(const char* path, struct stat* st, bool follow_links) override {
    if (std::string(path).find(inside_) != std::string::npos) {
      SetErrno(EACCES);
      return -1;
    }
    return EnvWrapper::Stat(path, st, follow_links);
  }

 private:
  std::string inside_;
};

// Lists folders slowly, so that a run lasts long enough to be cancelled.
class SlowListEnv : public EnvWrapper {
 public:
  SlowListEnv() : EnvWrapper(Env::Default()) {}
  int ListDir(const char* path, std::vector<std::string>* names) override {
    // One listing takes at least 300 ms, so a cancel sent after 100 ms should arrive before the
    // first folder has been listed.
    if (std::string(path).find("/tree") != std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return EnvWrapper::ListDir(path, names);
  }
};

// Fails the rename that puts the staged index of p1 in place, or every removal of an index
// file of p1 after the first.
class IndexCommitFaultEnv : public EnvWrapper {
 public:
  enum Kind { kRenameStaged, kUnlinkIndexFile };
  explicit IndexCommitFaultEnv(Kind kind) : EnvWrapper(Env::Default()), kind_(kind) {}
  int Rename(const char* from, const char* to) override {
    // Matches on the source name, so moving the old index p1 aside still works and just the step
    // that moves p1_ into place fails.
    if (kind_ == kRenameStaged && EndsWith(from, "qm-base/p1_")) {
      SetErrno(EIO);
      return -1;
    }
    return EnvWrapper::Rename(from, to);
  }
  int Unlink(const char* path) override {
    const std::string p(path);
    // The count goes up only for files of p1 outside the staged folder p1_, because && stops at
    // the first false test. The first such removal goes through and later ones fail, which leaves
    // the old index partly removed.
    if (kind_ == kUnlinkIndexFile && p.find("qm-base/p1") != std::string::npos &&
        p.find("qm-base/p1_/") == std::string::npos && ++unlinks_ > 1) {
      SetErrno(EIO);
      return -1;
    }
    return EnvWrapper::Unlink(path);
  }

 private:
  static bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  }
  Kind kind_;
  int unlinks_ = 0;
};

// Every test starts with a fresh tree of seven objects that can be indexed: a.txt, sub, sub/x,
// sub/y, abcd, the long name in abcd, and abcde. The long name in abcde is the eighth and must be
// skipped.
class IndexObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fakesvc::MakeTempDir("index_objects");
    tree_ = dir_ + "/tree";
    fs::create_directories(tree_ + "/sub");
    fs::create_directories(tree_ + "/abcd");
    fs::create_directories(tree_ + "/abcde");
    std::ofstream(tree_ + "/a.txt") << "a";
    std::ofstream(tree_ + "/sub/x") << "xx";
    std::ofstream(tree_ + "/sub/y") << "yyy";
    std::ofstream(tree_ + "/abcd/" + std::string(255, 'n'));   // 260 bytes: fits
    std::ofstream(tree_ + "/abcde/" + std::string(255, 'n'));  // 261 bytes: too long
    cwd_ = fs::current_path();
    // The index lives under the relative path qm-base, so the test has to run inside its own
    // temporary folder to start without one.
    fs::current_path(dir_);
  }
  void TearDown() override {
    Env::SetCurrent(nullptr);
    fs::current_path(cwd_);
    fs::remove_all(dir_);
  }

  // Runs one indexing request; the objects reported by path, and the final status.
  std::map<std::string, FlrProtocol::FsObject> Index(uint32_t flags, Status* final_status,
                                                     const std::string& second_root = std::string(),
                                                     int cancel_after_ms = -1) {
    // Runs the action to its end on this thread and reads the replies afterwards from the other
    // end of a loopback pair. Nobody reads in the meantime, so the replies must fit in the socket
    // buffers.
    int a = -1, b = -1;
    EXPECT_TRUE(fakesvc::LoopbackPair(&a, &b));
    SocketChannel worker(a), master(b);
    worker.SetDrainLimit(0);
    master.SetDrainLimit(0);
    Request r;
    r.set_id("idx");
    r.set_type(10);
    r.set_flags(flags);
    r.mutable_source()->mutable_raw()->set_type(1);
    auto* pair = r.add_folders();
    pair->set_folder_id(1);
    pair->set_id("p1");
    pair->set_src_path(tree_);
    if (!second_root.empty()) {
      auto* second = r.add_folders();
      second->set_folder_id(2);
      second->set_id("p2");
      second->set_src_path(second_root);
    }
    std::vector<uint8_t> buffer(kActionBufferSize);
    RunFlag running{1};
    Status status;
    status.set_id("idx");
    status.set_state(PrimaryProtocol::STATE_FAILED);
    status.set_code(1);
    std::thread canceller([&] {
      if (cancel_after_ms < 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(cancel_after_ms));
      master.Write("x", 1);
    });
    {
      IndexObjectsAction action(&worker, buffer.data(), static_cast<uint32_t>(buffer.size()));
      action.watch_ms = 50;
      action.Execute(r, &status, &running);
    }
    // Joined before the reading starts, since both use master. Closing the worker end then lets
    // the loop below stop once the last frame has been read.
    canceller.join();
    worker.Close();
    std::map<std::string, FlrProtocol::FsObject> out;
    MessageReader reader(&master);
    static_cast<BufferBackedSocketStream*>(reader.Stream())->SetWaitLimits(100, 50);
    for (;;) {
      Status s;
      // Any error, the closed connection included, ends the loop. If no final frame came, the
      // caller's status keeps its earlier value.
      if (ReceiveStatus(&reader, &s) != 0) break;
      if (s.state() == PrimaryProtocol::STATE_IN_PROGRESS) {
        // Objects of p1 go in under their bare path and others with their source id in front, as
        // in p2:o.txt, so that equal paths of two pairs stay apart. The map holds a repeated path
        // once.
        for (const auto& o : s.flr_results().objects())
          out[s.source_id() == "p1" ? o.path() : s.source_id() + ":" + o.path()] = o;
      } else {
        *final_status = s;
      }
    }
    return out;
  }

  std::string dir_, tree_, cwd_;
};

TEST_F(IndexObjectsTest, PathsBeyondTheBlockAreSkipped) {
  Status done;
  auto got = Index(0x10, &done);
  EXPECT_EQ(done.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_EQ(got.count("abcd/" + std::string(255, 'n')), 1u);
  EXPECT_EQ(got.count("abcde/" + std::string(255, 'n')), 0u);
  EXPECT_EQ(got.count("abcde"), 1u);
  EXPECT_EQ(got.size(), 7u);
  EXPECT_FALSE(fs::exists("qm-base/p1_")) << "listing builds no table";
}

TEST_F(IndexObjectsTest, UnreadableFoldersNeverReportDeletions) {
  Status done;
  // Flags 0 compare the tree with the committed index and stage a new one as p1_; 0x60 then puts
  // the staged one in place as p1. This first run finds no index, so all seven objects are
  // reported.
  ASSERT_EQ(Index(0, &done).size(), 7u);
  ASSERT_EQ(done.state(), PrimaryProtocol::STATE_DONE);
  Index(0x60, &done);
  ASSERT_TRUE(fs::exists("qm-base/p1"));
  UnlistableEnv unlistable_sub("/tree/sub"), unlistable_root("/tree");
  UnsearchableEnv unsearchable_sub("/tree/sub");
  const std::pair<const char*, Env*> faults[] = {{"sub unlistable", &unlistable_sub},
                                                 {"root unlistable", &unlistable_root},
                                                 {"sub unsearchable", &unsearchable_sub}};
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.first);
    Env::SetCurrent(fault.second);
    // A folder that cannot be read looks as if its entries were gone; the run must still succeed
    // and report nothing.
    auto got = Index(0, &done);
    Env::SetCurrent(nullptr);
    EXPECT_EQ(done.state(), PrimaryProtocol::STATE_DONE);
    EXPECT_TRUE(got.empty()) << got.begin()->first << " type " << got.begin()->second.type();
    // Commits what the faulty run staged, so an entry it dropped would show up as new in a later
    // run.
    Index(0x60, &done);
  }
  // What could not be read stayed in the index: a readable run finds nothing new.
  EXPECT_TRUE(Index(0, &done).empty());
  fs::remove(tree_ + "/sub/y");
  auto got = Index(0, &done);
  // Removing a file also changes the time stamp of its folder, so sub may be reported as well.
  for (const auto& o : got) {
    if (o.first != "sub/y") {
      EXPECT_EQ(o.first, "sub") << "only the folder may show as changed";
    }
  }
  ASSERT_EQ(got.count("sub/y"), 1u);
  EXPECT_EQ(got["sub/y"].type(), 256u);
  // The file is gone from disk, so the size of "yyy" has to come from the index.
  EXPECT_EQ(got["sub/y"].size(), 3u);
}

TEST_F(IndexObjectsTest, TwoPairsRunTogetherAndAnswerOnce) {
  fs::create_directories(dir_ + "/other");
  std::ofstream(dir_ + "/other/o.txt") << "o";
  Status done;
  auto got = Index(0, &done, dir_ + "/other");
  EXPECT_EQ(done.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_EQ(got.size(), 8u);
  EXPECT_EQ(got.count("p2:o.txt"), 1u);
  EXPECT_TRUE(fs::exists("qm-base/p1_"));
  EXPECT_TRUE(fs::exists("qm-base/p2_"));
  // One pair whose table cannot be made stops both: no success, no staged table of the other.
  fs::remove_all("qm-base/p2_");
  std::ofstream("qm-base/p2_") << "in the way";
  got = Index(0, &done, dir_ + "/other");
  EXPECT_NE(done.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_FALSE(fs::exists("qm-base/p1_"));
}

TEST_F(IndexObjectsTest, OneByteFromTheMasterCancels) {
  SlowListEnv env;
  Env::SetCurrent(&env);
  Status done;
  auto got = Index(0, &done, std::string(), 100);
  Env::SetCurrent(nullptr);
  EXPECT_EQ(done.state(), PrimaryProtocol::STATE_FAILED);
  // Objects sent before the cancel may arrive, but neither a staged nor a committed index may be
  // left.
  EXPECT_LT(got.size(), 7u);
  EXPECT_FALSE(fs::exists("qm-base/p1_"));
  EXPECT_FALSE(fs::exists("qm-base/p1"));
}

TEST_F(IndexObjectsTest, StoredPathsLongerThanABlockAreLeftAlone) {
  Status done;
  Index(0, &done);
  Index(0x60, &done);
  {
    // An index written elsewhere may hold a key no walk here would store.
    StorageFS fs("_index", ".");
    fbb::IndexTable table(nullptr, &fs);
    ASSERT_EQ(0, table.Open("qm-base/p1", fbb::kTableOpenExisting));
    fbb::IndexRecord r;
    ASSERT_EQ(0, table.Put(std::string(300, 'k'), r));
  }
  auto got = Index(0, &done);
  EXPECT_EQ(done.state(), PrimaryProtocol::STATE_DONE);
  // No file matches the 300-byte key, yet it must not be reported as deleted: it is beyond the 260
  // bytes a walk stores.
  EXPECT_TRUE(got.empty());
}

TEST_F(IndexObjectsTest, ACommitThatFailsKeepsTheCommittedIndexWhole) {
  // The committed index holds the tree; the staged one also holds a new file.
  auto indexed = [](const std::string& path) {
    StorageFS fs("_index", ".");
    fbb::IndexTable table(nullptr, &fs);
    // Looks into the committed index on disk: the result is 0 when the path is there,
    // kTableNotFound when it is not, and -1 when the table cannot be opened.
    if (table.Open("qm-base/p1", fbb::kTableOpenReadOnly) != 0) return -1;
    fbb::IndexRecord r;
    return table.Get(path, &r);
  };
  struct Case {
    const char* name;
    IndexCommitFaultEnv::Kind kind;
    bool committed;  // the commit itself succeeds; only the old index's removal failed
  } cases[] = {
      {"the staged index cannot take its place", IndexCommitFaultEnv::kRenameStaged, false},
      {"the old index cannot be removed", IndexCommitFaultEnv::kUnlinkIndexFile, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("qm-base");
    fs::remove(tree_ + "/new.txt");
    Status done;
    Index(0, &done);
    Index(0x60, &done);
    ASSERT_EQ(done.state(), PrimaryProtocol::STATE_DONE);
    // From here the committed and the staged index differ in new.txt, which tells afterwards which
    // of them is in place.
    std::ofstream(tree_ + "/new.txt") << "new";
    Index(0, &done);
    ASSERT_EQ(done.state(), PrimaryProtocol::STATE_DONE);
    {
      IndexCommitFaultEnv env(c.kind);
      Env::SetCurrent(&env);
      Index(0x60, &done);
      Env::SetCurrent(nullptr);
    }
    if (c.committed) {
      EXPECT_EQ(done.state(), PrimaryProtocol::STATE_DONE);
      EXPECT_EQ(0, indexed("new.txt"));
    } else {
      EXPECT_EQ(done.state(), PrimaryProtocol::STATE_FAILED);
      EXPECT_NE(done.code(), 0u);
      EXPECT_EQ(0, indexed("a.txt")) << "the committed index is whole";
      EXPECT_EQ(fbb::kTableNotFound, indexed("new.txt"));
    }
    // Without the fault, the index ends up holding the new file and nothing is left beside it.
    Index(0, &done);
    Index(0x60, &done);
    EXPECT_EQ(done.state(), PrimaryProtocol::STATE_DONE);
    EXPECT_EQ(0, indexed("new.txt"));
    EXPECT_TRUE(Index(0, &done).empty());
    // The run before this one staged a table again; after this one p1 must be the only name left,
    // with neither p1_ nor p1~ beside it.
    Index(0x70, &done);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator("qm-base"))
      left.push_back(e.path().filename().string());
    EXPECT_EQ(std::vector<std::string>{"p1"}, left);
  }
}

TEST_F(IndexObjectsTest, AnIndexLeftRetiredByAnUnfinishedCommitIsTheIndexAgain) {
  Status done;
  Index(0, &done);
  Index(0x60, &done);
  // The commit stopped after moving the old index aside, before the new one took its place.
  fs::rename("qm-base/p1", "qm-base/p1~");
  // Were the retired index ignored, the run would have nothing to compare with and would report
  // all seven objects.
  EXPECT_TRUE(Index(0, &done).empty()) << "every object showed as new";
  EXPECT_EQ(done.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_TRUE(fs::exists("qm-base/p1"));
  EXPECT_FALSE(fs::exists("qm-base/p1~"));
}

}  // namespace

// Digest, hash and zero stages over real blocks; digests checked against `openssl dgst`.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "block_fixtures.h"
#include "disk/disk_test_util.h"
#include "pipeline/digest_stages.h"
#include "pipeline/key_data_format.h"
#include "pipeline/raw_reader.h"

using namespace stagetest;

namespace {

// A sink that keeps a copy of one tag of every block it sees.
class TagSink : public TestStage {
 public:
  TagSink(std::shared_ptr<IOContext> ctx, std::string tag)
      : TestStage(std::move(ctx)), tag_(std::move(tag)) {}
  BlockAction ProcessBlock(IOBlock* b) override {
    uint32_t length = 0;
    const uint8_t* data = b->FindTag(tag_, &length);
    // One lock covers seen and tags, so the two always agree about a block.
    std::lock_guard<std::mutex> g(seen_lock);
    seen.push_back(b->index);
    // The bytes are copied because the block is released on return. A block without the tag still
    // counts in seen but gets no entry in tags, so tests can tell an untagged block from one that
    // never arrived.
    if (data) tags[b->index] = std::string(reinterpret_cast<const char*>(data), length);
    return BlockAction::kRelease;
  }
  std::map<uint64_t, std::string> tags;

 private:
  std::string tag_;
};

class DigestStagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = disk_test::MakeTempDir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { disk_test::RemoveTree(dir_); }
  std::string dir_;
  DiskProgress progress_;
};

TEST_F(DigestStagesTest, DigestTagsEqualOpensslDgst) {
  // Three whole blocks of 8 sectors and a 3-sector tail, random bytes.
  const std::string image = dir_ + "/src.img";
  int st = -1;
  disk_test::Capture("head -c " + std::to_string(27 * 512) + " /dev/urandom > " + image, &st);
  ASSERT_EQ(st, 0);
  struct Case {
    uint32_t type;
    const char* tag;
    const char* openssl;
    uint32_t length;
  };
  const Case cases[] = {{kDigestSha512, "SHA512", "sha512", 64},
                        {kDigestSha256, "SHA256", "sha256", 32},
                        {kDigestRipemd160, "RIPEMD160", "ripemd160", 20},
                        {kDigestMd5, "MD5", "md5", 16}};
  for (const Case& c : cases) {
    DiskProgress progress;
    auto ctx = MakeContext(&progress, nullptr, nullptr);
    auto* reader = new RawReader(ctx, image, "", 0);
    auto* digest = new DigestEvaluator(ctx, c.type);
    auto* sink = new TagSink(ctx, c.tag);
    reader->SetNext(digest);
    digest->SetNext(sink);
    ASSERT_EQ(reader->Start(), 0);
    ASSERT_TRUE(WaitResult(*ctx));
    // From here the sink's map is read without seen_lock, which relies on the chain having
    // finished.
    reader->Stop(false);
    EXPECT_EQ(ctx->ChainResult(), kChainOk) << c.tag;
    ASSERT_EQ(sink->tags.size(), 4u) << c.tag;
    for (const auto& [index, tag] : sink->tags) {
      // The tag has one fixed size for every digest type: a 4-byte length in host order, then the
      // digest. For MD5 the length is 16, so bytes 4 to 19 are compared and the rest are not
      // looked at.
      ASSERT_EQ(tag.size(), kDigestTagBytes);
      uint32_t length = 0;
      memcpy(&length, tag.data(), 4);
      EXPECT_EQ(length, c.length);
      // A block's index is its first sector, so the four blocks start at 0, 8, 16 and 24, and the
      // last holds 27 - 24 = 3 sectors.
      uint64_t count = index == 24 ? 3 : 8;
      // With -r the hex digest comes first on the line, so the first 2 * length characters are
      // enough (64 for SHA256) and the input name after them is cut off.
      std::string expected = disk_test::Capture(
          "dd if=" + image + " bs=512 skip=" + std::to_string(index) +
          " count=" + std::to_string(count) + " status=none | openssl dgst -" + c.openssl + " -r");
      EXPECT_EQ(Hex(tag.substr(4, length)), expected.substr(0, 2 * length))
          << c.tag << " block " << index;
    }
    delete reader;
  }
}

TEST_F(DigestStagesTest, UnknownDigestTypeStopsTheChain) {
  const std::string image = dir_ + "/src.img";
  disk_test::Capture("head -c 8192 /dev/urandom > " + image);
  DiskProgress progress;
  auto ctx = MakeContext(&progress, nullptr, nullptr);
  auto* reader = new RawReader(ctx, image, "", 0);
  // Type 7 is accepted by the constructor, and the reader's Start still returns 0. The refusal has
  // to show up in the chain's result and in first_status.
  auto* digest = new DigestEvaluator(ctx, 7);
  auto* sink = new TagSink(ctx, "SHA512");
  reader->SetNext(digest);
  digest->SetNext(sink);
  ASSERT_EQ(reader->Start(), 0);
  ASSERT_TRUE(WaitResult(*ctx));
  reader->Stop(true);
  EXPECT_EQ(ctx->ChainResult(), kChainFailed);
  EXPECT_NE(progress.first_status, 0);
  delete reader;
}

// Pushes hand-made blocks through one stage into a TagSink.
struct OneStage {
  // The stage comes from a callback because its constructor needs the context, which is created
  // here first.
  OneStage(const std::function<IOWorker*(std::shared_ptr<IOContext>)>& make, const char* tag) {
    ctx = MakeContext(&progress, nullptr, nullptr);
    worker = make(ctx);
    sink = new TagSink(ctx, tag);
    worker->SetNext(sink);
  }
  // The order matters: the stage is stopped and deleted before the blocks it may still point to
  // are destroyed. The blocks belong to this struct, which is why tests can inspect them after
  // Run.
  ~OneStage() {
    worker->Stop(true);
    delete worker;
    for (IOBlock* b : blocks) IOBlock::Destroy(b);
  }
  // A block holds 8 * 512 = 4096 bytes and length is not checked against that, so callers must
  // stay within it. Clearing the buffer first gives a short payload a zero tail, and null data is
  // fine when length is 0.
  IOBlock* Block(const void* data, uint64_t length, uint64_t index, uint32_t flags = 0) {
    IOBlock* b = IOBlock::Create(8, 512, nullptr);
    memset(b->data, 0, b->capacity);
    if (length) memcpy(b->data, data, length);
    b->length = b->uncompressed_length = length;
    b->index = index;
    b->flags = flags;
    blocks.push_back(b);
    return b;
  }
  void Run() {
    // A failed ASSERT returns from Run only, so the calling test goes on to its own checks.
    ASSERT_EQ(worker->Start(), 0);
    for (IOBlock* b : blocks) worker->Push(b);
    // Marks the end of the input after the last block, so the chain can reach a result for
    // WaitResult to pick up.
    worker->EndInput();
    ASSERT_TRUE(WaitResult(*ctx));
  }
  DiskProgress progress;
  std::shared_ptr<IOContext> ctx;
  IOWorker* worker;
  TagSink* sink;
  std::vector<IOBlock*> blocks;
};

TEST(HashEvaluatorTest, MatchesLookup3VectorsAndSkipsEmptyBlocks) {
  OneStage s([](std::shared_ptr<IOContext> c) { return new HashEvaluator(c); }, kHashTagName);
  const char text[] = "Four score and seven years ago";
  // 30 counts the characters without the terminating zero; hashing that byte too would give
  // different words.
  s.Block(text, 30, 1);
  s.Block(nullptr, 0, 2);
  s.Block(text, 30, 3, kBlockZero);  // a zero-flagged block with a payload is hashed too
  s.Run();
  // All three blocks arrive: skipping the empty one means leaving it untagged, not dropping it.
  EXPECT_EQ(s.sink->seen.size(), 3u);
  ASSERT_EQ(s.sink->tags.count(2), 0u);
  for (uint64_t index : {1ull, 3ull}) {
    ASSERT_EQ(s.sink->tags.count(index), 1u);
    uint32_t v[2];
    memcpy(v, s.sink->tags[index].data(), 8);
    EXPECT_EQ(v[0], 0x17770551u);
    EXPECT_EQ(v[1], 0xce7226e6u);
  }
}

TEST(ZeroFilterTest, DropsOnlyAllZeroPayloads) {
  struct Case {
    const char* name;
    uint64_t length;
    int nonzero_at;  // -1: all zero
    uint32_t flags;
    bool passes;
  };
  // Offset 512 is the first byte of the second sector and 4095 the last of the block, so a scan
  // that stops early would lose data. The last case has only zeros too, but its flag lets it
  // through uncounted.
  const Case cases[] = {
      {"all zero block", 4096, -1, 0, false},
      {"zero sector then data", 4096, 512, 0, true},
      {"last byte set", 4096, 4095, 0, true},
      {"empty block", 0, -1, 0, false},
      {"zero-flagged block", 4096, -1, kBlockZero, true},
  };
  // Dropped, or (as a copy's chains do) passed on as a zero block without payload.
  for (bool pass_zero : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (pass_zero ? ", passed as zero block" : ""));
      OneStage s(
          [pass_zero](std::shared_ptr<IOContext> c) {
            auto* filter = new ZeroFilter(c);
            if (pass_zero) filter->SetPassZeroBlocks();
            return filter;
          },
          "none");
      std::string payload(4096, '\0');
      if (c.nonzero_at >= 0) payload[c.nonzero_at] = 1;
      IOBlock* b = s.Block(payload.data(), c.length, 16, c.flags);
      // Block() set this to the payload length, which is 0 for the empty case. The block still
      // stands for 4096 bytes, in line with the 8 skipped sectors expected below.
      b->uncompressed_length = 4096;
      s.Run();
      EXPECT_EQ(s.sink->seen.size(), c.passes || pass_zero ? 1u : 0u);
      // Passing a zero block on does not change the count: 4096 / 512 = 8 sectors are skipped in
      // both modes.
      EXPECT_EQ(s.progress.skipped, c.passes ? 0u : 8u);
      // The stated length must survive, since ZeroBlockFiller needs it to rebuild the zeros.
      EXPECT_EQ(b->uncompressed_length, 4096u);
      if (pass_zero && !c.passes) {
        EXPECT_EQ(b->flags, kBlockZero);
        EXPECT_EQ(b->length, 0u);
      }
    }
  }
}

// A target that keeps zeros as data gets them back: a block of zeros of the stated length.
TEST(ZeroFilterTest, FillerTurnsZeroBlocksBackIntoZeros) {
  struct Case {
    const char* name;
    uint32_t flags;
    uint64_t length;
    uint64_t stated;
    bool checked;  // carries a key check of its own
    bool fails;
    uint64_t length_after;
  };
  // The stated length goes into uncompressed_length. The capacity is 4096, so 8192 cannot be
  // filled and must be refused.
  const Case cases[] = {
      {"zero block", kBlockZero, 0, 4096, false, false, 4096},
      {"zero block of an encrypted stream", kBlockZero, 0, 4096, true, false, 0},
      {"data block", 0, 4096, 4096, false, false, 4096},
      {"zero block longer than a block", kBlockZero, 0, 8192, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneStage s([](std::shared_ptr<IOContext> c) { return new ZeroBlockFiller(c); }, "none");
    // Non-zero bytes stay in the buffer even when length is set to 0 below, so a filler that only
    // changed the length would be caught.
    std::string payload(4096, '\x5A');
    IOBlock* b = s.Block(payload.data(), 4096, 16, c.flags);
    b->length = c.length;
    b->uncompressed_length = c.stated;
    if (c.checked) {
      // Only the tag's presence counts here; its bytes are not set. Such a block must keep its
      // flag and its length of 0.
      ASSERT_NE(b->SetTag(key_check::kTagName, key_check::kBytes), nullptr);
    }
    s.Run();
    EXPECT_EQ(s.sink->seen.size(), c.fails ? 0u : 1u);
    EXPECT_EQ(s.progress.first_status, c.fails ? 1 : 0);
    if (c.fails) {
      // Left in the list, the block would be freed a second time by the destructor of OneStage.
      s.blocks.pop_back();  // a refused block stays with the stage, which frees it
      continue;
    }
    EXPECT_EQ(b->length, c.length_after);
    EXPECT_EQ(b->flags & kBlockZero, c.checked ? kBlockZero : 0u);
    if (!c.checked && c.flags) {
      EXPECT_TRUE(std::all_of(b->data, b->data + 4096, [](uint8_t v) { return v == 0; }));
    }
    if (!c.flags) {
      EXPECT_EQ(b->data[0], 0x5A);
    }
  }
}

TEST(StageStartTest, FiltersNeedASuccessor) {
  // A fresh context for each kind keeps one stage's reported status from hiding another's.
  for (int kind = 0; kind < 4; ++kind) {
    DiskProgress progress;
    auto ctx = MakeContext(&progress, nullptr, nullptr);
    std::unique_ptr<IOWorker> stage;
    if (kind == 0) stage.reset(new DigestEvaluator(ctx));
    if (kind == 1) stage.reset(new HashEvaluator(ctx));
    if (kind == 2) stage.reset(new ZeroFilter(ctx));
    if (kind == 3) stage.reset(new ZeroBlockFiller(ctx));
    EXPECT_EQ(stage->Start(), kStageInvalid);
    EXPECT_EQ(progress.first_status, 1);
  }
}

}  // namespace

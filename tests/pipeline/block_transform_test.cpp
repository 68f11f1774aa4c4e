// Compression and encryption stages over real blocks: every method round-trips, compressed
// blocks are smaller and must come back to exactly their stated length, block keys derive from
// the job's secrets as `openssl kdf` and `openssl enc` compute them, and a receiver with other
// secrets or a tampered key record writes nothing.
#include <gtest/gtest.h>

#include <snappy.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "block_fixtures.h"
#include "disk/disk_test_util.h"
#include "pipeline/cipher.h"
#include "pipeline/compression_stages.h"
#include "pipeline/encryption_stages.h"
#include "pipeline/key_data_format.h"

using namespace stagetest;

namespace {

constexpr size_t kBlock = 4096;  // 8 sectors of 512 bytes
// The order is master key, backup token, disk token. The first two tests with encryption and the
// derivation test share these values, so a changed token changes the expected derived key as well.
const CipherSecrets kSecrets{"master-key-of-forty-two-characters-or-more!", "backup-token-1",
                             "disk-token-7"};

// A fixed seed makes the bytes repeatable, so a later check can call Random again with the same
// arguments instead of keeping the input. One generator step gives one byte, its low eight bits.
std::string Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// The number at the end of each line is the length so far modulo 97, which keeps the lines from
// being identical: the first ends in 0 and is 39 bytes long, the second ends in 39, the third in
// 79 and the fourth, at 119 bytes, in 22. The final cut may fall inside a line.
std::string Text(size_t n) {
  std::string s;
  while (s.size() < n)
    s += "a line of text that compresses well, " + std::to_string(s.size() % 97) + "\n";
  return s.substr(0, n);
}

// Indexes count sectors, so full blocks stand 8 apart and the last one covers only sectors 24 and
// 25. The round-trip test relies on the positions: entry 2 is the one that does not compress.
std::vector<Payload> Sample() {
  return {
      {0, std::string(kBlock, '\0')}, {8, Text(kBlock)}, {16, Random(kBlock, 1)}, {24, Text(1024)}};
}

// Holds the progress object of the latest run. A test builds a context with Ctx(), runs a chain on
// it to the end, and only then reads FirstError() or the skipped count.
class BlockTransformTest : public ::testing::Test {
 protected:
  std::shared_ptr<IOContext> Ctx() {
    // The context gets a raw pointer to this object, and a second call destroys the first one. One
    // run must therefore be over, and its results read, before the next call.
    progress_.reset(new DiskProgress());
    return MakeContext(progress_.get(), nullptr, nullptr);
  }
  uint16_t FirstError() { return progress_->first_status; }
  std::unique_ptr<DiskProgress> progress_;
};

// Two keeping stages look at the same blocks: one between the sending and the receiving half, one
// at the end. The first shows what compression and encryption did, the second that both were
// undone.
TEST_F(BlockTransformTest, EveryMethodRoundTripsWithAndWithoutEncryption) {
  struct Method {
    uint32_t method;
    uint32_t flag;
  };
  for (const Method m :
       {Method{kCompressSnappy, kBlockSnappy}, Method{kCompressDeflate2, kBlockDeflate2},
        Method{kCompressDeflate6, kBlockDeflate6}}) {
    for (bool encrypt : {false, true}) {
      SCOPED_TRACE(std::to_string(m.method) + (encrypt ? " encrypted" : ""));
      auto ctx = Ctx();
      // The chain owns its stages and deletes them before RunStages returns. These raw pointers
      // are valid only until then, so what they kept is checked in the inspect callback.
      auto* wire = new KeepingStage(ctx);
      auto* sink = new KeepingStage(ctx);
      std::vector<IOWorker*> stages{new PayloadSource(ctx, Sample()),
                                    new Compressor(ctx, m.method)};
      // Encryption follows compression because ciphertext has no patterns left to compress. The
      // receiving half undoes the steps in reverse: decrypt, then decompress.
      if (encrypt) stages.push_back(new Encryptor(ctx, kSecrets));
      stages.push_back(wire);
      if (encrypt) stages.push_back(new Decryptor(ctx, kSecrets));
      stages.push_back(new Decompressor(ctx));
      stages.push_back(sink);
      // A second call gives the same bytes as the one handed to the source, since the random block
      // has a fixed seed.
      const std::vector<Payload> in = Sample();
      ASSERT_EQ(RunStages(stages, ctx.get(),
                          [&] {
                            // An ASSERT inside the lambda leaves only the lambda, not the test.
                            // That is enough here, as it keeps the loops below from indexing past
                            // the end.
                            ASSERT_EQ(wire->kept.size(), in.size());
                            ASSERT_EQ(sink->kept.size(), in.size());
                            for (size_t i = 0; i < in.size(); ++i) {
                              const Payload& w = wire->kept[i];
                              EXPECT_EQ(sink->kept[i].bytes, in[i].bytes) << i;
                              EXPECT_EQ(sink->kept[i].flags, 0u) << i;
                              // The stated length keeps the plain size even when the payload
                              // shrinks. The receiver needs it to check what decompression yields.
                              EXPECT_EQ(w.uncompressed, in[i].bytes.size());
                              EXPECT_EQ((w.flags & kBlockEncrypted) != 0, encrypt);
                              if (encrypt) {
                                EXPECT_EQ(w.tags.at(key_data::kTagName).size(), key_data::kBytes);
                                // For a compressed block the bytes differ anyway. The random block
                                // is the telling one: it is not compressed, so only encryption can
                                // have changed it.
                                EXPECT_NE(w.bytes, in[i].bytes);
                              }
                            }
                            // Zeros and text shrink and carry the method; random bytes stay as they
                            // are.
                            for (size_t i : {0, 1, 3}) {
                              EXPECT_EQ(wire->kept[i].flags & kBlockCompressionMask, m.flag) << i;
                              EXPECT_LT(wire->kept[i].bytes.size(), in[i].bytes.size()) << i;
                            }
                            EXPECT_EQ(wire->kept[2].flags & kBlockCompressionMask, 0u);
                            // This holds with encryption too: the ciphertext is as long as its
                            // input, and the key record travels in a tag instead of in the
                            // payload.
                            EXPECT_EQ(wire->kept[2].bytes.size(), kBlock);
                          }),
                kChainOk)
          << FirstError();
    }
  }
}

// What one call of each method makes of `in`, as a compressor that has seen nothing else would.
std::string CompressedAlone(uint32_t method, const std::string& in) {
  std::string out;
  if (method == kCompressSnappy) {
    snappy::Compress(in.data(), in.size(), &out);
    return out;
  }
  // Zeroed allocator fields make zlib use its own default allocation functions.
  z_stream z{};
  // Negative window bits select a raw deflate stream without header or trailer. The result is
  // compared byte for byte, so level, window, memory level and strategy must all match those of
  // the Compressor.
  deflateInit2(&z, method == kCompressDeflate2 ? 2 : 6, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so the single Z_FINISH call below can complete the
  // stream. The string is cut to total_out afterwards.
  out.resize(deflateBound(&z, uLong(in.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// All-zero blocks of one length are compressed once and reused: every one of them, of any
// length and between other blocks, must still carry exactly the bytes its own compression makes.
TEST_F(BlockTransformTest, ZeroBlocksCarryTheirOwnCompressedForm) {
  const std::string zeros(kBlock, '\0'), short_zeros(1024, '\0');
  std::string zero_tail = Text(kBlock);  // zeros up to its very last byte
  // Only byte 4095 keeps its text character. A zero test that stops one byte early would take this
  // block for all zeros and send the wrong compressed form.
  zero_tail.replace(0, kBlock - 1, kBlock - 1, '\0');
  // The order exercises the reuse: a 4096-byte zero block repeats at once, then follows one of
  // 1024 bytes, then a text block, then the near-zero block. A kept form used for the wrong
  // length, or overwritten in between, would show in the next comparison.
  const std::vector<Payload> in{{0, zeros},         {8, zeros},  {16, short_zeros}, {24, zeros},
                                {32, Text(kBlock)}, {40, zeros}, {48, zero_tail},   {56, zeros}};
  for (uint32_t method : {kCompressSnappy, kCompressDeflate2, kCompressDeflate6}) {
    SCOPED_TRACE(method);
    auto ctx = Ctx();
    auto* wire = new KeepingStage(ctx);
    auto* sink = new KeepingStage(ctx);
    std::vector<IOWorker*> stages{new PayloadSource(ctx, in), new Compressor(ctx, method), wire,
                                  new Decompressor(ctx), sink};
    ASSERT_EQ(RunStages(stages, ctx.get(),
                        [&] {
                          ASSERT_EQ(wire->kept.size(), in.size());
                          ASSERT_EQ(sink->kept.size(), in.size());
                          for (size_t i = 0; i < in.size(); ++i) {
                            EXPECT_EQ(wire->kept[i].bytes, CompressedAlone(method, in[i].bytes))
                                << i;
                            // All eight inputs compress well, so none may fall back to being sent
                            // as it is.
                            EXPECT_NE(wire->kept[i].flags & kBlockCompressionMask, 0u) << i;
                            EXPECT_EQ(sink->kept[i].bytes, in[i].bytes) << i;
                          }
                        }),
              kChainOk)
        << FirstError();
  }
}

// Feeds hand-made compressed blocks straight to the Decompressor, without a Compressor, so that
// payload, flag and stated length can disagree.
TEST_F(BlockTransformTest, DecompressorChecksTheStatedLength) {
  const std::string text = Text(2048);
  std::string snappy_text;
  snappy::Compress(text.data(), text.size(), &snappy_text);
  // A snappy stream that announces more than a block holds.
  std::string big(kBlock * 2, 'x'), snappy_big;
  // The stream announces 8192 bytes but is itself far smaller than a block, so the source can copy
  // it into its 4096-byte buffer.
  snappy::Compress(big.data(), big.size(), &snappy_big);
  struct Case {
    const char* name;
    Payload block;
  };
  // Fields are index, payload, flag and stated length. The first stream yields 2048 bytes where
  // 4096 are stated, and the fourth yields 2048 where 1024 are stated. In the third the length is
  // right, but 1000 bytes are not a whole number of 512-byte sectors. Some streams made at level 6
  // carry the level 2 flag; inflating does not depend on the level, so that is not why they fail.
  const Case cases[] = {
      {"snappy shorter than stated", {0, snappy_text, kBlockSnappy, kBlock}},
      {"snappy beyond the block", {0, snappy_big, kBlockSnappy, kBlock}},
      {"deflate of a partial sector",
       {0, CompressedAlone(kCompressDeflate6, Text(1000)), kBlockDeflate2, 1000}},
      {"deflate longer than stated",
       {0, CompressedAlone(kCompressDeflate6, text), kBlockDeflate6, 1024}},
      {"not a deflate stream", {0, Random(300, 2), kBlockDeflate2, kBlock}},
      // A stated length of 0 is checked like any other: the writer counts sectors from it.
      {"snappy stating length 0", {0, snappy_text, kBlockSnappy, 0}},
      {"deflate stating length 0",
       {0, CompressedAlone(kCompressDeflate6, text), kBlockDeflate2, 0}},
  };
  for (const Case& c : cases) {
    for (bool ignore : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (ignore ? ", errors ignored" : ""));
      auto ctx = Ctx();
      ctx->ignore_errors = ignore;
      auto* sink = new KeepingStage(ctx);
      const uint32_t result =
          RunStages({new PayloadSource(ctx, {c.block}), new Decompressor(ctx), sink}, ctx.get(),
                    [&] { EXPECT_TRUE(sink->kept.empty()); });
      // With errors ignored the chain goes on, yet the bad block still does not reach the sink.
      // Its sectors are counted as skipped from the stated length, rounded down: 4096 gives 8,
      // 1024 gives 2, 1000 gives 1 and 0 gives 0.
      if (ignore) {
        EXPECT_EQ(result, kChainOk);
        EXPECT_EQ(progress_->skipped, c.block.uncompressed / 512);
      } else {
        EXPECT_EQ(result, kChainFailed);
        EXPECT_EQ(FirstError(), kDecompressFailed);
      }
    }
  }
}

// The derived key and both AES steps, recomputed with the openssl tool from the secrets alone.
TEST_F(BlockTransformTest, BlockKeysDeriveFromTheJobSecrets) {
  const std::string dir = disk_test::MakeTempDir();
  auto ctx = Ctx();
  auto* wire = new KeepingStage(ctx);
  const std::string plain = Random(kBlock, 3);
  std::vector<Payload> kept;
  // The same plain bytes go out at sectors 40 and 48. With one shared key and counter block their
  // ciphertexts would be equal.
  ASSERT_EQ(RunStages({new PayloadSource(ctx, {{40, plain}, {48, plain}}),
                       new Encryptor(ctx, kSecrets), wire},
                      ctx.get(), [&] { kept = wire->kept; }),
            kChainOk);
  ASSERT_EQ(kept.size(), 2u);
  // Each block has its own key and counter block.
  EXPECT_NE(kept[0].bytes, kept[1].bytes);
  const std::string salt =
      Hex(std::string(reinterpret_cast<const char*>(kCipherSalt), kCipherSaltBytes));
  int st = -1;
  // The password is the backup token, the disk token and the master key joined in that order,
  // without a separator. PBKDF2 turns it into a 16-byte key, and tr removes the colons and line
  // breaks from the printed form.
  std::string derived = disk_test::Capture(
      "openssl kdf -keylen 16 -kdfopt digest:SHA1 -kdfopt 'pass:" + kSecrets.backup_token +
          kSecrets.disk_token + kSecrets.master_key + "' -kdfopt hexsalt:" + salt +
          " -kdfopt iter:1000 PBKDF2 | tr -d ':\\n'",
      &st);
  ASSERT_EQ(st, 0);
  for (auto& c : derived) c = char(tolower(c));
  // 16 bytes make 32 hex digits. A pipeline normally reports the status of its last command, here
  // tr, so it is this length that shows openssl printed a key.
  ASSERT_EQ(derived.size(), 32u);
  const Payload& b = kept[0];
  // As read below, the record holds a 16-byte IV, then 32 wrapped bytes, then the plain length at
  // offset 48 and the block index at offset 56, 64 bytes in all.
  const std::string key = b.tags.at(key_data::kTagName);
  uint64_t plain_length, index;
  memcpy(&plain_length, key.data() + 48, 8);
  memcpy(&index, key.data() + 56, 8);
  EXPECT_EQ(plain_length, kBlock);
  EXPECT_EQ(index, 40u);
  // Each temporary stream is closed at the end of its statement, so the data is on file before
  // openssl opens it.
  std::ofstream(dir + "/wrapped", std::ios::binary) << key.substr(16, 32);
  std::ofstream(dir + "/payload", std::ios::binary) << b.bytes;
  // First AES step: the derived key and the record's IV unwrap 32 bytes in CFB mode. The first 16
  // are the block's counter block, the last 16 its own key.
  const std::string unwrapped =
      disk_test::Capture("openssl enc -d -aes-128-cfb -nopad -K " + derived + " -iv " +
                         Hex(key.substr(0, 16)) + " -in " + dir + "/wrapped");
  ASSERT_EQ(unwrapped.size(), 32u);
  // Second AES step: the unwrapped key and counter block open the payload in CTR mode.
  const std::string opened =
      disk_test::Capture("openssl enc -d -aes-128-ctr -K " + Hex(unwrapped.substr(16)) + " -iv " +
                         Hex(unwrapped.substr(0, 16)) + " -in " + dir + "/payload");
  EXPECT_TRUE(opened == plain);
  disk_test::RemoveTree(dir);
}

// Makes three intact blocks with real sender stages, then changes one thing at a time and expects
// the receiver to stop with a given code and an empty sink. The untouched blocks are run as well,
// so that a refusal can be put down to the change.
TEST_F(BlockTransformTest, DecryptorRefusesWhatItCannotVerify) {
  // One encrypted block as it leaves the sender, and one compressed with snappy first.
  Payload good, packed;
  for (bool compress : {false, true}) {
    auto ctx = Ctx();
    auto* wire = new KeepingStage(ctx);
    // The first block is not compressed and so keeps its full 4096 bytes, which the flip of byte
    // kBlock - 1 below relies on.
    std::vector<IOWorker*> stages{
        new PayloadSource(ctx, {{64, compress ? Text(kBlock) : Random(kBlock, 4)}})};
    if (compress) stages.push_back(new Compressor(ctx, kCompressSnappy));
    stages.push_back(new Encryptor(ctx, kSecrets));
    stages.push_back(wire);
    ASSERT_EQ(RunStages(stages, ctx.get(), [&] { (compress ? packed : good) = wire->kept.at(0); }),
              kChainOk);
  }
  // The cases below clear or swap the snappy flag, which would test nothing if the block had not
  // been compressed.
  ASSERT_EQ(packed.flags, kBlockSnappy | kBlockEncrypted);
  // A zero block has nothing to encrypt: it leaves with a check of its place and lengths only.
  Payload zero;
  {
    auto ctx = Ctx();
    auto* wire = new KeepingStage(ctx);
    ASSERT_EQ(RunStages({new PayloadSource(ctx, {Payload(96, "", kBlockZero, kBlock)}),
                         new Encryptor(ctx, kSecrets), wire},
                        ctx.get(), [&] { zero = wire->kept.at(0); }),
              kChainOk);
  }
  EXPECT_EQ(zero.flags, kBlockZero);
  EXPECT_TRUE(zero.bytes.empty());
  EXPECT_EQ(zero.tags.count(key_data::kTagName), 0u);
  EXPECT_EQ(zero.tags.at(key_check::kTagName).size(), key_check::kBytes);
  // Works on a copy, so the cases do not affect one another.
  auto with = [](const Payload& base, const std::function<void(Payload*)>& change) {
    Payload p = base;
    change(&p);
    return p;
  };
  auto flip = [&](const Payload& base, size_t at) {
    return with(base, [at](Payload* p) { p->bytes[at] = char(p->bytes[at] ^ 0x01); });
  };
  struct Case {
    const char* name;
    Payload block;
    CipherSecrets secrets;
    uint16_t code;
  };
  // Disk and backup token trade places. The key derivation joins the tokens in a fixed order, so
  // the same three strings give another key.
  const CipherSecrets swapped{kSecrets.master_key, kSecrets.disk_token, kSecrets.backup_token};
  // Every byte a receiver acts on is covered by the check: payload, flags and both lengths.
  const Case changed[] = {
      {"first ciphertext byte flipped", flip(good, 0), kSecrets, 15},
      {"last ciphertext byte flipped", flip(good, kBlock - 1), kSecrets, 15},
      {"ciphertext byte behind snappy flipped", flip(packed, packed.bytes.size() / 2), kSecrets,
       15},
      {"snappy flag added", with(good, [](Payload* p) { p->flags |= kBlockSnappy; }), kSecrets, 15},
      {"snappy flag taken away", with(packed, [](Payload* p) { p->flags &= ~kBlockSnappy; }),
       kSecrets, 15},
      {"deflate instead of snappy",
       with(packed, [](Payload* p) { p->flags ^= kBlockSnappy | kBlockDeflate2; }), kSecrets, 15},
      {"zero flag added", with(good, [](Payload* p) { p->flags |= kBlockZero; }), kSecrets, 15},
      {"stated length doubled", with(good, [](Payload* p) { p->uncompressed = 2 * kBlock; }),
       kSecrets, 15},
      {"stated length 0 behind snappy", with(packed, [](Payload* p) { p->uncompressed = 0; }),
       kSecrets, 15},
  };
  for (const Case& c : changed) {
    SCOPED_TRACE(c.name);
    // The Decompressor is in the chain because it would act on the changed flags and lengths if
    // the Decryptor let them through.
    auto run = Ctx();
    auto* sink = new KeepingStage(run);
    EXPECT_EQ(RunStages({new PayloadSource(run, {c.block}), new Decryptor(run, c.secrets),
                         new Decompressor(run), sink},
                        run.get(), [&] { EXPECT_TRUE(sink->kept.empty()); }),
              kChainFailed);
    EXPECT_EQ(FirstError(), c.code);
  }
  // Untouched, both open to their plain bytes; the zero block passes as it came.
  {
    auto run = Ctx();
    auto* sink = new KeepingStage(run);
    EXPECT_EQ(
        RunStages({new PayloadSource(run, {zero}), new Decryptor(run, kSecrets), sink}, run.get(),
                  [&] {
                    ASSERT_EQ(sink->kept.size(), 1u);
                    EXPECT_EQ(sink->kept[0].flags, kBlockZero);
                    EXPECT_EQ(sink->kept[0].uncompressed, kBlock);
                  }),
        kChainOk)
        << FirstError();
  }
  // Both go through the same chain. The Decompressor leaves the first as it is and expands the
  // second.
  for (const Payload* p : {&good, &packed}) {
    auto run = Ctx();
    auto* sink = new KeepingStage(run);
    EXPECT_EQ(RunStages({new PayloadSource(run, {*p}), new Decryptor(run, kSecrets),
                         new Decompressor(run), sink},
                        run.get(),
                        [&] {
                          ASSERT_EQ(sink->kept.size(), 1u);
                          EXPECT_TRUE(sink->kept[0].bytes ==
                                      (p == &good ? Random(kBlock, 4) : Text(kBlock)));
                        }),
              kChainOk)
        << FirstError();
  }
  // The codes separate the reasons: 1 for a key record that is absent, has the wrong size or does
  // not fit the block's index or length, 4 for a plain payload, and 15 for a check that is absent
  // or does not match. For example, index 72 contradicts the 64 in the record, and a payload cut
  // to 3584 bytes contradicts the recorded 4096.
  const Case cases[] = {
      {"other master key",
       good,
       {kSecrets.master_key + "x", kSecrets.backup_token, kSecrets.disk_token},
       15},
      {"backup and disk token swapped", good, swapped, 15},
      {"key record of 65 bytes",
       with(good, [](Payload* p) { p->tags[key_data::kTagName] += '\0'; }), kSecrets, 1},
      {"key record for another block", with(good, [](Payload* p) { p->index = 72; }), kSecrets, 1},
      {"plain length differs",
       with(good, [](Payload* p) { p->bytes.resize(p->bytes.size() - 512); }), kSecrets, 1},
      {"no key check", with(good, [](Payload* p) { p->tags.erase(key_check::kTagName); }), kSecrets,
       15},
      {"no key record", with(good, [](Payload* p) { p->tags.erase(key_data::kTagName); }), kSecrets,
       1},
      {"plain payload", with(good, [](Payload* p) { p->flags = 0; }), kSecrets, 4},
      {"emptied on the way: flag cleared, payload dropped, key tags kept",
       with(good,
            [](Payload* p) {
              // Clearing the flag alone gives code 4, as in the case before. With the payload gone
              // too, the block looks like an empty one, which must still prove itself by its
              // check.
              p->flags = 0;
              p->bytes.clear();
              p->uncompressed = 0;
            }),
       kSecrets, 15},
      {"emptied as a zero block",
       with(good,
            [](Payload* p) {
              // The stated length stays 4096, so the block has the shape of a real zero block. Its
              // check was made for an encrypted block and does not match.
              p->flags = kBlockZero;
              p->bytes.clear();
            }),
       kSecrets, 15},
      {"empty block without any tag", Payload(96, "", 0, 0), kSecrets, 15},
      {"zero block without its check", Payload(96, "", kBlockZero, kBlock), kSecrets, 15},
      {"zero block moved", with(zero, [](Payload* p) { p->index = 104; }), kSecrets, 15},
      {"zero block grown", with(zero, [](Payload* p) { p->uncompressed = 2 * kBlock; }), kSecrets,
       15},
      {"zero flag taken away", with(zero, [](Payload* p) { p->flags = 0; }), kSecrets, 15},
      {"zero block with another job's secrets", zero, swapped, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = Ctx();
    auto* sink = new KeepingStage(run);
    // No Decompressor here: the Decryptor alone has to refuse the block.
    EXPECT_EQ(RunStages({new PayloadSource(run, {c.block}), new Decryptor(run, c.secrets), sink},
                        run.get(), [&] { EXPECT_TRUE(sink->kept.empty()); }),
              kChainFailed);
    EXPECT_EQ(FirstError(), c.code);
  }
}

// Keeping stages before and after the Reencryptor show what it changes, and a Decryptor that knows
// only the renewed secrets shows that the result opens.
TEST_F(BlockTransformTest, ReencryptorRewrapsKeysAndLeavesPayloads) {
  // Master key and backup token change while the disk token stays.
  const CipherSecrets renewed{kSecrets.master_key + "-renewed", "backup-token-2",
                              kSecrets.disk_token};
  const std::string plain = Text(kBlock);
  auto ctx = Ctx();
  auto* before = new KeepingStage(ctx);
  auto* after = new KeepingStage(ctx);
  auto* sink = new KeepingStage(ctx);
  std::vector<Payload> old_wire, new_wire;
  ASSERT_EQ(
      RunStages({new PayloadSource(ctx, {{80, plain}}), new Encryptor(ctx, kSecrets), before,
                 new Reencryptor(ctx, kSecrets, renewed), after, new Decryptor(ctx, renewed), sink},
                ctx.get(),
                [&] {
                  // Copied out because the stages are gone once RunStages returns, and the cases
                  // below reuse these blocks.
                  old_wire = before->kept;
                  new_wire = after->kept;
                  ASSERT_EQ(sink->kept.size(), 1u);
                  EXPECT_EQ(sink->kept[0].bytes, plain);
                }),
      kChainOk)
      << FirstError();
  ASSERT_EQ(new_wire.size(), 1u);
  EXPECT_EQ(new_wire[0].bytes, old_wire[0].bytes);  // the payload is untouched
  EXPECT_NE(new_wire[0].tags.at(key_data::kTagName), old_wire[0].tags.at(key_data::kTagName));
  // The old secrets no longer open it; a plain block has no place there.
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas capture nothing; kSecrets has
    // namespace scope and needs no capture.
    IOWorker* (*make)(std::shared_ptr<IOContext>, const CipherSecrets&);
    Payload block;
    uint16_t code;
  };
  Payload plain_block(88, plain);
  Payload changed = old_wire[0];
  // One flipped bit in the payload. The Reencryptor passes payloads on unchanged, but it must
  // still notice this instead of re-wrapping the key of a damaged block.
  changed.bytes[100] = char(changed.bytes[100] ^ 0x80);
  const Case cases[] = {
      {"ciphertext changed before the re-wrap",
       [](std::shared_ptr<IOContext> c, const CipherSecrets& r) -> IOWorker* {
         return new Reencryptor(c, kSecrets, r);
       },
       changed, kCipherWrongSecrets},
      {"old secrets after the re-wrap",
       [](std::shared_ptr<IOContext> c, const CipherSecrets&) -> IOWorker* {
         return new Decryptor(c, kSecrets);
       },
       new_wire[0], kCipherWrongSecrets},
      {"plain block",
       [](std::shared_ptr<IOContext> c, const CipherSecrets& r) -> IOWorker* {
         return new Reencryptor(c, kSecrets, r);
       },
       plain_block, kCipherPlainBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = Ctx();
    EXPECT_EQ(
        RunStages({new PayloadSource(run, {c.block}), c.make(run, renewed), new KeepingStage(run)},
                  run.get()),
        kChainFailed);
    EXPECT_EQ(FirstError(), c.code);
  }
}

// The stage under test stands at the head without a source, so its own Start result comes back
// through rc. After a refusal RunStages does not wait for a chain result, and no block is needed.
TEST_F(BlockTransformTest, StartRefusals) {
  struct Case {
    const char* name;
    std::function<IOWorker*(std::shared_ptr<IOContext>)> make;
  };
  const Case cases[] = {
      {"master key of 41 characters",
       [](std::shared_ptr<IOContext> c) {
         return new Encryptor(c, {std::string(41, 'k'), "b", "d"});
       }},
      {"unknown compression method",
       [](std::shared_ptr<IOContext> c) { return new Compressor(c, 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = Ctx();
    int rc = 0;
    RunStages({c.make(ctx), new KeepingStage(ctx)}, ctx.get(), nullptr, &rc);
    EXPECT_EQ(rc, kStageInvalid);
    EXPECT_EQ(FirstError(), 1);
  }
}

}  // namespace

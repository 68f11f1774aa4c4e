// Encrypted blocks over a real channel reader: what the sender's check covers, seen from the
// receiving chain (reader, decryptor, decompressor, writer) against a raw peer on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block_fixtures.h"
#include "channel_fixtures.h"
#include "pipeline/channel_reader.h"
#include "pipeline/compression_stages.h"
#include "pipeline/encryption_stages.h"
#include "pipeline/key_data_format.h"
#include "pipeline/raw_writer.h"

namespace {

using namespace channeltest;

class ChannelStagesTest : public ChannelFixture {};

// Encrypted blocks made by the real stages, sent by a raw peer to a real reader, decryptor,
// decompressor and writer: a block changed on the way fails with its code and writes nothing
// over what the target held (0xFF); the unchanged blocks restore their plain bytes.
TEST_F(ChannelStagesTest, EncryptedBlocksChangedOnTheWayWriteNothing) {
  const CipherSecrets secrets{"master-key-of-forty-two-characters-or-more!", "backup-token",
                              "disk-token"};
  std::string plain(kBlockBytes, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = char(i % 251 == 0 ? i / 251 : i % 7);
  // The block as it leaves the sender: encrypted alone, or after snappy.
  auto sent = [&](bool compress) {
    DiskProgress sender_progress;
    auto ctx = stagetest::MakeContext(&sender_progress, nullptr, nullptr);
    auto* wire = new stagetest::KeepingStage(ctx);
    std::vector<IOWorker*> stages{new stagetest::PayloadSource(ctx, {{0, plain}})};
    if (compress) stages.push_back(new Compressor(ctx, kCompressSnappy));
    stages.push_back(new Encryptor(ctx, secrets));
    stages.push_back(wire);
    stagetest::Payload out;
    EXPECT_EQ(stagetest::RunStages(stages, ctx.get(), [&] { out = wire->kept.at(0); }), kChainOk);
    return out;
  };
  const stagetest::Payload alone = sent(false), packed = sent(true);
  ASSERT_EQ(packed.flags, kBlockSnappy | kBlockEncrypted);
  ASSERT_LT(packed.bytes.size(), plain.size());
  struct Change {
    size_t flip_at = SIZE_MAX;  // payload byte to flip
    uint32_t flag_bits = 0;     // header word bits to toggle
    int64_t stated_by = 0;      // added to the stated length
    bool drop_check = false;    // no KEY_CHECK entry
  };
  // The last block of the channel, as the header, its two entries and the payload.
  auto packet = [](const stagetest::Payload& b, const Change& ch) {
    Bytes payload(b.bytes.begin(), b.bytes.end());
    if (ch.flip_at != SIZE_MAX) payload[ch.flip_at] ^= 0x20;
    Bytes metadata = Entry(key_data::kTagName, Bytes(b.tags.at(key_data::kTagName).begin(),
                                                     b.tags.at(key_data::kTagName).end()));
    if (!ch.drop_check) {
      const std::string& check = b.tags.at(key_check::kTagName);
      Bytes e = Entry(key_check::kTagName, Bytes(check.begin(), check.end()));
      metadata.insert(metadata.end(), e.begin(), e.end());
    }
    uint32_t word = 3u << 29 | 1u << 28 | uint32_t(26 + metadata.size() + payload.size());
    if (b.flags & kBlockSnappy) word |= 1u << 26;
    word ^= ch.flag_bits;
    Bytes p = Header(word, 1, 0, uint32_t(int64_t(b.uncompressed) + ch.stated_by),
                     uint16_t(metadata.size()));
    p.insert(p.end(), metadata.begin(), metadata.end());
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
  };
  struct Case {
    const char* name;
    const stagetest::Payload* block;
    Change change;
    uint16_t code;  // 0: restored
  };
  const Case cases[] = {
      {"encrypted, unchanged", &alone, {}, 0},
      {"encrypted behind snappy, unchanged", &packed, {}, 0},
      {"first ciphertext byte flipped", &alone, {0}, kCipherWrongSecrets},
      {"last ciphertext byte flipped", &alone, {kBlockBytes - 1}, kCipherWrongSecrets},
      {"ciphertext byte behind snappy flipped",
       &packed,
       {packed.bytes.size() / 2},
       kCipherWrongSecrets},
      {"snappy bit set on an encrypted-only block",
       &alone,
       {SIZE_MAX, 1u << 26},
       kCipherWrongSecrets},
      {"deflate bits instead of snappy", &packed, {SIZE_MAX, 3u << 26}, kCipherWrongSecrets},
      {"zero bit set", &alone, {SIZE_MAX, 1u << 25}, kCipherWrongSecrets},
      {"stated length one sector less behind snappy",
       &packed,
       {SIZE_MAX, 0, -512},
       kCipherWrongSecrets},
      // Encryption keeps the length: the reader itself sees the lie.
      {"stated length doubled, encrypted alone", &alone, {SIZE_MAX, 0, kBlockBytes}, 0x2004},
      {"no check entry", &alone, {SIZE_MAX, 0, 0, true}, kCipherWrongSecrets},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir_ + "/used.img";
    std::ofstream(image, std::ios::binary | std::ios::trunc)
        << std::string(4 * kBlockBytes, '\xFF');
    DiskProgress progress;
    RunFlag run{1};
    auto ctx = Context(&progress, &run);
    auto* listener = new ServerConnector(ctx, "", 0, 0, 1, kBufferModeLeave);
    listener->SetToken(kToken.data(), kToken.size());
    listener->poll_period_ms = 50;
    auto* reader = new ChannelReader(ctx, listener, 0, 1);
    reader->AddMetadataSlot(key_data::kTagName, 128);
    reader->AddMetadataSlot(key_check::kTagName, 64);
    auto* decryptor = new Decryptor(ctx, secrets);
    auto* decompressor = new Decompressor(ctx, true);
    reader->SetNext(decryptor);
    decryptor->SetNext(decompressor);
    decompressor->SetNext(new RawWriter(ctx, image, "", 0));
    std::unique_ptr<IOWorker> head(reader);
    ASSERT_EQ(reader->Start(), 0);

    int fd = ConnectRawWriter(listener->Port());
    ASSERT_GE(fd, 0);
    SendAll(fd, packet(*c.block, c.change));
    EXPECT_EQ(FinalReplyWord(fd), c.code ? 0xF000001Cu | uint32_t(c.code) << 12 : 0x2000001Cu);
    net::Shutdown(fd, SHUT_WR);
    ASSERT_TRUE(WaitResult(*ctx));
    head->Stop(c.code != 0);
    head.reset();
    net::CloseSocket(fd);
    EXPECT_EQ(FirstStatus(progress), c.code);
    const std::string target = ReadFile(image);
    ASSERT_EQ(target.size(), 4 * kBlockBytes);
    EXPECT_TRUE(target.compare(0, kBlockBytes, c.code ? std::string(kBlockBytes, '\xFF') : plain) ==
                0);
    EXPECT_EQ(target.find_first_not_of('\xFF', kBlockBytes), std::string::npos);
  }
}

}  // namespace

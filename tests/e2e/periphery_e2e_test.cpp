// The real qmsvc program's periphery: a base file up and down with its checksum, a ping
// that measures 127.0.0.1, and a log bundle that unzip accepts.
#include "common/lookup3.h"
#include "e2e/e2e_service.h"

namespace e2e {
namespace {

// Drives one running service through four exchanges in order: upload a base file, check its hash,
// download it again, then ping and fetch logs. The later file steps rely on the upload having
// stored disk-1.base. Streaming exchanges keep their own client, while single-answer ones share
// the options passed to RoundTrip.
constexpr size_t kChunkSize = 0x80000 - 100;  // the service's base-file piece

uint32_t Checksum(const std::string& data) {
  uint32_t c = 0, b = 0;
  // Both hash words carry over from piece to piece, so the split is part of the result: 601965
  // bytes hash as 524188 and then 77777, and another piece size would give another value.
  for (size_t at = 0; at < data.size(); at += kChunkSize)
    hashlittle2(data.data() + at, std::min(kChunkSize, data.size() - at), &c, &b);
  return c;
}

using PeripheryE2E = JobRoadE2E;

TEST_F(PeripheryE2E, BaseFileRoundTripPingAndLogBundle) {
  // One full piece plus a remainder, so the hash must chain across a boundary. The fixed seed
  // repeats the same bytes on each run.
  std::string data(kChunkSize + 77777, '\0');
  std::mt19937 rng(5);
  for (char& ch : data) ch = static_cast<char>(rng());

  {
    mgmt::Client client;
    ASSERT_TRUE(Open(&client));
    Request first = mgmt::MakeRequest("up-1", 65, key_.get());
    first.add_files()->set_path("disk-1.base");
    first.mutable_files(0)->set_size(data.size());
    ASSERT_EQ(client.Send(first), 0u);
    // Sends 200000-byte chunks, the last holding 1965 bytes, tied to the first request by id and
    // type.
    for (size_t at = 0; at < data.size(); at += 200000) {
      Request chunk;
      chunk.set_id("up-1");
      chunk.set_type(65);
      chunk.set_chunk(data.substr(at, 200000));
      ASSERT_EQ(client.Send(chunk), 0u);
    }
    Status st;
    ASSERT_TRUE(WaitFor([&] { return client.ReadStatus(&st) != mgmt::kNoAnswerYet; }, 20000));
    ASSERT_EQ(st.state(), PrimaryProtocol::STATE_DONE) << st.code();
  }
  EXPECT_EQ(ReadFile(prog_ + "/qm-base/disk-1.base"), data);

  mgmt::ClientOptions options;
  options.port = port_;
  options.timeoutMs = 20000;
  Request check = mgmt::MakeRequest("chk-1", 64, key_.get());
  check.add_files()->set_path("disk-1.base");
  check.mutable_files(0)->set_hash(Checksum(data));
  Status st;
  ASSERT_EQ(mgmt::RoundTrip(options, check, &st), 0u);
  ASSERT_EQ(st.files_size(), 1);

  {
    mgmt::Client client;
    ASSERT_TRUE(Open(&client));
    Request down = mgmt::MakeRequest("down-1", 66, key_.get());
    down.add_files()->set_path("disk-1.base");
    ASSERT_EQ(client.Send(down), 0u);
    std::string got;
    // Payloads are joined in arrival order, and st ends as the last status, whose state and hash
    // are checked below.
    for (const Timed& t : Statuses(&client, 30)) got += t.status.payload(), st = t.status;
    EXPECT_EQ(st.state(), PrimaryProtocol::STATE_DONE);
    EXPECT_EQ(got, data);
    EXPECT_EQ(st.files(0).hash(), Checksum(data));
  }

  Request ping = mgmt::MakeRequest("ping-1", kPingCommand, nullptr);
  ping.add_hosts("127.0.0.1");
  // Signed only after the host is added, so the signature is made over the complete request.
  mgmt::SignRequest(*key_, &ping);
  ASSERT_EQ(mgmt::RoundTrip(options, ping, &st), 0u);
  ASSERT_EQ(st.ping_stats().hosts_size(), 1);
  EXPECT_EQ(st.ping_stats().hosts(0).host(), "127.0.0.1");

  {
    mgmt::Client client;
    ASSERT_TRUE(Open(&client));
    ASSERT_EQ(client.Send(mgmt::MakeRequest("logs-1", 79, key_.get())), 0u);
    std::string zip;
    for (const Timed& t : Statuses(&client, 30)) zip += t.status.payload(), st = t.status;
    EXPECT_EQ(st.state(), PrimaryProtocol::STATE_DONE);
    // The temporary stream closes at the end of this statement, so the archive is fully written
    // before unzip opens it.
    std::ofstream(dir_ + "/logs.zip", std::ios::binary) << zip;
    SpawnedTool unzip({"/usr/bin/unzip", "-t", dir_ + "/logs.zip"}, true);
    EXPECT_EQ(unzip.Finish(20000), 0) << unzip.Output();
    EXPECT_NE(unzip.Output().find("qm-logs/qmsvc.log"), std::string::npos) << unzip.Output();
  }
}

}  // namespace
}  // namespace e2e

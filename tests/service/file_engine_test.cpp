// Base files and reports through the real service: upload, check, download, delete.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/lookup3.h"
#include "engine_fixture.h"
#include "platform/env.h"
#include "service/file_engine.h"

namespace {

using enginetest::RunningEngine;
using enginetest::TempFolder;

// lookup3 over pieces of the engine's chunk size, as the management server computes it.
uint32_t Checksum(const std::string& data) {
  // Both values go into and come out of every hashlittle2 call, so the result of one piece seeds
  // the next. The sum therefore depends on where the data is cut, and the pieces must have the
  // engine's chunk size. Empty data skips the loop and gives 0.
  uint32_t c = 0, b = 0;
  for (size_t at = 0; at < data.size(); at += FileEngine::kChunkSize)
    hashlittle2(data.data() + at, std::min<size_t>(FileEngine::kChunkSize, data.size() - at), &c,
                &b);
  return c;
}

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, so the sequence is well defined and the same size and
    // seed give the same bytes in every run.
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the low bits of such a generator repeat after short periods.
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  Env::Default()->ListDir(folder.c_str(), &names);
  return names;
}

class FileEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The relative path lands in the temporary folder: dir_ is constructed, and has changed the
    // working directory, before SetUp runs. The service runs in this same process and so shares
    // that directory.
    mkdir("qm-base", 0770);
    mkdir("qm-fbb", 0770);
    svc_.reset(new RunningEngine(enginetest::FixedKey(3)));
    ASSERT_EQ(svc_->InitResult(), 0u);
  }
  PrimaryProtocol::Request Make(uint32_t type, const std::string& name = std::string()) {
    PrimaryProtocol::Request r = mgmt::MakeRequest("f-1", type, svc_->Key());
    // Without a name the request has no files entry at all, which is what the report requests
    // need; they name their file in a folders entry instead.
    if (!name.empty()) r.add_files()->set_path(name);
    return r;
  }
  // Uploads data in chunks of `chunk` bytes, the total announced up front or at the end.
  PrimaryProtocol::Status Upload(const std::string& name, const std::string& data, size_t chunk,
                                 bool totalFirst, int extraBytes = 0) {
    mgmt::Client client;
    PrimaryProtocol::Status st;
    EXPECT_EQ(client.Connect(svc_->Plain(10000)), 0u);
    PrimaryProtocol::Request first = Make(kFileWriteBase, name);
    // A size of 0 here means that the total comes later, in the closing request below.
    first.mutable_files(0)->set_size(totalFirst ? data.size() : 0);
    EXPECT_EQ(client.Send(first), 0u);
    // The announced size stays data.size(), so extraBytes makes the body longer than promised.
    std::string body = data + std::string(static_cast<size_t>(extraBytes), 'x');
    // Only the first request is made with the key; the chunks that follow on the same connection
    // carry just id, type and data. An empty body sends no chunk.
    for (size_t at = 0; at < body.size(); at += chunk) {
      PrimaryProtocol::Request c;
      c.set_id("f-1");
      c.set_type(kFileWriteBase);
      c.set_chunk(body.substr(at, chunk));
      // A failed send only ends the loop, since the service may already have answered and closed;
      // the status is still read below.
      if (client.Send(c) != 0) break;
    }
    if (!totalFirst) {
      PrimaryProtocol::Request last;
      last.set_id("f-1");
      last.set_type(kFileWriteBase);
      // The closing request has a files entry with the total and no chunk.
      last.add_files()->set_size(data.size());
      client.Send(last);
    }
    EXPECT_EQ(client.ReadStatus(&st), 0u);
    return st;
  }
  // Downloads a base file (or report); the bytes of the chunk statuses and the last status.
  PrimaryProtocol::Status Download(const PrimaryProtocol::Request& request, std::string* bytes,
                                   int* chunks) {
    mgmt::Client client;
    PrimaryProtocol::Status st;
    EXPECT_EQ(client.Connect(svc_->Plain(10000)), 0u);
    EXPECT_EQ(client.Send(request), 0u);
    *chunks = 0;
    // Each in-progress status carries one piece of the file; the first status in another state is
    // the final one and is returned. If reading fails, the caller gets the cleared status. Bytes
    // are appended to what the caller passes in, so a reused string must be cleared first.
    for (;;) {
      st.Clear();
      if (client.ReadStatus(&st) != 0) break;
      if (st.state() != PrimaryProtocol::STATE_IN_PROGRESS) break;
      ++*chunks;
      bytes->append(st.payload());
    }
    return st;
  }
  PrimaryProtocol::Status Check(const std::string& name, uint32_t sum, uint64_t mtime = 0) {
    PrimaryProtocol::Request r = Make(kFileCheckBases, name);
    r.mutable_files(0)->set_hash(sum);
    // The default of 0 asks for no minimum age, so the checksum alone decides.
    r.mutable_files(0)->set_mtime(mtime);
    PrimaryProtocol::Status st;
    EXPECT_EQ(mgmt::RoundTrip(svc_->Plain(10000), r, &st), 0u);
    return st;
  }

  TempFolder dir_;
  std::unique_ptr<RunningEngine> svc_;
};

TEST_F(FileEngineTest, UploadCheckDownloadDeleteRoundTrip) {
  // Over two chunk sizes, so the checksum runs over three pieces.
  const std::string data = Pattern(2 * FileEngine::kChunkSize + 4321, 7);
  PrimaryProtocol::Status st = Upload("Base-1.tar", data, 300000, true);
  ASSERT_EQ(st.state(), PrimaryProtocol::STATE_DONE) << st.code();
  EXPECT_EQ(testutil::ReadFile("qm-base/Base-1.tar"), data);

  st = Check("Base-1.tar", Checksum(data));
  ASSERT_EQ(st.files_size(), 1);
  EXPECT_EQ(st.files(0).path(), "Base-1.tar");
  struct stat fileStat;
  ASSERT_EQ(stat("qm-base/Base-1.tar", &fileStat), 0);
  EXPECT_EQ(st.files(0).mtime(), static_cast<uint64_t>(fileStat.st_mtime));
  // A wrong checksum, or a file older than the hint asks for, is left out.
  EXPECT_EQ(Check("Base-1.tar", Checksum(data) + 1).files_size(), 0);
  // The hint lies an hour in the future, so the file just uploaded is older than asked although
  // its checksum matches.
  EXPECT_EQ(
      Check("Base-1.tar", Checksum(data), static_cast<uint64_t>(time(nullptr)) + 3600).files_size(),
      0);
  EXPECT_EQ(Check("missing", 0).files_size(), 0);

  std::string got;
  int chunks = 0;
  st = Download(Make(kFileReadBase, "Base-1.tar"), &got, &chunks);
  EXPECT_EQ(st.state(), PrimaryProtocol::STATE_DONE);
  // Two full pieces and one of 4321 bytes; the upload's 300000-byte chunks have no influence on
  // this.
  EXPECT_EQ(chunks, 3);
  EXPECT_EQ(got, data);
  ASSERT_EQ(st.files_size(), 1);
  EXPECT_EQ(st.files(0).hash(), Checksum(data));
  EXPECT_EQ(st.files(0).size(), data.size());

  PrimaryProtocol::Status del;
  ASSERT_EQ(mgmt::RoundTrip(svc_->Plain(), Make(kFileDeleteBases, "Base-1.tar"), &del), 0u);
  EXPECT_EQ(del.state(), PrimaryProtocol::STATE_DONE);
  // An empty folder also shows that the upload left no second file behind.
  EXPECT_TRUE(Listing("qm-base").empty());
}

TEST_F(FileEngineTest, UploadForms) {
  // Total announced at the end, inline content, and an empty file.
  const std::string data = Pattern(70000, 9);
  // Sends 25000, 25000 and 20000 bytes, then the closing request with the total of 70000.
  EXPECT_EQ(Upload("late-total", data, 25000, false).state(), PrimaryProtocol::STATE_DONE);
  EXPECT_EQ(testutil::ReadFile("qm-base/late-total"), data);

  PrimaryProtocol::Request inlined = Make(kFileWriteBase, "inline");
  // Content inside the first request completes the upload in one round trip, with neither size nor
  // chunks.
  inlined.mutable_files(0)->set_content("small base");
  PrimaryProtocol::Status st;
  ASSERT_EQ(mgmt::RoundTrip(svc_->Plain(), inlined, &st), 0u);
  EXPECT_EQ(st.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_EQ(testutil::ReadFile("qm-base/inline"), "small base");

  // No chunk is sent; the closing request with a total of 0 is what completes the file.
  EXPECT_EQ(Upload("empty", "", 10, false).state(), PrimaryProtocol::STATE_DONE);
  std::string got;
  int chunks = -1;
  st = Download(Make(kFileReadBase, "empty"), &got, &chunks);
  EXPECT_EQ(st.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_EQ(chunks, 0);
  EXPECT_EQ(st.files(0).size(), 0u);
  // Matches Checksum, which returns its starting value of 0 for empty data.
  EXPECT_EQ(st.files(0).hash(), 0u);

  // Plain-file mode writes into the program folder.
  PrimaryProtocol::Request plain = Make(kFileWriteBase, "notes.txt");
  plain.set_flags(1);
  plain.mutable_files(0)->set_content("plain");
  ASSERT_EQ(mgmt::RoundTrip(svc_->Plain(), plain, &st), 0u);
  EXPECT_EQ(st.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_EQ(testutil::ReadFile("notes.txt"), "plain");
}

TEST_F(FileEngineTest, RefusedNamesTouchNothing) {
  // Seen from qm-base, "../qmsvc.id" would reach this existing file, so the read and delete rows
  // can only fail because of their names.
  enginetest::WriteFile("qmsvc.id", "ID");
  struct Case {
    uint32_t type;
    uint32_t flags;
    const char* name;
  } cases[] = {
      {kFileWriteBase, 0, "a/b"},
      {kFileWriteBase, 0, "..\\x"},
      {kFileWriteBase, 0, "c:x"},
      {kFileWriteBase, 0, "a b"},
      {kFileWriteBase, 0, ".."},
      {kFileWriteBase, 0, "."},
      {kFileWriteBase, 0, "x_y"},
      {kFileReadBase, 0, "../qmsvc.id"},
      {kFileDeleteBases, 0, "../qmsvc.id"},
      // Plain-file mode never lands on the program's own files or folders.
      {kFileWriteBase, 1, "qmsvc.id"},
      {kFileWriteBase, 2, "Certificate.pem"},
      {kFileWriteBase, 3, "qm-base"},
      {kFileWriteBase, 1, "qm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrimaryProtocol::Request r = Make(c.type, c.name);
    // The plain-file rows use 1, 2 and 3, so the refusal is not tied to one flag value.
    // "Certificate.pem" differs from the engine's own certificate.pem only in its capital letter.
    r.set_flags(c.flags);
    r.mutable_files(0)->set_content("evil");
    PrimaryProtocol::Status st;
    ASSERT_EQ(mgmt::RoundTrip(svc_->Plain(), r, &st), 0u);
    EXPECT_EQ(st.state(), PrimaryProtocol::STATE_FAILED);
    // Code 1 stands for a refused name; a well-formed name with no base behind it gives 11
    // instead.
    EXPECT_EQ(st.code(), 1u);
  }
  EXPECT_EQ(testutil::ReadFile("qmsvc.id"), "ID");
  EXPECT_TRUE(Listing("qm-base").empty());
  // A report name follows the same rule.
  PrimaryProtocol::Request report = Make(kFileReadReport);
  auto* pair = report.add_folders();
  pair->set_folder_id(1);
  // The id of the pair is what names the report file, not the folder id or the path.
  pair->set_id("../qmsvc.id");
  pair->set_src_path("/");
  std::string got;
  int chunks = 0;
  EXPECT_EQ(Download(report, &got, &chunks).code(), 1u);
  EXPECT_TRUE(got.empty());
}

TEST_F(FileEngineTest, FailedUploadKeepsTheOldFile) {
  enginetest::WriteFile("qm-base/keep", "old base");
  // More bytes than announced.
  PrimaryProtocol::Status st = Upload("keep", Pattern(1000, 1), 600, true, 200);
  EXPECT_EQ(st.state(), PrimaryProtocol::STATE_FAILED);
  // 1000 bytes are announced but 1200 sent as two chunks of 600, so the second one passes the
  // total.
  EXPECT_EQ(st.code(), 4u);
  // A chunk request without data; then a peer that goes away in the middle.
  for (const char* chunk : {"", "half"}) {
    mgmt::Client client;
    ASSERT_EQ(client.Connect(svc_->Plain(10000)), 0u);
    PrimaryProtocol::Request first = Make(kFileWriteBase, "keep");
    first.mutable_files(0)->set_size(100);
    ASSERT_EQ(client.Send(first), 0u);
    PrimaryProtocol::Request part;
    part.set_id("f-1");
    part.set_type(kFileWriteBase);
    // In the first pass the chunk field stays unset and the service must answer with code 4. In
    // the second, 4 of 100 bytes are sent and the connection closes without waiting for a status.
    if (*chunk) part.set_chunk(chunk);
    ASSERT_EQ(client.Send(part), 0u);
    if (*chunk) {
      client.Close();
      continue;
    }
    ASSERT_EQ(client.ReadStatus(&st), 0u);
    EXPECT_EQ(st.code(), 4u);
  }
  // The service notices the closed connection only after Close has returned, so the folder may for
  // a moment hold more than the old file.
  ASSERT_TRUE(enginetest::WaitFor([] { return Listing("qm-base").size() == 1; }));
  // The next request is served only after the broken upload ended.
  EXPECT_EQ(Check("keep", Checksum("old base")).files_size(), 1);
  EXPECT_EQ(testutil::ReadFile("qm-base/keep"), "old base");
  EXPECT_EQ(Listing("qm-base"), std::vector<std::string>{"keep"});
}

TEST_F(FileEngineTest, SkippedReportAndUnsupportedTypes) {
  const std::string report = Pattern(5000, 4);
  enginetest::WriteFile("qm-fbb/pair-7", report);
  PrimaryProtocol::Request r = Make(kFileReadReport);
  auto* pair = r.add_folders();
  pair->set_folder_id(7);
  pair->set_id("pair-7");
  pair->set_src_path("/");
  std::string got;
  int chunks = 0;
  PrimaryProtocol::Status st = Download(r, &got, &chunks);
  EXPECT_EQ(st.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_EQ(got, report);
  EXPECT_EQ(st.files(0).path(), "pair-7");
  // A report is hashed by the same rule as a base file.
  EXPECT_EQ(st.files(0).hash(), Checksum(report));

  // pair still points into r, so this changes only the report's name and keeps the rest of the
  // request. No such report exists, which gives code 12, where a missing base gives 11.
  pair->set_id("pair-8");
  got.clear();
  st = Download(r, &got, &chunks);
  EXPECT_EQ(st.state(), PrimaryProtocol::STATE_FAILED);
  EXPECT_EQ(st.code(), 12u);
  got.clear();
  st = Download(Make(kFileReadBase, "none"), &got, &chunks);
  EXPECT_EQ(st.code(), 11u);
  ASSERT_EQ(mgmt::RoundTrip(svc_->Plain(), Make(kFileUnsupported), &st), 0u);
  EXPECT_EQ(st.code(), 5u);
}

}  // namespace

// Requests to the real service: the install key counts only in an IDs file of
// exactly 101 bytes, which shows in what the running service accepts.
#include <gtest/gtest.h>

#include "linux/service_program.h"
#include "support/mgmt_client.h"

namespace {

using namespace qmsvc_test;

class QmsvcRequests : public QmsvcProgram {
 protected:
  // Starts the service in the foreground on a free port; null when it does not listen.
  std::unique_ptr<SpawnedTool> Start(uint16_t* port) {
    *port = FreePort();
    std::unique_ptr<SpawnedTool> service(
        new SpawnedTool({program_, "-r", "-d", std::to_string(*port)}, true));
    if (!WaitFor([&] { return Listening(*port); }, 20000)) return nullptr;
    return service;
  }

  // Result of one ping: 0 with a status, or the client's failure code.
  static uint32_t Ping(uint16_t port, const KeyBind* key, PrimaryProtocol::Status* status) {
    mgmt::ClientOptions options;
    options.port = port;
    return mgmt::RoundTrip(options, mgmt::MakeRequest("ping-1", 0, key), status);
  }
};

TEST_F(QmsvcRequests, KeyCountsOnlyInAFileOf101Bytes) {
  std::string out;
  ASSERT_EQ(Run({"-r", "-d", "-b", "pass"}, &out), 0) << out;
  std::string ids = ReadFile(dir_ + "/qmsvc.id");
  ASSERT_EQ(ids.size(), 101u);
  std::unique_ptr<KeyBind> key = mgmt::KeyFromIdsFile(dir_ + "/qmsvc.id");
  ASSERT_TRUE(key);
  uint8_t other[kKeyBindLength] = {1};
  KeyBind wrong(other, sizeof other);

  struct Case {
    const char* name;
    size_t fileBytes;
    const KeyBind* pingKey;
    uint32_t want;  // 0: answered
  } cases[] = {
      {"keyed, right token", 101, key.get(), 0},
      {"keyed, wrong token", 101, &wrong, mgmt::kClosedWithoutAnswer},
      {"keyed, bare ping", 101, nullptr, 0},
      {"100 bytes: no key, token refused", 100, key.get(), mgmt::kClosedWithoutAnswer},
      {"100 bytes: bare ping", 100, nullptr, 0},
  };
  for (const Case& c : cases) {
    std::ofstream(dir_ + "/qmsvc.id", std::ios::binary | std::ios::trunc) << ids.substr(0, c.fileBytes);
    uint16_t port = 0;
    std::unique_ptr<SpawnedTool> service = Start(&port);
    ASSERT_TRUE(service) << c.name;
    PrimaryProtocol::Status status;
    EXPECT_EQ(Ping(port, c.pingKey, &status), c.want) << c.name;
    if (c.want == 0) {
      EXPECT_EQ(status.id(), "ping-1");
      EXPECT_EQ(status.state(), 3u) << c.name;
    }
    kill(service->Pid(), SIGTERM);
    EXPECT_EQ(service->Finish(20000), 0) << c.name;
    // The service never rewrites the IDs file.
    EXPECT_EQ(ReadFile(dir_ + "/qmsvc.id").size(), c.fileBytes) << c.name;
  }
}

}  // namespace

// SecureChannel against real TLS peers: openssl s_client / s_server, Python's ssl,
// a byte relay for the layered form, and itself.
#include "common/secure_channel.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "common/server_tls_context.h"
#include "platform/net.h"
#include "spawned_tool.h"

namespace {

const char kOpenssl[] = "/usr/bin/openssl";
const char kPython[] = "/usr/bin/python3";
// Upper bound in milliseconds for a child tool to finish or for a peer to connect, so a hung tool
// fails the test instead of stalling it.
constexpr int kToolMs = 20000;

std::string g_certs;  // generated once for the suite

// Stderr is merged into the captured output so that the failure message shows what the tool
// complained about. Finish gives -1 for a tool that did not start or was killed, so those count as
// failures too. ADD_FAILURE does not stop the test; callers that depend on the tool assert on the
// result.
bool RunTool(std::vector<std::string> argv) {
  SpawnedTool tool(std::move(argv), true);
  int st = tool.Finish(kToolMs);
  if (st != 0) ADD_FAILURE() << tool.Output();
  return st == 0;
}

// SHA-256 over the DER form of the first certificate in the file, 32 bytes, in the form SetPin
// takes. Any failure gives an empty vector.
std::vector<uint8_t> CertDigest(const std::string& pem) {
  std::vector<uint8_t> out;
  FILE* f = fopen(pem.c_str(), "r");
  if (!f) return out;
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  if (!cert) return out;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) == 1) out.assign(md, md + len);
  X509_free(cert);
  return out;
}

// Port 0 lets the kernel pick a free port, which is then read back for the peer. The socket
// listens before the peer is started, so a connection made before the accept waits in the queue.
int Listen(uint16_t* port) {
  int fd = -1;
  if (net::ListenTcp("127.0.0.1", 0, 4, &fd) != 0) return -1;
  *port = net::LocalPort(fd);
  return fd;
}

// Polls before accepting, so a peer that never connects gives -1 after ms instead of blocking the
// test. The listener stays open and remains the caller's to close.
int AcceptWithin(int lfd, int ms) {
  short rev = 0;
  if (net::PollOne(lfd, POLLIN, ms, &rev) <= 0) return -1;
  return net::AcceptOne(lfd);
}

int ConnectTo(uint16_t port) {
  int fd = -1;
  return net::ConnectTcp("127.0.0.1", port, 5000, &fd) == 0 ? fd : -1;
}

// For a tool that has to bind the port itself: the kernel picks the number, and closing the
// listener releases it for the tool.
uint16_t FreePort() {
  uint16_t port = 0;
  int fd = Listen(&port);
  close(fd);
  return port;
}

// Reads until `want` bytes arrived, the peer closed, or the time ran out.
std::string ReadUpTo(DataChannel* ch, size_t want, int ms) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[16384];
  while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
    // Asks for no more than is still wanted, so surplus bytes of a decrypted record stay in the
    // channel for the next call.
    int64_t n = ch->Read(buf, std::min(sizeof(buf), want - got.size()));
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    uint32_t e = ch->LastError(n);
    if (e != kChannelWouldBlock && e != kChannelInterrupted) break;
    // Bytes already decrypted do not make the socket readable, so polling for them would only
    // waste time. The 100 ms cap makes the loop look at the deadline again.
    if (!ch->HasPending()) {
      short rev = 0;
      net::PollOne(ch->NativeSocket(), POLLIN, 100, &rev);
    }
  }
  return got;
}

// Takes one byte at a time so that nothing after the newline is consumed. The time limit applies
// to each byte, not to the line, and a partial line is returned when the input stops.
std::string ReadLine(DataChannel* ch, int ms) {
  std::string got;
  while (got.empty() || got.back() != '\n') {
    std::string one = ReadUpTo(ch, 1, ms);
    if (one.empty()) break;
    got += one;
  }
  return got;
}

// Joins a helper thread however the test body ends.
struct Joiner {
  // Destroying a std::thread that is still joinable ends the process, and a failed ASSERT leaves
  // the test early. Declare the Joiner after its thread, so that it is destroyed first and the
  // reference is still valid.
  std::thread& thread;
  ~Joiner() {
    if (thread.joinable()) thread.join();
  }
};

// Continues after partial writes from done. After a would-block the same bytes are offered again,
// because done has not moved. Returns false on another error or when 20 seconds pass with data
// left.
bool WriteAll(DataChannel* ch, const std::string& data) {
  size_t done = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (done < data.size() && std::chrono::steady_clock::now() < deadline) {
    int64_t n = ch->Write(data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    uint32_t e = ch->LastError(n);
    if (e != kChannelWouldBlock && e != kChannelInterrupted) return false;
    short rev = 0;
    net::PollOne(ch->NativeSocket(), POLLOUT, 100, &rev);
  }
  return done == data.size();
}

// Our server end: echoes `want` bytes, then reads until the client's close notification.
void ServeEcho(int lfd, const std::string& pem, size_t want) {
  int fd = AcceptWithin(lfd, kToolMs);
  if (fd < 0) return;
  SecureChannel server(fd, pem.c_str());
  server.SetWaitLimits(5000, 500);
  server.SetDrainLimit(2);
  if (!server.Accept()) return;
  // The whole input is collected before the echo starts. The client also writes its full payload
  // before it reads, so echoing piece by piece could leave both ends stuck in a write with nobody
  // reading.
  WriteAll(&server, ReadUpTo(&server, want, 20000));
  ReadUpTo(&server, 1, 5000);
}

// The certificates are made once and shared, since generating them takes many openssl runs. Each
// test gets its own work folder as current directory and its own log file behind g_logger, so
// trust files and log messages do not carry over between tests.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tls_certs_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    g_certs = tmpl;
    const std::string d = g_certs + "/";
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                         "-nodes"};
    // Each call makes a new P-256 key along with the request or certificate. -nodes leaves the key
    // unencrypted, so openssl does not stop to ask for a passphrase.
    auto req = [&](std::vector<std::string> extra) {
      std::vector<std::string> argv = {kOpenssl, "req"};
      argv.insert(argv.end(), ec.begin(), ec.end());
      argv.insert(argv.end(), extra.begin(), extra.end());
      return RunTool(argv);
    };
    // A CA, a leaf it signs for localhost / 127.0.0.1, an expired self-signed leaf, another
    // self-signed one.
    ASSERT_TRUE(req({"-x509", "-keyout", d + "ca.key", "-out", d + "ca.pem", "-subj", "/CN=Test CA",
                     "-days", "2"}));
    ASSERT_TRUE(req({"-keyout", d + "srv.key", "-out", d + "srv.csr", "-subj", "/CN=localhost"}));
    WriteWholeFile(d + "ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    ASSERT_TRUE(RunTool({kOpenssl, "x509", "-req", "-in", d + "srv.csr", "-CA", d + "ca.pem",
                         "-CAkey", d + "ca.key", "-CAcreateserial", "-out", d + "srv.crt", "-days",
                         "2", "-extfile", d + "ext.cnf"}));
    // A lifetime of -1 days puts the end date in the past, so the certificate is already expired
    // when it is made.
    ASSERT_TRUE(req({"-keyout", d + "exp.key", "-out", d + "exp.csr", "-subj", "/CN=expired"}));
    ASSERT_TRUE(RunTool({kOpenssl, "x509", "-req", "-in", d + "exp.csr", "-signkey", d + "exp.key",
                         "-days", "-1", "-out", d + "exp.crt"}));
    ASSERT_TRUE(req({"-x509", "-keyout", d + "other.key", "-out", d + "other.crt", "-subj",
                     "/CN=localhost", "-days", "2"}));
    // Certificate and key go into one file because the server side takes a single path for both.
    WriteWholeFile(d + "server.pem", ReadWholeFile(d + "srv.crt") + ReadWholeFile(d + "srv.key"));
    WriteWholeFile(d + "expired.pem", ReadWholeFile(d + "exp.crt") + ReadWholeFile(d + "exp.key"));
    WriteWholeFile(d + "other.pem",
                   ReadWholeFile(d + "other.crt") + ReadWholeFile(d + "other.key"));
    // The certificate of one pair with the key of another: each part parses, but they do not
    // belong together.
    WriteWholeFile(d + "mismatch.pem",
                   ReadWholeFile(d + "srv.crt") + ReadWholeFile(d + "other.key"));
  }
  static void TearDownTestSuite() { RunTool({"/bin/rm", "-rf", g_certs}); }

  void SetUp() override {
    char tmpl[] = "/tmp/tls_work_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    work_ = tmpl;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    old_cwd_ = cwd;
    // The trust file is looked up in the working folder.
    ASSERT_EQ(chdir(work_.c_str()), 0);
    // Debug output and all source bits are switched on because several tests search the log for
    // messages. g_logger is set last, once the log is open.
    logger_.reset(new Logger((work_ + "/test.log").c_str(), true, 0));
    logger_->SetDebug(true);
    logger_->SetSources(0xFFFFFFFF);
    logger_->Open();
    g_logger = logger_.get();
  }
  void TearDown() override {
    // g_logger is cleared before the logger is destroyed so that it never points to a dead object.
    // The old directory is restored before the work folder goes, since the next SetUp calls
    // getcwd.
    g_logger = nullptr;
    logger_.reset();
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
    RunTool({"/bin/rm", "-rf", work_});
  }

  // Switches the CA on or off for clients created in this test. Removing a file that is not there
  // is harmless, so the calls can come in any order.
  void Trust(bool on) {
    if (on) {
      WriteWholeFile(kTrustedFile, ReadWholeFile(Cert("ca.pem")));
    } else {
      unlink(kTrustedFile);
    }
  }
  static std::string Cert(const std::string& name) { return g_certs + "/" + name; }
  std::string Log() { return ReadWholeFile(work_ + "/test.log"); }

  std::string work_, old_cwd_;
  std::unique_ptr<Logger> logger_;
};

// Our server end: echoes one line as "pong", the way every client case expects.
struct ServerCase {
  const char* name;
  std::vector<std::string> client;  // argv; "PORT" is replaced
  bool accepted;
  const char* clientSays;  // expected in the client's output when accepted
};

TEST_F(TlsTest, ServerServesRealClientsAndRefusesOldProtocols) {
  // This client verifies the server's chain against the CA file and its name against localhost, so
  // it also proves that the served certificate is usable by a strict peer.
  const std::string py =
      "import socket,ssl,sys\n"
      "ctx=ssl.create_default_context(cafile=sys.argv[2])\n"
      "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\n"
      "t=ctx.wrap_socket(s,server_hostname='localhost')\n"
      "t.sendall(b'ping\\n')\n"
      "d=b''\n"
      "while not d.endswith(b'\\n'):\n"
      "  c=t.recv(100)\n"
      "  if not c: break\n"
      "  d+=c\n"
      "print(t.version(), d.decode().strip())\n";
  // SECLEVEL=0 makes the openssl client willing to offer TLS 1.1 or anonymous ciphers; otherwise
  // it could give up by itself and the refusal would not be the server's. -ign_eof keeps s_client
  // running until the server closes.
  const std::vector<ServerCase> cases = {
      {"s_client TLS 1.2",
       {kOpenssl, "s_client", "-connect", "127.0.0.1:PORT", "-tls1_2", "-ign_eof"},
       true,
       "Protocol  : TLSv1.2"},
      {"python ssl", {kPython, "-c", py, "PORT", Cert("ca.pem")}, true, "pong"},
      {"s_client TLS 1.1 only",
       {kOpenssl, "s_client", "-connect", "127.0.0.1:PORT", "-tls1_1", "-cipher",
        "DEFAULT@SECLEVEL=0"},
       false,
       ""},
      {"s_client anonymous ciphers only",
       {kOpenssl, "s_client", "-connect", "127.0.0.1:PORT", "-tls1_2", "-cipher",
        "aNULL@SECLEVEL=0"},
       false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t port = 0;
    int lfd = Listen(&port);
    ASSERT_GE(lfd, 0);
    std::vector<std::string> argv = c.client;
    for (auto& a : argv) {
      if (a == "PORT") a = std::to_string(port);
      if (a == "127.0.0.1:PORT") a = "127.0.0.1:" + std::to_string(port);
    }
    SpawnedTool client(argv, true);
    ASSERT_TRUE(client.Started());
    // The text waits in the pipe until s_client has finished its handshake. The Python client does
    // not read its stdin and sends its own ping.
    client.WriteStdin("ping\n");
    int fd = AcceptWithin(lfd, kToolMs);
    close(lfd);
    ASSERT_GE(fd, 0);
    SecureChannel server(fd, Cert("server.pem").c_str());
    server.SetWaitLimits(10000, 500);
    server.SetDrainLimit(2);
    ASSERT_TRUE(server.HasContext());
    bool ok = server.Accept();
    EXPECT_EQ(ok, c.accepted);
    if (ok) {
      EXPECT_EQ(ReadLine(&server, 10000), "ping\n");
      EXPECT_TRUE(WriteAll(&server, "pong\n"));
      // Closing comes before Finish because s_client runs until the connection ends. With the
      // order swapped, Finish would wait out its limit and kill the client.
      server.Close();
      EXPECT_EQ(client.Finish(kToolMs), 0) << client.Output();
      EXPECT_NE(client.Output().find("pong"), std::string::npos) << client.Output();
      EXPECT_NE(client.Output().find(c.clientSays), std::string::npos) << client.Output();
    } else {
      EXPECT_FALSE(server.IsOpen());
      server.Close();
      EXPECT_NE(client.Finish(kToolMs), 0) << client.Output();
      EXPECT_NE(Log().find("SSL: Accept "), std::string::npos);
    }
  }
}

// A pinned client of ours against a server end on the shared context; true when the
// handshake succeeds on both ends.
bool HandshakeOnShared(ServerTlsContext& shared, const std::string& pinnedCert) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
  std::promise<bool> clientOk;
  // The client needs its own thread because each side of a handshake waits for the other. The
  // promise is declared before the thread so that it outlives it.
  std::thread client([&] {
    SecureChannel c(sv[1], nullptr);
    c.SetWaitLimits(10000, 500);
    c.SetDrainLimit(0);
    auto pin = CertDigest(pinnedCert);
    clientOk.set_value(c.SetPin(pin.data(), pin.size()) && c.Connect());
  });
  Joiner joiner{client};
  SecureChannel server(sv[0], shared);
  server.SetWaitLimits(10000, 500);
  server.SetDrainLimit(0);
  const bool ok = server.HasContext() && server.Accept();
  // Closing the failed server end lets the client see the stream end instead of waiting out its
  // limit, and the future below would wait with it.
  if (!ok) server.Close();
  const bool clientSide = clientOk.get_future().get();
  return ok && clientSide;
}

// The certificate is loaded once: later handshakes need no descriptor for it, so they go on
// when none is left; a replaced file is used from the next handshake, a broken one is not.
TEST_F(TlsTest, SharedServerContextLoadsOnceAndFollowsAReplacedFile) {
  const std::string live = work_ + "/live.pem";
  WriteWholeFile(live, ReadWholeFile(Cert("server.pem")));
  ServerTlsContext shared(live);
  // Acquire hands out a reference that is given back with SSL_CTX_free. After that, first serves
  // only as an address to compare with.
  SSL_CTX* first = shared.Acquire();
  ASSERT_NE(first, nullptr);
  SSL_CTX_free(first);
  EXPECT_TRUE(HandshakeOnShared(shared, Cert("srv.crt"))) << Log();

  // No descriptor can be opened any more, the certificate is still there.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // dup returns the lowest free descriptor number. Making that number the soft limit leaves
  // nothing to allocate: if probe is 9, only 0 to 8 are allowed and all are in use. The hard limit
  // stays, so the old value can be restored.
  int probe = dup(0);
  ASSERT_GE(probe, 0);
  close(probe);
  struct rlimit tight = {static_cast<rlim_t>(probe), old.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  SSL_CTX* atLimit = shared.Acquire();
  // Proves that the limit was really in force while Acquire ran; otherwise the pointer comparison
  // would show nothing.
  EXPECT_EQ(dup(0), -1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(atLimit, first);
  if (atLimit) SSL_CTX_free(atLimit);

  // Another certificate in its place; then a key that does not match keeps the last good one.
  WriteWholeFile(live + ".new", ReadWholeFile(Cert("other.pem")));
  // rename swaps the complete file in at once, so the context cannot meet a half-written
  // certificate.
  ASSERT_EQ(rename((live + ".new").c_str(), live.c_str()), 0);
  EXPECT_TRUE(HandshakeOnShared(shared, Cert("other.crt"))) << Log();
  // A client pinned to the old certificate must now fail, which shows that the server has stopped
  // presenting it.
  EXPECT_FALSE(HandshakeOnShared(shared, Cert("srv.crt")));
  WriteWholeFile(live + ".new", ReadWholeFile(Cert("mismatch.pem")));
  ASSERT_EQ(rename((live + ".new").c_str(), live.c_str()), 0);
  EXPECT_TRUE(HandshakeOnShared(shared, Cert("other.crt"))) << Log();

  ServerTlsContext missing(work_ + "/none.pem");
  EXPECT_EQ(missing.Acquire(), nullptr);
}

TEST_F(TlsTest, ServerWithKeyThatDoesNotMatchHasNoContext) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // The mismatch shows at construction, so Accept fails without any peer taking part. sv[0] is
  // handed to the channel, while sv[1] stays with the test and is closed at the end.
  SecureChannel server(sv[0], Cert("mismatch.pem").c_str());
  server.SetDrainLimit(0);
  EXPECT_FALSE(server.HasContext());
  EXPECT_FALSE(server.Accept());
  EXPECT_NE(Log().find("SSL: Memory allocation error..."), std::string::npos);
  close(sv[1]);
}

// A null pinOf or serverName means that the setter is not called. Without either, the certificate
// has to match the address the socket is connected to.
struct ClientCase {
  const char* name;
  const char* serverPem;
  bool trust;
  const char* pinOf;  // certificate whose digest is pinned, or none
  const char* serverName;
  bool connects;
};

TEST_F(TlsTest, ClientVerifiesOpensslServerByPinOrByTrustAndName) {
  // The pinned rows show that a matching pin is enough alone, despite an expired date, an unknown
  // issuer or a wrong name. The last row shows the reverse: a valid chain does not make up for a
  // pin that differs.
  const std::vector<ClientCase> cases = {
      {"chain and address", "server.pem", true, nullptr, nullptr, true},
      {"chain and host name", "server.pem", true, nullptr, "localhost", true},
      {"chain but wrong host name", "server.pem", true, nullptr, "wrong.example", false},
      {"no trust file", "server.pem", false, nullptr, "localhost", false},
      {"untrusted self-signed", "expired.pem", true, nullptr, "localhost", false},
      {"pinned expired self-signed", "expired.pem", false, "exp.crt", nullptr, true},
      {"pinned leaf of unknown issuer", "server.pem", false, "srv.crt", "wrong.example", true},
      {"valid chain, pin of another certificate", "server.pem", true, "other.crt", "localhost",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trust(c.trust);
    uint16_t port = FreePort();
    // -naccept 1 makes the server exit after one connection and -rev sends each line back
    // reversed, hence olleh for hello. ACCEPT is printed once it listens; connecting earlier would
    // be refused.
    SpawnedTool server({kOpenssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                        "-cert", Cert(c.serverPem), "-naccept", "1", "-rev"});
    ASSERT_TRUE(server.WaitForOutput("ACCEPT", kToolMs));
    int fd = ConnectTo(port);
    ASSERT_GE(fd, 0);
    SecureChannel client(fd, nullptr);
    client.SetWaitLimits(10000, 500);
    client.SetDrainLimit(2);
    if (c.pinOf) {
      auto digest = CertDigest(Cert(c.pinOf));
      ASSERT_EQ(digest.size(), 32u);
      ASSERT_TRUE(client.SetPin(digest.data(), digest.size()));
    }
    if (c.serverName) {
      ASSERT_TRUE(client.SetServerName(c.serverName));
    }
    bool ok = client.Connect();
    EXPECT_EQ(ok, c.connects) << Log();
    if (ok) {
      EXPECT_TRUE(WriteAll(&client, "hello\n"));
      EXPECT_EQ(ReadLine(&client, 10000), "olleh\n");
    } else {
      EXPECT_NE(Log().find("SSL: Connect "), std::string::npos);
    }
    client.Close();
  }
}

// A TLS 1.2 server of raw OpenSSL that asks for a renegotiation once the client has
// spoken; the OpenSSL reason its renegotiation ended with (0 when it went through).
int ServerRenegotiationReason(int lfd, const std::string& pem) {
  int fd = AcceptWithin(lfd, kToolMs);
  if (fd < 0) return -1;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // TLS 1.3 has no renegotiation, so the protocol is capped at 1.2.
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_use_certificate_chain_file(ctx, pem.c_str());
  SSL_CTX_use_PrivateKey_file(ctx, pem.c_str(), SSL_FILETYPE_PEM);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  timeval tv{10, 0};  // every read below ends within 10 s
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Stays -1 when the handshake or the first read fails, which keeps a broken setup apart from
  // both 0 and a real reason code.
  int reason = -1;
  char buf[64];
  if (SSL_accept(ssl) == 1 && SSL_read(ssl, buf, sizeof buf) > 0) {
    // Empties the error queue so that the reason taken further down comes from the renegotiation
    // and not from something earlier.
    ERR_clear_error();
    if (SSL_renegotiate(ssl) == 1 && SSL_do_handshake(ssl) == 1) {
      // The client answers on its next read; this read drives the exchange.
      int r = SSL_read(ssl, buf, sizeof buf);
      reason = r > 0 ? 0 : ERR_GET_REASON(ERR_peek_last_error());
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
  return reason;
}

// A pin changed on a connected client applies to its next connection only; the live one is
// never checked again, since a renegotiation is refused.
TEST_F(TlsTest, PinnedClientRefusesRenegotiationAfterThePinChanges) {
  uint16_t port = 0;
  int lfd = Listen(&port);
  ASSERT_GE(lfd, 0);
  std::future<int> reason =
      std::async(std::launch::async, ServerRenegotiationReason, lfd, Cert("server.pem"));
  int fd = ConnectTo(port);
  ASSERT_GE(fd, 0);
  SecureChannel client(fd, nullptr);
  client.SetWaitLimits(10000, 500);
  client.SetDrainLimit(2);
  auto pin = CertDigest(Cert("srv.crt"));
  ASSERT_TRUE(client.SetPin(pin.data(), pin.size()));
  ASSERT_TRUE(client.Connect()) << Log();
  auto other = CertDigest(Cert("other.crt"));
  // The new pin is set before hello is sent. The server asks for the renegotiation only after
  // reading that line, so the request always meets the changed pin.
  ASSERT_TRUE(client.SetPin(other.data(), other.size()));
  EXPECT_TRUE(WriteAll(&client, "hello\n"));
  // The client meets the server's request while it waits for data that never comes.
  ReadUpTo(&client, 1, 3000);
  ASSERT_EQ(reason.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(reason.get(), SSL_R_NO_RENEGOTIATION);
  client.Close();
  close(lfd);
}

// The client's TLS runs over a SocketChannel instead of a bare descriptor, with a relay process
// passing the bytes on to the server thread.
TEST_F(TlsTest, LayeredOverARelayedPlainChannel) {
  struct LayeredCase {
    const char* name;
    bool pinned;
    const char* serverName;
    bool connects;
  };
  // The last row fails although the CA is trusted: a layered channel with no name set has nothing
  // to match the certificate against, unlike the plain socket that used its address.
  const std::vector<LayeredCase> cases = {
      {"trusted chain and host name", false, "localhost", true},
      {"pinned leaf", true, nullptr, true},
      {"unpinned without a peer name", false, nullptr, false},
  };
  Trust(true);
  // A TLS record carries at most 16384 bytes, so 300000 bytes need at least 19 records and many
  // partial reads and writes. The fixed seed repeats the same data on every run.
  std::string payload(300000, '\0');
  std::mt19937 rng(7);
  for (auto& ch : payload) ch = static_cast<char>(rng());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t port = 0;
    int lfd = Listen(&port);
    ASSERT_GE(lfd, 0);
    std::thread serverThread(ServeEcho, lfd, Cert("server.pem"), payload.size());
    Joiner joiner{serverThread};
    SpawnedTool relay(
        {kPython, FERRO_SOURCE_DIR "/tests/common/byte_relay.py", std::to_string(port)});
    // The relay prints its own listening port as its first line. Waiting for the newline ensures
    // that the number is complete before stoi reads it.
    ASSERT_TRUE(relay.WaitForOutput("\n", kToolMs));
    int fd = ConnectTo(static_cast<uint16_t>(std::stoi(relay.Output())));
    ASSERT_GE(fd, 0);
    auto* lower = new SocketChannel(fd);
    lower->SetDrainLimit(2);
    {
      // The client takes over lower, so a successful case does not delete it here. This scope
      // destroys the client before the join, because the server thread and the relay finish only
      // when the connection ends.
      SecureChannel client(lower);
      client.SetWaitLimits(5000, 500);
      if (c.pinned) {
        auto digest = CertDigest(Cert("srv.crt"));
        ASSERT_TRUE(client.SetPin(digest.data(), digest.size()));
      }
      if (c.serverName) {
        ASSERT_TRUE(client.SetServerName(c.serverName));
      }
      bool ok = client.Connect();
      EXPECT_EQ(ok, c.connects) << Log();
      if (ok) {
        EXPECT_EQ(client.NativeSocket(), fd);
        EXPECT_TRUE(WriteAll(&client, payload));
        // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 binary bytes.
        EXPECT_TRUE(ReadUpTo(&client, payload.size(), 20000) == payload);
      } else {
        // The caller keeps the lower channel, still open, and closes it itself.
        DataChannel* kept = client.DetachLower();
        EXPECT_EQ(kept, lower);
        EXPECT_TRUE(kept->IsOpen());
        delete kept;
      }
    }
    serverThread.join();
    close(lfd);
    EXPECT_EQ(relay.Finish(kToolMs), 0);
  }
}

TEST_F(TlsTest, ManyLayeredChannelsKeepOneBioType) {
  // Each layered channel has its own BIO method; the process has few type numbers to give.
  const int before = BIO_get_new_index();
  for (int i = 0; i < 300; ++i) {
    SecureChannel layered(new SocketChannel(kInvalidSocket));
  }
  // BIO_get_new_index itself uses up a number, so the difference is 1 when the channels take none
  // and 2 when they share one. One per channel would give 301.
  EXPECT_LE(BIO_get_new_index() - before, 2);
  // And a layered handshake still works after them.
  Trust(true);
  uint16_t port = 0;
  int lfd = Listen(&port);
  ASSERT_GE(lfd, 0);
  // "again\n" is six bytes; ServeEcho answers as soon as it has that many.
  std::thread serverThread(ServeEcho, lfd, Cert("server.pem"), size_t{6});
  Joiner joiner{serverThread};
  int fd = ConnectTo(port);
  ASSERT_GE(fd, 0);
  auto* lower = new SocketChannel(fd);
  lower->SetDrainLimit(2);
  {
    SecureChannel client(lower);
    client.SetWaitLimits(5000, 500);
    ASSERT_TRUE(client.SetServerName("localhost"));
    ASSERT_TRUE(client.Connect()) << Log();
    EXPECT_TRUE(WriteAll(&client, "again\n"));
    EXPECT_EQ(ReadLine(&client, 5000), "again\n");
  }
  serverThread.join();
  close(lfd);
}

TEST_F(TlsTest, ReadWaitsPendingBytesAndCloseNotification) {
  uint16_t port = 0;
  int lfd = Listen(&port);
  ASSERT_GE(lfd, 0);
  const std::string hundred(100, 'x');
  // The two promises fix the order: the client's empty read comes first, then the server writes,
  // and only then does the client read data.
  std::promise<void> sent, readDone;
  std::thread serverThread([&] {
    int fd = AcceptWithin(lfd, kToolMs);
    if (fd < 0) return;
    SecureChannel server(fd, Cert("server.pem").c_str());
    server.SetWaitLimits(5000, 200);
    server.SetDrainLimit(2);
    if (!server.Accept()) return;
    if (readDone.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready)
      return;
    WriteAll(&server, hundred);
    // Signalled before Close, because Close waits for the client's own notification and the client
    // is still waiting for this signal.
    sent.set_value();
    server.Close();  // close notification, then waits for the client's
  });
  Joiner joiner{serverThread};
  int fd = ConnectTo(port);
  ASSERT_GE(fd, 0);
  SecureChannel client(fd, nullptr);
  client.SetWaitLimits(5000, 200);
  client.SetDrainLimit(2);
  auto digest = CertDigest(Cert("srv.crt"));
  ASSERT_TRUE(client.SetPin(digest.data(), digest.size()));
  ASSERT_TRUE(client.Connect());

  char buf[128];
  // The server has sent no data yet, so the read gives up after its wait limit and reports
  // would-block, not an end of stream.
  int64_t n = client.Read(buf, sizeof(buf));
  EXPECT_EQ(n, -1);
  EXPECT_EQ(client.LastError(n), kChannelWouldBlock);
  readDone.set_value();
  ASSERT_EQ(sent.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

  std::string first = ReadUpTo(&client, 10, 5000);
  EXPECT_EQ(first, std::string(10, 'x'));
  // The rest of the record sits decrypted inside the channel, not on the socket.
  EXPECT_TRUE(client.HasPending());
  EXPECT_EQ(ReadUpTo(&client, 90, 5000), std::string(90, 'x'));
  EXPECT_FALSE(client.HasPending());
  int64_t last = -1;
  // The close notification may arrive after the data. A read that finds nothing yet returns -1, so
  // the loop tries again, up to 50 times, until it gets 0.
  for (int i = 0; i < 50 && last != 0; ++i) last = client.Read(buf, sizeof(buf));
  EXPECT_EQ(last, 0);
  EXPECT_EQ(client.LastError(last), 6u);  // the peer's close notification
  client.Close();
  EXPECT_FALSE(client.IsOpen());
  EXPECT_EQ(client.LastError(-1), kChannelNotOpen);
  serverThread.join();
  close(lfd);
}

TEST_F(TlsTest, PinAndServerNameArguments) {
  SecureChannel client(kInvalidSocket, nullptr);
  // One byte longer than the longest length taken here, 64, so the refused 65-byte row still
  // points at real memory.
  std::vector<uint8_t> bytes(65, 1);
  struct PinCase {
    const uint8_t* data;
    size_t len;
    bool taken;
  };
  for (const PinCase& c : std::vector<PinCase>{{bytes.data(), 65, false},
                                               {bytes.data(), 0, false},
                                               {nullptr, 32, false},
                                               {bytes.data(), 64, true},
                                               {bytes.data(), 32, true}}) {
    EXPECT_EQ(client.SetPin(c.data, c.len), c.taken) << c.len;
  }
  EXPECT_FALSE(client.SetServerName(nullptr));
  EXPECT_TRUE(client.SetServerName("host.example"));
  // No socket: the handshake cannot even start.
  EXPECT_FALSE(client.Connect());
  EXPECT_NE(Log().find("SSL: Failed to allocate SSL bio..."), std::string::npos);
  EXPECT_FALSE(client.Accept());
}

}  // namespace

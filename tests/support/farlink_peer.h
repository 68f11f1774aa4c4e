// A stand-in for the management server at the far end of the outward link: a
// TLS listener on 127.0.0.1 with a certificate of its own (pinned by the
// service and the worker), and framed requests and statuses over what it accepts.
#pragma once

#include <stdlib.h>
#include <sys/socket.h>
#include <cstdlib>

#include <cstdio>
#include <memory>
#include <string>

#include "PrimaryProtocol.pb.h"
#include "common/buffered_stream.h"
#include "common/control_messages.h"
#include "common/message_framing.h"
#include "common/secure_channel.h"
#include "common/socket_channel.h"
#include "platform/net.h"
#include "support/test_certs.h"
#include "support/test_util.h"

namespace farlinkpeer {

// A self-signed certificate: its folder, the file a listener loads, and its
// pin as the configuration file writes it ("AB:CD:...").
struct Cert {
  std::string dir;
  std::string combined;
  std::string pin;
};

inline std::string PinText(const std::string& digest) {
  std::string out;
  char piece[4];
  for (size_t i = 0; i < digest.size(); ++i) {
    std::snprintf(piece, sizeof(piece), "%02X", static_cast<unsigned char>(digest[i]));
    if (i) out += ':';
    out += piece;
  }
  return out;
}

// Certificate number `which` of the test program, made once by the openssl tool.
inline const Cert& TestCert(int which) {
  // The folders go when the test program ends.
  static struct Certs {
    Cert list[2];
    ~Certs() {
      for (const Cert& c : list)
        if (c.dir.rfind("/tmp/ferro-farlink-cert-", 0) == 0)
          std::system(("rm -rf '" + c.dir + "'").c_str());
    }
  } certs;
  Cert& c = certs.list[which & 1];
  if (c.dir.empty()) {
    char tmpl[] = "/tmp/ferro-farlink-cert-XXXXXX";
    c.dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    c.combined = c.dir + "/server.pem";
    if (testcerts::MakeSelfSigned(c.dir, which ? "vaelor-two" : "vaelor", c.combined, nullptr) ==
        0) {
      c.pin = PinText(testcerts::Sha256Pin(c.dir + "/cert.pem"));
    }
  }
  return c;
}

// One accepted connection with its framing.
class Link {
 public:
  explicit Link(DataChannel* channel) : channel_(channel), reader_(new MessageReader(channel)) {
    static_cast<BufferBackedSocketStream*>(reader_->Stream())->SetWaitLimits(0, 0);
  }
  DataChannel* Channel() { return channel_.get(); }
  // Cuts the connection as a failing network would: no goodbye, no waiting.
  void Drop() { net::Shutdown(channel_->NativeSocket(), SHUT_RDWR); }

  bool Send(const PrimaryProtocol::Request& r) { return SendRequest(channel_.get(), r, 5000) == 0; }
  bool Send(const PrimaryProtocol::Status& s) {
    return SendStatus(channel_.get(), s, nullptr, 0, 5000) == 0;
  }
  bool SendBytes(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      int64_t n = channel_->Write(bytes.data() + at, bytes.size() - at);
      if (n > 0) {
        at += static_cast<size_t>(n);
        continue;
      }
      if (channel_->LastError(n) != kChannelWouldBlock) return false;
      short rev = 0;
      net::PollOne(channel_->NativeSocket(), POLLOUT, 100, &rev);
    }
    return true;
  }
  // 0, 11 when nothing whole came within ms, or the reader's code (32: closed).
  uint32_t Read(PrimaryProtocol::Request* r, int ms) { return ReadFrame(r, ms, true); }
  uint32_t Read(PrimaryProtocol::Status* s, int ms) { return ReadFrame(s, ms, false); }
  // Raw bytes until n came, the peer closed or ms passed.
  std::string ReadBytes(size_t n, int ms) {
    std::string out;
    const void* data;
    int size;
    if (reader_->PeekBuffered(&data, &size) && size > 0) {
      out.assign(static_cast<const char*>(data), static_cast<size_t>(size));
      reader_->Stream()->Skip(size);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
      int64_t got = channel_->Read(buf, std::min(sizeof(buf), n - out.size()));
      if (got > 0) {
        out.append(buf, static_cast<size_t>(got));
        continue;
      }
      if (got == 0 || channel_->LastError(got) != kChannelWouldBlock) break;
      short rev = 0;
      net::PollOne(channel_->NativeSocket(), POLLIN, 20, &rev);
    }
    return out;
  }
  // True when the other end closes within ms.
  bool ClosedWithin(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char b;
    while (std::chrono::steady_clock::now() < until) {
      int64_t got = channel_->Read(&b, 1);
      if (got == 0) return true;
      if (got < 0 && channel_->LastError(got) != kChannelWouldBlock) return true;
      short rev = 0;
      net::PollOne(channel_->NativeSocket(), POLLIN, 20, &rev);
    }
    return false;
  }

 private:
  uint32_t ReadFrame(google::protobuf::MessageLite* m, int ms, bool request) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      uint32_t rc = request
                        ? ReceiveRequest(reader_.get(), static_cast<PrimaryProtocol::Request*>(m))
                        : ReceiveStatus(reader_.get(), static_cast<PrimaryProtocol::Status*>(m));
      if (rc == 0) {
        reader_->Reset();
        return 0;
      }
      if (rc != kChannelWouldBlock && rc != kChannelInterrupted) return rc;
      if (std::chrono::steady_clock::now() >= until) return kChannelWouldBlock;
      if (!reader_->HasBufferedData() && !channel_->HasPending()) {
        short rev = 0;
        net::PollOne(channel_->NativeSocket(), POLLIN, 20, &rev);
      }
    }
  }

  std::unique_ptr<DataChannel> channel_;
  std::unique_ptr<MessageReader> reader_;
};

// The listening management server; tls false makes a plain TCP listener.
class Server {
 public:
  explicit Server(const std::string& certificate, bool tls = true, uint16_t port = 0)
      : certificate_(certificate), tls_(tls) {
    net::ListenTcp("127.0.0.1", port, 16, &fd_);
  }
  bool Listening() const { return fd_ >= 0; }
  ~Server() { net::CloseSocket(fd_); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const { return net::LocalPort(fd_); }
  void SetCertificate(const std::string& certificate) { certificate_ = certificate; }
  // The next connection within ms, handshaken; null when none came or its handshake failed.
  std::unique_ptr<Link> Accept(int ms) {
    int s = testutil::AcceptWithin(fd_, ms);
    if (s < 0) return nullptr;
    if (!tls_) {
      SocketChannel* plain = new SocketChannel(s);
      plain->SetDrainLimit(0);
      return std::unique_ptr<Link>(new Link(plain));
    }
    SecureChannel* secure = new SecureChannel(s, certificate_.c_str());
    secure->SetDrainLimit(0);
    secure->SetWaitLimits(5000, 2000);
    if (!secure->HasContext() || !secure->Accept()) {
      delete secure;
      return nullptr;
    }
    return std::unique_ptr<Link>(new Link(secure));
  }

 private:
  std::string certificate_;
  bool tls_;
  int fd_ = -1;
};

// The text of "activefl.conf" for a server on 127.0.0.1.
inline std::string ConfigText(uint16_t port, const std::string& pin, bool enable = true,
                              const std::string& password = "link-password") {
  return "host=127.0.0.1\nport=" + std::to_string(port) + "\npassword=" + password +
         "\nenable=" + (enable ? "true" : "false") + "\nfingerprint=" + pin +
         "\ntenantuuid=tenant-7\n";
}

// For the fuzz programs: a listening TLS server with the first test certificate, its pin in
// `pin`; aborts when it cannot be made.
inline std::unique_ptr<Server> FuzzServer(std::string* pin) {
  net::IgnoreSigpipe();
  const Cert& cert = TestCert(0);
  if (cert.pin.empty()) std::abort();
  std::unique_ptr<Server> server(new Server(cert.combined));
  if (!server->Listening()) std::abort();
  *pin = cert.pin;
  return server;
}

// Takes the next link's hello, sends `bytes` as the server's answers and requests, takes what
// comes back as the server would, and drops the link.
inline void AnswerHello(Server* server, const uint8_t* bytes, size_t size) {
  std::unique_ptr<Link> link = server->Accept(3000);
  if (!link) return;
  PrimaryProtocol::Request hello;
  if (link->Read(&hello, 3000) == 0) {
    link->SendBytes(std::string(reinterpret_cast<const char*>(bytes), size));
    link->ReadBytes(1 << 20, 20);
  }
  link->Drop();
}

}  // namespace farlinkpeer

// Real loopback peers for the relay tests: connected socket pairs on
// 127.0.0.1, a framed endpoint that plays the management server or a worker,
// and progress records as a worker writes them.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "PrimaryProtocol.pb.h"
#include "common/buffered_stream.h"
#include "common/control_messages.h"
#include "common/message_framing.h"
#include "common/socket_channel.h"
#include "platform/net.h"
#include "progress_record.h"

namespace peers {

// Two connected channels over 127.0.0.1; the first goes to the relay.
inline bool Connected(DataChannel** relaySide, std::unique_ptr<SocketChannel>* testSide) {
  int lfd = -1;
  if (net::ListenTcp("127.0.0.1", 0, 1, &lfd) != 0) return false;
  int c = -1;
  bool ok = net::ConnectTcp("127.0.0.1", net::LocalPort(lfd), 5000, &c) == 0;
  int s = ok ? net::AcceptOne(lfd) : -1;
  net::CloseSocket(lfd);
  if (s < 0) {
    net::CloseSocket(c);
    return false;
  }
  SocketChannel* relay = new SocketChannel(s);
  relay->SetDrainLimit(0);
  *relaySide = relay;
  testSide->reset(new SocketChannel(c));
  (*testSide)->SetDrainLimit(0);
  return true;
}

// One framed end played by the test.
class Peer {
 public:
  Peer() = default;
  // Makes the pair; the relay's end is handed out.
  DataChannel* Open() {
    DataChannel* relay = nullptr;
    if (!Connected(&relay, &channel_)) return nullptr;
    reader_.reset(new MessageReader(channel_.get()));
    static_cast<BufferBackedSocketStream*>(reader_->Stream())->SetWaitLimits(1, 100);
    return relay;
  }
  // Connects to a listening service on 127.0.0.1 instead.
  bool Connect(uint16_t port) {
    int fd = -1;
    if (net::ConnectTcp("127.0.0.1", port, 3000, &fd) != 0) return false;
    channel_.reset(new SocketChannel(fd));
    channel_->SetDrainLimit(0);
    reader_.reset(new MessageReader(channel_.get()));
    static_cast<BufferBackedSocketStream*>(reader_->Stream())->SetWaitLimits(1, 100);
    return true;
  }
  SocketChannel* Channel() { return channel_.get(); }
  int Fd() { return channel_->NativeSocket(); }

  bool Send(const PrimaryProtocol::Request& request) {
    return SendRequest(channel_.get(), request) == 0;
  }
  bool SendStatusMsg(const PrimaryProtocol::Status& status) {
    return SendStatus(channel_.get(), status) == 0;
  }
  bool SendBytes(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    while (sent < n) {
      int64_t w = net::Send(Fd(), p + sent, n - sent, 0);
      if (w <= 0) {
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
          short rev;
          net::PollOne(Fd(), POLLOUT, 100, &rev);
          continue;
        }
        return false;
      }
      sent += static_cast<size_t>(w);
    }
    return true;
  }

  // 0 with a status, 11 when none came within ms, else the reader's code.
  uint32_t ReadStatus(PrimaryProtocol::Status* status, int ms) {
    return ReadFrame(status, ms, false);
  }
  uint32_t ReadRequest(PrimaryProtocol::Request* request, int ms) {
    return ReadFrame(request, ms, true);
  }

  // Raw bytes until n arrived, the peer closed or ms passed (buffered bytes of the reader first).
  std::string ReadBytes(size_t n, int ms) {
    std::string out;
    const void* data;
    int size;
    if (reader_->PeekBuffered(&data, &size) && size > 0) {
      out.assign(static_cast<const char*>(data), static_cast<size_t>(size));
      reader_->Stream()->Skip(size);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
      short rev = 0;
      if (net::PollOne(Fd(), POLLIN, 50, &rev) <= 0) continue;
      int64_t got = net::Recv(Fd(), buf, std::min(sizeof buf, n - out.size()), MSG_DONTWAIT);
      if (got == 0) break;
      if (got < 0) continue;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }

  // True when the relay closed its end within ms.
  bool ClosedWithin(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char b;
    while (std::chrono::steady_clock::now() < until) {
      short rev = 0;
      if (net::PollOne(Fd(), POLLIN, 50, &rev) <= 0) continue;
      int64_t got = net::Recv(Fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (got == 0) return true;
      if (got > 0) return false;
    }
    return false;
  }

 private:
  uint32_t ReadFrame(google::protobuf::MessageLite* message, int ms, bool request) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      uint32_t rc =
          request ? ReceiveRequest(reader_.get(), static_cast<PrimaryProtocol::Request*>(message))
                  : ReceiveStatus(reader_.get(), static_cast<PrimaryProtocol::Status*>(message));
      if (rc == 0) {
        reader_->Reset();
        return 0;
      }
      if (rc != 11 && rc != 4) return rc;
      if (std::chrono::steady_clock::now() >= until) return 11;
    }
  }

  std::unique_ptr<SocketChannel> channel_;
  std::unique_ptr<MessageReader> reader_;
};

// A peer thread that is joined however the test leaves its scope: a failed
// assertion must not end the whole run with an unjoined thread.
class PeerThread {
 public:
  template <typename F>
  explicit PeerThread(F&& body) : thread_(std::forward<F>(body)) {}
  ~PeerThread() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

struct Record {
  uint32_t disk = 0;
  uint64_t total = 0, done = 0, transferred = 0, wire = 0, position = 0;
  uint16_t port = 0, status = 0;
  uint8_t state = 0;
};

inline std::string Pack(const Record& r) {
  namespace pr = progress_record;
  std::string b(pr::kSize, '\0');
  uint64_t zero = 0;
  memcpy(&b[pr::kDiskId], &r.disk, 4);
  memcpy(&b[pr::kTotal], &r.total, 8);
  memcpy(&b[pr::kDone], &r.done, 8);
  memcpy(&b[pr::kTransferred], &r.transferred, 8);
  memcpy(&b[pr::kReserved], &zero, 8);
  memcpy(&b[pr::kWireBytes], &r.wire, 8);
  memcpy(&b[pr::kPosition], &r.position, 8);
  memcpy(&b[pr::kDataPort], &r.port, 2);
  memcpy(&b[pr::kFirstStatus], &r.status, 2);
  b[pr::kState] = static_cast<char>(r.state);
  return b;
}

}  // namespace peers

#pragma once
// A loopback relay between a sending worker and the receiving one's data port that reads the
// block channel packet by packet and lets a test rewrite whole block packets on the way: the
// forms a forger who holds the connection can make, not just a flipped byte.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/channel_format.h"
#include "platform/net.h"

namespace damage {

// One block packet as it travels: header fields, metadata area and payload.
struct Packet {
  uint32_t word = 0;  // flag and command bits; the length bits are set again when sent
  uint64_t sequence = 0;
  uint64_t index = 0;
  uint32_t uncompressed = 0;
  std::string metadata;
  std::string payload;
  bool Zero() const { return (word & channel_format::kZeroBit) != 0; }
};

class PacketRelay {
 public:
  // `edit` sees every block packet sent (all connections, in order) and may change it; it
  // returns true when it changed one.
  using Edit = std::function<bool(Packet*)>;
  PacketRelay(uint16_t to, Edit edit) : to_(to), edit_(std::move(edit)) {
    if (net::ListenTcp("127.0.0.1", 0, 16, &listen_) != 0) {
      listen_ = -1;
      return;
    }
    port_ = net::LocalPort(listen_);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~PacketRelay() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : pumps_) t.join();
    if (listen_ >= 0) close(listen_);
  }
  uint16_t Port() const { return port_; }
  bool Edited() const { return edited_; }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int in = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) continue;
      int out = -1;
      if (net::ConnectTcp("127.0.0.1", to_, 5000, &out) != 0) {
        close(in);
        continue;
      }
      pumps_.emplace_back([this, in, out] { Pump(in, out); });
    }
  }
  static bool SendAll(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t w = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (w <= 0) return false;
      done += size_t(w);
    }
    return true;
  }
  // Cuts whole units (the handshake, then packets) off the front of `buf` and sends them on.
  bool Forward(std::string* buf, bool* handshake_done, int out) {
    namespace cf = channel_format;
    while (buf->size() >= cf::kHeaderSize) {
      const auto* p = reinterpret_cast<const uint8_t*>(buf->data());
      const uint32_t word = cf::GetU32(p);
      const size_t length = word & cf::kLengthMask;
      if (length < cf::kHeaderSize) return SendAll(out, *buf) && (buf->clear(), true);
      if (buf->size() < length) return true;
      std::string unit = buf->substr(0, length);
      buf->erase(0, length);
      if (*handshake_done && length > cf::kHeaderSize) unit = Rewrite(unit);
      *handshake_done = true;
      if (!SendAll(out, unit)) return false;
    }
    return true;
  }
  std::string Rewrite(const std::string& unit) {
    namespace cf = channel_format;
    const auto* p = reinterpret_cast<const uint8_t*>(unit.data());
    Packet k;
    k.word = cf::GetU32(p) & ~cf::kLengthMask;
    k.sequence = cf::GetU64(p + cf::kHeaderSequence);
    k.index = cf::GetU64(p + cf::kHeaderBlockIndex);
    k.uncompressed = cf::GetU32(p + cf::kHeaderUncompressed);
    const size_t meta = cf::GetU16(p + cf::kHeaderMetadataLength);
    if (cf::kHeaderSize + meta > unit.size()) return unit;
    k.metadata = unit.substr(cf::kHeaderSize, meta);
    k.payload = unit.substr(cf::kHeaderSize + meta);
    {
      std::lock_guard<std::mutex> lk(edit_lock_);
      if (!edit_(&k)) return unit;
      edited_ = true;
    }
    std::string out(cf::kHeaderSize, '\0');
    auto* h = reinterpret_cast<uint8_t*>(&out[0]);
    const size_t total = cf::kHeaderSize + k.metadata.size() + k.payload.size();
    cf::PutU32(h, k.word | uint32_t(total));
    cf::PutU64(h + cf::kHeaderSequence, k.sequence);
    cf::PutU64(h + cf::kHeaderBlockIndex, k.index);
    cf::PutU32(h + cf::kHeaderUncompressed, k.uncompressed);
    cf::PutU16(h + cf::kHeaderMetadataLength, uint16_t(k.metadata.size()));
    return out + k.metadata + k.payload;
  }
  void Pump(int in, int out) {
    std::string pending;
    bool handshake_done = false;
    char buf[65536];
    bool open = true;
    while (open && !stop_) {
      pollfd p[2] = {{in, POLLIN, 0}, {out, POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int from = i == 0 ? in : out;
        const ssize_t n = recv(from, buf, sizeof buf, 0);
        if (n <= 0) {
          open = false;
          break;
        }
        if (i == 1) {
          open = SendAll(in, std::string(buf, size_t(n)));
        } else {
          pending.append(buf, size_t(n));
          open = Forward(&pending, &handshake_done, out);
        }
      }
    }
    shutdown(in, SHUT_RDWR);
    shutdown(out, SHUT_RDWR);
    close(in);
    close(out);
  }

  uint16_t to_;
  Edit edit_;
  std::mutex edit_lock_;
  std::atomic<bool> edited_{false};
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
};

}  // namespace damage

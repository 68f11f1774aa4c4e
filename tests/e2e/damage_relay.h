#pragma once
// A loopback relay for the damage campaign: it stands between a sending worker and the
// receiving one's data port and damages what is sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace damage {

// kStray is no relay's: the sending peer itself adds a record that belongs to no item.
enum class Damage { kNone, kFlip, kTruncate, kSwap, kReplay, kStray };

// The sent bytes of one block-channel connection cut into the handshake and whole packets. For
// a replay, the first block packet is kept, and the last one goes out as that first one again
// under the last one's sequence number and command (the finish bit): a genuine block of the
// job in another block's place.
class Replayer {
 public:
  // Takes sent bytes; gives what is to go on now.
  std::string Take(const char* data, size_t n) {
    pending_.append(data, n);
    std::string out;
    for (;;) {
      if (pending_.size() < kHeader) break;
      const size_t length = Word(pending_, 0) & 0x1FFFFFF;
      if (length < kHeader || pending_.size() < length) break;
      std::string packet = pending_.substr(0, length);
      pending_.erase(0, length);
      if (!handshake_done_) {
        handshake_done_ = true;
        out += packet;
      } else if (length == kHeader) {
        // A command packet: an empty finish ends the blocks, so the one held was the last.
        if ((Word(packet, 0) >> 29) == 3 && !held_.empty()) held_ = Replay(held_);
        out += held_ + packet;
        held_.clear();
      } else {
        // A block is held until the next packet tells whether it was the last.
        if (first_.empty()) first_ = packet;
        out += held_;
        held_.clear();
        if ((Word(packet, 0) >> 29) == 3)
          out += Replay(packet);
        else
          held_ = packet;
      }
    }
    return out;
  }
  int Replayed() const { return replayed_; }

 private:
  static constexpr size_t kHeader = 26;
  static uint32_t Word(const std::string& b, size_t at) {
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 |
           uint32_t(uint8_t(b[at + 2])) << 8 | uint8_t(b[at + 3]);
  }
  // The first block under `last`'s sequence number and command bits.
  std::string Replay(const std::string& last) {
    if (last == first_) return last;
    std::string again = first_;
    again[0] = char((uint8_t(again[0]) & 0x1F) | (uint8_t(last[0]) & 0xE0));
    again.replace(4, 8, last, 4, 8);
    ++replayed_;
    return again;
  }
  std::string pending_, first_, held_;
  bool handshake_done_ = false;
  int replayed_ = 0;
};

// A loopback relay between the sending worker and the receiving one's data port that flips
// one byte, or cuts the connection, at a given offset of every connection's sent bytes, or
// replays a block in another's place.
class Relay {
 public:
  Relay(uint16_t to, Damage damage, uint64_t at) : to_(to), damage_(damage), at_(at) {
    if (net::ListenTcp("127.0.0.1", 0, 16, &listen_) != 0) {
      listen_ = -1;
      return;
    }
    port_ = net::LocalPort(listen_);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~Relay() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : pumps_) t.join();
    if (listen_ >= 0) close(listen_);
  }
  uint16_t Port() const { return port_; }
  // Blocks sent again in another's place.
  int Replayed() const { return replayed_.load(); }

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
  void Pump(int in, int out) {
    uint64_t sent = 0;
    char buf[65536];
    bool open = true;
    Replayer replayer;
    std::string replayed;
    while (open && !stop_) {
      pollfd p[2] = {{in, POLLIN, 0}, {out, POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int from = i == 0 ? in : out, into = i == 0 ? out : in;
        ssize_t n = recv(from, buf, sizeof buf, 0);
        if (n <= 0) {
          open = false;
          break;
        }
        if (i == 0 && (damage_ == Damage::kFlip || damage_ == Damage::kTruncate) &&
            sent + uint64_t(n) > at_ && sent <= at_) {
          if (damage_ == Damage::kTruncate) {
            n = ssize_t(at_ - sent);
            open = false;
          } else {
            buf[at_ - sent] ^= 0x01;
          }
        }
        if (i == 0) sent += uint64_t(n);
        const char* from_buf = buf;
        if (i == 0 && damage_ == Damage::kReplay) {
          const int before = replayer.Replayed();
          replayed = replayer.Take(buf, size_t(n));
          replayed_ += replayer.Replayed() - before;
          from_buf = replayed.data();
          n = ssize_t(replayed.size());
        }
        for (ssize_t done = 0; done < n;) {
          const ssize_t w = send(into, from_buf + done, size_t(n - done), MSG_NOSIGNAL);
          if (w <= 0) {
            open = false;
            break;
          }
          done += w;
        }
      }
    }
    shutdown(in, SHUT_RDWR);
    shutdown(out, SHUT_RDWR);
    close(in);
    close(out);
  }

  uint16_t to_;
  Damage damage_;
  uint64_t at_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> replayed_{0};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
};

}  // namespace damage

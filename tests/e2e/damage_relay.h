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
#include <thread>
#include <vector>

#include "platform/net.h"

namespace damage {

// kStray is no relay's: the sending peer itself adds a record that belongs to no item.
enum class Damage { kNone, kFlip, kTruncate, kSwap, kStray };

// A loopback relay between the sending worker and the receiving one's data port that flips
// one byte, or cuts the connection, at a given offset of every connection's sent bytes.
class Relay {
 public:
  Relay(uint16_t to, Damage damage, uint64_t at) : to_(to), damage_(damage), at_(at) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listen_, 16) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~Relay() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : pumps_) t.join();
    if (listen_ >= 0) close(listen_);
  }
  uint16_t Port() const { return port_; }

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
        if (i == 0 && damage_ != Damage::kNone && sent + uint64_t(n) > at_ && sent <= at_) {
          if (damage_ == Damage::kTruncate) {
            n = ssize_t(at_ - sent);
            open = false;
          } else {
            buf[at_ - sent] ^= 0x01;
          }
        }
        if (i == 0) sent += uint64_t(n);
        for (ssize_t done = 0; done < n;) {
          const ssize_t w = send(into, buf + done, size_t(n - done), MSG_NOSIGNAL);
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
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
};

}  // namespace damage

// A small stand-in for the service on 127.0.0.1: it accepts a worker's
// connection, reads its attach request, sends it a job request, reads its
// progress records and cancels it. Also starts the real `qm` as a child.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PrimaryProtocol.pb.h"
#include "common/control_messages.h"
#include "common/message_framing.h"
#include "common/socket_channel.h"
#include "platform/net.h"
#include "progress_record.h"

namespace fakesvc {

// One decoded 57-byte progress record.
struct Record {
  uint32_t disk_id = 0;
  uint64_t total = 0, done = 0, transferred = 0, reserved = 0, wire_bytes = 0, position = 0;
  uint16_t data_port = 0, first_status = 0;
  uint8_t state = 0;
};

inline Record Decode(const uint8_t* p) {
  namespace pr = progress_record;
  Record r;
  memcpy(&r.disk_id, p + pr::kDiskId, 4);
  memcpy(&r.total, p + pr::kTotal, 8);
  memcpy(&r.done, p + pr::kDone, 8);
  memcpy(&r.transferred, p + pr::kTransferred, 8);
  memcpy(&r.reserved, p + pr::kReserved, 8);
  memcpy(&r.wire_bytes, p + pr::kWireBytes, 8);
  memcpy(&r.position, p + pr::kPosition, 8);
  memcpy(&r.data_port, p + pr::kDataPort, 2);
  memcpy(&r.first_status, p + pr::kFirstStatus, 2);
  memcpy(&r.state, p + pr::kState, 1);
  return r;
}

// Two connected TCP sockets on 127.0.0.1 (blocking).
inline bool LoopbackPair(int* a, int* b) {
  int lfd = -1;
  if (net::ListenTcp("127.0.0.1", 0, 1, &lfd) != 0) return false;
  uint16_t port = net::LocalPort(lfd);
  int c = -1;
  bool ok = net::ConnectTcp("127.0.0.1", port, 5000, &c) == 0;
  int s = ok ? net::AcceptOne(lfd) : -1;
  net::CloseSocket(lfd);
  if (!ok || s < 0) {
    net::CloseSocket(c);
    return false;
  }
  *a = c;
  *b = s;
  return true;
}

// Reads whole bytes from fd until `n` arrived, the peer closed or the time ran out.
inline std::vector<uint8_t> ReadBytes(int fd, size_t n, int timeout_ms) {
  std::vector<uint8_t> out;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  uint8_t buf[65536];
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    short rev = 0;
    if (net::PollOne(fd, POLLIN, static_cast<int>(left), &rev) <= 0) continue;
    int64_t got = net::Recv(fd, buf, std::min(sizeof buf, n - out.size()), MSG_DONTWAIT);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

class FakeService {
 public:
  FakeService() {
    net::IgnoreSigpipe();
    net::ListenTcp("127.0.0.1", 0, 4, &listen_fd_);
  }
  ~FakeService() {
    channel_.reset();
    net::CloseSocket(listen_fd_);
  }
  bool Listening() const { return listen_fd_ >= 0; }
  uint16_t Port() const { return net::LocalPort(listen_fd_); }

  // Accepts the worker's connection.
  bool Accept(int timeout_ms) {
    short rev = 0;
    if (net::PollOne(listen_fd_, POLLIN, timeout_ms, &rev) <= 0) return false;
    int fd = net::AcceptOne(listen_fd_);
    if (fd < 0) return false;
    fd_ = fd;
    channel_.reset(new SocketChannel(fd));
    channel_->SetDrainLimit(0);
    reader_.reset(new MessageReader(channel_.get()));
    return true;
  }
  // Reads the attach request; the code of ReceiveRequest.
  uint32_t ReadRequest(PrimaryProtocol::Request* request) {
    uint32_t rc;
    do {
      rc = ReceiveRequest(reader_.get(), request);
    } while (rc == 11 || rc == 4);
    reader_->Reset();
    return rc;
  }
  // Reads a status frame with the same reader (it may hold bytes already).
  uint32_t ReadStatus(PrimaryProtocol::Status* status) {
    uint32_t rc;
    do {
      rc = ReceiveStatus(reader_.get(), status);
    } while (rc == 11 || rc == 4);
    reader_->Reset();
    return rc;
  }
  uint32_t Send(const PrimaryProtocol::Request& request) {
    return SendRequest(channel_.get(), request);
  }
  // Reads progress records until the worker closes the channel or the time runs out.
  std::vector<Record> ReadRecordsUntilClosed(int timeout_ms) {
    std::vector<uint8_t> bytes;
    // bytes the framing reader may already hold are none: the worker sends
    // records only after the job request.
    bytes = ReadBytes(fd_, SIZE_MAX, timeout_ms);
    trailing = bytes.size() % progress_record::kSize;
    return DecodeAll(bytes);
  }
  // Reads exactly `count` records (the end record among them is not returned).
  std::vector<Record> ReadRecords(size_t count, int timeout_ms) {
    return DecodeAll(ReadBytes(fd_, count * progress_record::kSize, timeout_ms));
  }
  // The worker sent the end record: it ended its job by itself.
  bool ended = false;
  bool SendCancelByte() {
    uint8_t b = 1;
    return net::Send(fd_, &b, 1) == 1;
  }
  std::vector<Record> DecodeAll(const std::vector<uint8_t>& bytes) {
    std::vector<Record> out;
    for (size_t at = 0; at + progress_record::kSize <= bytes.size(); at += progress_record::kSize) {
      if (progress_record::IsEnd(bytes.data() + at))
        ended = true;
      else
        out.push_back(Decode(bytes.data() + at));
    }
    return out;
  }
  void CloseChannel() {
    reader_.reset();
    if (channel_) {
      net::Shutdown(fd_, SHUT_RDWR);
      channel_.reset();
    }
  }
  DataChannel* Channel() { return channel_.get(); }
  size_t trailing = 0;

 private:
  int listen_fd_ = -1;
  int fd_ = -1;
  std::unique_ptr<SocketChannel> channel_;
  std::unique_ptr<MessageReader> reader_;
};

// A started `qm` (or any program) in a working folder; stopped by pid.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
        const std::vector<std::string>& env = {}) {
    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(err_pipe[1], 2);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      if (chdir(cwd.c_str()) != 0) _exit(127);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(err_pipe[1]);
    err_fd_ = err_pipe[0];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (err_fd_ >= 0) close(err_fd_);
  }
  pid_t Pid() const { return pid_; }
  // Peak resident memory of the ended child in KiB (0 until Wait has reaped it).
  long MaxRssKib() const { return max_rss_kib_; }
  // Exit code, or -1 when it did not end in time (it is then killed), or
  // 128 + signal when a signal ended it.
  int Wait(int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    while (true) {
      struct rusage usage {};
      pid_t r = wait4(pid_, &status, WNOHANG, &usage);
      if (r == pid_) {
        max_rss_kib_ = static_cast<long>(usage.ru_maxrss);
        break;
      }
      if (std::chrono::steady_clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reaped_ = true;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
  }
  // Everything the child wrote to its standard error (after it ended).
  std::string Stderr() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(err_fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  pid_t pid_ = -1;
  long max_rss_kib_ = 0;
  int err_fd_ = -1;
  bool reaped_ = false;
};

inline std::string MakeTempDir(const char* tag) {
  std::string tmpl = std::string("/tmp/") + tag + "_XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  char* dir = mkdtemp(buf.data());
  return dir ? dir : "";
}

}  // namespace fakesvc

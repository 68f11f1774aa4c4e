// IPv4 ICMP echo socket of the ping handler. A raw socket where the process may
// open one (root, or root as its real id with the effective id raised for that
// call only); else a datagram ICMP socket (net.ipv4.ping_group_range), whose
// replies come without the IP header and whose identifier the kernel sets.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class IcmpSocket {
 public:
  IcmpSocket() = default;
  ~IcmpSocket() { Close(); }
  IcmpSocket(const IcmpSocket&) = delete;
  IcmpSocket& operator=(const IcmpSocket&) = delete;

  // 0, EPERM when the raised effective id could not be given back, or the errno of
  // the last socket attempt.
  int Open();
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  // True when received datagrams start with the IP header.
  bool Raw() const { return raw_; }
  int Native() const { return fd_; }

  // Sends an ICMP message to an IPv4 address (network order); 0 or errno.
  int Send(uint32_t address, const uint8_t* data, size_t length);
  // Waits up to timeoutMs for a datagram: 1 ready, 0 none, -1 failure (errno).
  int Wait(int timeoutMs);
  // Receives one datagram; its length, or -1 (errno). *from is the sender (network order),
  // *fromIPv4 false when the sender was no IPv4 address.
  int64_t Receive(uint8_t* buffer, size_t capacity, uint32_t* from, bool* fromIPv4);

 private:
  int fd_ = -1;
  bool raw_ = false;
};

// Resolves a host text: first as a numeric address only, then by name. IPv4 results
// (network order) go to *v4; *v6 counts the others. 0, or an errno-style code.
int ResolveHostAddresses(const std::string& host, std::vector<uint32_t>* v4, size_t* v6);

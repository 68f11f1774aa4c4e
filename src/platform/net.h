#pragma once
// Socket side of the OS layer: IPv4 TCP sockets, readiness polling, name
// resolution and socket options. Every socket made here is close-on-exec;
// every send uses MSG_NOSIGNAL so a closed peer never raises SIGPIPE.
// Functions that fail return -1 (or false) with errno set, unless said.

#include <netinet/in.h>
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace net {

// Ignores SIGPIPE for the whole process (idempotent).
void IgnoreSigpipe();

// New IPv4 TCP socket, close-on-exec, blocking.
int CreateTcpSocket();

bool SetNonBlocking(int fd, bool on = true);
bool SetCloseOnExec(int fd);
bool SetKeepAlive(int fd, bool on = true);
// SO_LINGER on with the given time in seconds.
bool SetLinger(int fd, int seconds);
// SO_REUSEADDR; a bind without it is already exclusive on Linux.
bool SetReuseAddress(int fd);
// Receive (receive = true) or send buffer size as the kernel reports it.
bool GetSocketBuffer(int fd, bool receive, int* size);
bool SetSocketBuffer(int fd, bool receive, int size);

// poll(2) through the current Env, so that tests can make it fail. Returns
// what poll returns; EINTR is not retried here.
int Poll(pollfd* fds, size_t n, int timeout_ms);

// Polls one descriptor. Returns > 0 when an event is reported (revents set),
// 0 on time-out, -1 on failure (errno; EINTR is not retried here).
int PollOne(int fd, short events, int timeout_ms, short* revents);

// Polls a table of descriptors (entries with fd -1 are ignored): what
// poll(2) returns, -1 with errno on failure (EINTR is not retried here).
int PollMany(pollfd* fds, size_t count, int timeout_ms);

// One recv/send; flags are added to MSG_NOSIGNAL for sends.
int64_t Recv(int fd, void* buffer, size_t length, int flags = 0);
int64_t Send(int fd, const void* buffer, size_t length, int flags = 0);

// shutdown/close; ignore a bad descriptor.
void Shutdown(int fd, int how);
void CloseSocket(int fd);

// Resolves a host name or dotted address to an IPv4 socket address.
// Returns 0 or an errno-style code (ENOENT when the name does not resolve).
int ResolveIPv4(const std::string& host, uint16_t port, sockaddr_in* out);

// True when the name resolves for TCP in any address family: first as a
// numeric address, then through the name service.
bool CanResolve(const std::string& host);

// Opens a listening IPv4 socket on address:port (empty address = any; port 0
// = any free port). Returns 0 and the socket, or errno (EADDRINUSE also when
// another socket took the port between bind and listen). `rebind_fixed_port`
// sets SO_REUSEADDR, only for a listener that must get its one fixed port back
// at restart: never for one that walks a range or takes any free port, since
// two such sockets may then bind one port before either listens.
int ListenTcp(const std::string& address, uint16_t port, int backlog, int* out_fd,
              bool rebind_fixed_port = false);

// Accepts one connection (close-on-exec); -1 with errno on failure.
int AcceptOne(int listen_fd, sockaddr_in* peer = nullptr);

// Connects to host:port, waiting at most timeout_ms; an optional source
// address is bound first. The socket comes back blocking and close-on-exec.
// Returns 0 and the socket, or an errno-style code (ETIMEDOUT on time-out).
// A readable cancel_fd (-1: none) ends the wait at once with ECANCELED.
int ConnectTcp(const std::string& host, uint16_t port, int timeout_ms, int* out_fd,
               const std::string& source_address = std::string(), int cancel_fd = -1);

// Port a socket is bound to (0 on failure).
uint16_t LocalPort(int fd);
// Dotted text of the peer's address (empty on failure).
std::string PeerAddress(int fd);
// True when the peer address is in 127.0.0.0/8.
bool IsLoopbackPeer(int fd);

// Polls several descriptors at once; returns as PollOne, revents set in `fds`.
int PollSet(struct pollfd* fds, size_t count, int timeout_ms);

// The local IPv4 address the system would send from toward host (a UDP socket
// is connected to it, nothing is sent), dotted; empty on any failure.
std::string LocalAddressToward(const std::string& host);

}  // namespace net

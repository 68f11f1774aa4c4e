// TLS form of the byte channel: a server or client end over its own socket,
// or a client end layered over another DataChannel through a custom BIO.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/socket_channel.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_method_st BIO_METHOD;
struct TlsVerifyRecord;
class ServerTlsContext;

// Verify locations of TLS peers, relative to the working folder.
constexpr char kTrustedFile[] = "trusted.pem";
constexpr char kTlsCipherList[] = "HIGH:!DES:!RC4:!3DES:!ADH:!PSK:!MD5:!EXP:!aNULL:!eNULL@STRENGTH";
constexpr char kChannelBioName[] = "SSLoverDataChannel";

// A context with this system's TLS settings: a server one holds the certificate chain and
// key of the PEM file. Null on failure; freed with SSL_CTX_free.
SSL_CTX* NewTlsContext(bool server, const char* certificatePath);

class SecureChannel : public SocketChannel {
 public:
  static constexpr int kHandshakeWaitMs = 60000;  // a handshake (a close: within the drain limit)
  static constexpr int kIoWaitMs = 4000;          // one Read/Write waiting for readiness
  static constexpr size_t kMaxPinLength = 64;
  static constexpr int kMaxChainDepth = 3;  // deepest certificate a pinned client takes
  static constexpr int kVerifyDepth = 4;

  // Over a connected socket: a server end with the PEM file holding the
  // certificate chain and key, a client end without one.
  SecureChannel(int socket, const char* certificatePath);
  // A server end whose certificate was loaded once for all its handshakes.
  SecureChannel(int socket, ServerTlsContext& shared);
  // Client end over another channel; takes ownership of it.
  explicit SecureChannel(DataChannel* lower);
  ~SecureChannel() override;

  // SHA-256 digest of the one leaf certificate the peer must present (1-64 bytes).
  bool SetPin(const uint8_t* digest, size_t length);
  // Name sent as server name indication; an unpinned client also checks the
  // peer's certificate against it (a dotted address is checked, not sent).
  bool SetServerName(const char* name);
  // Hands back the lower channel without closing it.
  DataChannel* DetachLower();

  bool Connect();
  bool Accept();

  int64_t Read(void* buffer, size_t length) override;
  int64_t Peek(void* buffer, size_t length) override;
  int64_t Write(const void* buffer, size_t length) override;
  // Sends the TLS goodbye, waits for the peer's and for its close, all within the drain limit.
  void Close() override;
  bool IsOpen() const override;
  bool HasPending() const override;
  uint32_t LastError(int64_t result) const override;
  int NativeSocket() const override;

  // False when the constructor could not set up the TLS context.
  bool HasContext() const { return ctx_ != nullptr; }
  // Shortens the waits (tests).
  void SetWaitLimits(int handshakeMs, int ioMs);
  // A descriptor (-1: none) whose readability ends every wait for the socket at
  // once, as a failure: a handshake with a silent peer can be given up.
  void SetCancelFd(int fd) { cancel_fd_ = fd; }

 private:
  int64_t ReadOrPeek(void* buffer, size_t length, bool peek);
  bool WaitReady(int sslError, int timeoutMs) const;
  bool RunHandshake(bool client);
  bool SetPeerIdentityCheck();
  void NoteFailure(int sslError);

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  TlsVerifyRecord* verify_ = nullptr;
  uint8_t* pin_ = nullptr;
  size_t pin_length_ = 0;
  bool broken_ = false;
  char* server_name_ = nullptr;
  DataChannel* lower_ = nullptr;
  BIO_METHOD* bio_method_ = nullptr;
  int handshake_wait_ms_ = kHandshakeWaitMs;
  int io_wait_ms_ = kIoWaitMs;
  int cancel_fd_ = -1;
  // What the last failed Read/Peek/Write met, for LastError.
  int last_ssl_error_ = 0;
  uint32_t last_sys_error_ = 0;
};

#include "common/secure_channel.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "common/logger.h"
#include "common/server_tls_context.h"
#include "platform/net.h"

// Carried by a pinned client's TLS connection for the pinning callback. It holds its own
// copy of the pin, so a later SetPin cannot pull the bytes from under a live connection.
struct TlsVerifyRecord {
  uint8_t pin[SecureChannel::kMaxPinLength];
  size_t pinLength;
  int maxDepth;
};

namespace {

int SockDataIndex() {
  static std::once_flag once;
  static int index = -1;
  std::call_once(once, [] {
    index = SSL_get_ex_new_index(0, const_cast<char*>("sockdata index"), nullptr, nullptr, nullptr);
  });
  return index;
}

// The process has few BIO type numbers (OpenSSL 3.0 lets them spill into the
// type flag bits): every layered channel's method shares one.
int ChannelBioType() {
  static std::once_flag once;
  static int type = BIO_TYPE_SOURCE_SINK;
  std::call_once(once, [] {
    int index = BIO_get_new_index();
    if (index > 0 && index <= 0xFF) type = index | BIO_TYPE_SOURCE_SINK;
  });
  return type;
}

bool IsAddressLiteral(const char* name) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, name, buf) == 1 || inet_pton(AF_INET6, name, buf) == 1;
}

const char* SideOf(int where) {
  if (where & SSL_ST_CONNECT) return "Connect";
  if (where & SSL_ST_ACCEPT) return "Accept";
  return "undefined";
}

void InfoCallback(const SSL* ssl, int where, int ret) {
  if (where & SSL_CB_LOOP) {
    LOG_DEBUG(LogSource::TlsTrace, "SSL: %s:%s", SideOf(where), SSL_state_string_long(ssl));
  } else if (where & SSL_CB_ALERT) {
    LOG_DEBUG(LogSource::TlsTrace, "SSL: alert %s:%s:%s", (where & SSL_CB_READ) ? "read" : "write",
              SSL_alert_type_string_long(ret), SSL_alert_desc_string_long(ret));
  } else if (where & SSL_CB_EXIT) {
    if (ret == 0) {
      LOG_DEBUG(LogSource::TlsTrace, "SSL: %s:failed in %s", SideOf(where),
                SSL_state_string_long(ssl));
    } else if (ret < 0) {
      LOG_DEBUG(LogSource::TlsTrace, "SSL: %s:error in %s", SideOf(where),
                SSL_state_string_long(ssl));
    }
  }
}

// Trusts exactly the leaf whose SHA-256 digest is pinned, whatever its issuer or dates.
int PinningCallback(int preverify, X509_STORE_CTX* store) {
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  int err = X509_STORE_CTX_get_error(store);
  int depth = X509_STORE_CTX_get_error_depth(store);
  SSL* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* rec =
      static_cast<const TlsVerifyRecord*>(ssl ? SSL_get_ex_data(ssl, SockDataIndex()) : nullptr);
  if (!rec || !cert) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  if (!preverify) {
    switch (err) {
      case X509_V_ERR_CERT_HAS_EXPIRED:
        LOG_DEBUG(LogSource::TlsTrace, "SSL: Certificate has expired...");
        break;
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        LOG_DEBUG(LogSource::TlsTrace, "SSL: Certificate is self-signed...");
        break;
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        LOG_DEBUG(LogSource::TlsTrace, "SSL: Unable to get local issuer certificate ...");
        break;
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        // OpenSSL 3 follows 20 with this one for the same lone leaf; the pin decides.
        break;
      default:
        LOG_DEBUG(LogSource::TlsTrace, "SSL: Certificate invalid (%d)...", err);
        return 0;
    }
    X509_STORE_CTX_set_error(store, X509_V_OK);
  }
  if (depth > rec->maxDepth) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_CHAIN_TOO_LONG);
    return 0;
  }
  if (depth == 0) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(cert, EVP_sha256(), md, &len) == 1 && len == rec->pinLength &&
        CRYPTO_memcmp(md, rec->pin, len) == 0) {
      return 1;
    }
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

// Channel BIO: OpenSSL's records travel through the lower DataChannel.
int ChannelBioWrite(BIO* bio, const char* data, int length) {
  if (!bio || !data || length < 1) return 0;
  auto* channel = static_cast<DataChannel*>(BIO_get_data(bio));
  if (!channel) return 0;
  BIO_clear_retry_flags(bio);
  int64_t n = channel->Write(data, static_cast<size_t>(length));
  if (n > 0) return static_cast<int>(n);
  if (channel->LastError(n) == kChannelWouldBlock) {
    BIO_set_retry_write(bio);
    return -1;
  }
  return 0;
}

int ChannelBioRead(BIO* bio, char* buffer, int length) {
  if (!bio || !buffer || length < 1) return 0;
  auto* channel = static_cast<DataChannel*>(BIO_get_data(bio));
  if (!channel) return 0;
  BIO_clear_retry_flags(bio);
  int64_t n = channel->Read(buffer, static_cast<size_t>(length));
  if (n > 0) return static_cast<int>(n);
  // 0 is the end of the stream: the error code is not looked at, it may be stale.
  if (n < 0 && channel->LastError(n) == kChannelWouldBlock) {
    BIO_set_retry_read(bio);
    return -1;
  }
  return 0;
}

long ChannelBioCtrl(BIO* bio, int cmd, long, void*) {
  if (!bio) return 0;
  auto* channel = static_cast<DataChannel*>(BIO_get_data(bio));
  if (!channel) return 0;
  switch (cmd) {
    case BIO_CTRL_PENDING:
      return channel->HasPending() ? 1 : 0;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_PUSH:
    case BIO_CTRL_POP:
    case BIO_CTRL_DUP:
      return 1;
    default:
      // Not "done" for the rest: OpenSSL 3 asks through here whether kernel TLS or
      // end of file are in effect, and a 1 would make it believe both.
      return 0;
  }
}

int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

SSL_CTX* NewTlsContext(bool server, const char* certificatePath) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (server) {
    if (SSL_CTX_use_certificate_chain_file(ctx, certificatePath) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, certificatePath, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      SSL_CTX_free(ctx);
      ERR_clear_error();
      return nullptr;
    }
  }
  // A missing trust file only means that an unpinned client trusts no one.
  SSL_CTX_load_verify_locations(ctx, kTrustedFile, nullptr);
  SSL_CTX_set_cipher_list(ctx, kTlsCipherList);
  // No renegotiation: a peer checked once is never checked again against changed settings.
  SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3 | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION |
                               SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // Writes behave like send(): partial counts, retried from wherever the caller's data now is.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  ERR_clear_error();
  return ctx;
}

SecureChannel::SecureChannel(int socket, const char* certificatePath) : SocketChannel(socket) {
  net::IgnoreSigpipe();  // OpenSSL's socket BIO writes without MSG_NOSIGNAL
  ctx_ = NewTlsContext(certificatePath != nullptr, certificatePath);
}

SecureChannel::SecureChannel(int socket, ServerTlsContext& shared) : SocketChannel(socket) {
  net::IgnoreSigpipe();
  ctx_ = shared.Acquire();
}

SecureChannel::SecureChannel(DataChannel* lower) : SocketChannel(kInvalidSocket), lower_(lower) {
  ctx_ = NewTlsContext(false, nullptr);
  bio_method_ = BIO_meth_new(ChannelBioType(), kChannelBioName);
  if (bio_method_) {
    BIO_meth_set_write(bio_method_, ChannelBioWrite);
    BIO_meth_set_read(bio_method_, ChannelBioRead);
    BIO_meth_set_ctrl(bio_method_, ChannelBioCtrl);
  }
}

SecureChannel::~SecureChannel() {
  Close();
  if (bio_method_) BIO_meth_free(bio_method_);
  delete lower_;
  lower_ = nullptr;
  std::free(pin_);
  std::free(server_name_);
}

bool SecureChannel::SetPin(const uint8_t* digest, size_t length) {
  if (!digest || length < 1 || length > kMaxPinLength) return false;
  std::free(pin_);
  pin_length_ = 0;
  pin_ = static_cast<uint8_t*>(std::malloc(length));
  if (!pin_) return false;
  std::memcpy(pin_, digest, length);
  pin_length_ = length;
  return true;
}

bool SecureChannel::SetServerName(const char* name) {
  if (!name) return false;
  char* copy = strdup(name);
  if (!copy) return false;
  std::free(server_name_);
  server_name_ = copy;
  return true;
}

DataChannel* SecureChannel::DetachLower() {
  DataChannel* lower = lower_;
  if (ssl_) {
    // The BIO points at the lower channel: the TLS state cannot outlive it.
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  lower_ = nullptr;
  return lower;
}

void SecureChannel::SetWaitLimits(int handshakeMs, int ioMs) {
  handshake_wait_ms_ = handshakeMs < 0 ? 0 : handshakeMs;
  io_wait_ms_ = ioMs < 0 ? 0 : ioMs;
}

bool SecureChannel::WaitReady(int sslError, int timeoutMs) const {
  if (sslError != SSL_ERROR_WANT_READ && sslError != SSL_ERROR_WANT_WRITE) return false;
  if (sslError == SSL_ERROR_WANT_READ && lower_ && lower_->HasPending()) return true;
  int fd = NativeSocket();
  if (fd == kInvalidSocket) return false;
  short events = sslError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
  const int64_t deadline = MonotonicMs() + timeoutMs;
  for (;;) {
    int64_t left = deadline - MonotonicMs();
    if (left < 0) left = 0;
    pollfd fds[2] = {{fd, events, 0}, {cancel_fd_, POLLIN, 0}};
    int r = net::Poll(fds, cancel_fd_ >= 0 ? 2 : 1, static_cast<int>(left));
    if (r > 0) return fds[0].revents != 0;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The safe form of an unpinned client: the chain must verify against the trust
// file and the leaf must name the peer (the server name, else the peer's address).
bool SecureChannel::SetPeerIdentityCheck() {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  if (server_name_ && *server_name_) {
    if (IsAddressLiteral(server_name_))
      return X509_VERIFY_PARAM_set1_ip_asc(param, server_name_) == 1;
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return X509_VERIFY_PARAM_set1_host(param, server_name_, 0) == 1;
  }
  if (lower_) return false;  // the socket leads to the proxy, not the peer
  std::string peer = net::PeerAddress(socket_);
  if (peer.empty()) return false;
  return X509_VERIFY_PARAM_set1_ip_asc(param, peer.c_str()) == 1;
}

bool SecureChannel::RunHandshake(bool client) {
  const int64_t deadline = MonotonicMs() + handshake_wait_ms_;
  for (;;) {
    ERR_clear_error();
    int r = client ? SSL_connect(ssl_) : SSL_accept(ssl_);
    if (r == 1) return true;
    int err = SSL_get_error(ssl_, r);
    int64_t left = deadline - MonotonicMs();
    if (left > 0 && WaitReady(err, static_cast<int>(left))) continue;
    if (client) {
      LOG_DEBUG(LogSource::TlsTrace, "SSL: Connect %d %d", r, err);
    } else {
      LOG_DEBUG(LogSource::TlsTrace, "SSL: Accept %d %d", r, err);
    }
    SSL_free(ssl_);
    ssl_ = nullptr;
    ERR_clear_error();
    return false;
  }
}

bool SecureChannel::Connect() {
  if (!ctx_ || ssl_) {
    LOG_DEBUG(LogSource::TlsTrace, "SSL: Memory allocation error...");
    return false;
  }
  ssl_ = SSL_new(ctx_);
  if (!ssl_) {
    LOG_DEBUG(LogSource::TlsTrace, "SSL: Failed to allocate SSL instance...");
    return false;
  }
  broken_ = false;
  if (pin_) {
    if (!verify_) verify_ = new (std::nothrow) TlsVerifyRecord();
    if (!verify_ || SSL_set_ex_data(ssl_, SockDataIndex(), verify_) != 1) {
      LOG_DEBUG(LogSource::TlsTrace, "SSL: Failed to allocate SSL instance...");
      SSL_free(ssl_);
      ssl_ = nullptr;
      return false;
    }
    std::memcpy(verify_->pin, pin_, pin_length_);
    verify_->pinLength = pin_length_;
    verify_->maxDepth = kMaxChainDepth;
    SSL_set_verify(ssl_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, PinningCallback);
  } else {
    SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
    if (!SetPeerIdentityCheck()) {
      LOG_DEBUG(LogSource::TlsTrace, "SSL: No peer name to verify...");
      SSL_free(ssl_);
      ssl_ = nullptr;
      return false;
    }
  }
  SSL_set_verify_depth(ssl_, kVerifyDepth);
  if (server_name_ && *server_name_ && !IsAddressLiteral(server_name_)) {
    SSL_set_tlsext_host_name(ssl_, server_name_);
  }
  SSL_set_info_callback(ssl_, InfoCallback);

  BIO* bio = nullptr;
  if (lower_) {
    if (!bio_method_) {
      LOG_DEBUG(LogSource::TlsTrace, "SSL: Memory allocation error...");
      SSL_free(ssl_);
      ssl_ = nullptr;
      return false;
    }
    bio = BIO_new(bio_method_);
    if (bio) {
      BIO_set_data(bio, lower_);
      BIO_set_flags(bio, 0);
      BIO_set_init(bio, 1);
    }
  } else if (socket_ != kInvalidSocket) {
    bio = BIO_new_socket(socket_, BIO_NOCLOSE);
  }
  if (!bio) {
    LOG_DEBUG(LogSource::TlsTrace, "SSL: Failed to allocate SSL bio...");
    SSL_free(ssl_);
    ssl_ = nullptr;
    return false;
  }
  SSL_set_bio(ssl_, bio, bio);
  return RunHandshake(true);
}

bool SecureChannel::Accept() {
  if (!ctx_) {
    LOG_DEBUG(LogSource::TlsTrace, "SSL: Memory allocation error...");
    return false;
  }
  if (socket_ == kInvalidSocket || lower_ || bio_method_ || ssl_) {
    LOG_DEBUG(LogSource::TlsTrace, "SSL: Invalid server channel...");
    return false;
  }
  ssl_ = SSL_new(ctx_);
  if (!ssl_) {
    LOG_DEBUG(LogSource::TlsTrace, "SSL: Failed to allocate SSL instance...");
    return false;
  }
  broken_ = false;
  SSL_set_info_callback(ssl_, InfoCallback);
  BIO* bio = BIO_new_socket(socket_, BIO_NOCLOSE);
  if (!bio) {
    LOG_DEBUG(LogSource::TlsTrace, "SSL: Failed to allocate SSL bio...");
    SSL_free(ssl_);
    ssl_ = nullptr;
    return false;
  }
  SSL_set_bio(ssl_, bio, bio);
  // No client certificate is asked for: the client proves itself by its token.
  return RunHandshake(false);
}

void SecureChannel::NoteFailure(int sslError) {
  last_ssl_error_ = sslError;
  if (sslError == SSL_ERROR_SYSCALL) {
    // errno may be unset or stale; never let a dead connection look transient.
    int e = errno;
    last_sys_error_ = (e == 0 || e == EAGAIN || e == EWOULDBLOCK || e == EINTR)
                          ? EPIPE
                          : static_cast<uint32_t>(e);
  }
}

int64_t SecureChannel::ReadOrPeek(void* buffer, size_t length, bool peek) {
  if (!ssl_ || broken_) return -1;
  if (length == 0) return 0;
  int len = length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
  for (;;) {
    ERR_clear_error();
    int n = peek ? SSL_peek(ssl_, buffer, len) : SSL_read(ssl_, buffer, len);
    if (n > 0) return n;
    int err = SSL_get_error(ssl_, n);
    NoteFailure(err);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) {
      broken_ = true;
      return -1;
    }
    if (err == SSL_ERROR_WANT_WRITE) {
      // A read that must send first (renegotiation, key update): go again once the socket takes
      // data.
      if (WaitReady(err, io_wait_ms_)) continue;
      return -1;
    }
    WaitReady(err, io_wait_ms_);
    return -1;
  }
}

int64_t SecureChannel::Read(void* buffer, size_t length) {
  return ReadOrPeek(buffer, length, false);
}

int64_t SecureChannel::Peek(void* buffer, size_t length) {
  return ReadOrPeek(buffer, length, true);
}

int64_t SecureChannel::Write(const void* buffer, size_t length) {
  if (!ssl_ || broken_) return -1;
  if (length == 0) return 0;
  int len = length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
  for (;;) {
    ERR_clear_error();
    int n = SSL_write(ssl_, buffer, len);
    if (n > 0) return n;
    int err = SSL_get_error(ssl_, n);
    NoteFailure(err);
    if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) {
      broken_ = true;
      return -1;
    }
    if (err == SSL_ERROR_WANT_READ) {
      if (WaitReady(err, io_wait_ms_)) continue;
      return -1;
    }
    WaitReady(err, io_wait_ms_);
    return -1;
  }
}

void SecureChannel::Close() {
  // The drain limit bounds the whole wait for the peer at close, its goodbye and its close
  // together: a peer that keeps its end open and never answers holds the close no longer.
  const int64_t start = MonotonicMs();
  const int64_t budget = static_cast<int64_t>(drain_seconds_) * 1000;
  if (ssl_) {
    if (!broken_) {
      const int64_t deadline = start + std::min<int64_t>(handshake_wait_ms_, budget);
      int zeroes = 0;
      for (;;) {
        ERR_clear_error();
        int r = SSL_shutdown(ssl_);
        if (r == 1) break;
        if (r == 0) {
          if (++zeroes > 2) break;  // the peer does not answer with its own notification
          continue;
        }
        int err = SSL_get_error(ssl_, r);
        LOG_DEBUG(LogSource::TlsTrace, "SSL: Shutdown %d %d", r, err);
        if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) break;
        int64_t left = deadline - MonotonicMs();
        if (left <= 0 || !WaitReady(err, static_cast<int>(left))) break;
      }
    }
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  delete verify_;
  verify_ = nullptr;
  if (ctx_) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  ERR_clear_error();
  if (lower_) lower_->Close();
  const int64_t left = budget - (MonotonicMs() - start);
  drain_seconds_ = left > 0 ? static_cast<int>(left / 1000) : 0;
  SocketChannel::Close();
}

bool SecureChannel::IsOpen() const { return ssl_ != nullptr; }

bool SecureChannel::HasPending() const {
  if (ssl_ && SSL_pending(ssl_) > 0) return true;
  // A lower TLS channel may hold bytes its socket no longer signals.
  return lower_ ? lower_->HasPending() : false;
}

uint32_t SecureChannel::LastError(int64_t) const {
  if (!ssl_) return kChannelNotOpen;
  switch (last_ssl_error_) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return kChannelWouldBlock;
    case SSL_ERROR_SYSCALL:
      return last_sys_error_;
    default:
      return static_cast<uint32_t>(last_ssl_error_);
  }
}

int SecureChannel::NativeSocket() const { return lower_ ? lower_->NativeSocket() : socket_; }

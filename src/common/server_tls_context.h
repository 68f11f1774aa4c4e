// A server's TLS context, loaded once from its PEM file and shared by every handshake:
// a handshake then needs no descriptor beyond its socket, which matters most when
// descriptors run short. A changed file is loaded again at the next handshake.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

class ServerTlsContext {
 public:
  explicit ServerTlsContext(std::string certificatePath);
  ~ServerTlsContext();
  ServerTlsContext(const ServerTlsContext&) = delete;
  ServerTlsContext& operator=(const ServerTlsContext&) = delete;

  // A reference of its own to the current context, or null when the file cannot be
  // loaded. The caller frees it with SSL_CTX_free.
  SSL_CTX* Acquire();

 private:
  struct FileKey {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const FileKey& o) const {
      return dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs;
    }
  };

  std::string path_;
  std::mutex lock_;
  SSL_CTX* ctx_ = nullptr;
  FileKey loaded_;
};

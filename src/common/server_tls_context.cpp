#include "common/server_tls_context.h"

#include <openssl/ssl.h>
#include <sys/stat.h>

#include <utility>

#include "common/secure_channel.h"
#include "platform/env.h"

ServerTlsContext::ServerTlsContext(std::string certificatePath)
    : path_(std::move(certificatePath)) {}

ServerTlsContext::~ServerTlsContext() {
  if (ctx_) SSL_CTX_free(ctx_);
}

SSL_CTX* ServerTlsContext::Acquire() {
  struct stat st;
  const bool known = Env::Current()->Stat(path_.c_str(), &st, true) == 0;
  FileKey key;
  if (known) {
    key.dev = st.st_dev;
    key.ino = st.st_ino;
    key.size = st.st_size;
    key.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  std::lock_guard<std::mutex> g(lock_);
  if (!ctx_ || (known && !(key == loaded_))) {
    // A file that cannot be read now (a shortage of descriptors, a rewrite under way) leaves
    // the last good context in use.
    if (SSL_CTX* fresh = NewTlsContext(true, path_.c_str())) {
      if (ctx_) SSL_CTX_free(ctx_);
      ctx_ = fresh;
      loaded_ = key;
    }
  }
  if (!ctx_) return nullptr;
  SSL_CTX_up_ref(ctx_);
  return ctx_;
}

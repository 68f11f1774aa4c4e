// Self-signed service certificate, its checks, and the host identifier.
#include "service/certificate.h"

#include <errno.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/file_ops.h"
#include "platform/env.h"
#include "service/key_bind.h"

namespace {

// These deleters let unique_ptr free the OpenSSL objects on every early return.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// 0, or 12 when the extension cannot be made or added.
int AddCertificateExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is given as both issuer and subject, as it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return 12;
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is freed whether or not the call succeeded.
  X509_EXTENSION_free(ext);
  return ok == 1 ? 0 : 12;
}

// Builds and signs the certificate; 0, 12 or 14.
int MakeCertificate(const char* cn, const char* country, PkeyPtr* keyOut, X509Ptr* certOut) {
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  if (!kctx) return 12;
  EVP_PKEY* raw = nullptr;
  bool generated = EVP_PKEY_keygen_init(kctx) == 1 &&
                   EVP_PKEY_CTX_set_rsa_keygen_bits(kctx, kCertificateKeyBits) == 1 &&
                   EVP_PKEY_keygen(kctx, &raw) == 1;
  EVP_PKEY_CTX_free(kctx);
  if (!generated) return 14;  // the default public exponent is 65537
  PkeyPtr key(raw);
  X509Ptr cert(X509_new());
  if (!cert) return 12;
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0);
  // The start lies 86400 s (one day) back, so a peer whose clock is a few hours slow does not find
  // the certificate not yet valid. The end counts from now, which makes the whole span 731 days.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kCertificateBackdateSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kCertificateLifetimeSeconds);
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return 14;
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(country), -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(cn), -1, -1, 0) != 1) {
    return 14;
  }
  // The issuer name is copied from the subject, so both entries must have been added before this.
  X509_set_issuer_name(cert.get(), name);
  AddCertificateExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddCertificateExtension(cert.get(), NID_netscape_comment, kCertificateComment);
  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature's length, hence the test for a positive value.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return 14;
  *keyOut = std::move(key);
  *certOut = std::move(cert);
  return 0;
}

}  // namespace

int GenerateCertificate(const char* path, const char* displayName, const char* country) {
  const char* cn = (displayName && *displayName) ? displayName : kCertificateCommonName;
  // Only a code of exactly two bytes is taken: "DE" stays, while "DEU", an empty string or null
  // becomes "US".
  std::string c = (country && std::strlen(country) == 2) ? country : "US";
  PkeyPtr key;
  X509Ptr cert;
  int rc = MakeCertificate(cn, c.c_str(), &key, &cert);
  // OpenSSL's error queue belongs to the thread; entries left in it could be taken for the failure
  // of a later TLS call.
  ERR_clear_error();
  if (rc != 0) return rc;
  BioPtr mem(BIO_new(BIO_s_mem()));
  if (!mem) return 12;
  // Text dump without version, serial, validity, public key and extensions.
  const unsigned long skip = X509_FLAG_NO_VERSION | X509_FLAG_NO_SERIAL | X509_FLAG_NO_VALIDITY |
                             X509_FLAG_NO_PUBKEY | X509_FLAG_NO_EXTENSIONS | X509_FLAG_NO_AUX;
  // Dump, key and certificate go into one memory buffer, so the file is replaced in a single step.
  // The key is written without encryption, since no cipher is passed.
  if (X509_print_ex(mem.get(), cert.get(), XN_FLAG_COMPAT, skip) != 1 ||
      PEM_write_bio_PrivateKey(mem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(mem.get(), cert.get()) != 1) {
    ERR_clear_error();
    return 12;
  }
  char* data = nullptr;
  // The pointer leads into the BIO's own memory and is valid only while mem lives.
  long size = BIO_get_mem_data(mem.get(), &data);
  int err = ReplaceSecretFile(path, data, static_cast<size_t>(size));
  // Wipes the plain private key from memory, after the file write has used it.
  OPENSSL_cleanse(data, static_cast<size_t>(size));
  return err;
}

// Shows only that both parts can be parsed; whether they belong together is tested by
// CheckCertificateFile.
int TestCertificateFile(const char* path) {
  BioPtr in(BIO_new_file(path, "r"));
  if (!in) {
    ERR_clear_error();
    return 2;
  }
  X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr);
  bool ok = cert != nullptr;
  X509_free(cert);
  if (ok) {
    // Reading the certificate moved past the key, which GenerateCertificate writes before it, so
    // the search must start again from the top.
    BIO_reset(in.get());
    static char kNoPassword[] = "";
    // With a non-null last argument and no callback, OpenSSL does not ask for a password on the
    // terminal, where a service would hang.
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, kNoPassword);
    ok = key != nullptr;
    EVP_PKEY_free(key);
  }
  ERR_clear_error();
  return ok ? 0 : 22;
}

namespace {
// Answers OpenSSL's password request at once, so an encrypted key cannot make the check wait for
// terminal input.
int EmptyPassword(char*, int, int, void*) { return 0; }
}  // namespace

int CheckCertificateFile(const char* path) {
  struct stat st;
  // Falls back to ENOENT so that a failed stat can never be returned as 0, which means success.
  if (StatRetry(path, &st) != 0) return errno ? errno : ENOENT;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return kCertNoContext;
  SSL_CTX_set_default_passwd_cb(ctx, EmptyPassword);
  int rc = 0;
  if (SSL_CTX_use_certificate_chain_file(ctx, path) != 1) {
    rc = kCertBadChain;
  } else {
    // The key is read on its own first: loading it into the context already fails
    // when it belongs to another certificate, which is a different answer.
    EVP_PKEY* key = nullptr;
    BioPtr in(BIO_new_file(path, "r"));
    if (in) key = PEM_read_bio_PrivateKey(in.get(), nullptr, EmptyPassword, nullptr);
    // Also reached when the file could not be opened a second time, as key is still null then.
    if (!key) {
      rc = kCertBadKey;
    } else if (SSL_CTX_use_PrivateKey(ctx, key) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      rc = kCertKeyMismatch;
    }
    // The context holds its own reference to the key, so this one is released in every case; null
    // is allowed.
    EVP_PKEY_free(key);
  }
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return rc;
}

// "de_DE.UTF-8" gives "DE"; "C" and null give "US". The case is kept, so "en_us" gives "us".
std::string CountryFromLang(const char* lang) {
  if (lang) {
    const char* u = std::strchr(lang, '_');
    if (u && u[1] && u[2] && std::isalpha(static_cast<unsigned char>(u[1])) &&
        std::isalpha(static_cast<unsigned char>(u[2]))) {
      return std::string(u + 1, 2);
    }
  }
  return "US";
}

std::string StripVmwarePrefix(const std::string& serial) {
  static const char kPrefix[] = "VMware-";
  const size_t n = sizeof(kPrefix) - 1;
  if (serial.size() > n && serial.compare(0, n, kPrefix) == 0) return serial.substr(n);
  return serial;
}

// Gives an empty string when the program is missing or cannot be started. The exit status is not
// looked at: the id is whatever was printed first, so the output "VMware-56 4d" and a line end
// gives "56 4d".
std::string ReadHostId(const char* program) {
  Env* env = Env::Current();
  struct stat st;
  if (!program || env->Stat(program, &st, true) != 0) return std::string();
  SpawnOptions opts;
  opts.argv = {program, "id"};
  opts.want_stdout_pipe = true;
  int out = -1;
  pid_t pid = env->Spawn(opts, &out, nullptr);
  if (pid < 0) return std::string();
  std::string text;
  char buf[512];
  bool cut = false;
  for (;;) {
    ssize_t n = env->Read(out, buf, sizeof(buf));
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      if (text.size() > 4096) {  // only the first line matters
        cut = true;
        break;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  // Closed before the wait, so a child that is still writing gets a broken pipe instead of
  // blocking on a full one.
  env->Close(out);
  // A child whose output was cut off may never end by itself, and the wait below would then not
  // return.
  if (cut) env->Kill(pid, SIGKILL);
  int status = 0;
  // Reaps the child so that no zombie is left; a signal only restarts the wait.
  while (env->WaitPid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  size_t eol = text.find_first_of("\r\n");
  if (eol != std::string::npos) text.resize(eol);
  return StripVmwarePrefix(text);
}

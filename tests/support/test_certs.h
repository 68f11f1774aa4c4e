// Self-signed certificates for tests that pin a TLS peer: made by the real openssl tool and
// pinned by the SHA-256 digest of their DER form.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "common/spawned_tool.h"
#include "support/test_util.h"

namespace testcerts {

using testutil::ReadFile;

// A P-256 key and a self-signed certificate for `cn` in dir ("key.pem", "cert.pem"), and both
// in one file at `combined` as a listening side loads them. Returns openssl's exit status; its
// output goes to *output when given.
inline int MakeSelfSigned(const std::string& dir, const std::string& cn,
                          const std::string& combined, std::string* output) {
  SpawnedTool tool({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir + "/key.pem", "-out",
                    dir + "/cert.pem", "-subj", "/CN=" + cn, "-days", "2"},
                   true);
  const int rc = tool.Finish(60000);
  if (output) *output = tool.Output();
  if (rc == 0) std::ofstream(combined) << ReadFile(dir + "/cert.pem") << ReadFile(dir + "/key.pem");
  return rc;
}

// The SHA-256 digest of the first certificate in a PEM file, as a pinning peer holds it; empty
// when none can be read.
inline std::string Sha256Pin(const std::string& pem) {
  FILE* f = fopen(pem.c_str(), "r");
  if (f == nullptr) return "";
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  if (cert == nullptr) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool ok = X509_digest(cert, EVP_sha256(), md, &len) == 1;
  X509_free(cert);
  return ok ? std::string(reinterpret_cast<char*>(md), len) : std::string();
}

}  // namespace testcerts

// The service's TLS certificate ("certificate.pem") and the host identifier of ping replies.
#pragma once

#include <cstdint>
#include <string>

constexpr char kCertificateFile[] = "certificate.pem";
constexpr char kCertificateCommonName[] = "Ostrel Backup & Replication Ferrovan";
constexpr char kCertificateComment[] = "Automatically generated certificate";
constexpr int kCertificateKeyBits = 2048;
constexpr long kCertificateBackdateSeconds = 86400;
constexpr long kCertificateLifetimeSeconds = 63072000;  // 730 days

// Results of TestCertificateFile beyond errno values.
constexpr int kCertNoContext = 12;
constexpr int kCertBadChain = 250;
constexpr int kCertBadKey = 251;
constexpr int kCertKeyMismatch = 252;

// Writes a new self-signed certificate and its key to `path`, created 0600 (owner
// only; the caller may chown it): text dump, private key PEM, certificate PEM.
// `displayName` is the subject CN (empty: kCertificateCommonName), `country` the two-letter
// code. Returns 0, 12 (no memory), 14 (key, certificate or signature failed) or an errno
// of the file write. An existing file is replaced only through a temporary file.
int GenerateCertificate(const char* path, const char* displayName, const char* country);
// 0 when both a PEM certificate and a PEM private key can be read from the file,
// 2 when it cannot be opened, 22 otherwise.
int TestCertificateFile(const char* path);
// The "-c" check: the errno of a failed stat, 12, 250 (chain), 251 (key), 252 (mismatch), or 0.
int CheckCertificateFile(const char* path);
// Country from a LANG value: the two characters after '_', else "US".
std::string CountryFromLang(const char* lang);
// Host id as the Linux build reads it: first line of `program id` output, "VMware-" dropped.
std::string ReadHostId(const char* program = "scripts/utils.sh");
// The "VMware-" rule alone: the prefix is dropped only when something follows it.
std::string StripVmwarePrefix(const std::string& serial);

// The generated certificate read back by openssl x509, the certificate checks, the
// country and host-id rules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/spawned_tool.h"
#include "engine_fixture.h"

using enginetest::TempFolder;

namespace {

mode_t ModeOf(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 ? (st.st_mode & 0777) : 0;
}

std::string Section(const std::string& pem, const char* begin, const char* end) {
  size_t a = pem.find(begin);
  size_t b = pem.find(end, a == std::string::npos ? 0 : a);
  if (a == std::string::npos || b == std::string::npos) return std::string();
  return pem.substr(a, b + std::strlen(end) - a) + "\n";
}

TEST(CertificateTest, GeneratedCertificateAsOpensslReadsIt) {
  TempFolder dir;
  ASSERT_EQ(GenerateCertificate("certificate.pem", nullptr, "DE"), 0);
  EXPECT_EQ(ModeOf("certificate.pem"), 0600u) << "the file holds the private key";
  const std::string pem = ReadWholeFile("certificate.pem");
  // Text dump first, then the key, then the certificate.
  size_t dump = pem.find("Certificate:");
  size_t key = pem.find("-----BEGIN PRIVATE KEY-----");
  size_t cert = pem.find("-----BEGIN CERTIFICATE-----");
  ASSERT_NE(dump, std::string::npos);
  ASSERT_NE(key, std::string::npos);
  ASSERT_NE(cert, std::string::npos);
  EXPECT_LT(dump, key);
  EXPECT_LT(key, cert);
  EXPECT_EQ(pem.find("Validity"), std::string::npos) << "the dump leaves validity out";
  EXPECT_EQ(pem.find("Public-Key"), std::string::npos);

  SpawnedTool x509(
      {"/usr/bin/openssl", "x509", "-in", "certificate.pem", "-noout", "-text", "-dates"});
  ASSERT_EQ(x509.Finish(10000), 0);
  const std::string& text = x509.Output();
  for (const char* want :
       {"Version: 3 (0x2)", "Serial Number: 0", "sha256WithRSAEncryption", "Public-Key: (2048 bit)",
        "Exponent: 65537", "Subject: C = DE, CN = Ostrel Backup & Replication Ferrovan",
        "Issuer: C = DE, CN = Ostrel Backup & Replication Ferrovan",
        "X509v3 Basic Constraints: critical", "CA:FALSE", "Netscape Comment",
        "Automatically generated certificate"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  // 730 days of validity, starting a day back.
  SpawnedTool ends({"/usr/bin/openssl", "x509", "-in", "certificate.pem", "-noout", "-checkend",
                    std::to_string(63072000 - 86400 - 600)});
  EXPECT_EQ(ends.Finish(10000), 0);
  SpawnedTool ended({"/usr/bin/openssl", "x509", "-in", "certificate.pem", "-noout", "-checkend",
                     std::to_string(63072000 + 600)});
  EXPECT_EQ(ended.Finish(10000), 1);
  SpawnedTool verify({"/usr/bin/openssl", "verify", "-CAfile", "certificate.pem", "-no-CApath",
                      "-partial_chain", "certificate.pem"});
  EXPECT_EQ(verify.Finish(10000), 0) << verify.Output();

  EXPECT_EQ(TestCertificateFile("certificate.pem"), 0);
  EXPECT_EQ(CheckCertificateFile("certificate.pem"), 0);
}

TEST(CertificateTest, ChecksOfIncompleteAndMismatchedFiles) {
  TempFolder dir;
  ASSERT_EQ(GenerateCertificate("a.pem", nullptr, "US"), 0);
  ASSERT_EQ(GenerateCertificate("b.pem", "Other", "FR"), 0);
  const std::string a = ReadWholeFile("a.pem");
  const std::string b = ReadWholeFile("b.pem");
  const std::string keyA = Section(a, "-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----");
  const std::string certA = Section(a, "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----");
  const std::string certB = Section(b, "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----");
  ASSERT_FALSE(keyA.empty());
  ASSERT_FALSE(certA.empty());
  struct Case {
    const char* name;
    std::string content;
    int test;   // TestCertificateFile
    int check;  // CheckCertificateFile
  } cases[] = {
      {"certificate only", certA, 22, 251},
      {"key only", keyA, 22, 250},
      {"key of another certificate", keyA + certB, 0, 252},
      {"garbage", "not a pem file\n", 22, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    enginetest::WriteFile("c.pem", c.content);
    EXPECT_EQ(TestCertificateFile("c.pem"), c.test);
    EXPECT_EQ(CheckCertificateFile("c.pem"), c.check);
    EXPECT_EQ(ReadWholeFile("c.pem"), c.content) << "checks never change the file";
  }
  EXPECT_EQ(TestCertificateFile("missing.pem"), 2);
  EXPECT_EQ(CheckCertificateFile("missing.pem"), ENOENT);
}

TEST(CertificateTest, CountryAndHostIdRules) {
  struct Lang {
    const char* lang;
    const char* country;
  } langs[] = {{"de_DE.UTF-8", "DE"}, {"en_GB", "GB"}, {"C", "US"},    {"POSIX", "US"}, {"", "US"},
               {"xx_", "US"},         {"xx_1", "US"},  {nullptr, "US"}};
  for (const Lang& l : langs)
    EXPECT_EQ(CountryFromLang(l.lang), l.country) << (l.lang ? l.lang : "(null)");

  struct Serial {
    const char* in;
    const char* out;
  } serials[] = {{"VMware-42 1a 2b", "42 1a 2b"},
                 {"VMware-", "VMware-"},
                 {"ABC123", "ABC123"},
                 {"", ""},
                 {"vmware-x", "vmware-x"}};
  for (const Serial& s : serials) EXPECT_EQ(StripVmwarePrefix(s.in), s.out) << s.in;
}

TEST(CertificateTest, HostIdIsTheFirstLineOfTheScript) {
  TempFolder dir;
  ASSERT_EQ(mkdir("scripts", 0755), 0);
  struct Case {
    const char* body;
    const char* id;
  } cases[] = {
      {"#!/bin/sh\n[ \"$1\" = id ] && printf 'VMware-56 4d\\nsecond line\\n'\n", "56 4d"},
      {"#!/bin/sh\necho SERIAL-1\n", "SERIAL-1"},
      {"#!/bin/sh\nexit 3\n", ""},
  };
  for (const Case& c : cases) {
    enginetest::WriteFile("scripts/utils.sh", c.body, 0755);
    EXPECT_EQ(ReadHostId(), c.id) << c.body;
  }
  EXPECT_EQ(ReadHostId("scripts/missing.sh"), "");
}

}  // namespace

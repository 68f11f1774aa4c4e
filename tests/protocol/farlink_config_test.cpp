// The outward link's configuration text and certificate fingerprints.
#include <gtest/gtest.h>

#include <string>

#include "farlink_config.h"

namespace {

// Builds kFingerprintBytes pairs joined by colons, the second digit counting from 0 to 9 and round
// again: "a0:a1:...:a9:a0:...". With 32 pairs the text is 95 characters long and ends in "a1",
// which the tests below use for positions and expected bytes.
std::string Fingerprint(char digit = 'a') {
  std::string out;
  for (size_t i = 0; i < kFingerprintBytes; ++i) {
    if (i) out += ':';
    out += digit;
    out += static_cast<char>('0' + i % 10);
  }
  return out;
}

TEST(FarlinkConfig, ReadsEveryKeyAndDropsCarriageReturns) {
  FarlinkConfig c;
  // The text also carries an unknown key and a line without '=', and neither may make the parse
  // fail.
  const std::string text =
      "host=vaelor.example\r\nport=8443\r\npassword=p=w\r\nenable=true\r\nfingerprint=" +
      Fingerprint() + "\r\ntenantuuid=T1\r\nunknown=1\r\nno separator\r\n";
  ASSERT_EQ(ParseFarlinkConfig(text, &c), kFarlinkConfigOk);
  EXPECT_EQ(c.host, "vaelor.example");
  EXPECT_EQ(c.port, 8443);
  EXPECT_EQ(c.password, "p=w");  // only the first '=' separates
  EXPECT_TRUE(c.enable);
  EXPECT_EQ(c.fingerprint, Fingerprint());
  EXPECT_EQ(c.tenantuuid, "T1");
}

TEST(FarlinkConfig, TableOfFiles) {
  const std::string fp = "fingerprint=" + Fingerprint() + "\n";
  // The enable and port columns apply to incomplete files too, since the parser still hands over
  // what it could read.
  struct Case {
    std::string text;
    uint32_t result;
    bool enable;
    int port;
  } cases[] = {
      {"host=h\nport=1\n" + fp, kFarlinkConfigOk, false, 1},
      {"host=h\nport=1\nenable=True\n" + fp, kFarlinkConfigOk, false, 1},  // only "true" enables
      {"host=h\nport=1\nenable=true\r\n" + fp, kFarlinkConfigOk, true,
       1},  // CR dropped from the value
      {"host\r=h\nport\r=7\nenable\r=true\n" + fp, kFarlinkConfigOk, true, 7},  // and from the key
      {"host=h\nport=1\n", kFarlinkConfigIncomplete, false, 1},                 // no fingerprint
      {"port=1\n" + fp, kFarlinkConfigIncomplete, false, 1},                    // no host
      {"host=h\nport=0\n" + fp, kFarlinkConfigIncomplete, false, 0},
      {"host=h\nport=x\n" + fp, kFarlinkConfigIncomplete, false, 0},
      {"host=h\nport=65536\n" + fp, kFarlinkConfigIncomplete, false, 0},  // never cut to 16 bits
      {"host=h\nport=99999999999999999999\n" + fp, kFarlinkConfigIncomplete, false, 0},
      {"host=h\nport=-5\n" + fp, kFarlinkConfigIncomplete, false, 0},
      {"host=h\nport= 65535x\n" + fp, kFarlinkConfigOk, false, 65535},  // read as atoi reads it
      {"host=a\nport=2\nhost=b\nport=3\n" + fp, kFarlinkConfigOk, false, 3},  // later lines win
      {"HOST=h\nport=1\n" + fp, kFarlinkConfigIncomplete, false, 1},  // keys are case-sensitive
  };
  for (const Case& k : cases) {
    FarlinkConfig c;
    EXPECT_EQ(ParseFarlinkConfig(k.text, &c), k.result) << k.text;
    // Checked whatever the result was: a file without a fingerprint is incomplete but still yields
    // port 1, while an unusable port yields 0.
    EXPECT_EQ(c.enable, k.enable) << k.text;
    EXPECT_EQ(c.port, k.port) << k.text;
  }
}

TEST(FarlinkConfig, WrittenTextReadsBackTheSame) {
  FarlinkConfig c;
  c.host = "10.1.2.3";
  c.port = 4443;
  c.password = "secret";
  c.fingerprint = Fingerprint('F');
  c.tenantuuid = "tenant";
  // The enable value written comes from the second argument, not from the struct, whose own enable
  // was not set here.
  const std::string text = FormatFarlinkConfig(c, true);
  // No line break follows the last entry, so reading back also proves that the parser takes an
  // unterminated final line.
  EXPECT_EQ(text, "host=10.1.2.3\r\nport=4443\r\npassword=secret\r\nenable=true\r\nfingerprint=" +
                      Fingerprint('F') + "\r\ntenantuuid=tenant");
  FarlinkConfig back;
  ASSERT_EQ(ParseFarlinkConfig(text, &back), kFarlinkConfigOk);
  EXPECT_EQ(back.host, c.host);
  EXPECT_EQ(back.port, c.port);
  EXPECT_EQ(back.password, c.password);
  EXPECT_TRUE(back.enable);
  EXPECT_EQ(back.fingerprint, c.fingerprint);
  EXPECT_EQ(back.tenantuuid, c.tenantuuid);
  EXPECT_NE(FormatFarlinkConfig(c, false).find("enable=false\r\n"), std::string::npos);
}

TEST(FarlinkConfig, FingerprintIsExactly32TwoDigitBytes) {
  uint8_t out[kFingerprintBytes];
  ASSERT_TRUE(ParseFingerprint(Fingerprint('a'), out));
  // The pairs are hex, so "a0" becomes 0xa0, and the last pair has index 31, giving 0xa1. The
  // upper-case run below shows that both letter cases are accepted.
  EXPECT_EQ(out[0], 0xa0);
  EXPECT_EQ(out[31], 0xa1);
  ASSERT_TRUE(ParseFingerprint(Fingerprint('B'), out));
  EXPECT_EQ(out[1], 0xb1);
  const std::string good = Fingerprint();
  // Several entries keep the correct length of 95 characters, so a length check alone would let
  // them through. In the one-digit case, dropping a character at the front is balanced by the "0"
  // added at the end.
  const std::string refused[] = {
      "",
      good.substr(3),                          // 31 bytes
      good + ":00",                            // 33 bytes
      good + ":",                              // trailing separator
      good.substr(0, 94) + "g",                // a letter that is no hex digit
      "a:" + good.substr(3) + "0",             // one-digit piece
      std::string(good).replace(2, 1, "-"),    // other separator
      std::string(good).replace(0, 3, "abc"),  // three digits and no separator
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(ParseFingerprint(text, out)) << text;
  }
  // The output array has room for kFingerprintBytes bytes, so a much longer list of well-formed
  // pieces has to be refused, not stored.
  std::string pieces65;
  for (int i = 0; i < 65; ++i) pieces65 += (i ? ":" : "") + std::string("ab");
  EXPECT_FALSE(ParseFingerprint(pieces65, out));
}

}  // namespace

/*
 * Turns raw message values into verdicts or usable numbers: a status code with 0 for accepted, a
 * bool, a kind, or a size with its default filled in. No state is kept between calls. JVM options
 * pass the prohibited fragments first and the allow-list second, while names rely on IsPlainName.
 * GetChainCipherTexts needs the cipher parameters already in the endpoint, for instance from
 * RestoreCipherParams. Pointers handed back point into the caller's message and last only while it
 * stays unchanged.
 */
#include "primary_rules.h"

#include <cctype>
#include <cstring>

#include "name_rules.h"
#include "primary_constants.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// 1 to 10 digits, then an optional unit letter; nothing else.
// Advances *i over digits; returns how many there were.
std::size_t SkipDigits(const std::string& s, std::size_t* i) {
  std::size_t start = *i;
  while (*i < s.size() && IsDigit(s[*i])) ++*i;
  return *i - start;
}

// The unit must be the last character: for "-Xmx512m" from is 4, three digits move i to 7, and i +
// 1 equals the length 8. "-Xmx512mb" fails that test, and "-Xmx" fails for having no digits.
bool IsSizeText(const std::string& s, std::size_t from) {
  std::size_t i = from;
  std::size_t digits = SkipDigits(s, &i);
  if (digits == 0 || digits > 10) return false;
  if (i == s.size()) return true;
  return i + 1 == s.size() && std::strchr("kKmMgGtT", s[i]) != nullptr;
}

// A percentage such as 75 or 62.5.
bool IsPercentText(const std::string& s, std::size_t from) {
  std::size_t i = from;
  std::size_t digits = SkipDigits(s, &i);
  if (digits == 0 || digits > 3) return false;
  if (i == s.size()) return true;
  if (s[i] != '.') return false;
  ++i;
  std::size_t decimals = SkipDigits(s, &i);
  return decimals > 0 && decimals <= 3 && i == s.size();
}

// A charset name such as UTF-8.
bool IsCharsetText(const std::string& s, std::size_t from) {
  if (from >= s.size() || s.size() - from > 40) return false;
  for (std::size_t i = from; i < s.size(); ++i) {
    char c = s[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
      return false;
  }
  return true;
}

// compare clips to the text's length, so a text shorter than the prefix compares unequal instead
// of reading past its end.
bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

struct PrefixRule {
  const char* prefix;
  bool (*value)(const std::string&, std::size_t);
};

const char* const kExactAllowed[] = {
    "-XX:+HeapDumpOnOutOfMemoryError",
    "-XX:+ExitOnOutOfMemoryError",
    "-XX:+UseG1GC",
    "-XX:+UseSerialGC",
    "-XX:+UseParallelGC",
    "-Dlog4j2.formatMsgNoLookups=true",
};

const PrefixRule kPrefixAllowed[] = {
    {"-Xmx", IsSizeText},
    {"-Xms", IsSizeText},
    {"-Xss", IsSizeText},
    {"-Xmn", IsSizeText},
    {"-XX:MaxRAMPercentage=", IsPercentText},
    {"-XX:InitialRAMPercentage=", IsPercentText},
    {"-XX:MaxMetaspaceSize=", IsSizeText},
    {"-XX:MaxDirectMemorySize=", IsSizeText},
    {"-Dfile.encoding=", IsCharsetText},
    {"-Dsun.jnu.encoding=", IsCharsetText},
};

// Searched anywhere in an option that is not the one whole-compared allowed entry.
const char* const kProhibited[] = {
    "-agentlib", "-agentpath", "-javaagent", "-splash", "-verbose",        "-classpath",  "-cp",
    "-jar",      "-Dproperty", "-Djava",     "-Duser",  "-Xbootclasspath", "-Xnoclassgc",
};

const char kHeapDumpOption[] = "-XX:+HeapDumpOnOutOfMemoryError";

}  // namespace

uint32_t CheckJarName(const std::string& jar) { return IsPlainName(jar) ? 0 : kCodeInvalidJar; }

bool IsAllowedJvmOption(const std::string& option) {
  for (const char* exact : kExactAllowed) {
    if (option == exact) return true;
  }
  for (const PrefixRule& rule : kPrefixAllowed) {
    // The first matching prefix decides alone. No prefix in the table starts another one; an
    // overlapping new entry would make the order matter.
    if (StartsWith(option, rule.prefix)) return rule.value(option, std::strlen(rule.prefix));
  }
  return false;
}

uint32_t CheckJvmOptions(const google::protobuf::RepeatedPtrField<std::string>& options,
                         std::string* refused) {
  if (static_cast<uint32_t>(options.size()) > kMaxJvmOptions) return kCodeTooManyJvmOptions;
  for (const std::string& option : options) {
    bool ok = !option.empty() && option[0] == '-';
    if (ok && option != kHeapDumpOption) {
      for (const char* bad : kProhibited) {
        if (option.find(bad) != std::string::npos) {
          ok = false;
          break;
        }
      }
    }
    // The service starts the Java process with these on its command line: only known forms.
    if (ok) ok = IsAllowedJvmOption(option);
    if (!ok) {
      if (refused) *refused = option;
      return kCodeProhibitedJvmOption;
    }
  }
  return 0;
}

bool IsValidBaseFileName(const std::string& name, char* bad_char) {
  for (char c : name) {
    // tolower is undefined for the negative values a plain char can hold, hence the unsigned char
    // cast. bad_char still gets the character as written, not lower-cased.
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool ok = (l >= 'a' && l <= 'z') || IsDigit(l) || l == '-' || l == '.';
    if (!ok) {
      if (bad_char) *bad_char = c;
      return false;
    }
  }
  // "", "." and ".." pass the character test but would name the folder or its parent.
  if (!IsPlainName(name)) {
    if (bad_char) *bad_char = '\0';
    return false;
  }
  return true;
}

uint32_t CheckPairNames(const PrimaryProtocol::Request& request, std::string* offending) {
  auto refuse = [offending](const std::string& text) {
    if (offending) *offending = text;
    return kCodeInvalidRequest;
  };
  for (const auto& disk : request.disks()) {
    if (!IsPlainName(disk.name())) return refuse(disk.name());
    if (disk.has_cbt_file() && !IsPlainName(disk.cbt_file())) return refuse(disk.cbt_file());
  }
  for (const auto& folder : request.folders()) {
    if (!IsPlainName(folder.id())) return refuse(folder.id());
  }
  return 0;
}

bool BuildPipeName(const std::string& id, const std::string& src_path, std::string* out) {
  if (!IsPlainName(id) || !IsPlainName(src_path)) return false;
  *out = "\\\\.\\pipe\\" + id + "-" + src_path;
  return true;
}

RawSourceKind ClassifyRawSource(const PrimaryProtocol::Request_Endpoint& source) {
  if (!source.has_raw()) return RawSourceKind::kNone;
  uint32_t type = source.raw().type();
  // The pipe bit is tested first, so 0xC0 is a pipe and not a bad folder. The folder bit comes
  // before the low bits, so 0x41 is kBadFolder although its low three bits equal 1.
  if (type & kRawPipe) return RawSourceKind::kPipe;
  if (type & kRawFolder)
    return type == kRawFolder ? RawSourceKind::kFolder : RawSourceKind::kBadFolder;
  if ((type & kRawKindMask) == kRawKindHost) return RawSourceKind::kHostDisk;
  return RawSourceKind::kOther;
}

// Looser than IsFolderTarget: single bits are tested, so a type of 0x41 counts here, while
// IsFolderTarget wants exactly 0x40. A pipe bit on the target does not count.
bool IsFileBasedJob(const PrimaryProtocol::Request& request) {
  if (request.has_source() && request.source().has_raw() &&
      (request.source().raw().type() & (kRawPipe | kRawFolder)) != 0) {
    return true;
  }
  return request.has_target() && request.target().has_raw() &&
         (request.target().raw().type() & kRawFolder) != 0;
}

bool IsFolderTarget(const PrimaryProtocol::Request_Endpoint& target) {
  return target.has_raw() && target.raw().type() == kRawFolder;
}

std::string JobKey(const PrimaryProtocol::Request& request) {
  if (request.flags() & kFlagProxySide) return request.id() + kProxyJobSuffix;
  return request.id();
}

const PrimaryProtocol::Request_Endpoint_CipherParams_DiskToken* FindDiskToken(
    const PrimaryProtocol::Request_Endpoint_CipherParams& params, uint32_t disk_id) {
  for (const auto& token : params.disk_tokens()) {
    if (token.disk_id() == disk_id) return &token;
  }
  return nullptr;
}

uint32_t GetChainCipherTexts(const PrimaryProtocol::Request_Endpoint& endpoint, uint32_t disk_id,
                             ChainCipherTexts* out) {
  if (!endpoint.has_cipher_params()) return kCodeInvalidRequest;
  const auto& params = endpoint.cipher_params();
  if (params.master_key().empty() || params.backup_token().empty()) return kCodeInvalidRequest;
  const auto* token = FindDiskToken(params, disk_id);
  if (!token || token->token().empty()) return kCodeInvalidRequest;
  // Filled only after the last check, so a refusal leaves out as it was. Calling
  // RestoreCipherParams on the same endpoint invalidates what these pointers show.
  out->master_key = &params.master_key();
  out->backup_token = &params.backup_token();
  out->disk_token = &token->token();
  return 0;
}

std::string CipherStoreKey(const std::string& request_id) {
  // A shorter id is used whole, since substr stops at the end. Ids that agree in their first 36
  // characters share one key, so a suffix behind a 36-character id changes nothing.
  return request_id.substr(0, kCipherStoreKeyLength);
}

std::string SerializeCipherParams(const PrimaryProtocol::Request_Endpoint_CipherParams& params) {
  std::string out;
  // The partial form writes the message even when a required field is unset, and
  // RestoreCipherParams reads it back under the same rule.
  params.SerializePartialToString(&out);
  return out;
}

bool RestoreCipherParams(const std::string& stored, PrimaryProtocol::Request_Endpoint* endpoint) {
  auto* params = endpoint->mutable_cipher_params();
  params->Clear();
  if (params->ParsePartialFromArray(stored.data(), static_cast<int>(stored.size()))) return true;
  // A failed parse can leave some fields set, so they are cleared. The endpoint then still reports
  // has_cipher_params(), but the empty master key makes GetChainCipherTexts refuse it.
  params->Clear();
  return false;
}

uint32_t EffectiveSectorSize(uint32_t sector_size) {
  return sector_size == 0 ? kDefaultSectorSize : sector_size;
}

uint32_t EffectiveBlockSectors(uint32_t block_sectors) {
  return (block_sectors == 0 || block_sectors > kMaxBlockSectors) ? kMaxBlockSectors
                                                                  : block_sectors;
}

uint32_t EffectiveConnections(const PrimaryProtocol::Request_DisksPair& pair) {
  if (pair.has_relay_token()) return 1;
  uint32_t n = pair.connections();
  // Counts out of range fall back to 1 and are not clamped to the nearest limit: 257 gives 1, not
  // 256.
  return (n >= kMinConnections && n <= kMaxConnections) ? n : 1;
}

uint64_t DiskTotalSectors(const PrimaryProtocol::Request_DisksPair& pair) {
  // The divisor cannot be 0, as EffectiveSectorSize replaces it. A trailing part sector is
  // dropped: 1000000 bytes at 512 give 1953 sectors, with 64 bytes left over.
  return pair.size() / EffectiveSectorSize(pair.sector_size());
}

bool SpaceWatchdogEnabled(const PrimaryProtocol::Request_DisksPair& pair) {
  return !pair.space_check_path().empty() && pair.space_threshold() != 0 &&
         pair.space_check_interval() != 0;
}

TapeElement DecodeTapeElement(uint32_t element) {
  // 0x2000C005 decodes to kind 2, number 3 and device_index 5. The kind needs no mask, because the
  // shift leaves only the top four bits.
  return TapeElement{element >> kTapeElementKindShift,
                     (element >> kTapeElementNumberShift) & kTapeElementFieldMask,
                     element & kTapeElementFieldMask};
}

uint32_t EffectiveTapeBlockSize(uint32_t block_size, uint32_t* size) {
  if (block_size > kTapeMaxBlockSize) return kCodeBlockSizeTooBig;
  *size = block_size == 0 ? kTapeDefaultBlockSize : block_size;
  return 0;
}

bool SameTapeEndpoint(const PrimaryProtocol::Request_TapeEndpoint& a,
                      const PrimaryProtocol::Request_TapeEndpoint& b) {
  if (a.endpoint_id() != b.endpoint_id() || a.text_2() != b.text_2()) return false;
  if (a.block_size() != b.block_size() || a.compression() != b.compression()) return false;
  // Equal counts are needed before the loop indexes b. The order of devices matters too, because a
  // tape element refers to a device by its index in this list.
  if (a.devices_size() != b.devices_size()) return false;
  for (int i = 0; i < a.devices_size(); ++i) {
    if (a.devices(i) != b.devices(i)) return false;
  }
  return true;
}

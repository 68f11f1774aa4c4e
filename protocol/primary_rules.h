#pragma once
// Rules that readers of control requests apply to the message values: Java endpoint checks,
// base-file and other on-disk names, raw-endpoint kinds, disk tokens, pair defaults, tape
// elements and the key under which the service keeps cipher parameters.
#include <cstdint>
#include <string>

#include "PrimaryProtocol.pb.h"

// ---- Java endpoint ----

// 0, or kCodeInvalidJar when the jar name is not one plain file name.
uint32_t CheckJarName(const std::string& jar);

// True for an option on the allow-list: heap and stack sizes (-Xmx, -Xms, -Xss, -Xmn with a
// size), a few -XX forms and a few -D forms.
bool IsAllowedJvmOption(const std::string& option);

// 0; kCodeTooManyJvmOptions for more than kMaxJvmOptions entries (before any is looked at);
// kCodeProhibitedJvmOption for the first refused option, copied to *refused when given.
uint32_t CheckJvmOptions(const google::protobuf::RepeatedPtrField<std::string>& options,
                         std::string* refused);

// ---- Names that become files ----

// A base-file or report name: every character, lower-cased, is a-z, 0-9, '-' or '.', and the
// name is one plain component (not empty, at most 255 bytes, not "." or ".."). On refusal
// *bad_char gets the first offending character ('\0' when the name as a whole is refused).
bool IsValidBaseFileName(const std::string& name, char* bad_char);

// Every disk pair `name` and `cbt_file` (when present) and every folder pair `id` must be one
// plain component. 0, or kCodeInvalidRequest with the first offending text in *offending.
uint32_t CheckPairNames(const PrimaryProtocol::Request& request, std::string* offending);

// Named pipe of a pipe-sourced folder backup: "\\.\pipe\" + id + "-" + src_path. False (out
// untouched) unless both parts are plain components.
bool BuildPipeName(const std::string& id, const std::string& src_path, std::string* out);

// ---- Raw endpoints and job kinds ----

enum class RawSourceKind {
  kNone,       // no raw part
  kPipe,       // bit 0x80
  kFolder,     // exactly 0x40
  kBadFolder,  // bit 0x40 with other bits: the folder chain refuses it
  kHostDisk,   // low three bits == 1
  kOther,
};
RawSourceKind ClassifyRawSource(const PrimaryProtocol::Request_Endpoint& source);

// True when the source has raw bit 0x80 or 0x40, or the target has raw bit 0x40.
bool IsFileBasedJob(const PrimaryProtocol::Request& request);

// True when the endpoint's raw type is exactly the folder value.
bool IsFolderTarget(const PrimaryProtocol::Request_Endpoint& target);

// Backup mode bits 4-6 and the cleanup test (only exactly 0x70 is cleanup).
inline uint32_t BackupMode(uint32_t flags) { return flags & 0x70u; }
inline bool IsCleanupJob(uint32_t flags) { return BackupMode(flags) == 0x70u; }

// Job key: the id, with "-proxy" appended when the proxy-side bit is set.
std::string JobKey(const PrimaryProtocol::Request& request);

// ---- Cipher parameters ----

// Texts of one chain's encryption; pointers into the endpoint, never copied or logged.
struct ChainCipherTexts {
  const std::string* master_key = nullptr;
  const std::string* backup_token = nullptr;
  const std::string* disk_token = nullptr;
};

// First token whose disk_id matches, or null.
const PrimaryProtocol::Request_Endpoint_CipherParams_DiskToken* FindDiskToken(
    const PrimaryProtocol::Request_Endpoint_CipherParams& params, uint32_t disk_id);

// 0 with *out filled, or kCodeInvalidRequest when the endpoint lacks cipher parameters, a
// non-empty master key, a non-empty backup token or a non-empty token for disk_id.
uint32_t GetChainCipherTexts(const PrimaryProtocol::Request_Endpoint& endpoint, uint32_t disk_id,
                             ChainCipherTexts* out);

// Key of the service's cipher-parameter store: the first 36 characters of the request id.
std::string CipherStoreKey(const std::string& request_id);

// Serialized form kept by the store (required fields are not tested).
std::string SerializeCipherParams(const PrimaryProtocol::Request_Endpoint_CipherParams& params);

// Puts stored parameters into endpoint->mutable_cipher_params(), replacing what was there.
// False when the bytes do not parse (the endpoint's parameters are then cleared).
bool RestoreCipherParams(const std::string& stored, PrimaryProtocol::Request_Endpoint* endpoint);

// ---- Pair defaults ----

uint32_t EffectiveSectorSize(uint32_t sector_size);      // 0 -> 512
uint32_t EffectiveBlockSectors(uint32_t block_sectors);  // 0 or above 8192 -> 8192
// 2..256 when no relay token is present, else 1.
uint32_t EffectiveConnections(const PrimaryProtocol::Request_DisksPair& pair);
// Disk size in sectors of the effective sector size.
uint64_t DiskTotalSectors(const PrimaryProtocol::Request_DisksPair& pair);
inline uint16_t PairDataPort(uint32_t flags) { return static_cast<uint16_t>(flags & 0xFFFFu); }
inline uint32_t WithPairDataPort(uint32_t flags, uint16_t port) {
  return (flags & 0xFFFF0000u) | port;
}
// Restore mode of a folder pair, bits 20-21 (0 means none was given).
inline uint32_t FolderRestoreMode(uint32_t flags) { return (flags >> 20) & 0x3u; }
// Cut limit of a file-difference base: n - n*3/100.
inline uint64_t DiffBaseCutLimit(uint64_t count) { return count - count * 3 / 100; }
// The free-space watchdog runs only with a path, a threshold and an interval.
bool SpaceWatchdogEnabled(const PrimaryProtocol::Request_DisksPair& pair);

// ---- Tape endpoint ----

struct TapeElement {
  uint32_t kind;          // bits 28-31: 1 drive, 2 slot, 3 import/export port
  uint32_t number;        // bits 14-27
  uint32_t device_index;  // bits 0-13, index into `devices`
};
TapeElement DecodeTapeElement(uint32_t element);

// 0 with the block size to use in *size (0 -> 512), or kCodeBlockSizeTooBig above 1 MiB.
uint32_t EffectiveTapeBlockSize(uint32_t block_size, uint32_t* size);

// Identity of a tape endpoint: everything but `element`.
bool SameTapeEndpoint(const PrimaryProtocol::Request_TapeEndpoint& a,
                      const PrimaryProtocol::Request_TapeEndpoint& b);

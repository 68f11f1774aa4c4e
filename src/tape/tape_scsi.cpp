/*
 * Sends SCSI commands to the drive through one pass-through helper and hands the answers to
 * parsers that see just bytes and a length. The device's lastError is shared state: each command
 * sent overwrites it, and an unusable answer can replace it with a code of its own. After a failed
 * write, ReportTapeWriteFailure calls DiagnoseTape, which merges sense data and TapeAlert flags
 * into one fault domain and puts lastError back. That domain then refines the status if the error
 * itself says no more than that the device failed.
 */
#include "tape/tape_scsi.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/logger.h"
#include "tape/tape_status.h"

namespace {

constexpr size_t kInquiryLength = 96;
constexpr size_t kRequestSenseLength = 32;
constexpr size_t kLogPageLength = 128;
// Room for the 4-byte page head and 64 flags of 5 bytes each: 4 + 64 * 5 = 324.
constexpr size_t kTapeAlertLength = 324;
constexpr size_t kAttributeLength = 8192;
constexpr uint8_t kCapacityPage = 0x31;
constexpr uint8_t kTapeAlertPage = 0x2E;
constexpr uint32_t kAlertFlags = 64;

// SCSI fields are big-endian, unlike the integers on the tape: 01 44 gives 324. Up to 4 bytes fit
// the result.
uint32_t Be(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// One pass-through command; false (lastError set) when the call itself failed.
bool PassThrough(TapeDevice* device, const uint8_t* cdb, size_t cdbLength,
                 std::vector<uint8_t>* data, size_t* transferred, uint8_t* status, uint8_t* sense) {
  if (!device || !device->handle) return false;
  // Goes in as the buffer's size and comes back as the count moved, which is capped below so that
  // callers can use it as an index bound.
  size_t length = data ? data->size() : 0;
  // Cleared so that a command returning no sense decodes as key 0 and not as leftover stack bytes.
  memset(sense, 0, tapeos::kSenseBytes);
  device->lastError =
      device->handle->Scsi(cdb, cdbLength, data ? data->data() : nullptr, &length, status, sense);
  *transferred = length <= (data ? data->size() : 0) ? length : (data ? data->size() : 0);
  // True means that the call went through. The drive may still have refused the command, which
  // shows in *status and is left to the caller.
  return device->lastError == 0;
}

struct AlertName {
  uint32_t flag;
  const char* name;
};
const AlertName kAlertNames[] = {{3, "Hard error"},   {4, "Media"},
                                 {5, "Read failure"}, {6, "Write failure"},
                                 {20, "Clean now"},   {21, "Clean periodic"},
                                 {30, "Hardware A"},  {31, "Hardware B"},
                                 {32, "Interface"},   {39, "Diagnostics required"}};

}  // namespace

// Descriptor sense holds the three codes in bytes 1 to 3, fixed sense in bytes 2, 12 and 13. Other
// response codes are read as fixed, so the caller must supply at least 14 bytes. The top bit of
// byte 0 is masked off: 0xF0 counts as 0x70.
SenseFields DecodeSense(const uint8_t* sense) {
  SenseFields f;
  f.response = sense[0] & 0x7F;
  if (f.response == 0x72 || f.response == 0x73) {
    f.key = sense[1] & 0x0F;
    f.asc = sense[2];
    f.ascq = sense[3];
  } else {
    f.key = sense[2] & 0x0F;
    f.asc = sense[12];
    f.ascq = sense[13];
  }
  return f;
}

// Key 2 is NOT READY. ASC 0x04 with ASCQ 0x01 or 0x07 means that the drive is still busy getting
// there, and ASC 0x3A that no cartridge is loaded. Cleared sense, as after a successful command,
// gives kUnitReady.
TestUnitReadyState ReadinessOfSense(const SenseFields& s) {
  if (s.key == 2 && s.asc == 0x04 && (s.ascq == 0x01 || s.ascq == 0x07)) return kUnitBecomingReady;
  if (s.key == 2 && s.asc == 0x3A) return kUnitNoMedium;
  return kUnitReady;
}

uint32_t FaultDomainOfSense(const SenseFields& s) {
  if (s.key == 0x04) return kFaultDrive;
  if (s.key == 0x03) return kFaultMedia;
  // An aborted command points at the interface just for these transfer-related codes; with another
  // ASC it stays unclassified.
  if (s.key == 0x0B &&
      (s.asc == 0x08 || s.asc == 0x43 || s.asc == 0x47 || s.asc == 0x48 || s.asc == 0x4B)) {
    return kFaultInterface;
  }
  return kFaultUnclassified;
}

// Ranks the domains when sense data and alerts disagree. The enum values cannot serve for this:
// kFaultDrive is 1 but weighs 4.
uint32_t FaultDomainWeight(uint32_t domain) {
  switch (domain) {
    case kFaultDrive:
      return 4;
    case kFaultInterface:
      return 3;
    case kFaultMedia:
      return 2;
    case kFaultCleaning:
      return 1;
    default:
      return 0;
  }
}

uint32_t FaultDomainOfAlerts(uint64_t mask, uint32_t* weight) {
  // Flags count from 1, so flag 30 is bit 29.
  auto on = [mask](uint32_t flag) { return ((mask >> (flag - 1)) & 1) != 0; };
  uint32_t domain = kFaultUnclassified;
  // The tests run from the heaviest domain down, so the first hit wins: flags 4 and 32 together
  // give the interface. Flags not tested here leave weight 0, which cannot displace a domain found
  // from sense data.
  if (on(30) || on(31)) {
    domain = kFaultDrive;
  } else if (on(32)) {
    domain = kFaultInterface;
  } else if (on(4)) {
    domain = kFaultMedia;
  } else if (on(20)) {
    domain = kFaultCleaning;
  }
  *weight = FaultDomainWeight(domain);
  return domain;
}

const char* FaultDomainName(uint32_t domain) {
  switch (domain) {
    case kFaultDrive:
      return "DRIVE";
    case kFaultMedia:
      return "MEDIA";
    case kFaultInterface:
      return "INTERFACE";
    case kFaultCleaning:
      return "CLEANING";
    default:
      return "UNCLASSIFIED";
  }
}

const char* TapeAlertFlagName(uint32_t flag) {
  for (const AlertName& a : kAlertNames) {
    if (a.flag == flag) return a.name;
  }
  return "unnamed";
}

uint32_t LtoGenerationOfProduct(const std::string& product) {
  auto digitAfter = [&product](const char* marker, bool* found) -> uint32_t {
    size_t at = product.find(marker);
    // Without a match this sum wraps around, but the npos test in the next line then keeps it from
    // being used.
    size_t next = at + strlen(marker);
    *found = at != std::string::npos && next < product.size();
    if (!*found) return 0;
    char c = product[next];
    return (c >= '1' && c <= '9') ? static_cast<uint32_t>(c - '0') : 0;
  };
  bool found = false;
  uint32_t generation = digitAfter("LTO-", &found);
  // The second marker is tried when the first is absent or ends the text. "ULTRIUM-TD5" gives 5,
  // while an "LTO-" followed by a letter gives 0 without a second search.
  if (!found) generation = digitAfter("ULTRIUM-TD", &found);
  return generation;
}

bool GetInquiryText(TapeDevice* device, std::string* text) {
  const uint8_t cdb[6] = {0x12, 0, 0, 0, kInquiryLength, 0};
  std::vector<uint8_t> data(kInquiryLength, 0);
  size_t got = 0;
  uint8_t status = 0, sense[tapeos::kSenseBytes];
  // The text starts behind an 8-byte head, so an answer of 8 bytes or fewer has none.
  if (!PassThrough(device, cdb, sizeof cdb, &data, &got, &status, sense) || status != 0 || got <= 8)
    return false;
  const char* p = reinterpret_cast<const char*>(data.data() + 8);
  text->assign(p, strnlen(p, got - 8));
  return true;
}

int GetLtoGeneration(TapeDevice* device, uint32_t* generation, std::string* product) {
  *generation = 0;
  const uint8_t cdb[6] = {0x12, 0, 0, 0, kInquiryLength, 0};
  std::vector<uint8_t> data(kInquiryLength, 0);
  size_t got = 0;
  uint8_t status = 0, sense[tapeos::kSenseBytes];
  if (!PassThrough(device, cdb, sizeof cdb, &data, &got, &status, sense)) return -1;
  // The product field is 16 bytes at offset 16, taken whole with its padding. It is filled in even
  // when no generation is found and -1 is returned.
  product->assign(reinterpret_cast<const char*>(data.data() + 16), 16);
  *generation = LtoGenerationOfProduct(*product);
  return *generation > 0 ? 0 : -1;
}

TestUnitReadyState TestUnitReady(TapeDevice* device, Logger* logger) {
  const uint8_t cdb[6] = {0, 0, 0, 0, 0, 0};
  size_t got = 0;
  uint8_t status = 0, sense[tapeos::kSenseBytes];
  if (!PassThrough(device, cdb, sizeof cdb, nullptr, &got, &status, sense)) {
    LOGGER_ERROR(logger, LogSource::Tape, "TUR DeviceIoControl failed (%d)",
                 device ? device->lastError : -1);
    return kUnitPassThroughFailed;
  }
  if (logger) {
    // Three characters per byte plus the final zero. Each snprintf writes its own terminator,
    // which the next one overwrites.
    char hex[tapeos::kSenseBytes * 3 + 1];
    for (size_t i = 0; i < tapeos::kSenseBytes; ++i) snprintf(hex + 3 * i, 4, "%02x ", sense[i]);
    LOGGER_DEBUG(logger, LogSource::Tape, "TUR ScsiStatus=0x%02x sense[%zu]: %s", status,
                 tapeos::kSenseBytes, hex);
  }
  SenseFields f = DecodeSense(sense);
  // Readiness is derived from the sense bytes; the SCSI status is just logged.
  TestUnitReadyState state = ReadinessOfSense(f);
  LOGGER_DEBUG(logger, LogSource::Tape,
               "TUR response=0x%02x key=0x%02x ASC=0x%02x ASCQ=0x%02x -> state=%d", f.response,
               f.key, f.asc, f.ascq, static_cast<int>(state));
  return state;
}

// Sets wrongPage when the answer is not a usable page 0, to tell that from a page that is simply
// not listed. Bytes 2 and 3 give the list's length: 00 00 00 03 00 2E 31 ends at 7, so 0x31 is
// found at index 6.
bool LogPageListHas(const uint8_t* answer, size_t length, uint8_t page, bool* wrongPage) {
  *wrongPage = length < 4 || (answer[0] & 0x3F) != 0 || Be(answer + 2, 2) == 0;
  if (*wrongPage) return false;
  size_t end = 4 + Be(answer + 2, 2);
  // The length comes from the drive and may claim more than the buffer holds.
  if (end > length) end = length;
  for (size_t i = 4; i < end; ++i) {
    if (answer[i] == page) return true;
  }
  return false;
}

bool IsLogPageSupported(TapeDevice* device, uint8_t page) {
  const uint8_t cdb[10] = {0x4D, 0, 0, 0, 0, 0, 0, 0, kLogPageLength, 0};
  std::vector<uint8_t> data(kLogPageLength, 0);
  size_t got = 0;
  uint8_t status = 0, sense[tapeos::kSenseBytes];
  if (!PassThrough(device, cdb, sizeof cdb, &data, &got, &status, sense)) return false;
  bool wrong = false;
  // The buffer started as zeros, so an answer that never arrived has list length 0 and is reported
  // as a wrong page.
  bool has = LogPageListHas(data.data(), data.size(), page, &wrong);
  if (wrong) device->lastError = tapeos::kErrBadLogPage;
  return has;
}

// Walks parameters made of a 2-byte code, a control byte, a length byte and the value. Code 1 with
// length 4 and value 00 00 03 E8 sets remaining to 1000 and moves on by 8. An output whose
// parameter is missing stays untouched although the result is true, so callers must initialize
// both.
bool ParseCapacityPage(const uint8_t* answer, size_t length, uint32_t* remaining,
                       uint32_t* maximum) {
  if (length < 4 || (answer[0] & 0x3F) != kCapacityPage || Be(answer + 2, 2) == 0) return false;
  size_t end = 4 + Be(answer + 2, 2);
  if (end > length) end = length;
  for (size_t at = 4; at + 4 <= end;) {
    const uint32_t code = Be(answer + at, 2);
    const size_t len = answer[at + 3];
    if (len >= 4 && at + 4 + 4 <= end) {
      if (code == 1) *remaining = Be(answer + at + 4, 4);
      if (code == 3) *maximum = Be(answer + at + 4, 4);
    }
    at += 4 + len;
  }
  return true;
}

int ReadCapacityLogPage(TapeDevice* device, uint32_t* remaining, uint32_t* maximum) {
  // 0x40 in the page byte requests cumulative values; the parser masks the upper two bits off
  // again.
  const uint8_t cdb[10] = {0x4D, 0, 0x40 | kCapacityPage, 0, 0, 0, 0, 0, kLogPageLength, 0};
  std::vector<uint8_t> data(kLogPageLength, 0);
  size_t got = 0;
  uint8_t status = 0, sense[tapeos::kSenseBytes];
  if (!PassThrough(device, cdb, sizeof cdb, &data, &got, &status, sense)) return -1;
  if (!ParseCapacityPage(data.data(), data.size(), remaining, maximum)) {
    device->lastError = tapeos::kErrBadLogPage;
    return -1;
  }
  return 0;
}

uint64_t ParseTapeAlertPage(const uint8_t* answer, size_t usable) {
  if (usable < 4 || (answer[0] & 0x3F) != kTapeAlertPage) return 0;
  size_t limit = Be(answer + 2, 2);
  // The check above guarantees usable >= 4, so the subtraction cannot wrap.
  if (limit > usable - 4) limit = usable - 4;
  const size_t end = 4 + limit;
  uint64_t mask = 0;
  for (size_t at = 4; at + 4 <= end;) {
    const uint32_t code = Be(answer + at, 2);
    const size_t len = answer[at + 3];
    // A parameter reaching past the end stops the walk, which also keeps the value read below
    // inside the answer. Code 20 with length 1 and value 1 sets bit 19.
    if (at + 4 + len > end) break;
    if (code >= 1 && code <= kAlertFlags && len != 0 && answer[at + 4] != 0)
      mask |= 1ull << (code - 1);
    at += 4 + len;
  }
  return mask;
}

int ReadTapeAlertFlags(TapeDevice* device, uint64_t* mask) {
  // 324 needs both length bytes: 0x01 and 0x44.
  const uint8_t cdb[10] = {
      0x4D, 0, 0x40 | kTapeAlertPage, 0, 0, 0, 0, kTapeAlertLength >> 8, kTapeAlertLength & 0xFF,
      0};
  std::vector<uint8_t> data(kTapeAlertLength, 0);
  size_t got = 0;
  uint8_t status = 0, sense[tapeos::kSenseBytes];
  *mask = 0;
  if (!PassThrough(device, cdb, sizeof cdb, &data, &got, &status, sense)) return -1;
  // PassThrough succeeds even if the drive refuses the page, leaving lastError at 0, so the
  // refusal gets an error code here. The mask stays 0.
  if (status != 0) {
    device->lastError = EIO;
    return -1;
  }
  *mask = ParseTapeAlertPage(data.data(), got <= kTapeAlertLength ? got : kTapeAlertLength);
  return 0;
}

int AttributeListHas(const uint8_t* answer, size_t length, uint16_t id) {
  if (length < 4) return -1;
  const uint32_t available = Be(answer, 4);
  if (available <= 4) return -1;
  const size_t count = (available - 4) / 2;
  // The count is derived from the drive's answer, so the loop is bounded by the buffer as well.
  for (size_t i = 0; i < count && 4 + 2 * i + 2 <= length; ++i) {
    if (Be(answer + 4 + 2 * i, 2) == id) return 1;
  }
  return 0;
}

bool IsAttributeSupported(TapeDevice* device, uint16_t id) {
  // Service action 5 lists the supported attributes. The length 8192 is 0x2000, hence a low byte
  // of 0.
  const uint8_t cdb[16] = {0x8C, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kAttributeLength >> 8,
                           0,    1,    0};
  std::vector<uint8_t> data(kAttributeLength, 0);
  size_t got = 0;
  uint8_t status = 0, sense[tapeos::kSenseBytes];
  if (!PassThrough(device, cdb, sizeof cdb, &data, &got, &status, sense)) return false;
  int has = AttributeListHas(data.data(), data.size(), id);
  // Tells a missing list from an attribute that is not in it; both return false.
  if (has < 0) device->lastError = tapeos::kErrNoAttributes;
  return has > 0;
}

bool ParseAttributeValue(const uint8_t* answer, size_t length, uint32_t* value) {
  // The value's two 4-byte halves start at 9 and 13, behind the 4-byte length and a 5-byte
  // attribute head, so 17 bytes are the minimum.
  if (length < 17 || Be(answer, 4) == 4) return false;
  uint64_t v = (static_cast<uint64_t>(Be(answer + 9, 4)) << 32) | Be(answer + 13, 4);
  *value = static_cast<uint32_t>(v >> 20);
  return true;
}

int ReadMediumAttribute(TapeDevice* device, uint8_t id, uint32_t* value) {
  // Service action 0 reads values starting from id, and the parser takes the first one in the
  // answer.
  const uint8_t cdb[16] = {0x8C, 0, 0, 0, 0, 0, 0, 0, 0, id, 0, 0, kAttributeLength >> 8, 0, 1, 0};
  std::vector<uint8_t> data(kAttributeLength, 0);
  size_t got = 0;
  uint8_t status = 0, sense[tapeos::kSenseBytes];
  if (!PassThrough(device, cdb, sizeof cdb, &data, &got, &status, sense)) return -1;
  if (!ParseAttributeValue(data.data(), data.size(), value)) {
    device->lastError = tapeos::kErrNoAttributes;
    return -1;
  }
  return 0;
}

bool DiagnoseTape(TapeDevice* device, TapeDiagnosis* out) {
  *out = TapeDiagnosis();
  if (!device || !device->handle) return false;
  // The commands below overwrite lastError, yet ReportTapeWriteFailure derives its status from the
  // write's error afterwards, so it is restored before returning.
  const int saved = device->lastError;
  out->osError = saved;
  const uint8_t cdb[6] = {0x03, 0, 0, 0, kRequestSenseLength, 0};
  std::vector<uint8_t> data(kRequestSenseLength, 0);
  size_t got = 0;
  uint8_t status = 0, sense[tapeos::kSenseBytes];
  // Sense is requested ahead of the log pages because a further command can displace what the
  // drive still holds about the failure.
  if (PassThrough(device, cdb, sizeof cdb, &data, &got, &status, sense)) {
    if (status != 0) {
      device->lastError = EIO;
    } else if (got >= 4) {
      // DecodeSense may read up to byte 13, while 4 bytes are enough to get here; the copy
      // supplies zeros for the rest.
      uint8_t padded[tapeos::kSenseBytes] = {};
      memcpy(padded, data.data(), got);
      SenseFields f = DecodeSense(padded);
      const bool descriptor = f.response == 0x72 || f.response == 0x73;
      // Byte 7 counts the bytes that follow it, so 6 is the least that reaches ASCQ at index 13.
      const bool fixed = (f.response == 0x70 || f.response == 0x71) && got >= 14 && data[7] >= 6;
      if (descriptor || fixed) {
        out->senseValid = true;
        out->senseKey = f.key;
        out->asc = f.asc;
        out->ascq = f.ascq;
        out->domain = FaultDomainOfSense(f);
      }
    }
  }
  uint64_t mask = 0;
  if (IsLogPageSupported(device, kTapeAlertPage) && ReadTapeAlertFlags(device, &mask) == 0) {
    out->alertValid = true;
    out->alertMask = mask;
    uint32_t weight = 0;
    uint32_t candidate = FaultDomainOfAlerts(mask, &weight);
    // Alerts must be strictly heavier to win: media sense with flag 32 becomes an interface fault,
    // but with flag 20 it stays a media fault.
    if (weight > FaultDomainWeight(out->domain)) out->domain = candidate;
  }
  device->lastError = saved;
  // A readable alert page counts as a diagnosis even when no flag is set.
  return out->senseValid || out->alertValid;
}

namespace {

// A write that moved fewer bytes than asked failed, even when the drive named no error.
uint16_t ShortWriteStatus(const TapeDevice* device, Logger* logger) {
  const uint16_t status = TapeErrorToStatus(device, logger);
  return status == kTapeOk ? kTapeDeviceError : status;
}

}  // namespace

// Call it right after the failed write, while lastError still belongs to that write. The drive is
// queried for details, and a missing diagnosis costs just the refinement of the status.
uint16_t ReportTapeWriteFailure(TapeDevice* device, const char* deviceName, const char* label,
                                uint64_t requested, int64_t done, Logger* logger) {
  const char* name = deviceName ? deviceName : "";
  LOGGER_ERROR(logger, LogSource::Tape, "Tape write failure (%d, %s) %s req=%lu done=%ld...",
               device ? device->lastError : -1, label, name, static_cast<unsigned long>(requested),
               static_cast<long>(done));
  TapeDiagnosis d;
  if (!DiagnoseTape(device, &d)) {
    LOGGER_ERROR(logger, LogSource::Tape,
                 "Tape diagnostics %s: no sense or TapeAlert data available...", name);
    return ShortWriteStatus(device, logger);
  }
  if (d.senseValid) {
    LOGGER_ERROR(logger, LogSource::Tape,
                 "Tape diagnostics %s: sense key=0x%02x asc=0x%02x ascq=0x%02x...", name,
                 d.senseKey, d.asc, d.ascq);
  }
  if (d.alertValid) {
    LOGGER_ERROR(logger, LogSource::Tape, "Tape diagnostics %s: TapeAlert mask 0x%08x%08x...", name,
                 static_cast<unsigned>(d.alertMask >> 32),
                 static_cast<unsigned>(d.alertMask & 0xFFFFFFFFu));
    for (uint32_t flag = 1; flag <= kAlertFlags; ++flag) {
      if ((d.alertMask >> (flag - 1)) & 1) {
        LOGGER_ERROR(logger, LogSource::Tape, "Tape diagnostics %s: TapeAlert flag %u (%s)...",
                     name, flag, TapeAlertFlagName(flag));
      }
    }
  }
  LOGGER_ERROR(logger, LogSource::Tape, "Tape diagnostics %s: fault domain = %s...", name,
               FaultDomainName(d.domain));
  uint16_t status = ShortWriteStatus(device, logger);
  // A more specific status from the error code wins over the fault domain. A short write without
  // an error also arrives here as kTapeDeviceError and is refined.
  if (status != kTapeDeviceError) return status;
  switch (d.domain) {
    case kFaultDrive:
      return kTapeDriveFault;
    case kFaultMedia:
      return kTapeMediaFault;
    case kFaultInterface:
      return kTapeInterfaceFault;
    case kFaultCleaning:
      return kTapeDataError;
    default:
      return kTapeDeviceError;
  }
}

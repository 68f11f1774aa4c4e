// What the tape layer asks a drive through SCSI pass-through: identity and
// generation, readiness, capacity, medium attributes, TapeAlert flags and the
// sense data behind a failed write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tape/tape_device.h"

class Logger;

// Timeout of every pass-through command.
constexpr uint32_t kScsiTimeoutSeconds = 20;

enum TestUnitReadyState : int {
  kUnitReady = 0,
  kUnitBecomingReady = 1,
  kUnitNoMedium = 2,
  kUnitPassThroughFailed = 3,
};

enum FaultDomain : uint32_t {
  kFaultUnclassified = 0,
  kFaultDrive = 1,
  kFaultMedia = 2,
  kFaultInterface = 3,
  kFaultCleaning = 4,
};

struct SenseFields {
  uint8_t response = 0;  // byte 0 & 0x7F
  uint8_t key = 0;
  uint8_t asc = 0;
  uint8_t ascq = 0;
};

struct TapeDiagnosis {
  int osError = 0;
  bool senseValid = false;
  uint8_t senseKey = 0;
  uint8_t asc = 0;
  uint8_t ascq = 0;
  bool alertValid = false;
  uint64_t alertMask = 0;  // bit n-1 = TapeAlert flag n
  uint32_t domain = kFaultUnclassified;
};

// Key, ASC and ASCQ of fixed (0x70/0x71) or descriptor (0x72/0x73) sense data.
SenseFields DecodeSense(const uint8_t* sense);
// The readiness a TEST UNIT READY sense reports.
TestUnitReadyState ReadinessOfSense(const SenseFields& sense);
// The fault domain of sense data alone.
uint32_t FaultDomainOfSense(const SenseFields& sense);
// The domain of TapeAlert flags and its weight (drive 4 .. cleaning 1, none 0).
uint32_t FaultDomainOfAlerts(uint64_t mask, uint32_t* weight);
uint32_t FaultDomainWeight(uint32_t domain);
// Generation after "LTO-" (or, without it, "ULTRIUM-TD") in a product text; 0 none.
uint32_t LtoGenerationOfProduct(const std::string& product);
const char* FaultDomainName(uint32_t domain);
// Name of a TapeAlert flag, "unnamed" for flags without one.
const char* TapeAlertFlagName(uint32_t flag);

int GetLtoGeneration(TapeDevice* device, uint32_t* generation, std::string* product);
// INQUIRY identification text (bytes 8 onward up to the first zero); false when it failed.
bool GetInquiryText(TapeDevice* device, std::string* text);
TestUnitReadyState TestUnitReady(TapeDevice* device, Logger* logger = nullptr);
bool IsLogPageSupported(TapeDevice* device, uint8_t page);
int ReadCapacityLogPage(TapeDevice* device, uint32_t* remaining, uint32_t* maximum);
bool IsAttributeSupported(TapeDevice* device, uint16_t id);
int ReadMediumAttribute(TapeDevice* device, uint8_t id, uint32_t* value);
int ReadTapeAlertFlags(TapeDevice* device, uint64_t* mask);
bool DiagnoseTape(TapeDevice* device, TapeDiagnosis* out);
// Logs a short or failed write with what the drive says about it; the status,
// with a device error refined by the fault domain.
uint16_t ReportTapeWriteFailure(TapeDevice* device, const char* deviceName, const char* label,
                                uint64_t requested, int64_t done, Logger* logger);

// Answer parsers, kept apart so that outside bytes can be fuzzed.
// Page codes of a supported-pages answer contain `page`; false for another page.
bool LogPageListHas(const uint8_t* answer, size_t length, uint8_t page, bool* wrongPage);
// Parameters 1 and 3 of the capacity page; false when the page is not 0x31.
bool ParseCapacityPage(const uint8_t* answer, size_t length, uint32_t* remaining,
                       uint32_t* maximum);
// TapeAlert mask of a page answer of `usable` bytes.
uint64_t ParseTapeAlertPage(const uint8_t* answer, size_t usable);
// Attribute list holds `id`; -1 when the answer holds no list.
int AttributeListHas(const uint8_t* answer, size_t length, uint16_t id);
// Value of the first attribute, in MiB; false when the answer holds none.
bool ParseAttributeValue(const uint8_t* answer, size_t length, uint32_t* value);

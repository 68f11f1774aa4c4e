// How both image writers end a part on tape: the drive's position proves that
// every block written reached the tape, and a filemark closes the part, also
// after a failure, so that the next object starts behind it.
#pragma once

#include <cstdint>

class IOContext;
class Logger;
struct TapeDevice;

constexpr uint64_t kTapeVerifyStepMs = 250;
constexpr uint64_t kTapeVerifyLimitMs = 180000;

// Waits, while the chain runs and at most limitMs, until the position stands
// `written` blocks past `start`. 0 when it does or the drive cannot tell;
// the device-error status when it never does. `folder`: the folder image's
// texts (its own mismatch line, no warning for a lost position).
uint16_t VerifyTapePosition(IOContext* context, TapeDevice* device, int64_t start, uint64_t written,
                            uint64_t limitMs, bool folder);

// Writes the part's closing filemark: 0, or the mapped device status.
uint16_t CloseTapeImage(TapeDevice* device, Logger* logger);

// One step of copying raw bytes from one channel to another.
#pragma once

#include <cstddef>
#include <cstdint>

class DataChannel;

// Result of a step whose source has closed.
constexpr uint32_t kPumpPeerClosed = 32;
// A destination that stays write-blocked is waited for this long in total.
constexpr uint32_t kPumpWriteStallMs = 300000;
// One wait for writability of a blocked destination.
constexpr int kPumpWritePollMs = 200;

// Reads at most size bytes from source and writes all of them to destination,
// and repeats while a read filled the whole buffer, at most `reads` times.
// 0 when the step is done or the source has nothing now; 32 when the source
// closed; 11 when the destination accepted nothing for the stall limit; else
// the failing channel's error code.
uint32_t PumpChannel(DataChannel* source, DataChannel* destination, uint8_t* buffer, size_t size,
                     int reads, uint32_t stall_ms = kPumpWriteStallMs);

// Writes every byte to the channel, waiting for writability while it blocks.
// Codes as PumpChannel's write side.
uint32_t WriteAllBytes(DataChannel* channel, const uint8_t* data, size_t length,
                       uint32_t stall_ms = kPumpWriteStallMs);

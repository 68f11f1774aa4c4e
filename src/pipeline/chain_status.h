// Status codes that the worker's chain builders (disk, folder and tape chains) and the job loop
// that starts their chains record as a chain's first error.
#pragma once

#include <cstdint>

constexpr uint16_t kStatusFailed = 1;      // the chain could not be started or ended in failure
constexpr uint16_t kStatusNoMemory = 2;    // a stage could not be allocated
constexpr uint16_t kStatusBadRequest = 4;  // the request lacks or misstates what the chain needs

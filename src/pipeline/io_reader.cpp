/*
 * Manages a source stage's block pool and works out which sectors of the disk can be left out.
 * DetectSwap borrows a pool block as a window, lets EnumerateVolumes read the partition tables
 * through it with the subclass's ReadBlock, and then scans the partitions of interest into a skip
 * map that IsSkipped answers from. A second thread, with its own lock and wake-up, can watch the
 * free space of a location and end the chain when it falls below a threshold.
 */
#include "pipeline/io_reader.h"

#include <chrono>
#include <cstring>
#include <new>

#include "common/logger.h"
#include "disk/block_skip_detector.h"
#include "disk/disk_volume_enumerator.h"
#include "disk/gpt_partition_parser.h"
#include "disk/mbr_partition_parser.h"
#include "platform/block_device.h"

namespace {
// GPT type GUIDs in on-disk byte order.
const uint8_t kGptLinuxSwap[16] = {0x6D, 0xFD, 0x57, 0x06, 0xAB, 0xA4, 0xC4, 0x43,
                                   0x84, 0xE5, 0x09, 0x33, 0xC8, 0x4B, 0x4F, 0x4F};
const uint8_t kGptBasicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                   0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
constexpr uint8_t kMbrLinuxSwap = 0x82;
constexpr uint8_t kMbrNtfs = 0x07;
}  // namespace

// The length decides how the type is read: 16 bytes are a GPT GUID, 1 byte is an MBR type, so
// {0x82} gives kSwap and {0x07} gives kNtfs. Null, another length or an unlisted type gives kNone.
// Other file systems share the kNtfs types, so the result says what to look for, not what is
// there.
SkipKind ClassifySkipKind(const uint8_t* type, size_t length) {
  if (type == nullptr) return SkipKind::kNone;
  if (length == 16) {
    if (std::memcmp(type, kGptLinuxSwap, 16) == 0) return SkipKind::kSwap;
    if (std::memcmp(type, kGptBasicData, 16) == 0) return SkipKind::kNtfs;
  } else if (length == 1) {
    if (type[0] == kMbrLinuxSwap) return SkipKind::kSwap;
    if (type[0] == kMbrNtfs) return SkipKind::kNtfs;
  }
  return SkipKind::kNone;
}

IOReader::IOReader(std::shared_ptr<IOContext> context, uint64_t capacity, uint64_t start_sector)
    : IOWorker(std::move(context)), capacity_(capacity), start_sector_(start_sector) {
  // Only blocks really created are counted, so WaitFreeBlock can make up for a failed one later. A
  // pool left completely empty makes Start fail.
  for (uint32_t i = 0; i < context_->initial_pool_size; ++i) {
    IOBlock* block = IOBlock::Create(context_->sectors_per_block, context_->sector_size, this);
    if (block == nullptr) continue;  // Create has logged it
    queue_.push_back(block);
    ++pool_size_;
  }
}

IOReader::~IOReader() {
  // The watchdog sleeps on its own condition variable, which stopping the stage does not signal,
  // so it has to be ended separately.
  StopSpaceWatchdog();
  // The stage thread reads the enumerator: stop it before the members go.
  StopThread();
}

int IOReader::Start() {
  bool empty;
  {
    // The lock is held just for this look at the queue: IOWorker::Start takes lock_ itself when
    // the successor fails to start, and the mutex is not recursive.
    std::lock_guard<std::mutex> g(lock_);
    empty = queue_.empty();
  }
  if (next_ == nullptr || empty) {
    LOGGER_ERROR(context_->logger, LogSource::PartitionParser, "Invalid reader instance...");
    context_->RecordFirstError(1);
    return kStageInvalid;
  }
  return IOWorker::Start();
}

void IOReader::WaitFreeBlock(std::unique_lock<std::mutex>& held) {
  // While the pool may still grow the wait is short, rounded up to whole milliseconds: 100000 us
  // gives 100 ms and 1 us gives 1 ms instead of 0. At full size only a returned block can help, so
  // the wait is the longer stage time-out.
  uint64_t wait_ms = pool_size_ < context_->max_pool_size
                         ? (context_->pool_grow_wait_us + 999) / 1000
                         : context_->wait_timeout_ms;
  // Any notify ends this wait, and a time-out at full size adds no block, so the queue can still
  // be empty on return and the caller has to test it again.
  wake_.wait_for(held, std::chrono::milliseconds(wait_ms));
  if (queue_.empty() && pool_size_ < context_->max_pool_size) {
    IOBlock* block = IOBlock::Create(context_->sectors_per_block, context_->sector_size, this);
    if (block == nullptr) {
      LOGGER_ERROR(context_->logger, LogSource::PartitionParser, "Memory allocation failure...");
      // Counting the pool as full stops further allocation attempts; from here on the source lives
      // on the blocks it already has.
      pool_size_ = context_->max_pool_size;
      return;
    }
    queue_.push_back(block);
    ++pool_size_;
  }
}

void IOReader::RegisterProbes(std::vector<PartitionProbe>* probes) {
  probes->push_back(&MBR::Probe);
  probes->push_back(&GPT::Probe);
}

int IOReader::EnumerateVolumes(IOBlock* window) {
  if (enumerator_) return 0;
  std::vector<PartitionProbe> probes;
  try {
    RegisterProbes(&probes);
  } catch (const std::bad_alloc&) {
    return kEnumNoMemory;
  }
  if (probes.empty()) return 0;
  // Tables are looked for in whole sectors only.
  const uint64_t whole = capacity_ - (tail_bytes_ != 0 && capacity_ != 0 ? 1 : 0);
  // A partial last sector is not offered to the parsers: a capacity of 1001 sectors with 100 tail
  // bytes gives 1000.
  enumerator_.reset(new (std::nothrow) DiskVolumeEnumerator(context_->logger, whole));
  if (!enumerator_) return kEnumNoMemory;
  for (PartitionProbe probe : probes) enumerator_->RegisterProbe(probe);

  const uint32_t sector_size = window->sector_size ? window->sector_size : context_->sector_size;
  // The first read starts at sector 0 and fills the whole window. Later positions are set by the
  // enumerator through window->index.
  window->index = 0;
  window->length = window->capacity;
  window->uncompressed_length = window->length;
  uint32_t state = 1;
  int read_status = 0;
  bool have_read = false;
  uint64_t last_read = 0;
  // State 1 asks for the window to be read at its index before the next step, and state 2 for
  // another step without a read. Other states end the loop.
  for (;;) {
    if (state == 1) {
      // A probe or parser that asks again for the window it was just given would never end.
      if (have_read && window->index == last_read) {
        LOGGER_ERROR(context_->logger, LogSource::PartitionParser,
                     "Volume parsing asks again for sector 0x%08llx...",
                     (unsigned long long)window->index);
        break;
      }
      // Tested before the subtraction below, which is unsigned and would wrap for an index past
      // the end. A disk without a whole sector ends here too.
      if (window->index >= whole) {
        LOGGER_ERROR(context_->logger, LogSource::PartitionParser,
                     "Block index overflow: 0x%08llx via capacity: 0x%08llx...",
                     (unsigned long long)window->index, (unsigned long long)whole);
        return kEnumOverflow;
      }
      uint64_t left = whole - window->index;
      // Shortens a read that would run past the end: with 1000 sectors of 512 bytes left, a window
      // of 4194304 bytes (8192 sectors) is cut to 512000 bytes.
      if (window->length / sector_size > left) {
        uint64_t bytes = left * sector_size;
        window->length = bytes < window->capacity ? bytes : window->capacity;
        window->uncompressed_length = window->length;
      }
      read_status = ReadBlock(window);
      if (read_status != 0) break;
      have_read = true;
      last_read = window->index;
    }
    state = enumerator_->Enumerate(window);
    if (!context_->IsRunning()) break;
    if (state != 1 && state != 2) break;
  }
  // The running flag is looked at before the results, so a cancelled job reports kEnumAborted even
  // when the last read failed or the tables were finished.
  if (!context_->IsRunning()) {
    LOGGER_DEBUG(context_->logger, LogSource::PartitionParser, "Aborted volumes parsing ...");
    context_->RecordFirstError(3);
    return kEnumAborted;
  }
  if (read_status == 0 && state == kPartFinished) return 0;
  return kEnumFailed;
}

bool IOReader::IsSkipped(uint64_t first_sector, uint64_t sectors) {
  return skip_map_ ? skip_map_->IsSkipped(first_sector, sectors) : false;
}

// The window is the pool's front block and stays in the queue while it is overwritten here, so
// nothing else may take blocks from the pool until this returns. An empty pool or a failed
// allocation also gives false.
bool IOReader::DetectSwap() {
  if ((!detect_swap && !detect_free_space) || skip_map_) return true;
  IOBlock* window = nullptr;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!queue_.empty()) window = queue_.front();
  }
  if (window == nullptr) return false;
  Logger* logger = context_->logger;
  if (EnumerateVolumes(window) != 0) {
    LOGGER_ERROR(logger, LogSource::PartitionParser,
                 "Parsing volumes for swap detection failure...");
    return false;
  }
  // Parsers look at whole sectors only.
  const uint64_t whole = capacity_ - (tail_bytes_ != 0 && capacity_ != 0 ? 1 : 0);
  const uint32_t sector_size = window->sector_size ? window->sector_size : context_->sector_size;
  if (verify_skip_map)
    skip_map_.reset(new (std::nothrow)
                        BlockSkipDetectorCheck(logger, sector_size, window->capacity, whole));
  else
    skip_map_.reset(new (std::nothrow)
                        BlockSkipDetector(logger, sector_size, window->capacity, whole));
  if (!skip_map_) {
    LOGGER_ERROR(logger, LogSource::PartitionParser, "Memory allocation failure...");
    return false;
  }
  PartitionPosition it, end;
  enumerator_->Begin(it);
  enumerator_->End(end);
  for (; it != end; ++it) {
    const uint8_t* type = nullptr;
    size_t length = 0;
    if (!(*it)->TypeId(&type, &length)) {
      LOGGER_WARN(logger, LogSource::PartitionParser, "Partition type error...");
      continue;
    }
    // Only a partition that is one whole extent holds a file system to parse.
    const PartitionChunk* chunk = (*it)->FirstChunk();
    if (chunk == nullptr || (*it)->NextChunk() != nullptr) continue;
    SkipKind kind = ClassifySkipKind(type, length);
    // Has to come before the cast below: kNone is -1 and would turn into a huge unsigned kind.
    if (kind == SkipKind::kNone) continue;
    skip_map_->AddJob(uint32_t(kind), detect_swap, detect_free_space, chunk->first, 0,
                      chunk->count);
  }
  // The detector reads through ReadBlock and polls the running flag through these callbacks. Its
  // status is only logged; what counts afterwards is the list of areas found.
  const int status = skip_map_->Scan(
      window, [this](DiskChunk* w) { return ReadBlock(w); },
      [this] { return context_->IsRunning(); });
  for (const SkipArea& area : skip_map_->SwapAreas())
    LOGGER_DEBUG(g_logger, LogSource::PartitionParser, "Swap region 0x%08llx:0x%08llx",
                 (unsigned long long)area.first, (unsigned long long)area.count);
  if (skip_map_->SwapAreas().empty()) {
    LOGGER_DEBUG(g_logger, LogSource::PartitionParser, "Swap not detected (%d)...", status);
    // Without swap areas the map is worth keeping only for free space. Once it is dropped,
    // IsSkipped answers false for every range.
    if (!detect_free_space) skip_map_.reset();
  } else {
    LOGGER_DEBUG(g_logger, LogSource::PartitionParser, "Swap detected...");
  }
  if (skip_map_) skip_map_->Report();
  return true;
}

bool IOReader::StartSpaceWatchdog() {
  // Location, threshold and interval must all be set; otherwise there is nothing to watch and the
  // result is false.
  if (watch_location.empty() || watch_threshold == 0 || watch_interval_s == 0) return false;
  if (!watchdog_lock_) watchdog_lock_.reset(new (std::nothrow) std::mutex);
  if (!watchdog_wake_) watchdog_wake_.reset(new (std::nothrow) std::condition_variable);
  if (!watchdog_lock_ || !watchdog_wake_) {
    LOGGER_ERROR(context_->logger, LogSource::BlockDevice,
                 "Memory allocation Free Space Check failure (%d)...", ENOMEM);
    return false;
  }
  if (watchdog_) return true;
  // Set before the thread exists, because its loop tests the flag at once and an earlier stop has
  // left it false.
  watchdog_running_ = true;
  try {
    watchdog_.reset(new std::thread(&IOReader::WatchdogMain, this));
  } catch (const std::exception&) {
    LOGGER_ERROR(context_->logger, LogSource::BlockDevice,
                 "Failed to run freespace check thread...");
    // No thread was stored, so this only frees the lock and the condition variable.
    StopSpaceWatchdog();
    return false;
  }
  return true;
}

// Holds the watchdog lock except while waiting. StopSpaceWatchdog therefore cannot clear the flag
// between the loop's test and the wait, where its notify would be lost.
void IOReader::WatchdogMain() {
  Logger* logger = context_->logger;
  LOGGER_DEBUG(logger, LogSource::BlockDevice, "Free Space Check Location detected...");
  std::unique_lock<std::mutex> lk(*watchdog_lock_);
  while (context_->IsRunning() && watchdog_running_) {
    uint64_t free_bytes = 0;
    if (BlockDeviceInfo::Current()->FreeBytes(watch_location.c_str(), &free_bytes) != 0) {
      LOGGER_ERROR(logger, LogSource::BlockDevice, "Free space check GetDiskFreeSpaceExW failed");
      break;
    }
    if (free_bytes < watch_threshold) {
      // Recorded before the flag is cleared: stages that see the flag drop may record errors of
      // their own, and only the first one is kept.
      context_->RecordFirstError(kStatusOutOfSpace);
      context_->StopRunning();
      LOGGER_ERROR(logger, LogSource::BlockDevice, "Out of space %s freeSpace %ld threshold %ld ",
                   watch_location.c_str(), long(free_bytes), long(watch_threshold));
      break;
    }
    // An interval of 30 with the default unit waits 30000 ms. A stop ends the wait at once, while
    // a cleared running flag is noticed at the next interval at the latest, since clearing it does
    // not signal this condition.
    watchdog_wake_->wait_for(lk,
                             std::chrono::milliseconds(watch_interval_s * watch_interval_unit_ms),
                             [this] { return !watchdog_running_ || !context_->IsRunning(); });
  }
  lk.unlock();
  LOGGER_DEBUG(logger, LogSource::BlockDevice, "Free Space Check Location ended...");
}

// Can be called again or without a watchdog, but not from the watchdog thread, which would then
// join itself.
void IOReader::StopSpaceWatchdog() {
  if (watchdog_lock_ && watchdog_wake_) {
    std::lock_guard<std::mutex> g(*watchdog_lock_);
    watchdog_running_ = false;
    watchdog_wake_->notify_all();
  }
  if (watchdog_) {
    // Joined after the guard above has released the lock, which the thread needs to come out of
    // its wait. Lock and condition variable go last because the thread uses both until it ends.
    watchdog_->join();
    watchdog_.reset();
  }
  watchdog_wake_.reset();
  watchdog_lock_.reset();
}

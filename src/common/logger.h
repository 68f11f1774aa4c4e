// Process log: one text file per process, filtered by level and source mask, rotated by size.
// Clock and file calls go through Env::Current(), so tests can inject time and faults.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/settings.h"

class Mutex;

#define FERRO_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

// Which component speaks: every log call passes one of these masks.
namespace LogSource {
constexpr uint32_t General = 0x1;              // start-up, thread bases, settings, service core
constexpr uint32_t Ping = 0x2;                 // the service's ping handler
constexpr uint32_t Tape = 0x4;                 // tape jobs, drives, media changers
constexpr uint32_t Channel = 0x8;              // connectors, data endpoint, block channel
constexpr uint32_t Proxy = 0x10;               // proxy connections and their handshake
constexpr uint32_t Volume = 0x40;              // volumes, snapshots, block devices
constexpr uint32_t RequestCheck = 0x80;        // chain request checks, encryption stages
constexpr uint32_t Flr = 0x100;                // file-level recovery, journals, zip streamer
constexpr uint32_t Action = 0x200;             // actions, outbound proxy, action relay
constexpr uint32_t Script = 0x400;             // the script action
constexpr uint32_t Relay = 0x800;              // request-handler relays (combined only)
constexpr uint32_t BlockDevice = 0x1000;       // block device readers/writers, free-space check
constexpr uint32_t Job = 0x2000;               // combined only
constexpr uint32_t Vddk = 0x4000;              // VDDK
constexpr uint32_t Fbb = 0x8000;               // file-based backup
constexpr uint32_t Index = 0x10000;            // indexing
constexpr uint32_t Farlink = 0x400000;         // the Farlink outbound channel
constexpr uint32_t TapeTrace = 0x2000000;      // tape device commands
constexpr uint32_t VdsTrace = 0x4000000;       // VDS disk queries
constexpr uint32_t IscsiTrace = 0x8000000;     // iSCSI PDUs
constexpr uint32_t ChannelTrace = 0x10000000;  // block channel sequence
constexpr uint32_t TlsTrace = 0x20000000;      // TLS

// Combined masks in use.
constexpr uint32_t Iscsi = 0x180;         // iSCSI login and command service
constexpr uint32_t HandlerRelay = 0x984;  // service handler relays
constexpr uint32_t HandlerRelayJob = 0x2984;
constexpr uint32_t BaseFiles = 0xA984;           // differential base files
constexpr uint32_t RequestHandlerBase = 0x2B84;  // the request handler base
constexpr uint32_t DirectJob = 0x3040;           // direct engine job
constexpr uint32_t WorkerStart = 0x3000;         // a worker start-up failure
constexpr uint32_t PartitionParser = 0x5000;     // partition and skip-area parsers
constexpr uint32_t TapeFile = 0x8004;            // tape file streams
constexpr uint32_t SourceEncryption = 0x8080;
constexpr uint32_t IndexTable = 0x8200;
constexpr uint32_t FileSystem = 0x18000;  // snapshot mounts, exclusions, fs parser, table store
constexpr uint32_t FileSystemAlloc = 0x1B040;

constexpr uint32_t Default = 0xFFFFFF;  // every source but the traces
}  // namespace LogSource

// Level tags.
constexpr char kLogTagDebug[] = "DBG";
constexpr char kLogTagLog[] = "LOG";
constexpr char kLogTagWarn[] = "WRN";
constexpr char kLogTagError[] = "ERR";
// The prefix plus the caller's format must fit here, or the line is dropped.
constexpr size_t kLogLineBufferSize = 1024;
constexpr char kLogRotatedSuffix[] = ".1";

class Logger {
 public:
  // Does not touch the file; maxChunkMiB 0 means no rotation.
  Logger(const char* path, bool startFresh, uint32_t maxChunkMiB);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Opens the file (once; later calls return the stream or none). The descriptor is close-on-exec.
  FILE* Open();
  // Applies the "logging" keys ("debug", "max_chunk_size", "sources"); false at the first bad
  // value.
  bool Configure(const SettingsSection& section);
  // Moves the log file to its ".1" name; the stream is left to the caller.
  void Rotate();
  // Writes one line with the tag, opening a pending file first. Callers that bypass the
  // level printers apply the filters themselves (see Wants).
  void WriteLine(const char* tag, const char* format, va_list args, bool addLineEnd)
      FERRO_PRINTF(3, 0);

  void Debug(uint32_t sources, const char* format, ...) FERRO_PRINTF(3, 4);
  void Log(uint32_t sources, const char* format, ...) FERRO_PRINTF(3, 4);
  void Warn(uint32_t sources, const char* format, ...) FERRO_PRINTF(3, 4);
  void Error(uint32_t sources, const char* format, ...) FERRO_PRINTF(3, 4);

  // True when a line of this mask (and level) would pass the filters.
  bool Wants(uint32_t sources, bool debugLevel) const;

  // Owners of private loggers configure them directly.
  void SetDebug(bool on) { debug_.store(on, std::memory_order_relaxed); }
  bool DebugEnabled() const { return debug_.load(std::memory_order_relaxed); }
  void SetSources(uint32_t mask) { sources_.store(mask, std::memory_order_relaxed); }
  uint32_t Sources() const { return sources_.load(std::memory_order_relaxed); }
  uint64_t MaxSize() const { return max_size_; }
  bool StartFresh() const { return start_fresh_; }
  const std::string& Path() const { return path_; }

 private:
  FILE* OpenStream(bool truncate);
  void RotateLocked();

  std::string path_;
  Mutex* lock_;  // absent when it could not be allocated; nothing is written then
  FILE* file_;
  uint64_t written_;
  uint64_t max_size_;
  std::atomic<uint32_t> sources_;
  bool start_fresh_;
  std::atomic<bool> open_pending_;
  std::atomic<bool> debug_;
};

// The process logger; empty until start-up creates it and after exit destroys it.
extern Logger* g_logger;

// Creates the process logger (or keeps an existing one, noting "Attempt to re-create
// logger..."), configures it from the process settings' "logging" section and opens it
// at once unless openLazily. Returns the process logger, or null when allocation failed.
Logger* CreateProcessLogger(const char* path, bool startFresh, uint32_t maxChunkMiB,
                            bool openLazily);
// Destroys the process logger and empties the pointer.
void DestroyProcessLogger();

// Log through a logger pointer that may be null.
#define LOGGER_DEBUG(lg, src, ...)                        \
  do {                                                    \
    if (Logger* l_ = (lg)) l_->Debug((src), __VA_ARGS__); \
  } while (0)
#define LOGGER_LOG(lg, src, ...)                        \
  do {                                                  \
    if (Logger* l_ = (lg)) l_->Log((src), __VA_ARGS__); \
  } while (0)
#define LOGGER_WARN(lg, src, ...)                        \
  do {                                                   \
    if (Logger* l_ = (lg)) l_->Warn((src), __VA_ARGS__); \
  } while (0)
#define LOGGER_ERROR(lg, src, ...)                        \
  do {                                                    \
    if (Logger* l_ = (lg)) l_->Error((src), __VA_ARGS__); \
  } while (0)

// Log through the process logger when it exists.
#define LOG_DEBUG(src, ...) LOGGER_DEBUG(g_logger, src, __VA_ARGS__)
#define LOG_LOG(src, ...) LOGGER_LOG(g_logger, src, __VA_ARGS__)
#define LOG_WARN(src, ...) LOGGER_WARN(g_logger, src, __VA_ARGS__)
#define LOG_ERROR(src, ...) LOGGER_ERROR(g_logger, src, __VA_ARGS__)

// FileEngine: the differential base files under "qm-base" and the skipped-item
// reports under "qm-fbb", listed, uploaded, downloaded and deleted in chunks
// that travel inside requests and statuses, one request at a time.
#pragma once

#include <cstdint>
#include <string>

#include "service/queued_engine.h"

class ServiceEngine;

// Request types served.
constexpr uint32_t kFileCheckBases = 64;
constexpr uint32_t kFileWriteBase = 65;
constexpr uint32_t kFileReadBase = 66;
constexpr uint32_t kFileUnsupported = 67;
constexpr uint32_t kFileDeleteBases = 72;
constexpr uint32_t kFileReadReport = 73;

constexpr char kBaseFolder[] = "qm-base";
constexpr char kReportFolder[] = "qm-fbb";
// Request flags bits 0-1 of type 65: the hint names a file of the program folder.
constexpr uint32_t kPlainFileModeMask = 0x3;

// Time limits of an upload's chunk reads (tests shorten them).
struct FileEngineLimits {
  uint32_t chunkWaitMs = 10000;  // one read attempt waits this long for data
  int chunkAttempts = 11;        // attempts of a chunk read that finds nothing
  uint32_t chunkPauseMs = 200;   // pause between them
};

class FileEngine : public QueuedEngine {
 public:
  static constexpr uint64_t kWorkBufferSize = 0x80000;
  static constexpr uint64_t kChunkSize = kWorkBufferSize - 100;

  FileEngine(Logger* logger, int closeDrainSeconds);
  ~FileEngine() override;

  void SetLimits(const FileEngineLimits& limits) { limits_ = limits; }

  // The checksum of a base file: lookup3 over pieces of kChunkSize; 0 or errno.
  static int FileChecksum(const char* path, uint8_t* buffer, size_t bufferSize, uint32_t* sum);
  // Null when the name may name a base file, report or plain file; else the text why not
  // (*bad gets the first refused character, 0 for other reasons).
  static const char* CheckFileName(const std::string& name, bool plainFile, char* bad);

 protected:
  uint32_t Run() override;

 private:
  void Serve(QueuedRequest& q, PrimaryProtocol::Status* reply);
  void CheckBaseFiles(const PrimaryProtocol::Request& request, PrimaryProtocol::Status* reply);
  void WriteBaseFile(QueuedRequest& q, PrimaryProtocol::Status* reply);
  // Streams a file in chunk statuses; the final status is the caller's to send.
  void ReadFile(QueuedRequest& q, const std::string& path, const std::string& name, bool report,
                PrimaryProtocol::Status* reply);
  void DeleteBaseFiles(const PrimaryProtocol::Request& request, PrimaryProtocol::Status* reply);
  // Reads the next chunk request of an upload into *chunk; 0 or the framing code.
  uint32_t ReadChunk(QueuedRequest& q, PrimaryProtocol::Request* chunk);

  FileEngineLimits limits_;
};

// The listener's entry for types 64-67, 72 and 73.
void ServeFileRequest(ServiceEngine& engine, DispatchContext& ctx);

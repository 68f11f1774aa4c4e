// Zip form of the archive streamer: raw deflate, data descriptors and ZIP64
// when needed, the byte stream cut into parts that travel as the payload of
// in-progress status messages; it never seeks back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "PrimaryProtocol.pb.h"
#include "common/data_streamer.h"

class DataChannel;
typedef struct z_stream_s z_stream;

// Per-entry options of ZipStreamer::BeginEntryEx.
struct ZipEntryOptions {
  uint64_t hostKind = 0;  // not 0: NTFS as host in the central record
  uint32_t externalAttributes = 0;
  const uint8_t* localExtra = nullptr;
  uint16_t localExtraLength = 0;
  const uint8_t* centralExtra = nullptr;
  uint16_t centralExtraLength = 0;
};

// The one rule for every entry name of an archive this system writes: not empty; relative
// (no leading "/"); no ".." component; no ':' (drive letters, streams), no backslash and no
// control characters. An extracting side can then never be led outside its folder.
bool ZipEntryNameAllowed(std::string_view name);

class ZipStreamer : public DataStreamer {
 public:
  static constexpr uint32_t kChunkSize = 15872;                  // most zip bytes in one part
  static constexpr uint32_t kSendBufferSize = kChunkSize + 512;  // also the frame buffer
  static constexpr uint32_t kKeepAliveMs = 30000;
  static constexpr int kDeflateLevel = 2;
  static constexpr int kDeflateMemLevel = 9;
  // The longest comment that fits behind the end record in one part.
  static constexpr uint32_t kMaxCommentLength = kSendBufferSize - 22;

  // `dataStatus` (not owned) carries the parts and must outlive the streamer;
  // the keep-alive status is a copy of it taken now.
  ZipStreamer(Logger* logger, DataChannel* channel, PrimaryProtocol::Status* dataStatus);
  ~ZipStreamer() override;

  // Stops and joins the keep-alive thread.
  void Stop(bool wake) override;

  int BeginEntry(const char* name, int64_t size, int64_t time, bool isFolder) override;
  // A negative size means unknown. Every entry with data gets 64-bit sizes, its declared size
  // being no promise. A name that ZipEntryNameAllowed refuses fails the entry.
  int BeginEntryEx(const char* name, int64_t size, int64_t time, const ZipEntryOptions* options);
  int Write(const void* data, size_t length) override;
  int EndEntry(const char* name, int64_t size) override;
  uint32_t SendKeepAlive() override;
  // Sends what is left, the central directory and the end records.
  virtual int Finish(const char* comment);

  // The DOS date and time of a time in seconds since 1970 (local time).
  static uint32_t DosTime(int64_t time);
  // The keep-alive period (tests shorten it); set before Start.
  void SetKeepAliveInterval(uint32_t ms) { keep_alive_ms_ = ms; }
  uint32_t LatchedError();

 protected:
  uint32_t Run() override;

  // Zip bytes produced so far; tests start a stream far along to see the ZIP64 offsets.
  uint64_t stream_offset_ = 0;

 private:
  struct CentralBuffer {
    CentralBuffer* next = nullptr;
    uint32_t used = 0;
    uint8_t data[kChunkSize];
  };

  int SendPart(const uint8_t* data, uint32_t* used);
  int FlushSendBuffer(const char* failureText);
  bool MakeRoom(uint32_t length, const char* failureText);
  int Deflate(const uint8_t* data, size_t length, bool finish);
  void FreeCentral();

  DataChannel* channel_;
  PrimaryProtocol::Status* data_status_;
  uint8_t* send_buffer_ = nullptr;
  uint32_t used_ = 0;
  uint64_t entry_count_ = 0;
  z_stream* deflate_ = nullptr;
  bool deflating_ = false;      // the current entry's deflate stream is open
  bool deflate_ended_ = false;  // ...and has reached its end
  uint32_t crc_ = 0;
  uint64_t compressed_size_ = 0;
  uint64_t uncompressed_size_ = 0;
  bool zip64_sizes_ = false;
  bool zip64_offset_ = false;
  CentralBuffer* central_head_ = nullptr;
  CentralBuffer* central_ = nullptr;  // the buffer being filled
  uint32_t record_at_ = 0;            // the current entry's central record in it
  uint16_t record_name_length_ = 0;
  PrimaryProtocol::Status keep_alive_;
  uint32_t error_ = 0;
  uint32_t keep_alive_ms_ = kKeepAliveMs;
};

// Archive streamer over a byte channel: entries go out as they are produced,
// while a background thread keeps the connection alive when the producer is slow.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/background_helper.h"

class Logger;

class DataStreamer : public BackgroundHelper {
 public:
  explicit DataStreamer(Logger* logger);
  ~DataStreamer() override;

  // Starts an entry: UTF-8 name, declared size in bytes (0 for a folder or an
  // empty file), modification time in seconds since 1970. 0 or -1.
  virtual int BeginEntry(const char* name, int64_t size, int64_t time, bool isFolder) = 0;
  // Adds data to the current entry; no data ends the entry's data. 0 or -1.
  virtual int Write(const void* data, size_t length) = 0;
  // Closes the current entry. 0 or -1.
  virtual int EndEntry(const char* name, int64_t size) = 0;
  // Sends a keep-alive now; returns the latched send error (0 while all is well).
  virtual uint32_t SendKeepAlive() = 0;
};

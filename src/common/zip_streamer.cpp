/*
 * Builds a zip archive front to back and sends it over a DataChannel as payloads of status
 * messages. BeginEntryEx puts a local header into send_buffer_ and a central record into a chain
 * in memory, Write deflates straight behind the header, EndEntry adds the descriptor and patches
 * the central record, and Finish sends the chain and the end records. Zip bytes leave through
 * SendPart, which shares lock_ and error_ with the keep-alive thread in Run. The first failed send
 * is latched in error_ and closes the channel, and nothing is sent after it. The buffer and entry
 * state have no lock, so one thread at a time must make the entry calls, in that order.
 */
#include "common/zip_streamer.h"

#include <zlib.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <new>

#include "common/data_channel.h"
#include "common/logger.h"
#include "common/message_framing.h"
#include "common/zip_format.h"
#include "platform/coding.h"

using namespace zipfmt;

namespace {

// A ZIP64 extra field with zero sizes (filled in at the end of the entry) and,
// when the local header lies past 4 GiB, its offset. Returns its length.
uint32_t PutZip64Extra(uint8_t* e, bool withOffset, uint64_t offset) {
  StoreLe16(e, zipfmt::kZip64ExtraId);
  // The size field does not count the 4 bytes of id and size before it: 16 here goes with a
  // returned length of 20, and 24 with 28.
  StoreLe16(e + 2, withOffset ? 24 : 16);
  StoreLe64(e + 4, 0);
  StoreLe64(e + 12, 0);
  if (!withOffset) return zipfmt::kZip64SizesExtraSize;
  StoreLe64(e + 20, offset);
  return zipfmt::kZip64OffsetExtraSize;
}

constexpr uint32_t kLogSource = LogSource::Flr;

// Offsets inside a central record.
constexpr uint32_t kCenNeed = 6;
// BeginEntryEx writes the CRC and both sizes as placeholders; EndEntry finds the record again
// through record_at_ and uses these offsets to fill in the real values.
constexpr uint32_t kCenCrc = 16;
constexpr uint32_t kCenCsize = 20;
constexpr uint32_t kCenUsize = 24;
constexpr uint32_t kCenExtraLen = 30;

}  // namespace

bool ZipEntryNameAllowed(std::string_view name) {
  if (name.empty() || name[0] == '/') return false;
  for (char ch : name) {
    // Plain char may be signed. Without the cast the bytes of a UTF-8 name from 0x80 up would be
    // negative, fall below 0x20 and be refused as control characters.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == ':' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  }
  // Looks at the name one component at a time. In "a/../b" the second component runs from 2 to 4
  // and is "..", so the name is refused; "a/..b" has a component of three characters and passes. A
  // trailing slash, as in "dir/", gives an empty last component, which is accepted.
  size_t at = 0;
  while (at <= name.size()) {
    size_t end = name.find('/', at);
    if (end == std::string_view::npos) end = name.size();
    if (end - at == 2 && name.compare(at, 2, "..") == 0) return false;
    at = end + 1;
  }
  return true;
}

ZipStreamer::ZipStreamer(Logger* logger, DataChannel* channel, PrimaryProtocol::Status* dataStatus)
    : DataStreamer(logger), channel_(channel), data_status_(dataStatus) {
  send_buffer_ = new (std::nothrow) uint8_t[kSendBufferSize];
  deflate_ = new (std::nothrow) z_stream;
  if (deflate_) std::memset(deflate_, 0, sizeof(*deflate_));
  central_head_ = central_ = new (std::nothrow) CentralBuffer;
  // A constructor cannot return failure, so the null members are the signal: BeginEntryEx tests
  // all three of them before it does anything.
  if (!send_buffer_ || !deflate_ || !central_) {
    LOGGER_ERROR(logger, LogSource::General, "Memory allocation failure...");
  }
  if (!lock_) {
    // Without the lock no part may be sent: the stream is unusable, as without buffers.
    FreeCentral();
  }
  if (data_status_) keep_alive_ = *data_status_;
  keep_alive_.set_state(PrimaryProtocol::STATE_IN_PROGRESS);
  // Writing the value back leaves the number as it is, but a protobuf field that tracks presence
  // now counts as set and is sent even when it holds its default.
  keep_alive_.set_progress(keep_alive_.progress());
}

ZipStreamer::~ZipStreamer() {
  // The thread must be gone before any member it uses is destroyed. The qualified name says which
  // Stop runs, as a virtual call inside a destructor does not reach a derived class.
  ZipStreamer::Stop(true);
  FreeCentral();
  if (deflate_ && deflating_) deflateEnd(deflate_);
  delete deflate_;
  delete[] send_buffer_;
}

void ZipStreamer::FreeCentral() {
  while (central_head_) {
    CentralBuffer* next = central_head_->next;
    delete central_head_;
    central_head_ = next;
  }
  // With central_ null BeginEntryEx refuses further entries; the constructor relies on this when
  // there is no lock.
  central_ = nullptr;
}

void ZipStreamer::Stop(bool) {
  if (lock_) {
    MutexLock hold(lock_);
    // A thread that leaves its wait and sees wake_ set sends no keep-alive, so stopping does not
    // cause one last message.
    wake_ = true;
  }
  BackgroundHelper::Stop(true);
}

uint32_t ZipStreamer::LatchedError() {
  // Without a lock nothing can have been sent, so this counts as an error and EndEntry cannot
  // report success.
  if (!lock_) return kChannelNotOpen;
  MutexLock hold(lock_);
  return error_;
}

uint32_t ZipStreamer::DosTime(int64_t time) {
  // The cast turns a negative time into a huge value, so this one comparison catches times before
  // 1970 as well as those that are too late.
  if (static_cast<uint64_t>(time) <= kMaxDosSourceTime) {
    time_t t = static_cast<time_t>(time);
    struct tm tm;
    // Years the DOS format cannot hold take the fallback too.
    if (localtime_r(&t, &tm) && tm.tm_year >= 80 && tm.tm_year <= 80 + 127) {
      // Packs year since 1980, month, day, hour, minute and half seconds into 7, 4, 5, 5, 6 and 5
      // bits. 2024-03-15 10:30:20 local time becomes 44, 3, 15, 10, 30 and 10, which is
      // 0x586F53CA. Odd seconds are rounded down.
      return static_cast<uint32_t>(tm.tm_year - 80) << 25 |
             static_cast<uint32_t>(tm.tm_mon + 1) << 21 | static_cast<uint32_t>(tm.tm_mday) << 16 |
             static_cast<uint32_t>(tm.tm_hour) << 11 | static_cast<uint32_t>(tm.tm_min) << 5 |
             static_cast<uint32_t>(tm.tm_sec / 2);
    }
  }
  return kDosTimeFallback;
}

// Sends one part and sets *used to 0 whether or not that works. Once error_ is set, later calls
// send nothing and return -1.
int ZipStreamer::SendPart(const uint8_t* data, uint32_t* used) {
  data_status_->set_state(PrimaryProtocol::STATE_IN_PROGRESS);
  // The payload takes its own copy of the bytes. That is why send_buffer_ can serve as the frame
  // buffer below even when `data` points into it.
  data_status_->set_payload(data, *used);
  *used = 0;
  uint32_t latched;
  {
    MutexLock hold(lock_);
    if (error_ == 0) {
      error_ = WriteDelimitedStatus(channel_, *data_status_, send_buffer_, kSendBufferSize);
      // Tells Run that this period had traffic, so that it skips its keep-alive.
      wake_ = true;
    }
    latched = error_;
    data_status_->clear_payload();
    if (latched != 0) {
      LOGGER_ERROR(logger_, kLogSource, "Failed to send part of zip stream (%d %d)...",
                   static_cast<int>(latched), static_cast<int>(channel_->LastError(-1)));
      channel_->Close();
    }
  }
  return latched == 0 ? 0 : -1;
}

int ZipStreamer::FlushSendBuffer(const char* failureText) {
  if (used_ == 0) return 0;
  if (SendPart(send_buffer_, &used_) != 0) {
    LOGGER_ERROR(logger_, kLogSource, "%s", failureText);
    return -1;
  }
  return 0;
}

// Keeps a record whole within one part. With 15860 bytes used, a 24-byte descriptor would reach
// 15884, above 15872, so the buffer is sent first and the descriptor opens the next part. `length`
// itself must not exceed kChunkSize, which BeginEntryEx checks for its headers.
bool ZipStreamer::MakeRoom(uint32_t length, const char* failureText) {
  if (used_ + length <= kChunkSize) return true;
  return FlushSendBuffer(failureText) == 0;
}

int ZipStreamer::BeginEntry(const char* name, int64_t size, int64_t time, bool isFolder) {
  ZipEntryOptions options;
  options.externalAttributes = isFolder ? kAttrDirectory : 0;
  return BeginEntryEx(name, size, time, &options);
}

int ZipStreamer::BeginEntryEx(const char* name, int64_t size, int64_t time,
                              const ZipEntryOptions* options) {
  if (!send_buffer_ || !deflate_ || !central_) {
    LOGGER_ERROR(logger_, kLogSource, "Invalid zip stream instance...");
    return -1;
  }
  ZipEntryOptions none;
  if (!options) options = &none;
  if (!name) name = "";
  // An entry left open is closed first, as Finish does: its data must stay readable.
  if (deflating_ && EndEntry(nullptr, 0) != 0) return -1;
  // The name is checked after the previous entry has been closed, so a refused name still leaves
  // that entry complete, and nothing of the new one has been written yet.
  const size_t nameLength = std::strlen(name);
  if (!ZipEntryNameAllowed(std::string_view(name, nameLength))) {
    LOGGER_ERROR(logger_, kLogSource, "Invalid zip entry name...");
    return -1;
  }
  const uint32_t dosTime = DosTime(time);
  crc_ = static_cast<uint32_t>(crc32(0, nullptr, 0));
  compressed_size_ = 0;
  uncompressed_size_ = 0;
  // Only a size of exactly 0 makes a stored entry, for which Write then fails. A negative size
  // takes the deflate path like any entry with data.
  const bool empty = size == 0;
  // The sizes of an entry with data follow it in the descriptor: they are not known up front,
  // whatever the caller declares (a file may grow while it is read). Such an entry carries the
  // ZIP64 extra from its local header on, so that a streaming reader takes the 64-bit
  // descriptor it will meet, even behind more than 4 GiB.
  zip64_sizes_ = !empty;
  // The value 0xFFFFFFFF in a 32-bit field means "look in the ZIP64 extra", so an offset of just
  // that value must already move there.
  zip64_offset_ = stream_offset_ >= kMax32;
  const bool zip64 = zip64_sizes_ || zip64_offset_;

  const uint32_t localExtra = (zip64_sizes_ ? kZip64LocalExtraSize : 0) + options->localExtraLength;
  const uint32_t centralExtra =
      (zip64_offset_ ? kZip64OffsetExtraSize : (zip64_sizes_ ? kZip64SizesExtraSize : 0)) +
      options->centralExtraLength;
  // For a 7-character name, data to follow and no extras from the caller this gives 30 + 7 + 20 =
  // 57 bytes, and 46 + 7 + 20 = 73 for the central record, or 81 once the offset needs 64 bits.
  const uint64_t localLength = kLocalHeaderSize + nameLength + localExtra;
  const uint64_t centralLength = kCentralSize + nameLength + centralExtra;
  // Both records must fit one buffer, and their 16-bit length fields must hold them.
  if (localLength > kChunkSize || centralLength > kChunkSize || localExtra > kMax16 ||
      centralExtra > kMax16) {
    LOGGER_ERROR(logger_, kLogSource, "Zip entry name or extra fields too long...");
    return -1;
  }
  if (!MakeRoom(static_cast<uint32_t>(localLength), "Failed to flush zip stream...")) return -1;

  const uint16_t need = zip64 ? kVersionNeeded64 : kVersionNeeded;
  const uint16_t flags = empty ? kFlagsStored : kFlagsDeflated;
  const uint16_t method = empty ? kMethodStored : kMethodDeflate;

  uint8_t* p = send_buffer_ + used_;
  StoreLe32(p, kLocalHeaderSig);
  StoreLe16(p + 4, need);
  StoreLe16(p + 6, flags);
  StoreLe16(p + 8, method);
  StoreLe32(p + 10, dosTime);
  // For an empty entry the zeros are final, since the CRC-32 of no bytes is 0. With data, the CRC
  // follows in the descriptor and the sizes are marked as held in the ZIP64 extra.
  StoreLe32(p + 14, 0);
  StoreLe32(p + 18, zip64_sizes_ ? kMax32 : 0);
  StoreLe32(p + 22, zip64_sizes_ ? kMax32 : 0);
  StoreLe16(p + 26, static_cast<uint16_t>(nameLength));
  StoreLe16(p + 28, static_cast<uint16_t>(localExtra));
  std::memcpy(p + kLocalHeaderSize, name, nameLength);
  uint8_t* e = p + kLocalHeaderSize + nameLength;
  if (zip64_sizes_) e += PutZip64Extra(e, false, 0);
  if (options->localExtraLength) std::memcpy(e, options->localExtra, options->localExtraLength);
  used_ += static_cast<uint32_t>(localLength);

  // The directory can go out only after the last entry, so its records wait in a chain of buffers.
  // A record is not split between two of them, which lets Finish send each buffer as one part and
  // EndEntry patch a record in place.
  if (central_->used + centralLength > kChunkSize) {
    auto* next = new (std::nothrow) CentralBuffer;
    if (!next) {
      LOGGER_ERROR(logger_, kLogSource, "Memory allocation failure...");
      central_ = nullptr;
      return -1;
    }
    central_->next = next;
    central_ = next;
  }
  uint8_t* c = central_->data + central_->used;
  StoreLe32(c, kCentralSig);
  StoreLe16(c + 4, options->hostKind ? kMadeByNtfs : kMadeByDos);
  StoreLe16(c + kCenNeed, need);
  StoreLe16(c + 8, flags);
  StoreLe16(c + 10, method);
  StoreLe32(c + 12, dosTime);
  StoreLe32(c + kCenCrc, 0);
  // When only the offset needs 64 bits the sizes are marked too, because the extra field that
  // carries the offset has both sizes in front of it. For an empty entry those stay 0.
  StoreLe32(c + kCenCsize, zip64 ? kMax32 : 0);
  StoreLe32(c + kCenUsize, zip64 ? kMax32 : static_cast<uint32_t>(size));
  StoreLe16(c + 28, static_cast<uint16_t>(nameLength));
  StoreLe16(c + kCenExtraLen, static_cast<uint16_t>(centralExtra));
  StoreLe16(c + 32, 0);
  StoreLe16(c + 34, 0);
  StoreLe16(c + 36, 0);
  StoreLe32(c + 38, options->externalAttributes);
  StoreLe32(c + 42, zip64_offset_ ? kMax32 : static_cast<uint32_t>(stream_offset_));
  std::memcpy(c + kCentralSize, name, nameLength);
  e = c + kCentralSize + nameLength;
  if (zip64_offset_ || zip64_sizes_) e += PutZip64Extra(e, zip64_offset_, stream_offset_);
  if (options->centralExtraLength)
    std::memcpy(e, options->centralExtra, options->centralExtraLength);
  // Valid until the next BeginEntryEx, the only place that moves central_ on while entries are
  // written.
  record_at_ = central_->used;
  record_name_length_ = static_cast<uint16_t>(nameLength);
  central_->used += static_cast<uint32_t>(centralLength);
  ++entry_count_;
  // Counts bytes when they are produced, not when they are sent. Offsets in the directory are
  // therefore right while data still waits in send_buffer_.
  stream_offset_ += localLength;

  if (empty) return 0;  // stored: no data, no descriptor

  std::memset(deflate_, 0, sizeof(*deflate_));
  // Negative window bits select raw deflate: a zip entry holds the bare stream, without the zlib
  // header and checksum.
  int zr = deflateInit2(deflate_, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, kDeflateMemLevel,
                        Z_DEFAULT_STRATEGY);
  if (zr != Z_OK) {
    LOGGER_ERROR(logger_, kLogSource, "Failed to initialize compression stream (%d)...", zr);
    return -1;
  }
  deflating_ = true;
  deflate_ended_ = false;
  // Deflate writes directly behind the header. From here until the entry ends, next_out and
  // avail_out must stay in step with used_, or output would overwrite bytes not yet sent.
  deflate_->next_out = send_buffer_ + used_;
  deflate_->avail_out = kChunkSize - used_;
  return 0;
}

// Runs deflate over one piece of input (or to the end) straight into the send buffer.
int ZipStreamer::Deflate(const uint8_t* data, size_t length, bool finish) {
  deflate_->next_in = const_cast<Bytef*>(data);
  deflate_->avail_in = static_cast<uInt>(length);
  int zr = Z_OK;
  for (;;) {
    // Also true on the first call if the local header filled the buffer to exactly kChunkSize.
    if (deflate_->avail_out == 0) {
      if (FlushSendBuffer("Failed to flush zip stream...") != 0) {
        // The stream is closed here, so further Write calls are refused, and EndEntry finds the
        // latched error and fails.
        deflateEnd(deflate_);
        deflating_ = false;
        return -1;
      }
      deflate_->next_out = send_buffer_;
      deflate_->avail_out = kChunkSize;
    }
    const uInt before = deflate_->avail_out;
    zr = deflate(deflate_, finish ? Z_FINISH : Z_NO_FLUSH);
    const uInt produced = before - deflate_->avail_out;
    used_ += produced;
    stream_offset_ += produced;
    compressed_size_ += produced;
    if (!zip64_sizes_ && compressed_size_ > 0xFFFFFFFFull) {
      // Only 32-bit size fields in the headers: the entry cannot describe its data.
      LOGGER_ERROR(logger_, kLogSource, "Deflate compression overflow...");
      return -1;
    }
    if (zr == Z_STREAM_END) {
      deflate_ended_ = true;
      return 0;
    }
    if (zr != Z_OK && zr != Z_BUF_ERROR) return -1;
    // Room left and no input left means deflate has no more to give for now. This must come before
    // the next test: when the last input just filled the buffer, the extra round may return
    // Z_BUF_ERROR, which is harmless.
    if (deflate_->avail_out != 0 && deflate_->avail_in == 0 && !finish) return 0;
    if (zr == Z_BUF_ERROR && deflate_->avail_out != 0) return -1;  // no progress possible
  }
}

int ZipStreamer::Write(const void* data, size_t length) {
  if (!deflating_) {
    LOGGER_ERROR(logger_, kLogSource, "Invalid zip stream instance...");
    return -1;
  }
  // Null data ends the compressed stream early. deflate_ended_ then keeps a second such call, and
  // EndEntry, from finishing it again.
  if (!data) {
    if (deflate_ended_) return 0;
    return Deflate(nullptr, 0, true);
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  int result = 0;
  size_t done = 0;
  while (done < length && result == 0) {
    size_t piece = length - done;
    // A write of 2.5 GiB goes through as pieces of 1, 1 and 0.5 GiB.
    if (piece > (1u << 30)) piece = 1u << 30;  // zlib counts input in 32 bits
    result = Deflate(bytes + done, piece, false);
    crc_ = static_cast<uint32_t>(crc32_z(crc_, bytes + done, piece));
    uncompressed_size_ += piece;
    done += piece;
  }
  return result;
}

int ZipStreamer::EndEntry(const char*, int64_t) {
  if (!deflating_) {
    // A stored entry is complete with its header; an entry whose data could not be sent is not.
    return LatchedError() == 0 ? 0 : -1;
  }
  // The data written is what the archive must describe; the caller's count is not trusted over it.
  if (!deflate_ended_ && Deflate(nullptr, 0, true) != 0) {
    LOGGER_ERROR(logger_, kLogSource, "Failed to finalize compression stream...");
    // If a failed flush has already closed the stream, zlib has cleared its state and this second
    // call just returns an error.
    deflateEnd(deflate_);
    deflating_ = false;
    return -1;
  }
  int zr = deflateEnd(deflate_);
  deflating_ = false;
  if (zr != Z_OK) {
    LOGGER_ERROR(logger_, kLogSource, "Failed to finalize compression stream...");
    return -1;
  }
  const uint64_t size = uncompressed_size_;
  const uint32_t descriptorLength = zip64_sizes_ ? kDescriptorSize64 : kDescriptorSize;
  // Flushing is possible only now that deflate is closed, since it resets used_ without moving
  // next_out.
  if (!MakeRoom(descriptorLength, "Failed to flush zip stream...")) return -1;
  uint8_t* p = send_buffer_ + used_;
  StoreLe32(p, kDescriptorSig);
  StoreLe32(p + 4, crc_);
  if (zip64_sizes_) {
    StoreLe64(p + 8, compressed_size_);
    StoreLe64(p + 16, size);
  } else {
    StoreLe32(p + 8, static_cast<uint32_t>(compressed_size_));
    StoreLe32(p + 12, static_cast<uint32_t>(size));
  }
  used_ += descriptorLength;

  uint8_t* record = central_->data + record_at_;
  StoreLe32(record + kCenCrc, crc_);
  if (zip64_sizes_ || zip64_offset_) {
    StoreLe32(record + kCenCsize, kMax32);
    StoreLe32(record + kCenUsize, kMax32);
    uint8_t* extra = record + kCentralSize + record_name_length_;
    // Skips the id and size fields. The extra holds the uncompressed size first, the reverse of
    // the descriptor above.
    StoreLe64(extra + 4, size);
    StoreLe64(extra + 12, compressed_size_);
  } else {
    StoreLe32(record + kCenCsize, static_cast<uint32_t>(compressed_size_));
    StoreLe32(record + kCenUsize, static_cast<uint32_t>(size));
  }
  stream_offset_ += descriptorLength;
  return 0;
}

int ZipStreamer::Finish(const char* comment) {
  if (!comment) comment = "";
  const size_t commentLength = std::strlen(comment);
  if (commentLength > kMaxCommentLength) {
    LOGGER_ERROR(logger_, kLogSource, "Zip comment too long (%zu)...", commentLength);
    return -1;
  }
  if (!send_buffer_ || !lock_) {
    LOGGER_ERROR(logger_, kLogSource, "Invalid zip stream instance...");
    return -1;
  }
  // The open entry and all buffered bytes must go out first, so that the directory really starts
  // at the offset recorded below.
  if (deflating_ && EndEntry(nullptr, 0) != 0) return -1;
  if (FlushSendBuffer("Failed to flush zip stream...") != 0) return -1;
  const uint64_t cdOffset = stream_offset_;
  uint64_t cdSize = 0;
  while (central_head_) {
    CentralBuffer* buffer = central_head_;
    // Added before sending, because SendPart resets buffer->used to 0.
    cdSize += buffer->used;
    if (buffer->used && SendPart(buffer->data, &buffer->used) != 0) {
      LOGGER_ERROR(logger_, kLogSource, "Failed to flush central directory...");
      return -1;
    }
    // A buffer leaves the chain only after it was sent; on failure the rest stays for the
    // destructor to free.
    central_head_ = buffer->next;
    delete buffer;
  }
  central_ = nullptr;
  stream_offset_ += cdSize;

  // One value that does not fit switches all the fields below to their markers. With 70000 entries
  // the end record says 0xFFFF, and the real count stands in the ZIP64 record.
  const bool zip64 = cdOffset >= kMax32 || cdSize >= kMax32 || entry_count_ >= kZip64EntryCount;
  uint8_t* p = send_buffer_;
  used_ = 0;
  if (zip64) {
    StoreLe32(p, kZip64EndSig);
    StoreLe64(p + 4, kZip64EndRecordRest);
    StoreLe16(p + 12, kMadeByDos);
    StoreLe16(p + 14, kVersionNeeded64);
    StoreLe32(p + 16, 0);
    StoreLe32(p + 20, 0);
    StoreLe64(p + 24, entry_count_);
    StoreLe64(p + 32, entry_count_);
    StoreLe64(p + 40, cdSize);
    StoreLe64(p + 48, cdOffset);
    p += kZip64EndSize;
    StoreLe32(p, kZip64LocatorSig);
    StoreLe32(p + 4, 0);
    // The ZIP64 end record starts right behind the directory, so its offset is the sum of the two.
    StoreLe64(p + 8, cdOffset + cdSize);
    StoreLe32(p + 16, 1);
    p += kZip64LocatorSize;
  }
  const uint16_t entries = zip64 ? kMax16 : static_cast<uint16_t>(entry_count_);
  StoreLe32(p, kEndSig);
  StoreLe16(p + 4, 0);
  StoreLe16(p + 6, 0);
  StoreLe16(p + 8, entries);
  StoreLe16(p + 10, entries);
  StoreLe32(p + 12, zip64 ? kMax32 : static_cast<uint32_t>(cdSize));
  StoreLe32(p + 16, zip64 ? kMax32 : static_cast<uint32_t>(cdOffset));
  StoreLe16(p + 20, zip64 ? 0 : static_cast<uint16_t>(commentLength));
  p += kEndSize;
  // A ZIP64 archive goes out without the comment, with a length of 0, so its end records take 56 +
  // 20 + 22 = 98 bytes.
  if (!zip64) {
    std::memcpy(p, comment, commentLength);
    p += commentLength;
  }
  used_ = static_cast<uint32_t>(p - send_buffer_);
  stream_offset_ += used_;
  if (SendPart(send_buffer_, &used_) != 0) {
    LOGGER_ERROR(logger_, kLogSource, "Failed to flush end of central directory...");
    return -1;
  }
  return 0;
}

uint32_t ZipStreamer::SendKeepAlive() {
  if (!lock_) return kChannelNotOpen;
  MutexLock hold(lock_);
  if (error_ == 0) {
    // No frame buffer is passed: send_buffer_ may hold zip bytes not yet sent, which the writing
    // thread changes without the lock.
    uint32_t r = WriteDelimitedStatus(channel_, keep_alive_, nullptr, 0);
    if (r != 0) {
      error_ = r;
      channel_->Close();
      LOGGER_ERROR(logger_, kLogSource, "Failed to send keep alive packet (%d)...",
                   static_cast<int>(r));
    }
  }
  wake_ = true;
  return error_;
}

uint32_t ZipStreamer::Run() {
  // Held across the test of wake_ and error_ and the send after it, so a keep-alive cannot land in
  // the middle of a part.
  MutexLock hold(lock_);
  while (running_ && error_ == 0) {
    // Cleared before each wait, so that afterwards it tells only about sends made during this
    // period.
    wake_ = false;
    wakeup_->WaitForMillis(keep_alive_ms_);
    // Anything sent during the period sets wake: then no keep-alive is due.
    if (running_ && !wake_ && error_ == 0) {
      uint32_t r = WriteDelimitedStatus(channel_, keep_alive_, nullptr, 0);
      if (r != 0) {
        error_ = r;
        channel_->Close();
      }
    }
  }
  return 0;
}

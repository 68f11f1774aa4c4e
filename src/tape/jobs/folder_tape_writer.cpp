/*
 * Packs one folder's records into fixed-size packages in buffer_ and writes them to tape as they
 * fill. Put hands a block to WriteBlock, which turns its metadata and data into records;
 * AppendHead and AppendBytes copy these in and call FlushPackage when room runs out. While
 * header_pending_ is set, the next block or the end record starts the package with a folder
 * header. Blocks of files below firstFileIndex take the same path, but their bytes are dropped
 * from the buffer. WriteEndRecord has to come last, as it forces out the partly filled package.
 */
#include "tape/jobs/folder_tape_writer.h"

#include <cstring>

#include "common/logger.h"
#include "fbb/file_metadata_format.h"
#include "pipeline/chain_progress.h"
#include "pipeline/digest_stages.h"
#include "pipeline/key_data_format.h"
#include "tape/disk_image_format.h"
#include "tape/folder_image_format.h"
#include "tape/tape_device_entry.h"
#include "tape/tape_scsi.h"
#include "tape/tape_status.h"

namespace {
constexpr uint32_t kFolderTape = LogSource::TapeFile;
}  // namespace

FolderTapeWriter::FolderTapeWriter(std::shared_ptr<IOContext> context)
    : TapeWriteCore(std::move(context)) {}

// The thread has to stop here, while this class's members and overrides still exist; in a base
// destructor virtual calls would no longer reach them.
FolderTapeWriter::~FolderTapeWriter() { StopThread(); }

uint64_t FolderTapeWriter::MinBlockSize() const { return kFolderHeadBytes; }

void FolderTapeWriter::AllocateBuffer(bool wholeBlocks) {
  whole_packages_ = wholeBlocks;
  int clamped = 0;
  // A negative clamped means the size was raised, a positive one that it was capped. The first
  // size logged is room for three blocks with a head each: sector 512 and 128 sectors give 3 *
  // (65536 + kFolderHeadBytes).
  const uint64_t packageSize =
      PackageSize(context_->sector_size, context_->sectors_per_block, block_size_, &clamped);
  if (clamped)
    LOGGER_WARN(
        context_->logger, kFolderTape,
        clamped < 0
            ? "Tape packing buffer raised to the minimum (%llu -> %llu, sector %u, sectors %llu)..."
            : "Tape packing buffer capped (%llu -> %llu, sector %u, sectors %llu)...",
        static_cast<unsigned long long>(
            (uint64_t(context_->sector_size) * context_->sectors_per_block + kFolderHeadBytes) * 3),
        static_cast<unsigned long long>(packageSize), static_cast<unsigned>(context_->sector_size),
        static_cast<unsigned long long>(context_->sectors_per_block));
  // From here on buffer_.size() is the package size for the other methods, so the buffer must keep
  // this length.
  buffer_.assign(packageSize, 0);
}

uint64_t FolderTapeWriter::ProgressIndex(const IOBlock*) const { return current_file_index_; }

uint16_t FolderTapeWriter::Put(IOBlock* block, bool* throttle) {
  const uint16_t status = WriteBlock(block);
  if (status != kTapeOk) return status;
  // Dropping after each skipped block also asks for a new header. With firstFileIndex 5, files 0
  // to 4 leave nothing behind, and the begin record of file 5 directly follows a fresh folder
  // header.
  if (current_file_index_ < firstFileIndex) DropPackage();
  *throttle = true;
  return kTapeOk;
}

void FolderTapeWriter::DropPackage() {
  std::fill(buffer_.begin(), buffer_.end(), 0);
  used_ = 0;
  header_pending_ = true;
}

// Writes the package in full, zero filled behind used_, and empties it. Unforced, it discards the
// package while the current file is below firstFileIndex, which happens when a skipped block
// outgrows the buffer before Put can drop it.
uint16_t FolderTapeWriter::FlushPackage(bool forced) {
  if (!forced && current_file_index_ < firstFileIndex) {
    // Files an earlier run stored: never written, never appended past the end.
    DropPackage();
    return kTapeOk;
  }
  TapeDevice* device = deviceEntry->device;
  // Every package is written whole, so that a reader always meets P bytes.
  const uint64_t size = buffer_.size();
  if (whole_packages_) {
    const int64_t n = TapeWrite(device, buffer_.data(), size);
    if (n != static_cast<int64_t>(size)) return ReportWriteFailure("file-data", size, n);
    blocks_written_ += size / block_size_;
  } else {
    // Steps by block_size_, so the package size must be a multiple of it; otherwise the last write
    // would read past the buffer.
    for (uint64_t at = 0; at < size; at += block_size_) {
      const int64_t n = TapeWrite(device, buffer_.data() + at, block_size_);
      if (n != static_cast<int64_t>(block_size_))
        return ReportWriteFailure("file-data", block_size_, n);
      blocks_written_ += 1;
    }
  }
  // The finished count is reset after each report, so progress receives just the files finished
  // since the previous flush.
  if (context_->progress) context_->progress->AddWritten(files_finished_, current_file_index_, 0);
  files_finished_ = 0;
  std::fill(buffer_.begin(), buffer_.end(), 0);
  used_ = 0;
  if (final_flush_)
    LOGGER_DEBUG(context_->logger, kFolderTape, "Flush full package (%u:%u)[%u] ...", 1u,
                 context_->IsRunning() ? 1u : 0u, static_cast<unsigned>(size));
  return kTapeOk;
}

// Keeps a head from being split over two packages: if it does not fit, the package is flushed
// first. The payload may run on into later packages, where it continues without a head of its own.
uint16_t FolderTapeWriter::AppendHead(FolderRecordHead* head) {
  if (buffer_.size() - used_ < kFolderHeadBytes) {
    uint16_t s = FlushPackage(false);
    if (s != kTapeOk) return s;
  }
  // The tail is what stays free behind a payload that ends in this package, noted when it is too
  // short for another head. Free room of length + kFolderHeadBytes + 5 gives a tail of 5; without
  // the 5 there is none, and AppendBytes fills and flushes the package.
  const uint64_t free = buffer_.size() - used_;
  if (free > uint64_t(head->length) + kFolderHeadBytes) {
    const uint64_t tail = free - head->length - kFolderHeadBytes;
    if (tail < kFolderHeadBytes) {
      head->tail = static_cast<uint32_t>(tail);
      LOGGER_LOG(context_->logger, kFolderTape, "Tape block record padding (%u)...", head->tail);
    }
  }
  BuildFolderRecordHead(buffer_.data() + used_, *head);
  // A tail stays zero: fewer than a head's bytes remain, so the next head flushes first.
  used_ += kFolderHeadBytes;
  return kTapeOk;
}

uint16_t FolderTapeWriter::AppendBytes(const uint8_t* data, uint64_t length) {
  while (length > 0) {
    // If the head has just filled the package, n is 0 in the first pass; the flush below then
    // makes room and the loop goes on.
    const uint64_t n = std::min<uint64_t>(length, buffer_.size() - used_);
    memcpy(buffer_.data() + used_, data, n);
    used_ += n;
    data += n;
    length -= n;
    if (used_ == buffer_.size()) {
      uint16_t s = FlushPackage(false);
      if (s != kTapeOk) return s;
    }
  }
  return kTapeOk;
}

uint16_t FolderTapeWriter::WriteBlock(IOBlock* block) {
  Logger* logger = context_->logger;
  if (header_pending_) {
    std::fill(buffer_.begin(), buffer_.end(), 0);
    if (!BuildFolderHeader(buffer_.data(), firstFileIndex, folderId)) {
      LOGGER_ERROR(logger, LogSource::Tape, "Invalid folder id \"%s\"...", folderId.c_str());
      return kTapeBadArguments;
    }
    used_ = kFolderHeaderBytes;
    header_pending_ = false;
    deviceEntry->positionState = kAfterFolderImageHeader;
    LOGGER_DEBUG(logger, LogSource::Tape, "Write folder header \"%s\" file 0x%08llx...",
                 folderId.c_str(), static_cast<unsigned long long>(firstFileIndex));
  }
  uint32_t metaLength = 0;
  const uint8_t* meta = block->FindTag(fbb::kFileMetadataTag, &metaLength);
  // The length test guarantees the fixed fields in front of the path and at least one path byte.
  // The path may lack a terminator, hence the bounded strnlen.
  if (meta != nullptr && metaLength > fbb::kMetaPathOffset) {
    const uint8_t kind = meta[fbb::kMetaFlagsOffset] & (fbb::kMetaEntry | fbb::kMetaTrailer);
    if (kind == fbb::kMetaEntry || kind == (fbb::kMetaEntry | fbb::kMetaTrailer)) {
      const bool first = kind == fbb::kMetaEntry;
      if (first) {
        const char* path = reinterpret_cast<const char*>(meta + fbb::kMetaPathOffset);
        current_file_name_.assign(path, strnlen(path, metaLength - fbb::kMetaPathOffset));
        // Set before the record is appended, because the skip tests in FlushPackage and Put
        // compare this ordinal. The finish record reuses it.
        current_file_index_ = LoadLe64(meta + fbb::kMetaOrdinalOffset);
      }
      // The whole tag goes to tape, a security extension included.
      FolderRecordHead head;
      head.marker = first ? kFolderRecordBegin : kFolderRecordFinish;
      head.length = metaLength;
      head.index = current_file_index_;
      uint16_t s = AppendHead(&head);
      if (s == kTapeOk) s = AppendBytes(meta, metaLength);
      // A finish block ends here, while a begin block goes on to store its first data. The file is
      // counted after the append, so a flush during that append does not include it yet.
      if (s != kTapeOk || !first) {
        if (!first) ++files_finished_;
        return s;
      }
    }
  } else if (block->index == 0) {
    // A block with index 0 must bring metadata, as its begin record names the file. A tag too
    // short to hold a path counts as missing.
    LOGGER_ERROR(logger, kFolderTape, "First block with missing metadata...");
    return kTapeBadArguments;
  } else if (block->length == 0) {
    LOGGER_ERROR(
        logger, kFolderTape,
        "Empty block received (Index == 0x%u) in the middle of the object  0x%llx \"%s\"...",
        static_cast<unsigned>(block->index), static_cast<unsigned long long>(current_file_index_),
        current_file_name_.c_str());
    return kTapeBadArguments;
  }
  // Metadata without data, as in the begin block of an empty file, needs no data record.
  if (block->length == 0) return kTapeOk;
  FolderRecordHead head;
  head.marker = kFolderRecordData;
  head.length = static_cast<uint32_t>(block->length);
  // Data and key check records carry the block's index, whereas begin, finish and end records
  // carry the file ordinal.
  head.index = block->index;
  // The bit is cleared first so that in the head it means one thing: keyData below is filled.
  head.flags = block->flags & ~kFolderKeyDataFlag;
  head.uncompressedLength = block->uncompressed_length;
  uint32_t tagLength = 0;
  const uint8_t* hash = block->FindTag(kHashTagName, &tagLength);
  if (hash && tagLength >= kHashTagBytes) {
    head.marker = kFolderRecordDataHashed;
    head.hash = LoadLe64(hash);
    // Folded over the hashed data records and stored in the end record; XOR makes the result
    // independent of their order.
    hash_xor_ ^= head.hash;
  }
  const uint8_t* key = block->FindTag(key_data::kTagName, &tagLength);
  const uint8_t* check = nullptr;
  if (key && tagLength >= kFolderHeadKeyDataBytes) {
    head.flags |= kFolderKeyDataFlag;
    memcpy(head.keyData, key, kFolderHeadKeyDataBytes);
    check = block->FindTag(key_check::kTagName, &tagLength);
    if (tagLength != kFolderKeyCheckBytes) check = nullptr;
  }
  uint16_t s = kTapeOk;
  if (check) {
    // Without its check an encrypted block can never be verified again.
    FolderRecordHead checkHead;
    checkHead.marker = kFolderRecordKeyCheck;
    checkHead.length = kFolderKeyCheckBytes;
    checkHead.index = block->index;
    s = AppendHead(&checkHead);
    if (s == kTapeOk) s = AppendBytes(check, kFolderKeyCheckBytes);
  }
  // The data head comes after the check record with its payload, since FolderTapeReader expects
  // the check ahead of the head it belongs to.
  if (s == kTapeOk) s = AppendHead(&head);
  return s == kTapeOk ? AppendBytes(block->data, block->length) : s;
}

uint16_t FolderTapeWriter::WriteEndRecord(uint16_t status, bool clean) {
  Logger* logger = context_->logger;
  final_flush_ = true;
  uint16_t end = kTapeOk;
  // Still pending means that no block was kept. A clean, successful end then marks the folder as
  // empty through the header's index.
  if (header_pending_) {
    LOGGER_DEBUG(logger, kFolderTape, "Writing empty folder marker...");
    std::fill(buffer_.begin(), buffer_.end(), 0);
    // A failed part keeps its first file index, as an empty disk part does.
    if (!BuildFolderHeader(buffer_.data(),
                           clean && status == kTapeOk ? kEmptyFolderIndex : firstFileIndex,
                           folderId))
      end = kTapeBadArguments;
    used_ = kFolderHeaderBytes;
    header_pending_ = false;
  }
  if (end == kTapeOk) {
    LOGGER_DEBUG(logger, kFolderTape, "Writing %s marker (index 0x%08llx)...",
                 clean ? "EOD" : "EOM", static_cast<unsigned long long>(current_file_index_));
    FolderRecordHead head;
    head.marker = clean ? kFolderRecordEndOfFolder : kFolderRecordEndOfPart;
    head.index = current_file_index_;
    head.hash = hash_xor_;
    end = AppendHead(&head);
  }
  // Must be forced: if no file reached firstFileIndex, an unforced flush would discard the header
  // and end record.
  if (end == kTapeOk) end = FlushPackage(true);
  if (end != kTapeOk) {
    TapeDevice* device = deviceEntry->device;
    LOGGER_ERROR(logger, kFolderTape, "Failed to write end of folder (%d)...",
                 device ? device->lastError : -1);
  }
  return end;
}

/*
 * Reads a folder image back from tape into I/O blocks, treating its packages as one byte stream
 * with package_, held_ and offset_ as the cursor. ReadHeader comes first: it loads the first
 * package and leaves the cursor behind the folder header. ReadBlock then takes one record at a
 * time, joining a begin record with the file's first data record, while the helpers fetch the next
 * package when the current one runs out. Stored hashes are XORed along the way and compared at the
 * end record, which either sets ended_ or returns kTapeEndOfPart.
 */
#include "tape/jobs/folder_tape_reader.h"

#include <cstring>

#include "common/logger.h"
#include "fbb/file_metadata_format.h"
#include "pipeline/chain_progress.h"
#include "pipeline/digest_stages.h"
#include "pipeline/key_data_format.h"
#include "tape/disk_image_format.h"
#include "tape/folder_image_format.h"
#include "tape/tape_device_entry.h"
#include "tape/tape_status.h"

FolderTapeReader::FolderTapeReader(std::shared_ptr<IOContext> context, uint64_t total,
                                   uint64_t first)
    : TapeReadCore(std::move(context), total, first) {}

// Stopped here because in the base destructor package_ and the overrides of this class would
// already be gone.
FolderTapeReader::~FolderTapeReader() { StopThread(); }

// ReadPackage accepts nothing shorter than one tape block. With blocks of at least 104 bytes, each
// accepted package holds a full folder header or record head, so the callers can ignore the
// results of the parse functions.
uint64_t FolderTapeReader::MinBlockSize() const { return kFolderHeadBytes; }

void FolderTapeReader::AllocateBuffers() {
  int clamped = 0;
  package_.assign(
      PackageSize(context_->sector_size, context_->sectors_per_block, block_size_, &clamped), 0);
  // Equal cursors mean that nothing is buffered, so the next head or payload byte fetches a
  // package.
  held_ = offset_ = 0;
}

uint64_t FolderTapeReader::EmptyIndex() const { return kEmptyFolderIndex; }

// Progress counts files, not blocks: this is the ordinal from the latest begin record.
uint64_t FolderTapeReader::ProgressIndex(const IOBlock*) const { return current_file_index_; }

uint16_t FolderTapeReader::ReadPackage(bool afterFilemark) {
  Logger* logger = context_->logger;
  TapeDevice* device = deviceEntry->device;
  held_ = offset_ = 0;
  int64_t n = TapeRead(device, package_.data(), package_.size());
  // A read that meets the filemark in front of the image fails but moves past it, so the header
  // read gets a second try. Inside the image there is no retry, since a filemark there means the
  // image broke off.
  if (n < 0 && afterFilemark) n = TapeRead(device, package_.data(), package_.size());
  if (n == 0) {
    LOGGER_LOG(logger, LogSource::Tape, "Nothing to read (%d)...", device ? device->lastError : -1);
    return kTapeNoData;
  }
  if (n < 0) {
    LOGGER_ERROR(logger, LogSource::Tape, "Failed to read buffer from tape (%d)...",
                 device ? device->lastError : -1);
    const uint16_t s = TapeErrorToStatus(device, logger);
    // A filemark inside an image: the image stops without its end record.
    return s == kTapeOk ? kTapeNoData : s;
  }
  // A package shorter than the buffer is fine down to one tape block; held_ keeps the real count
  // and the stream goes on in the next package.
  if (static_cast<uint64_t>(n) < block_size_) {
    LOGGER_ERROR(logger, LogSource::Tape, "Tape buffer reads incomplete, read %d bytes ...",
                 static_cast<int>(n));
    return kTapeSerializeFailed;
  }
  held_ = static_cast<uint64_t>(n);
  return kTapeOk;
}

uint16_t FolderTapeReader::ReadHeader(uint64_t* firstFileIndex) {
  Logger* logger = context_->logger;
  uint16_t status = ReadPackage(true);
  if (status != kTapeOk) {
    LOGGER_ERROR(logger, LogSource::Tape, "Failed to read tape folder header...");
    return status;
  }
  FolderHeader header;
  ParseFolderHeader(package_.data(), held_, &header);
  if (header.magic != kFolderImageMagic || header.version != kFolderImageVersion) {
    LOGGER_ERROR(logger, LogSource::Tape, "Folder header mismatching [0x%08x:v%hhu]...",
                 header.magic, header.version);
    // The tape stands in something that is not a folder image, so no known position may be
    // recorded.
    deviceEntry->positionState = kAtNothing;
    return kTapeSerializeFailed;
  }
  offset_ = kFolderHeaderBytes;
  // Set before the id is compared: even with the wrong folder, the tape does stand behind a folder
  // header.
  deviceEntry->positionState = kAfterFolderImageHeader;
  if (header.folderId != folderId) {
    LOGGER_WARN(logger, LogSource::Tape, "Folder Id is mismatching [%s != %s]...",
                header.folderId.c_str(), folderId.c_str());
    return kTapeBoxMismatch;
  }
  *firstFileIndex = header.firstFileIndex;
  // The XOR starts afresh with each header, so the hash in an end record covers the records since
  // that header.
  hash_xor_ = 0;
  return kTapeOk;
}

uint16_t FolderTapeReader::NextHead(FolderRecordHead* head) {
  // Heads never cross a package, so a remainder too small for one is padding and is dropped. With
  // 196608 bytes held and the offset at 196540, 68 bytes are left and the next package is read.
  if (held_ < offset_ + kFolderHeadBytes) {
    uint16_t status = ReadPackage(false);
    if (status != kTapeOk) return status;
  }
  ParseFolderRecordHead(package_.data() + offset_, held_ - offset_, head);
  offset_ += kFolderHeadBytes;
  return kTapeOk;
}

// Returns the next head that is not a key check. A key check record is consumed here, its payload
// becomes a tag on the block, and the caller sees the data head behind it.
uint16_t FolderTapeReader::NextHeadWithCheck(FolderRecordHead* head, IOBlock* block) {
  uint16_t status = NextHead(head);
  if (status != kTapeOk || head->marker != kFolderRecordKeyCheck) return status;
  // A key check belongs to the encrypted data record right behind it.
  uint8_t check[kFolderKeyCheckBytes];
  // Checked before the copy, because CopyPayload writes head->length bytes and the array holds
  // just 16.
  if (head->length != kFolderKeyCheckBytes) {
    LOGGER_ERROR(context_->logger, LogSource::Tape, "Backup folder corrupted (block 0x%08x %u)...",
                 head->marker, head->length);
    return kTapeSerializeFailed;
  }
  status = CopyPayload(check, *head);
  if (status == kTapeOk) status = NextHead(head);
  if (status != kTapeOk) return status;
  if ((head->marker != kFolderRecordData && head->marker != kFolderRecordDataHashed) ||
      !(head->flags & kFolderKeyDataFlag)) {
    LOGGER_ERROR(context_->logger, LogSource::Tape, "Backup folder corrupted (block 0x%08x %u)...",
                 head->marker, head->length);
    return kTapeSerializeFailed;
  }
  if (!block->SetTag(key_check::kTagName, check, kFolderKeyCheckBytes)) {
    LOGGER_ERROR(context_->logger, LogSource::Tape, "Memory allocation error...");
    return kTapeNoMemory;
  }
  return kTapeOk;
}

// Copies head.length bytes from the stream, over as many packages as it takes. The destination
// must have room for all of them, so callers check the length first. A payload of 100 bytes with
// 40 left in the package takes those 40, reads the next package and takes 60 more.
uint16_t FolderTapeReader::CopyPayload(uint8_t* destination, const FolderRecordHead& head) {
  uint64_t remaining = head.length;
  bool crossed = false;
  while (remaining > 0) {
    // Tested only while bytes are still due, so a payload that ends exactly with its package does
    // not start another tape read.
    if (offset_ == held_) {
      uint16_t status = ReadPackage(false);
      if (status != kTapeOk) return status;
      crossed = true;
    }
    const uint64_t n = std::min(remaining, held_ - offset_);
    memcpy(destination, package_.data() + offset_, n);
    destination += n;
    offset_ += n;
    remaining -= n;
  }
  // The tail is skipped only for a payload that stayed in one package. After a crossing it is
  // ignored, and NextHead drops a remainder shorter than a head anyway.
  if (!crossed && head.tail) {
    // The tail only ever covers the rest of the package.
    if (head.tail >= kFolderHeadBytes || head.tail > held_ - offset_) return kTapeSerializeFailed;
    offset_ += head.tail;
  }
  return kTapeOk;
}

uint16_t FolderTapeReader::ReadMetadata(IOBlock* block, const FolderRecordHead& head,
                                        const char* failure) {
  Logger* logger = context_->logger;
  // ReadBlock later loads fields from this tag with no length check of its own, so a payload that
  // ends before the path must stop here.
  if (head.length <= fbb::kMetaPathOffset) {
    LOGGER_ERROR(logger, LogSource::Tape, "Backup folder corrupted (block 0x%08x %u)...",
                 head.marker, head.length);
    return kTapeSerializeFailed;
  }
  // Keeps a damaged length from turning into a huge tag allocation.
  if (head.length > fbb::kFileMetadataMaxTag) {
    LOGGER_ERROR(logger, LogSource::Tape, "File metadata size overflow %u...", head.length);
    return kTapeSerializeFailed;
  }
  uint8_t* tag = block->SetTag(fbb::kFileMetadataTag, head.length);
  if (tag == nullptr) {
    LOGGER_ERROR(logger, LogSource::Tape, "Memory allocation failure...");
    return kTapeNoMemory;
  }
  const uint16_t status = CopyPayload(tag, head);
  if (status != kTapeOk) LOGGER_ERROR(logger, LogSource::Tape, "%s", failure);
  return status;
}

uint16_t FolderTapeReader::ReadData(IOBlock* block, const FolderRecordHead& head) {
  Logger* logger = context_->logger;
  // CopyPayload knows no buffer limit, so the block's capacity has to be enforced here.
  if (head.length == 0 || head.length > block->capacity) {
    LOGGER_ERROR(logger, LogSource::Tape, "Backup folder corrupted (block 0x%08x %u)...",
                 head.marker, head.length);
    return kTapeSerializeFailed;
  }
  if (head.marker == kFolderRecordDataHashed) {
    uint8_t* hash = block->SetTag(kHashTagName, kHashTagBytes);
    if (hash == nullptr) {
      LOGGER_ERROR(logger, LogSource::Tape, "Memory allocation error...");
      return kTapeNoMemory;
    }
    StoreLe64(hash, head.hash);
    // Takes the stored hash, not a computed one: the end record's check thus notices a missing or
    // extra record, while the comparison below proves the payload. Hashes 0x0F and 0x3C give 0x33;
    // losing the second leaves 0x0F. Records without a hash add nothing.
    hash_xor_ ^= head.hash;
  }
  if ((head.flags & kFolderKeyDataFlag) &&
      !block->SetTag(key_data::kTagName, head.keyData, kFolderHeadKeyDataBytes)) {
    LOGGER_ERROR(logger, LogSource::Tape, "Memory allocation error...");
    return kTapeNoMemory;
  }
  block->length = head.length;
  block->index = head.index;
  // ORed in, so flags already set on the block survive.
  block->flags |= head.flags;
  block->uncompressed_length = head.uncompressedLength;
  const uint16_t status = CopyPayload(block->data, head);
  if (status != kTapeOk) return status;
  // The stored hash proves the payload; a changed byte never restores.
  if (head.marker == kFolderRecordDataHashed &&
      PayloadHash(block->data, head.length) != head.hash) {
    LOGGER_ERROR(logger, LogSource::Tape, "Backup folder corrupted (hash of block 0x%08llx)...",
                 static_cast<unsigned long long>(head.index));
    return kTapeCorruptRecord;
  }
  return kTapeOk;
}

// Fills the block from the next record or, for a file with content, from its begin record and
// first data record together. Later data records and the finish record get blocks of their own. An
// end record fills no data: the end of the folder returns kTapeOk with ended_ set, and the end of
// a part returns kTapeEndOfPart.
int FolderTapeReader::ReadBlock(IOBlock* block) {
  Logger* logger = context_->logger;
  // For a block whose only content is the metadata tag: the payload fields are cleared and
  // kBlockZero is set.
  auto metadataOnly = [block] {
    block->length = 0;
    block->index = 0;
    block->uncompressed_length = 0;
    block->flags |= kBlockZero;
  };
  FolderRecordHead head;
  uint16_t status = NextHeadWithCheck(&head, block);
  if (status != kTapeOk) return status;
  if (head.marker == kFolderRecordFinish) {
    status = ReadMetadata(block, head, "Failed to read finish extinsion...");
    if (status != kTapeOk) return status;
    metadataOnly();
    ++files_finished_;
    return kTapeOk;
  }
  if (head.marker == kFolderRecordBegin) {
    status = ReadMetadata(block, head, "Failed to read begin Attribute extinsion...");
    if (status != kTapeOk) return status;
    // Cannot be missing, since ReadMetadata has just set it. The ordinal loaded from it also
    // steers Deliver and ProgressIndex.
    const uint8_t* meta = block->FindTag(fbb::kFileMetadataTag);
    current_file_index_ = LoadLe64(meta + fbb::kMetaOrdinalOffset);
    // An empty or unchanged file needs no data record, so the next head stays unread for the next
    // call.
    if (LoadLe64(meta + fbb::kMetaSizeOffset) == 0 ||
        (meta[fbb::kMetaFlagsOffset] & fbb::kMetaUnchanged)) {
      metadataOnly();
      return kTapeOk;
    }
    status = NextHeadWithCheck(&head, block);
    if (status != kTapeOk) return status;
    if (head.marker == kFolderRecordFinish) {
      // Steps back so that the next call reads this finish record again. It works even when the
      // head opened a new package: the offset goes from 104 back to 0.
      offset_ -= kFolderHeadBytes;  // the package still holds it
      metadataOnly();
      return kTapeOk;
    }
  }
  if (head.marker == kFolderRecordData || head.marker == kFolderRecordDataHashed)
    return ReadData(block, head);
  if (head.marker == kFolderRecordEndOfFolder || head.marker == kFolderRecordEndOfPart) {
    status = kTapeOk;
    // With ignore_errors a mismatch is logged and the end counts as normal; otherwise ended_ stays
    // unset and the read fails.
    if (hash_xor_ != head.hash) {
      if (!context_->ignore_errors) {
        LOGGER_ERROR(logger, LogSource::Tape, "Backup folder corrupted (hash)...");
        status = kTapeCorruptRecord;
      } else {
        LOGGER_ERROR(logger, LogSource::Tape, "Backup folder corrupted (hash)... Ignoring...");
      }
    }
    if (status == kTapeOk) {
      if (head.marker == kFolderRecordEndOfPart)
        status = kTapeEndOfPart;
      else
        ended_ = true;
    }
  } else {
    // Also reached by a begin record directly behind another begin record whose file should have
    // data.
    LOGGER_ERROR(logger, LogSource::Tape, "Backup folder corrupted (block 0x%08x %u)...",
                 head.marker, head.length);
    status = kTapeSerializeFailed;
  }
  LOGGER_LOG(logger, LogSource::Tape, "End of folder \"%s\" (%d)...", folderId.c_str(),
             static_cast<int>(status));
  return status;
}

void FolderTapeReader::BeginRead() {
  const uint64_t first = start_sector_;
  // start_sector_ holds a file index here, and progress starts with the files before it: 5 gives
  // 4, while 0 stays 0 instead of wrapping.
  if (context_->progress) context_->progress->StartSource(capacity_, first > 0 ? first - 1 : 0);
  LOGGER_DEBUG(context_->logger, LogSource::Tape, "Reading folder %s from file index 0x%08llx",
               folderId.c_str(), static_cast<unsigned long long>(first));
}

// Files that an earlier run restored are read over, not delivered.
TapeReadCore::Delivery FolderTapeReader::Deliver(IOBlock*, uint16_t*) {
  // The index changes only at a begin record, so all blocks of a file, its finish included, share
  // one fate. With a start of 5, file 4 is skipped and file 5 is pushed.
  return current_file_index_ < start_sector_ ? Delivery::kSkip : Delivery::kPush;
}

void FolderTapeReader::EndRead(bool whole) {
  LOGGER_DEBUG(context_->logger, LogSource::Tape, "Total files in folder %u...",
               static_cast<unsigned>(files_finished_));
  // After a partial read the position behind the image is not reached, so the recorded state is
  // left as it was.
  if (whole) deviceEntry->positionState = kAfterFolderImage;
}

/*
 * Works out the package size of a folder image and converts its header and record heads between
 * structs and bytes. Nothing is kept between calls. The Build functions rely on the caller for a
 * buffer of the full fixed size, while the Parse functions check the size and return the stored
 * values without judging magic, version or marker.
 */
#include "tape/folder_image_format.h"

#include <cstring>

#include "tape/disk_image_format.h"
#include "tape/tape_box.h"

uint64_t PackageSize(uint64_t sectorSize, uint64_t sectors, uint64_t blockSize, int* clamped) {
  *clamped = 0;
  // Room for three blocks with their heads: 512 * 128 = 65536, plus 104, times 3 is 196920. Tape
  // blocks of 65536 then round it up to 262144.
  uint64_t size = (sectorSize * sectors + kFolderHeadBytes) * 3;
  if (size < kPackageMin) {
    size = kPackageMin;
    *clamped = -1;
  } else if (size > kPackageMax) {
    size = kPackageMax;
    *clamped = 1;
  }
  // Rounding follows the clamping, so a block size that does not divide kPackageMax gives a result
  // above it. A zero block size skips the division.
  if (blockSize) size = (size + blockSize - 1) / blockSize * blockSize;
  return size;
}

bool BuildFolderHeader(uint8_t* out, uint64_t firstFileIndex, const std::string& folderId) {
  // A zero inside the id would end it early when parsed. The longest id ends at 13 + 36 = 49,
  // which leaves the last header byte as its terminator.
  if (folderId.size() > kFolderIdMax || folderId.find('\0') != std::string::npos) return false;
  memset(out, 0, kFolderHeaderBytes);
  StoreLe32(out, kFolderImageMagic);
  out[kFolderHeaderVersionOffset] = kFolderImageVersion;
  StoreLe64(out + kFolderHeaderFirstOffset, firstFileIndex);
  if (!folderId.empty()) memcpy(out + kFolderHeaderIdOffset, folderId.data(), folderId.size());
  return true;
}

bool ParseFolderHeader(const uint8_t* in, size_t size, FolderHeader* out) {
  if (size < kFolderHeaderBytes) return false;
  out->magic = LoadLe32(in);
  out->version = in[kFolderHeaderVersionOffset];
  out->firstFileIndex = LoadLe64(in + kFolderHeaderFirstOffset);
  const uint8_t* id = in + kFolderHeaderIdOffset;
  // The last byte is the terminator: an id never runs past kFolderIdMax.
  const size_t room = kFolderIdMax;
  const void* end = memchr(id, 0, room);
  const size_t n = end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - id) : room;
  out->folderId.assign(reinterpret_cast<const char*>(id), n);
  return true;
}

void BuildFolderRecordHead(uint8_t* out, const FolderRecordHead& head) {
  memset(out, 0, kFolderHeadBytes);
  StoreLe32(out + kFolderHeadMarkerOffset, head.marker);
  StoreLe32(out + kFolderHeadLengthOffset, head.length);
  StoreLe64(out + kFolderHeadIndexOffset, head.index);
  StoreLe32(out + kFolderHeadFlagsOffset, head.flags);
  StoreLe64(out + kFolderHeadHashOffset, head.hash);
  StoreLe64(out + kFolderHeadUncompressedOffset, head.uncompressedLength);
  StoreLe32(out + kFolderHeadTailOffset, head.tail);
  // Without the flag the key data field keeps the zeros from the memset, whatever head.keyData
  // holds.
  if (head.flags & kFolderKeyDataFlag)
    memcpy(out + kFolderHeadKeyDataOffset, head.keyData, kFolderHeadKeyDataBytes);
}

bool ParseFolderRecordHead(const uint8_t* in, size_t size, FolderRecordHead* out) {
  if (size < kFolderHeadBytes) return false;
  out->marker = LoadLe32(in + kFolderHeadMarkerOffset);
  out->length = LoadLe32(in + kFolderHeadLengthOffset);
  out->index = LoadLe64(in + kFolderHeadIndexOffset);
  out->flags = LoadLe32(in + kFolderHeadFlagsOffset);
  out->hash = LoadLe64(in + kFolderHeadHashOffset);
  out->uncompressedLength = LoadLe64(in + kFolderHeadUncompressedOffset);
  out->tail = LoadLe32(in + kFolderHeadTailOffset);
  memcpy(out->keyData, in + kFolderHeadKeyDataOffset, kFolderHeadKeyDataBytes);
  return true;
}

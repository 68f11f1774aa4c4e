/*
 * Answers the calls on one drive of the virtual library by working on the cartridge file loaded in
 * it, with the library's faults mixed in. Calls that need the medium take the library lock and go
 * through Enter, which notices a changed cartridge and opens the file on first need; cartridge_
 * may be used only after Enter has succeeded for a medium under that same lock. Sense, alerts and
 * the generation count live in the library's drive entry, while block size, compression and the
 * open file belong to the handle.
 */
#include "platform/virtual_tape_drive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/coding.h"
#include "platform/env.h"
#include "platform/virtual_tape_format.h"
#include "platform/virtual_tape_library.h"

namespace tapeos {

namespace {

constexpr uint8_t kScsiGood = 0;
constexpr uint8_t kScsiCheckCondition = 2;
constexpr size_t kInquiryBytes = 96;
constexpr size_t kFixedSenseBytes = 18;
constexpr uint32_t kTapeAlertFlags = 64;

// Builds fixed-format sense data: 0x70 marks a current error, and byte 7 says that 10 bytes follow
// the first 8, which makes the 18 of kFixedSenseBytes. The target must have room for kSenseBytes,
// as all of it is cleared.
void FixedSense(uint8_t* sense, uint8_t key, uint8_t asc, uint8_t ascq) {
  memset(sense, 0, kSenseBytes);
  sense[0] = 0x70;
  sense[2] = key & 0x0F;
  sense[7] = 10;
  sense[12] = asc;
  sense[13] = ascq;
}

// Text shorter than the field is filled up with blanks, longer text is cut, and no terminator is
// written.
void PadText(uint8_t* dst, size_t width, const std::string& text) {
  memset(dst, ' ', width);
  memcpy(dst, text.data(), std::min(width, text.size()));
}

// Copies an answer into the caller's buffer, never past it.
void Deliver(const std::vector<uint8_t>& answer, uint8_t* data, size_t* dataLength) {
  // A caller with room for 36 bytes gets the first 36 of a 96-byte INQUIRY answer and *dataLength
  // stays 36.
  size_t n = std::min(answer.size(), *dataLength);
  if (n) memcpy(data, answer.data(), n);
  *dataLength = n;
}

}  // namespace

VirtualTapeDriveHandle::VirtualTapeDriveHandle(VirtualTapeLibrary* library, const std::string& name,
                                               bool readOnly)
    : library_(library), name_(name), read_only_(readOnly) {
  // Starting from the current count keeps a cartridge that was loaded before the open from being
  // reported as a change. The name must be that of a drive in the library, as the result is used
  // untested.
  seen_generation_ = library_->FindDrive(name_)->generation;
}

bool VirtualTapeDriveHandle::HasMedium() {
  VirtualTapeLibrary::Drive* d = library_->FindDrive(name_);
  // Unload clears loaded but leaves the barcode, so an ejected cartridge still fills the drive
  // until the changer takes it away.
  return !d->barcode.empty() && d->loaded;
}

// Gate for the drive calls; the caller holds the library lock. With medium set, success means that
// cartridge_ is open; faultable lets a media-changed fault be played here.
int VirtualTapeDriveHandle::Enter(bool medium, bool faultable) {
  VirtualTapeLibrary::Drive* d = library_->FindDrive(name_);
  if (d->generation != seen_generation_) {
    // Noted before returning, so a change is reported once. If the handle saw 3 and the changer
    // then emptied the drive (4) and filled it (5), one call gets kErrMediaChanged and the next
    // works with the new cartridge.
    seen_generation_ = d->generation;
    cartridge_.reset();
    return kErrMediaChanged;
  }
  if (faultable && library_->TakeFault(name_, kFaultMediaChanged, nullptr)) return kErrMediaChanged;
  if (!medium) return 0;
  if (!HasMedium()) return ENOMEDIUM;
  if (!cartridge_) {
    // Held in a local until Open succeeds, so a failed open leaves cartridge_ null and the next
    // call tries again.
    std::unique_ptr<VirtualCartridge> c(new VirtualCartridge());
    int rc = c->Open(library_->CartridgePath(d->barcode));
    if (rc != 0) return rc == ENOENT ? ENOMEDIUM : rc;
    cartridge_ = std::move(c);
  }
  return 0;
}

int VirtualTapeDriveHandle::GetDriveParams(DriveParams* out) {
  MutexLock l(library_->Lock());
  int rc = Enter(false, true);
  if (rc != 0) return rc;
  *out = DriveParams();
  out->compression = compression_;
  return 0;
}

int VirtualTapeDriveHandle::GetMediaParams(MediaParams* out) {
  MutexLock l(library_->Lock());
  int rc = Enter(true, true);
  if (rc != 0) return rc;
  out->capacity = cartridge_->Capacity();
  out->remaining = cartridge_->Capacity() - cartridge_->Used();
  out->blockSize = block_size_;
  out->writeProtected = cartridge_->WriteProtected();
  return 0;
}

int VirtualTapeDriveHandle::SetCompression(bool on) {
  MutexLock l(library_->Lock());
  int rc = Enter(false, true);
  if (rc == 0) compression_ = on;
  return rc;
}

int VirtualTapeDriveHandle::SetBlockSize(uint32_t size) {
  MutexLock l(library_->Lock());
  int rc = Enter(true, true);
  if (rc != 0) return rc;
  // Refusing 0 also keeps the length checks in Read and Write from dividing by zero.
  if (size == 0 || size > DriveParams().maxBlock) return EINVAL;
  block_size_ = size;
  return 0;
}

int VirtualTapeDriveHandle::Read(void* buffer, size_t length, size_t* done) {
  *done = 0;
  MutexLock l(library_->Lock());
  // The false leaves a media-changed fault for the calls that pass true, such as Rewind; a real
  // change of cartridge is still reported here.
  int rc = Enter(true, false);
  if (rc != 0) return rc;
  if (length % block_size_ != 0) return kErrBadBlockLength;
  size_t blocks = 0;
  // blocks is set on failure too, so what was read before an error or filemark still reaches the
  // caller.
  rc = cartridge_->Read(block_size_, static_cast<uint8_t*>(buffer), length / block_size_, &blocks);
  *done = blocks * block_size_;
  return rc;
}

int VirtualTapeDriveHandle::Write(const void* buffer, size_t length, size_t* done) {
  *done = 0;
  MutexLock l(library_->Lock());
  int rc = Enter(true, false);
  if (rc != 0) return rc;
  if (read_only_) return EACCES;
  if (length % block_size_ != 0) return kErrBadBlockLength;
  // A drive may answer a write as done and yet have moved nothing.
  if (library_->TakeFault(name_, kFaultZeroWrite, nullptr)) return 0;
  size_t blocks = length / block_size_;
  VirtualTapeLibrary::Fault fault;
  const bool shortWrite = library_->TakeFault(name_, kFaultShortWrite, &fault);
  // Of four blocks one is written, of a single block none; the call then fails with EIO.
  if (shortWrite) blocks = blocks > 1 ? 1 : 0;
  const bool drop =
      !shortWrite && blocks > 0 && library_->TakeFault(name_, kFaultDropBlock, nullptr);
  size_t written = 0;
  rc = cartridge_->Write(block_size_, static_cast<const uint8_t*>(buffer),
                         drop ? blocks - 1 : blocks, &written);
  // The last block is missing from the medium but reported as written: four asked, three recorded,
  // four reported. After a real error the true count stands.
  if (rc == 0 && drop) written = blocks;
  *done = written * block_size_;
  // A real cartridge error such as ENOSPC goes back unchanged and leaves no sense. Otherwise the
  // fault's sense waits in the drive entry for REQUEST SENSE.
  if (rc == 0 && shortWrite) {
    VirtualTapeLibrary::Drive* d = library_->FindDrive(name_);
    d->sense[0] = fault.key;
    d->sense[1] = fault.asc;
    d->sense[2] = fault.ascq;
    // Alerts count from 1 and bits from 0, so alert 20 sets bit 19; a number outside 1 to 64 sets
    // nothing.
    if (fault.alert >= 1 && fault.alert <= kTapeAlertFlags) d->alerts |= 1ull << (fault.alert - 1);
    rc = EIO;
  }
  return rc;
}

int VirtualTapeDriveHandle::Rewind() {
  MutexLock l(library_->Lock());
  int rc = Enter(true, true);
  if (rc == 0) cartridge_->Rewind();
  return rc;
}

int VirtualTapeDriveHandle::SpaceFilemarks(int64_t count) {
  MutexLock l(library_->Lock());
  int rc = Enter(true, false);
  return rc != 0 ? rc : cartridge_->SpaceFilemarks(count);
}

int VirtualTapeDriveHandle::SeekEndOfData() {
  MutexLock l(library_->Lock());
  int rc = Enter(true, false);
  if (rc == 0) cartridge_->SeekEndOfData();
  return rc;
}

int VirtualTapeDriveHandle::WriteFilemarks(uint32_t count) {
  MutexLock l(library_->Lock());
  int rc = Enter(true, false);
  if (rc != 0) return rc;
  if (read_only_) return EACCES;
  return cartridge_->WriteFilemarks(count);
}

int VirtualTapeDriveHandle::GetPosition(uint64_t* block) {
  MutexLock l(library_->Lock());
  int rc = Enter(true, false);
  if (rc == 0) *block = cartridge_->Position();
  return rc;
}

int VirtualTapeDriveHandle::Erase(bool) {
  uint32_t delay = 0;
  {
    MutexLock l(library_->Lock());
    while (library_->TakeFault(name_, kFaultSlow, nullptr)) delay += kSlowStepMs;
  }
  // A slow erase keeps its drive, not the library: the robot answers meanwhile.
  if (delay) Env::Current()->SleepMillis(delay);
  // The medium is checked only after the sleep, because the changer may have moved the cartridge
  // while the lock was free; Enter then reports the change.
  MutexLock l(library_->Lock());
  int rc = Enter(true, false);
  if (rc != 0) return rc;
  if (read_only_) return EACCES;
  return cartridge_->Erase();
}

int VirtualTapeDriveHandle::Unload() {
  MutexLock l(library_->Lock());
  int rc = Enter(true, false);
  if (rc != 0) return rc;
  VirtualTapeLibrary::Drive* d = library_->FindDrive(name_);
  d->loaded = false;
  // Raising both counts together keeps this handle from taking its own unload for a media change,
  // while another handle on the same drive will see one.
  seen_generation_ = ++d->generation;
  cartridge_.reset();
  return library_->SaveLocked();
}

int VirtualTapeDriveHandle::MediaDensity(uint8_t* density) {
  MutexLock l(library_->Lock());
  int rc = Enter(true, false);
  if (rc == 0) *density = kDensityCode;
  return rc;
}

// A command that the drive rejects still returns 0: the caller must look at *scsiStatus and the
// sense bytes. Only a command block under 6 bytes gives an error number.
int VirtualTapeDriveHandle::Scsi(const uint8_t* cdb, size_t cdbLength, uint8_t* data,
                                 size_t* dataLength, uint8_t* scsiStatus, uint8_t* sense) {
  MutexLock l(library_->Lock());
  memset(sense, 0, kSenseBytes);
  *scsiStatus = kScsiGood;
  if (cdbLength < 6) return EINVAL;
  VirtualTapeLibrary::Drive* d = library_->FindDrive(name_);
  // A cartridge change found here makes this one command answer as if the drive were empty. With
  // no cartridge loaded Enter is not called, so the change stays pending for a later call.
  const bool medium = HasMedium() && Enter(true, false) == 0;
  std::vector<uint8_t> answer;
  auto check = [&](uint8_t key, uint8_t asc, uint8_t ascq) {
    *scsiStatus = kScsiCheckCondition;
    FixedSense(sense, key, asc, ascq);
    *dataLength = 0;
    return 0;
  };
  switch (cdb[0]) {
    case 0x12: {  // INQUIRY
      answer.assign(kInquiryBytes, 0);
      answer[0] = 0x01;  // sequential-access device
      // This length leaves out the first five bytes: 96 - 5 = 91.
      answer[4] = kInquiryBytes - 5;
      PadText(&answer[8], 8, "FERROVAN");
      PadText(&answer[16], 16, library_->Config().product);
      PadText(&answer[32], 4, "0001");
      break;
    }
    case 0x00:  // TEST UNIT READY
      *dataLength = 0;
      // Sense key 2 means not ready: 04/01 is becoming ready, 3A/00 is no medium. Key 5, used
      // further down, is an illegal request.
      if (library_->TakeFault(name_, kFaultBecomingReady, nullptr)) return check(2, 0x04, 0x01);
      if (!medium) return check(2, 0x3A, 0x00);
      return 0;
    case 0x03: {  // REQUEST SENSE
      answer.assign(kFixedSenseBytes, 0);
      uint8_t full[kSenseBytes];
      // Stored sense goes before the no-medium answer, so the cause of a failed write is still
      // told after the cartridge is gone.
      if (!medium && d->sense[0] == 0) {
        FixedSense(full, 2, 0x3A, 0);
      } else {
        FixedSense(full, d->sense[0], d->sense[1], d->sense[2]);
      }
      memcpy(answer.data(), full, kFixedSenseBytes);
      // Sense is told once; a second request finds key 0 or, in an empty drive, no medium.
      memset(d->sense, 0, sizeof d->sense);
      break;
    }
    case 0x4D: {  // LOG SENSE
      if (cdbLength < 10) return check(5, 0x24, 0);
      const uint8_t page = cdb[2] & 0x3F;
      answer = {page, 0, 0, 0};
      if (page == 0x00) {
        answer.insert(answer.end(), {0x00, 0x2E, 0x31});
      } else if (page == 0x31) {
        if (!medium) return check(2, 0x3A, 0);
        const uint64_t cap = cartridge_->Capacity() >> 20;
        const uint64_t left = (cartridge_->Capacity() - cartridge_->Used()) >> 20;
        // Code 1 carries the space left and code 3 the full capacity, both in MiB: 100 MiB with 30
        // used gives 70 and 100.
        for (uint16_t code : {1, 3}) {
          uint8_t p[8] = {0, static_cast<uint8_t>(code), 0, 4};
          StoreBe32(p + 4, static_cast<uint32_t>(code == 1 ? left : cap));
          answer.insert(answer.end(), p, p + 8);
        }
      } else if (page == 0x2E) {
        for (uint32_t flag = 1; flag <= kTapeAlertFlags; ++flag) {
          uint8_t p[5] = {0, static_cast<uint8_t>(flag), 0, 1,
                          static_cast<uint8_t>((d->alerts >> (flag - 1)) & 1)};
          answer.insert(answer.end(), p, p + 5);
        }
      } else {
        return check(5, 0x24, 0);
      }
      // The page length leaves out the 4-byte header: two 8-byte capacity entries give 16, and 64
      // alert entries of 5 bytes give 320.
      StoreBe16(&answer[2], static_cast<uint16_t>(answer.size() - 4));
      break;
    }
    case 0x8C: {  // READ ATTRIBUTE
      if (cdbLength < 16) return check(5, 0x24, 0);
      if (!medium) return check(2, 0x3A, 0);
      const uint8_t action = cdb[1] & 0x1F;
      if (action == 0x05) {
        answer = {0, 0, 0, 8, 0x00, 0x00, 0x00, 0x01};
      } else if (action == 0x00) {
        const uint16_t id = LoadBe16(cdb + 8);
        if (id > 1) return check(5, 0x24, 0);
        const uint64_t value =
            id == 0 ? cartridge_->Capacity() - cartridge_->Used() : cartridge_->Capacity();
        answer.assign(17, 0);
        // 13 is what follows the 4-byte length field: 2 for the id, 1 for the format, 2 for the
        // value's length and 8 for the value.
        StoreBe32(&answer[0], 13);
        StoreBe16(&answer[4], id);
        StoreBe16(&answer[7], 8);
        StoreBe64(&answer[9], value);
      } else {
        return check(5, 0x24, 0);
      }
      break;
    }
    default:
      return check(5, 0x20, 0);
  }
  Deliver(answer, data, dataLength);
  return 0;
}

int VirtualTapeDriveHandle::QueryIdentity(StorageIdentity* out) {
  return library_->QueryIdentity(name_, out);
}

int VirtualTapeDriveHandle::GetDeviceNumber(uint32_t* out) {
  return library_->GetDeviceNumber(name_, out);
}

int VirtualTapeDriveHandle::GetScsiAddress(ScsiAddress* out) {
  return library_->GetScsiAddress(name_, out);
}

}  // namespace tapeos

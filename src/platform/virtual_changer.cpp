/*
 * Plays the robot of the virtual library: it tells which slots, ports and drives hold a cartridge
 * and moves cartridges between them. An element's content is a barcode string owned by the
 * library, empty when nothing is there, so a move is a swap of two strings. The parameter, status
 * and move calls hold the library lock throughout and answer EAGAIN when a not-ready fault is due.
 */
#include "platform/virtual_changer.h"

#include <cerrno>
#include <string>
#include <vector>

#include "platform/virtual_tape_format.h"
#include "platform/virtual_tape_library.h"

namespace tapeos {

namespace {
constexpr size_t kVolumeTagWidth = 36;
}

// Points into the library's own lists, so the caller must hold the lock while using the result.
// The transport has no cell and gives null.
std::string* VirtualChangerHandle::Cell(uint32_t type, uint32_t address) {
  switch (type) {
    case kElementSlot:
      return address < library_->Slots().size() ? &library_->Slots()[address] : nullptr;
    case kElementIePort:
      return address < library_->Ports().size() ? &library_->Ports()[address] : nullptr;
    case kElementDrive:
      return address < library_->Drives().size() ? &library_->Drives()[address].barcode : nullptr;
    default:
      return nullptr;
  }
}

int VirtualChangerHandle::GetChangerParams(ChangerParams* out) {
  MutexLock l(library_->Lock());
  if (library_->TakeFault(library_->Config().changer, kFaultNotReady, nullptr)) return EAGAIN;
  out->transports = 1;
  out->slots = static_cast<uint32_t>(library_->Slots().size());
  out->ports = static_cast<uint32_t>(library_->Ports().size());
  out->drives = static_cast<uint32_t>(library_->Drives().size());
  out->barcodeReader = true;
  return 0;
}

int VirtualChangerHandle::GetElementStatus(uint32_t type, uint32_t firstAddress, uint32_t count,
                                           bool volumeTags, std::vector<ElementStatus>* out) {
  MutexLock l(library_->Lock());
  if (library_->TakeFault(library_->Config().changer, kFaultNotReady, nullptr)) return EAGAIN;
  for (uint32_t i = 0; i < count; ++i) {
    ElementStatus e;
    e.address = firstAddress + i;
    if (type == kElementTransport) {
      // There is one transport, at address 0, and it is reported empty.
      if (e.address != 0) return EINVAL;
      out->push_back(e);
      continue;
    }
    std::string* cell = Cell(type, e.address);
    // Elements before the bad address are already in *out, which is appended to and not cleared
    // first.
    if (!cell) return EINVAL;
    e.full = !cell->empty();
    if (volumeTags && e.full) {
      // Changers pad their labels with blanks; readers strip them.
      e.hasVolumeTag = true;
      e.volumeTag = *cell;
      // An 8-character label gets 28 blanks; one longer than 36 is cut.
      e.volumeTag.resize(kVolumeTagWidth, ' ');
    }
    if (type == kElementDrive) {
      e.hasProductData = true;
      e.serial = library_->SerialOf(library_->Drives()[e.address].name);
    }
    out->push_back(e);
  }
  return 0;
}

int VirtualChangerHandle::MoveMedium(uint32_t sourceType, uint32_t sourceAddress, uint32_t destType,
                                     uint32_t destAddress) {
  MutexLock l(library_->Lock());
  if (library_->TakeFault(library_->Config().changer, kFaultNotReady, nullptr)) return EAGAIN;
  std::string* from = Cell(sourceType, sourceAddress);
  std::string* to = Cell(destType, destAddress);
  // Also refuses a move from an element to itself, since one cell cannot be both full and empty,
  // and a move to or from the transport.
  if (!from || !to || from->empty() || !to->empty()) return EINVAL;
  // The state file is written with the move made; when that fails the
  // library goes back to what it was, so memory never holds a move that the
  // file does not.
  const std::vector<std::string> slots = library_->Slots();
  const std::vector<std::string> ports = library_->Ports();
  const std::vector<VirtualTapeLibrary::Drive> drives = library_->Drives();
  to->swap(*from);
  if (sourceType == kElementDrive) {
    VirtualTapeLibrary::Drive& d = library_->Drives()[sourceAddress];
    d.loaded = false;
    // Open drive handles compare this count with the one they last saw; raising it makes their
    // next check drop the old cartridge file and report kErrMediaChanged.
    ++d.generation;
  }
  if (destType == kElementDrive) {
    VirtualTapeLibrary::Drive& d = library_->Drives()[destAddress];
    d.loaded = true;
    ++d.generation;
  }
  const int rc = library_->SaveLocked();
  if (rc != 0) {
    // Putting the drives back also restores their loaded flags and generations, and the lock is
    // still held, so no drive handle notices the failed move.
    library_->Slots() = slots;
    library_->Ports() = ports;
    library_->Drives() = drives;
  }
  return rc;
}

int VirtualChangerHandle::QueryIdentity(StorageIdentity* out) {
  return library_->QueryIdentity(library_->Config().changer, out);
}

int VirtualChangerHandle::GetDeviceNumber(uint32_t* out) {
  return library_->GetDeviceNumber(library_->Config().changer, out);
}

int VirtualChangerHandle::GetScsiAddress(ScsiAddress* out) {
  return library_->GetScsiAddress(library_->Config().changer, out);
}

}  // namespace tapeos

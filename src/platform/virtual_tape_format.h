// Files of the virtual tape library.
//
// Cartridge "<barcode>.vtape": 24-byte head {magic 8 "FVTAPE1\0", u64 capacity
// in bytes, u32 write-protect flag, u32 0}, then records to the end of data:
// u32 word (kVtapeFilemark for a filemark, else the block length) and, for a
// block, that many bytes. All integers little-endian.
//
// State "library.state": text lines "drive NAME BARCODE|- [unloaded]",
// "slot N BARCODE|-", "port N BARCODE|-", "cartridge BARCODE CAPACITY RO" and
// "fault DEVICE KIND COUNT [KEY ASC ASCQ [ALERT]]"; '#' starts a comment.
#pragma once

#include <cstdint>

namespace tapeos {

constexpr char kVtapeMagic[8] = {'F', 'V', 'T', 'A', 'P', 'E', '1', '\0'};
constexpr uint32_t kVtapeHeadSize = 24;
constexpr uint32_t kVtapeCapacityOffset = 8;
constexpr uint32_t kVtapeProtectOffset = 16;
constexpr uint32_t kVtapeFilemark = 0xFFFFFFFFu;
constexpr char kVtapeSuffix[] = ".vtape";

constexpr char kLibraryStateFile[] = "library.state";
constexpr char kEmptyElement[] = "-";
constexpr char kUnloadedWord[] = "unloaded";

// Fault kinds of "fault" lines.
constexpr char kFaultBusy[] = "busy";                     // opens fail busy
constexpr char kFaultMediaChanged[] = "media_changed";    // parameter reads report media changed
constexpr char kFaultShortWrite[] = "short_write";        // writes stop after one block with sense
constexpr char kFaultZeroWrite[] = "zero_write";          // a write answers done with nothing moved
constexpr char kFaultBecomingReady[] = "becoming_ready";  // TEST UNIT READY says becoming ready
constexpr char kFaultSlow[] =
    "slow";  // a drive's erase or the changer's listing takes COUNT x 100 ms longer
constexpr uint32_t kSlowStepMs = 100;
constexpr char kFaultDropBlock[] =
    "drop_block";  // a write loses its last block yet reports it written
constexpr char kFaultNotReady[] = "not_ready";         // changer calls fail not ready
constexpr char kFaultNoIdentity[] = "no_identity";     // the storage descriptor query fails
constexpr char kFaultNoNumber[] = "no_device_number";  // the device number query fails
constexpr char kFaultNoAddress[] =
    "no_scsi_address";  // the SCSI address query fails (a non-SCSI bus)

}  // namespace tapeos

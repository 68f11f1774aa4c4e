#pragma once
// ustar archive layout: 512-byte header | data in 512-byte blocks, zero padded | two zero blocks at
// the end.

#include <cstddef>
#include <cstdint>

namespace fbb {

constexpr size_t kTarBlockSize = 512;
constexpr size_t kTarEndBlocks = 2;

// Header fields: offset and size.
constexpr size_t kTarNameOffset = 0;
constexpr size_t kTarNameSize = 100;
constexpr size_t kTarModeOffset = 100;
constexpr size_t kTarUidOffset = 108;
constexpr size_t kTarGidOffset = 116;
constexpr size_t kTarIdFieldSize = 8;  // mode, uid and gid
constexpr size_t kTarSizeOffset = 124;
constexpr size_t kTarSizeSize = 12;
constexpr size_t kTarTimeOffset = 136;
constexpr size_t kTarTimeSize = 12;
constexpr size_t kTarChecksumOffset = 148;
constexpr size_t kTarChecksumSize = 8;
constexpr size_t kTarTypeOffset = 156;
constexpr size_t kTarMagicOffset = 257;
constexpr size_t kTarMagicSize = 6;  // "ustar" and a zero byte
constexpr size_t kTarVersionOffset = 263;

constexpr char kTarMagic[] = "ustar";  // compared over its 5 letters
constexpr char kTarVersion[] = "00";
constexpr char kTarTypeFile = '0';
constexpr char kTarTypeFolder = '5';

// Octal digits of the numeric fields (each field ends with a zero byte).
constexpr size_t kTarNumberDigits = 11;   // size and time
constexpr size_t kTarIdDigits = 7;        // mode, uid and gid
constexpr size_t kTarChecksumDigits = 6;  // then a zero byte and a blank

// Permission bits recorded for the entries.
constexpr uint32_t kTarFileMode = 0600;
constexpr uint32_t kTarFolderMode = 0700;

}  // namespace fbb

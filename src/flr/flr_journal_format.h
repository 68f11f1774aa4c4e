#pragma once
// Recovery journal file: records back to back, no header or trailer.
// Record: varint32 length L (1..kJournalMaxRecord), then L bytes of one
// JournalProtocol::JournalEntry.
#include <cstdint>

namespace flr_journal {
constexpr char kFolder[] = "qm-base";  // journal files lie here, relative to the working folder
constexpr char kStorageName[] = "journal";
constexpr char kSuffix[] = ".flr";  // file name = journal name + suffix
constexpr uint32_t kSuffixLength = 4;
constexpr uint32_t kMaxRecord = 0x8000000;  // longest record length accepted
constexpr uint32_t kMaxHeader = 5;          // bytes of a varint32
}  // namespace flr_journal

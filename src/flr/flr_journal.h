#pragma once
// Appending and reading the recovery journal of mounted targets and volumes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "JournalProtocol.pb.h"

class Storage;

// A journal name (a request id) is one plain file name: [A-Za-z0-9._-], not "." or "..".
bool IsJournalName(const std::string& name);
// name + ".flr".
std::string JournalFileName(const std::string& name);
// Removes a trailing ".flr" from a name of at least 5 characters.
std::string StripJournalSuffix(const std::string& file_name);

// Appends one record (varint length and message) in a single write.
// 0; 22 without storage or for an empty message; 12 no memory; else the storage's error.
uint32_t AppendJournalRecord(Storage* storage, const std::string& file_name,
                             const JournalProtocol::JournalEntry& entry);

// Parses records from bytes; stops at the first record that is cut short, has a length
// of 0 or above the limit, does not parse whole, or holds neither a target nor a volume.
// Returns the bytes consumed by the records taken.
size_t ParseJournalBytes(const uint8_t* data, size_t size,
                         std::vector<JournalProtocol::JournalEntry>* out);

// Reads every record up to the first bad one. 22 without storage, else 0 (a missing
// file gives no records). `whole` (when given) tells whether every byte of the file was
// taken as records: false after a damaged or cut record or a read error. `taken` gives the
// bytes the records read span from the start of the file.
uint32_t ReadJournalRecords(Storage* storage, const std::string& file_name,
                            std::vector<JournalProtocol::JournalEntry>* out, bool* whole = nullptr,
                            uint64_t* taken = nullptr);

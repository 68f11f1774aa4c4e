#include "flr/flr_journal.h"

#include <google/protobuf/io/coded_stream.h>

#include <memory>
#include <new>

#include "fbb/storage.h"
#include "flr/flr_journal_format.h"
#include "name_rules.h"

namespace {

// Reads the varint32 at data; its byte count, or 0 when cut short or too long.
size_t ReadVarint32(const uint8_t* data, size_t size, uint32_t* value) {
  uint64_t v = 0;
  for (size_t i = 0; i < flr_journal::kMaxHeader && i < size; ++i) {
    v |= static_cast<uint64_t>(data[i] & 0x7F) << (7 * i);
    if ((data[i] & 0x80) == 0) {
      if (v > 0xFFFFFFFFull) return 0;
      *value = static_cast<uint32_t>(v);
      return i + 1;
    }
  }
  return 0;
}

}  // namespace

bool IsJournalName(const std::string& name) { return IsPlainName(name); }

std::string JournalFileName(const std::string& name) { return name + flr_journal::kSuffix; }

std::string StripJournalSuffix(const std::string& file_name) {
  const size_t n = flr_journal::kSuffixLength;
  if (file_name.size() >= n + 1 &&
      file_name.compare(file_name.size() - n, n, flr_journal::kSuffix) == 0)
    return file_name.substr(0, file_name.size() - n);
  return file_name;
}

uint32_t AppendJournalRecord(Storage* storage, const std::string& file_name,
                             const JournalProtocol::JournalEntry& entry) {
  if (storage == nullptr) return 22;
  const size_t length = entry.ByteSizeLong();
  if (length == 0 || length > flr_journal::kMaxRecord) return 22;
  StorageHandle* file = storage->OpenFile(file_name, kStorageAppend);
  if (file == nullptr) return static_cast<uint32_t>(storage->LastError());
  uint32_t result = 0;
  const size_t total = length + flr_journal::kMaxHeader;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[total]);
  if (!buffer) {
    result = 12;
  } else {
    uint8_t* end = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(
        static_cast<uint32_t>(length), buffer.get());
    if (!entry.SerializePartialToArray(end, static_cast<int>(length))) {
      result = 22;
    } else {
      const size_t used = static_cast<size_t>(end - buffer.get()) + length;
      if (storage->Write(file, buffer.get(), used) != static_cast<int64_t>(used))
        result = static_cast<uint32_t>(storage->LastError());
    }
  }
  if (storage->Close(file) != 0 && result == 0)
    result = static_cast<uint32_t>(storage->LastError());
  return result;
}

size_t ParseJournalBytes(const uint8_t* data, size_t size,
                         std::vector<JournalProtocol::JournalEntry>* out) {
  size_t at = 0;
  while (at < size) {
    uint32_t length = 0;
    const size_t header = ReadVarint32(data + at, size - at, &length);
    if (header == 0 || length == 0 || length > flr_journal::kMaxRecord) break;
    // A length past the end of the bytes is a cut record: it is never allocated for.
    if (length > size - at - header) break;
    JournalProtocol::JournalEntry entry;
    if (!entry.ParsePartialFromArray(data + at + header, static_cast<int>(length))) break;
    if (!entry.has_target_record() && !entry.has_partition()) break;
    out->push_back(std::move(entry));
    at += header + length;
  }
  return at;
}

uint32_t ReadJournalRecords(Storage* storage, const std::string& file_name,
                            std::vector<JournalProtocol::JournalEntry>* out, bool* whole,
                            uint64_t* taken) {
  if (whole) *whole = true;
  if (taken) *taken = 0;
  if (storage == nullptr) return 22;
  StorageHandle* file = storage->OpenFile(file_name, kStorageRead);
  if (file == nullptr) return 0;
  // The records are read in pieces: a record is parsed once its bytes are all in, so a
  // damaged length never makes the reader hold more than the file gives.
  std::vector<uint8_t> pending;
  std::vector<uint8_t> piece(65536);
  uint64_t used = 0;
  bool stop = false;
  bool failed = false;
  while (!stop) {
    const int64_t got = storage->Read(file, piece.data(), piece.size());
    if (got < 0) failed = true;  // a read error is no end of file: what follows is unknown
    if (got <= 0) break;
    pending.insert(pending.end(), piece.begin(), piece.begin() + got);
    for (;;) {
      uint32_t length = 0;
      const size_t header = ReadVarint32(pending.data(), pending.size(), &length);
      if (header == 0) {
        if (pending.size() >= flr_journal::kMaxHeader) stop = true;
        break;
      }
      if (length == 0 || length > flr_journal::kMaxRecord) {
        stop = true;
        break;
      }
      if (pending.size() - header < length) break;
      const size_t took = ParseJournalBytes(pending.data(), header + length, out);
      if (took != header + length) {
        stop = true;
        break;
      }
      used += took;
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(took));
    }
  }
  storage->Close(file);
  // Bytes left over are a damaged or cut record: the file was not read whole.
  if (whole) *whole = !failed && !stop && pending.empty();
  if (taken) *taken = used;
  return 0;
}

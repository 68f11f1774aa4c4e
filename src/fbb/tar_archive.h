#pragma once
// Packs a folder tree of a Storage into one ustar file and unpacks such a
// file into a folder. Unpacking never writes outside its destination.

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

class Logger;
class Storage;
struct StorageHandle;

namespace fbb {

// Reads an octal field from its end: zero bytes and blanks at the end are
// skipped, then digits are taken until a zero byte, a blank or the start.
uint64_t ParseTarOctal(const uint8_t* field, size_t length);
// "ustar" magic and a checksum that matches the unsigned or the signed sum.
bool IsValidTarHeader(const uint8_t* block);

class TarArchive {
 public:
  TarArchive(Logger* logger, Storage* storage);
  virtual ~TarArchive();
  TarArchive(const TarArchive&) = delete;
  TarArchive& operator=(const TarArchive&) = delete;

  // Hands over the open archive file that AddTree and Finish write.
  void Attach(StorageHandle* archive, const std::string& path);
  // One entry: the header, then exactly `size` bytes of `in` (none for a folder).
  bool AddEntry(StorageHandle* out, StorageHandle* in, const std::string& name, uint64_t size,
                bool folder, uint64_t modified);
  // Every file and folder under `root`, with names relative to it.
  bool AddTree(const std::string& root);
  // Ends the archive, syncs and closes it; true only when all of that worked.
  bool Finish();
  // Unpacks `archive` into `destination`; a missing archive unpacks nothing.
  // On failure what it created is removed again.
  bool Extract(const std::string& archive, const std::string& destination);
  bool RemoveCreated();

 private:
  bool AddFile(const std::string& path, const std::string& name, uint64_t size, uint64_t modified);
  // The destination path of an entry name, or false when it would leave
  // the destination or pass through a link.
  bool TargetOf(const std::string& destination, std::string name, bool folder, std::string* target);
  bool ExtractFile(StorageHandle* archive, const std::string& target, const uint8_t* header);

  Logger* logger_;
  StorageHandle* archive_ = nullptr;
  std::string archive_path_;
  Storage* storage_;
  std::list<std::string> queue_;
  std::list<std::string> created_;
};

}  // namespace fbb

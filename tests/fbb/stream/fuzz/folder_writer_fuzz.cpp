// The folder writer against any sequence of File-Metadata records and data blocks, as a
// restore stream from tape or from another worker may bring them: headers, trailers,
// deletions, folders, out-of-order and short blocks, and raw record bytes. The program runs as
// nobody (uid 65534) in a folder of its own, so a path that escaped could not reach much.
// Whatever the sequence, a file of the target that no record names keeps its bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fbb/file_metadata.h"
#include "fbb/storage_fs.h"
#include "fbb/stream/folder_writer.h"
#include "fbb/stream/stream_harness.h"
#include "fuzz/fuzz_input.h"
#include "worker/progress_reporter.h"

namespace {

constexpr uid_t kNobody = 65534;
const char* const kNames[] = {"a", "a/b", "c.txt", "a/b/d", "top", "top/x", "", "."};
using streamtest::ScriptedBlock;
using Item = ScriptedBlock;

// Files the target holds before each run, beside and below the names above.
const char* const kPlanted[] = {"c.txt", "keep", "a/c.txt", "a/b/c.txt", "a/b/d", "top/x"};
const char* const kPlantedFolders[] = {"a", "a/b", "top"};

void Plant(const std::string& root) {
  for (const char* folder : kPlantedFolders) mkdir((root + "/" + folder).c_str(), 0700);
  for (const char* file : kPlanted) std::ofstream(root + "/" + file) << "kept " << file;
}

// Aborts when a planted file that no record of `items` names is gone or changed.
void CheckPlanted(const std::string& root, const std::vector<Item>& items) {
  std::set<std::string> named;
  for (const Item& item : items) {
    fbb::FileMetadata meta;
    if (item.record && fbb::DecodeFileMetadata(reinterpret_cast<const uint8_t*>(item.tag.data()),
                                               item.tag.size(), &meta))
      named.insert(meta.path);
  }
  for (const char* file : kPlanted) {
    if (named.count(file) != 0) continue;
    struct stat s;
    std::ifstream in(root + "/" + file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (lstat((root + "/" + file).c_str(), &s) != 0 || !S_ISREG(s.st_mode) ||
        bytes != std::string("kept ") + file)
      std::abort();
  }
}

std::vector<Item> Items(fuzz::Cursor* in) {
  std::vector<Item> items;
  while (in->RestSize() > 0 && items.size() < 64) {
    Item item;
    const uint8_t op = in->Byte();
    item.index = in->Byte() % 8;
    const size_t length = size_t(in->Byte()) * 17 % 4097;  // up to one 4 KiB block
    for (size_t i = 0; i < length && in->RestSize() > 0; ++i) item.data.push_back(char(in->Byte()));
    if (op & 0x80) item.flags = kBlockEncrypted;
    switch (op & 3) {
      case 0:  // a data block only
        break;
      case 1: {  // a record built from choices
        fbb::FileMetadata meta;
        meta.flags = in->Byte();
        meta.kind = uint8_t((in->Byte() % 3) * 2);
        meta.size = in->Byte() * 257u;
        meta.modified = 1600000000 + in->Byte();
        meta.path = kNames[in->Byte() % 8];
        item.record = true;
        item.tag = fbb::EncodeFileMetadata(meta, true);
        break;
      }
      case 2: {  // raw record bytes
        const size_t n = in->Byte();
        for (size_t i = 0; i < n && in->RestSize() > 0; ++i) item.tag.push_back(char(in->Byte()));
        item.record = true;
        break;
      }
      default: {  // a record with a path from the input
        fbb::FileMetadata meta;
        meta.flags = in->Byte();
        meta.kind = uint8_t((in->Byte() % 3) * 2);
        meta.size = in->Byte();
        const size_t n = in->Byte() % 64;
        for (size_t i = 0; i < n && in->RestSize() > 0; ++i) meta.path.push_back(char(in->Byte()));
        item.record = true;
        item.tag = fbb::EncodeFileMetadata(meta, true);
        break;
      }
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    const std::string dir = fuzz::ScratchFolder() + "/target";
    mkdir(dir.c_str(), 0700);
    if (chown(fuzz::ScratchFolder().c_str(), kNobody, kNobody) != 0 ||
        chown(dir.c_str(), kNobody, kNobody) != 0)
      std::abort();
    if (getuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) std::abort();
    return dir;
  }();
  fuzz::Cursor in(data, size);
  const uint32_t mode = 1 + in.Byte() % 3;
  std::vector<Item> items = Items(&in);

  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(root, ignored))
    std::filesystem::remove_all(entry.path(), ignored);
  auto context = streamtest::SmallContext();
  DiskProgress progress;
  context->progress = &progress;
  StorageFS target("pair", root);
  Plant(root);
  auto* source = new streamtest::ScriptedSource(context, items);
  source->SetNext(new fbb::FolderWriter(context, &target, 1, mode, "pair", false));
  streamtest::RunChain(context, source);
  CheckPlanted(root, items);
  return 0;
}

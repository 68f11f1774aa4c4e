// Fuzz target: folder image headers and record heads read from tape, on
// arbitrary bytes; a parsed head must build back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tape/folder_image_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FolderHeader header;
  if (ParseFolderHeader(data, size, &header) && header.folderId.size() > kFolderIdMax) abort();
  FolderRecordHead head;
  if (ParseFolderRecordHead(data, size, &head)) {
    uint8_t again[kFolderHeadBytes];
    BuildFolderRecordHead(again, head);
    if (memcmp(again, data, kFolderHeadKeyDataOffset) != 0) abort();
  }
  return 0;
}

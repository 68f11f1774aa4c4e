#pragma once
// Source stage of a folder backup: for every item a header record, its data blocks and a
// trailer record, each record in the block tag "File-Metadata"; then a deleted record for
// every item of the previous base that the walk no longer found.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "fbb/stream/folders_parser.h"
#include "fbb/stream/stream_source.h"

namespace fbb {

class DiffTable;

// What one sending thread keeps between items: the buffer it reads a file's first blocks
// into before it takes the send lock.
struct ReadSlot {
  std::unique_ptr<uint8_t[]> ahead;
  uint64_t capacity = 0;
  // Room for `size` bytes; false when memory is short.
  bool Reserve(uint64_t size);
};

// Blocks of a file read before the send lock is taken.
constexpr uint64_t kReadAheadBlocks = 3;

// The step at which sending an item failed.
enum class SendStep { kNone, kMetadata, kOpen, kRead };

class FileStreamReader : public StreamSource {
 public:
  FileStreamReader(std::shared_ptr<IOContext> context, Storage* storage, bool acl);
  ~FileStreamReader() override;

  void SetItem(const std::string& name) { item_ = name; }
  void SetParser(FoldersParser* parser) { parser_.reset(parser); }  // takes ownership
  FoldersParser* Parser() const { return parser_.get(); }
  void SetPreviousBase(DiffTable* table) { previous_ = table; }

  int Run() override;

  // Builds the record of one item; false when its metadata cannot be read.
  bool BuildMetadata(const std::string& path, const StorageStat& st, FileMetadata* meta);
  // Sends one item (header, data, trailer). False with *err and the failed step when its
  // metadata, its open or its reading failed; after a failed read the trailer carries the
  // incomplete flag.
  bool SendItem(const std::string& path, const StorageStat& st, int* err,
                SendStep* failed = nullptr);
  // The same with the caller's slot: the first blocks are read into it before the send lock
  // is taken, so the opens and first reads of several threads overlap.
  bool SendItem(const std::string& path, const StorageStat& st, ReadSlot* slot, int* err,
                SendStep* failed = nullptr);

  void EmitDeleted(const std::string& path);

 private:
  bool OpenSource(const std::string& path, int* fd, int* err);
  int RunSingle();
  int RunFolder();

  Storage* storage_;
  bool acl_;
  std::string item_;
  std::unique_ptr<FoldersParser> parser_;
  DiffTable* previous_ = nullptr;
  std::mutex send_lock_;
  uint64_t ordinal_ = 0;
  uint64_t deleted_ = 0;
};

}  // namespace fbb

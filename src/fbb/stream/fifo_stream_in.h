#pragma once
// Source stages that read a stream another program writes into a named pipe (a FIFO 0600 in
// a 0700 folder of this user): FifoStreamIn carries the whole stream as one file, and
// TarFifoStreamIn unpacks a ustar/pax stream into one item per entry.
#include <cstdint>
#include <memory>
#include <string>

#include "fbb/stream/stream_source.h"

namespace PrimaryProtocol {
class Request;
}

namespace fbb {

// The folder, under the worker's own folder, that holds the FIFOs of named-pipe sources.
constexpr char kPipeFolder[] = "qm-pipe";

constexpr int kFifoCreated = 0;
constexpr int kFifoNotCreated = 1;
constexpr int kFifoBadRequest = 4;
constexpr uint64_t kTarMarkUnchanged = 8;
constexpr uint64_t kTarMarkDeleted = 10;
constexpr int kFifoPollMs = 100;

class FifoStreamIn : public StreamSource {
 public:
  explicit FifoStreamIn(std::shared_ptr<IOContext> context);
  ~FifoStreamIn() override;

  // The FIFO's file name of a pair: "<id>-<src_path>", both plain names.
  static bool PipeName(const std::string& id, const std::string& src_path, std::string* name);
  // Checks the request and makes the FIFO inside `folder` (made 0700 when missing; refused
  // when it is not a folder of this user with mode 0700, when the FIFO's name is taken by
  // anything but a FIFO, or when another stage holds the pipe: one instance per name). The
  // stage holds the name until it is destroyed.
  int CreateChannel(const PrimaryProtocol::Request& request, int index, const std::string& folder);
  const std::string& FifoPath() const { return path_; }

  int Run() override;

 protected:
  bool Connect();
  // Reads until `length` bytes came or the writer closed; the bytes read.
  uint64_t ReadFull(uint8_t* buffer, uint64_t length);
  bool BeginEntry(bool unchanged, IOBlock* block, const std::string& name, uint64_t size);
  bool EndEntry(IOBlock* block, const std::string& name, uint64_t size);
  FileMetadata Record(const std::string& name, uint64_t size, bool folder) const;
  void ClosePipe();
  // Takes the lock file beside a FIFO (flock, not waiting): 0, EBUSY while another holds it,
  // or the errno.
  int LockName(const std::string& lock_path);
  void ReleaseName();

  int fd_ = -1;
  int lock_fd_ = -1;
  std::string lock_path_;
  std::string path_;
  std::string channel_;
  uint64_t entries_ = 0;  // also the progress total: a folder target counts the entries it meets
};

class TarFifoStreamIn : public FifoStreamIn {
 public:
  using FifoStreamIn::FifoStreamIn;
  int Run() override;

 private:
  bool EmitFolder(const std::string& name);
  bool EmitFile(const std::string& name, uint64_t size);
  bool EmitMark(const std::string& name, uint64_t mark);
};

}  // namespace fbb

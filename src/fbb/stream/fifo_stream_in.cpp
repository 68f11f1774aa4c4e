/*
 * Feeds a backup stream from a named FIFO: bytes that another process writes to the pipe become
 * blocks with entry metadata. CreateChannel has to succeed first; it checks the request, locks the
 * pipe's name, makes the FIFO and leaves its read end in fd_. Run then pulls bytes through
 * ReadFull and sends blocks on, either as one entry named after the channel or, in the tar form,
 * as one entry for each archive member. entries_ numbers the entries in both forms. The pipe is
 * closed when Run ends, but its name and lock last until the object is destroyed.
 */
#include "fbb/stream/fifo_stream_in.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "PrimaryProtocol.pb.h"
#include "common/logger.h"
#include "fbb/tar_format.h"
#include "fbb/tar_stream_header.h"
#include "name_rules.h"
#include "platform/env.h"
#include "primary_constants.h"

namespace fbb {
namespace {

// Flag that a folders pair must carry for CreateChannel to accept it as a pipe.
constexpr uint32_t kPairStream = 0x20000;
constexpr mode_t kFifoMode = 0600;
// Compared exactly with the folder's permission bits, so an existing folder with 0750 is refused
// just as one with 0777 is.
constexpr mode_t kFifoFolderMode = 0700;
constexpr uint16_t kFifoFailed = 1;
// Beside each FIFO: the lock its owner holds. The suffix has a character no pipe name has.
constexpr char kLockSuffix[] = "~lock";
// Counts retries after locking a file that has lost its name. A lock held by someone else is
// reported at once and not retried.
constexpr int kLockAttempts = 8;

}  // namespace

FifoStreamIn::FifoStreamIn(std::shared_ptr<IOContext> context) : StreamSource(std::move(context)) {}

// The thread goes first because Run uses fd_. The FIFO is unlinked while the lock is still held;
// after ReleaseName a new owner could have made its own FIFO under the same path, and that one
// would be removed.
FifoStreamIn::~FifoStreamIn() {
  StopThread();
  ClosePipe();
  if (!path_.empty()) Env::Current()->Unlink(path_.c_str());
  ReleaseName();
}

// Takes the lock file for one pipe name without waiting. Returns 0 with lock_fd_ and lock_path_
// set, EBUSY when another owner has it or the attempts run out, otherwise an error number with
// nothing held.
int FifoStreamIn::LockName(const std::string& lock_path) {
  Env* env = Env::Current();
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    const int fd =
        env->Open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFifoMode);
    if (fd < 0) return env->LastErrno();
    struct stat held, named;
    if (env->Fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      env->Close(fd);
      return EEXIST;
    }
    // The lock belongs to the open descriptor, so the system drops it when its owner dies. A lock
    // file left on disk therefore does not block the next worker.
    if (env->Flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = env->LastErrno();
      env->Close(fd);
      return error == EWOULDBLOCK ? EBUSY : error;
    }
    // The owner before us removes the name before it lets go: only the file that still has
    // the name counts.
    if (env->Stat(lock_path.c_str(), &named, false) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      // The descriptor has to stay open: closing it would give up the lock.
      lock_fd_ = fd;
      lock_path_ = lock_path;
      return 0;
    }
    // Example: we open inode 10 while its owner still holds it; the owner unlinks and closes it,
    // and another worker creates inode 11. Our lock on 10 now guards nothing, so it is dropped and
    // the name is opened again.
    env->Close(fd);
  }
  return EBUSY;
}

// Unlinks before closing, the order on which the name check in LockName depends. Does nothing when
// no lock is held, so it can be called again.
void FifoStreamIn::ReleaseName() {
  if (lock_fd_ < 0) return;
  Env* env = Env::Current();
  env->Unlink(lock_path_.c_str());
  env->Close(lock_fd_);
  lock_fd_ = -1;
}

void FifoStreamIn::ClosePipe() {
  if (fd_ >= 0) Env::Current()->Close(fd_);
  fd_ = -1;
}

// Joins the parts with a dash, so "7" and "db" give "7-db". The result becomes a file name inside
// the channel folder, so the parts and the joined form must each pass the check. The output may be
// filled in even when false is returned.
bool FifoStreamIn::PipeName(const std::string& id, const std::string& src_path, std::string* name) {
  if (!IsPlainName(id) || !IsPlainName(src_path)) return false;
  *name = id + "-" + src_path;
  return IsPlainName(*name);
}

// Opens the pipe for the folders pair at index. Request errors return kFifoBadRequest before
// anything on disk is touched; file system errors return kFifoNotCreated, and steps after the lock
// undo what they made before returning.
int FifoStreamIn::CreateChannel(const PrimaryProtocol::Request& request, int index,
                                const std::string& folder) {
  Logger* logger = context_->logger;
  if (!request.has_source() || !request.source().has_raw() ||
      !(request.source().raw().type() & kRawPipe)) {
    LOGGER_ERROR(logger, LogSource::Fbb, "Failed source endpoint (fifo)...");
    return kFifoBadRequest;
  }
  if (index < 0 || index >= request.folders_size()) {
    LOGGER_ERROR(logger, LogSource::Fbb, "Invalid Folders request (fifo)...");
    return kFifoBadRequest;
  }
  const auto& pair = request.folders(index);
  if (pair.id().empty()) {
    LOGGER_ERROR(logger, LogSource::Fbb, "FoldersPair id is null or empty (fifo)...");
    return kFifoBadRequest;
  }
  if (pair.src_path().empty()) {
    LOGGER_ERROR(logger, LogSource::Fbb, "FoldersPair src_path is null or empty (fifo)...");
    return kFifoBadRequest;
  }
  std::string name;
  if (!PipeName(pair.id(), pair.src_path(), &name)) {
    LOGGER_ERROR(logger, LogSource::Fbb, "Refused pipe name (fifo)...");
    return kFifoBadRequest;
  }
  if (!(pair.flags() & kPairStream)) {
    LOGGER_ERROR(logger, LogSource::Fbb,
                 "Pipe backup channel can`t works with  folder \"%s\" (fifo)...",
                 pair.src_path().c_str());
    return kFifoBadRequest;
  }
  channel_ = pair.src_path();
  Env* env = Env::Current();
  struct stat s;
  // An existing folder is fine, since several jobs may share it; its type, owner and mode are
  // checked next.
  if (env->Mkdir(folder.c_str(), kFifoFolderMode) != 0 && env->LastErrno() != EEXIST) {
    LOGGER_ERROR(logger, LogSource::Fbb, "Failed to create fifo channel \"%s\" (%u)...",
                 folder.c_str(), static_cast<unsigned>(env->LastErrno()));
    return kFifoNotCreated;
  }
  // Only a private folder of ours: nobody else may put or swap a pipe there.
  if (env->Stat(folder.c_str(), &s, false) != 0 || !S_ISDIR(s.st_mode) || s.st_uid != geteuid() ||
      (s.st_mode & 0777) != kFifoFolderMode) {
    LOGGER_ERROR(logger, LogSource::Fbb, "Failed to create fifo channel \"%s\" (%u)...",
                 folder.c_str(), EPERM);
    return kFifoNotCreated;
  }
  const std::string path = folder + "/" + name;
  LOGGER_DEBUG(logger, LogSource::Fbb, "Initilize channel \"%s\"", path.c_str());
  // One instance per name, across the chains of a job and the jobs of this folder: a pipe in
  // use is refused, and one whose lock nobody holds was left by a worker that died.
  const int lock_error = LockName(path + kLockSuffix);
  if (lock_error != 0) {
    LOGGER_ERROR(logger, LogSource::Fbb, "Failed to create fifo channel \"%s\" (%u)...",
                 path.c_str(), static_cast<unsigned>(lock_error));
    return kFifoNotCreated;
  }
  // A stale FIFO is made anew, so that no writer of the dead worker's pipe feeds this job.
  if (env->Stat(path.c_str(), &s, false) == 0 &&
      (!S_ISFIFO(s.st_mode) || env->Unlink(path.c_str()) != 0)) {
    // Something other than a FIFO under this name is left in place and reported as EEXIST.
    LOGGER_ERROR(logger, LogSource::Fbb, "Failed to create fifo channel \"%s\" (%u)...",
                 path.c_str(),
                 static_cast<unsigned>(S_ISFIFO(s.st_mode) ? env->LastErrno() : EEXIST));
    ReleaseName();
    return kFifoNotCreated;
  }
  if (env->MakeFifo(path.c_str(), kFifoMode) != 0) {
    LOGGER_ERROR(logger, LogSource::Fbb, "Failed to create fifo channel \"%s\" (%u)...",
                 path.c_str(), static_cast<unsigned>(env->LastErrno()));
    ReleaseName();
    return kFifoNotCreated;
  }
  // Without O_NONBLOCK, opening the read end would hang until a writer opened the other one.
  fd_ = env->Open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd_ < 0 || env->Fstat(fd_, &s) != 0 || !S_ISFIFO(s.st_mode)) {
    LOGGER_ERROR(logger, LogSource::Fbb, "Failed to create fifo channel \"%s\" (%u)...",
                 path.c_str(), static_cast<unsigned>(env->LastErrno()));
    ClosePipe();
    env->Unlink(path.c_str());
    ReleaseName();
    return kFifoNotCreated;
  }
  // The umask may have removed bits from the mode given to MakeFifo; this sets them exactly.
  env->Fchmod(fd_, kFifoMode);
  // Set only on success, so the destructor never unlinks a path that this object did not create.
  path_ = path;
  return kFifoCreated;
}

bool FifoStreamIn::Connect() {
  // The read side is open already; a writer is there once data or its close shows up.
  return fd_ >= 0;
}

// Gathers up to length bytes over as many reads as it takes. A short count means the writer
// closed, the read failed or the job was stopped; the count alone does not tell which. Waiting in
// slices of kFifoPollMs lets a stop be noticed while no data arrives.
uint64_t FifoStreamIn::ReadFull(uint8_t* buffer, uint64_t length) {
  Env* env = Env::Current();
  uint64_t got = 0;
  // Starts false in each call, so a writer seen by an earlier call does not count here; in that
  // case the hang-up flag ends the read.
  bool writer_seen = false;
  while (got < length && context_->IsRunning()) {
    pollfd p{fd_, POLLIN, 0};
    const int r = env->Poll(&p, 1, kFifoPollMs);
    if (r < 0 && env->LastErrno() == EINTR) continue;
    if (r < 0) {
      // The wait for data failed: the read was pending.
      LOGGER_ERROR(context_->logger, LogSource::Fbb, "Failed reading pipe in pending state (%u)...",
                   static_cast<unsigned>(env->LastErrno()));
      Fail(kFifoFailed);
      break;
    }
    if (r == 0) continue;
    const ssize_t n = env->Read(fd_, buffer + got, length - got);
    if (n > 0) {
      got += static_cast<uint64_t>(n);
      writer_seen = true;
      continue;
    }
    if (n == 0) {
      // Reached only once read returns 0. A hang-up reported while bytes are still in the pipe
      // does not end the loop, so the writer's last data is drained first.
      if (p.revents & POLLHUP) {  // the writer closed while the read waited
        LOGGER_DEBUG(context_->logger, LogSource::Fbb, "Client pipe handle was closed...");
        break;
      }
      // Zero bytes with no hang-up and no data so far means that nobody has opened the write end
      // yet, so keep waiting.
      if (!writer_seen) continue;
      LOGGER_DEBUG(context_->logger, LogSource::Fbb, "ReadFile - Client pipe was closed...");
      break;
    }
    if (env->LastErrno() == EAGAIN || env->LastErrno() == EINTR) continue;
    LOGGER_ERROR(context_->logger, LogSource::Fbb, "Failed reading pipe channel (%u)...",
                 static_cast<unsigned>(env->LastErrno()));
    Fail(kFifoFailed);
    break;
  }
  return got;
}

// The ordinal is the number of entries begun so far, which is the number the next one gets.
FileMetadata FifoStreamIn::Record(const std::string& name, uint64_t size, bool folder) const {
  FileMetadata m;
  m.path = name;
  m.pad = 1;
  m.ordinal = entries_;
  m.size = folder ? 0 : size;
  m.kind = folder ? kMetaKindFolder : kMetaKindFile;
  return m;
}

bool FifoStreamIn::BeginEntry(bool unchanged, IOBlock* block, const std::string& name,
                              uint64_t size) {
  FileMetadata m = Record(name, size, false);
  m.flags = kMetaEntry | (unchanged ? kMetaUnchanged : 0);
  if (!Attach(block, m, false)) return false;
  entries_ += 1;
  return true;
}

// Closes the entry that BeginEntry opened, which must have come first: it already advanced
// entries_, hence the minus one. For the first entry both records carry ordinal 0. The block holds
// no data; the caller sets its index and sends it.
bool FifoStreamIn::EndEntry(IOBlock* block, const std::string& name, uint64_t size) {
  FileMetadata m = Record(name, size, false);
  m.ordinal = entries_ - 1;
  m.flags = kMetaEntry | kMetaTrailer;
  if (!Attach(block, m, false)) return false;
  block->flags |= kBlockZero;
  block->length = block->uncompressed_length = 0;
  return true;
}

// With a capacity of 4 and 10 bytes written, blocks 0 to 2 carry 4, 4 and 2 bytes and block 3 is
// the trailer. The length is unknown at the start, so the first record has size 4 and only the
// trailer has 10. An empty pipe still yields an empty block 0 and a trailer. A stopped run sends
// no trailer.
int FifoStreamIn::Run() {
  if (fd_ < 0) {
    LOGGER_ERROR(context_->logger, LogSource::Fbb, "Fifo channel was not open to read...");
    Fail(kFifoFailed);
    FinishRun(false);
    return kStageInvalid;
  }
  uint64_t total = 0, index = 0;
  bool ended = false;
  while (context_->IsRunning()) {
    IOBlock* block = GetFreeBlock();
    if (block == nullptr) break;
    const uint64_t start = context_->Now();
    // Once the end is seen the pipe is not read again, so an empty stream goes straight from block
    // 0 to its trailer.
    uint64_t got = ended ? 0 : ReadFull(block->data, block->capacity);
    if (got == 0) ended = true;
    total += got;
    if (index == 0) {
      if (!BeginEntry(false, block, channel_, total)) break;
    } else if (ended) {
      if (!EndEntry(block, channel_, total)) break;
      block->index = index;
      Send(block);
      break;
    }
    block->length = block->uncompressed_length = got;
    if (got == 0) block->flags |= kBlockZero;
    block->index = index++;
    SendThrottled(block, start);
  }
  ClosePipe();
  context_->StartProgress(entries_, 0);
  FinishRun(false);
  return 0;
}

// Sends an opening block and a trailer. The same record serves both, so the trailer keeps its
// ordinal although entries_ has moved on in between.
bool TarFifoStreamIn::EmitFolder(const std::string& name) {
  IOBlock* block = GetFreeBlock();
  if (block == nullptr) return false;
  FileMetadata m = Record(name, 0, true);
  m.flags = kMetaEntry;
  if (!Attach(block, m, false)) return false;
  entries_ += 1;
  SendEmpty(block, 0);
  block = GetFreeBlock();
  if (block == nullptr) return false;
  m.flags = kMetaEntry | kMetaTrailer;
  if (!Attach(block, m, false)) return false;
  SendEmpty(block, 1);
  LOGGER_DEBUG(context_->logger, LogSource::Fbb, "Tar unpack folder: %s", name.c_str());
  return true;
}

// Reports a file that comes without content. A deleted one takes a single block with ordinal 0 and
// is not counted in entries_; an unchanged one is a normal entry of size 0 with a trailer.
bool TarFifoStreamIn::EmitMark(const std::string& name, uint64_t mark) {
  IOBlock* block = GetFreeBlock();
  if (block == nullptr) return false;
  if (mark == kTarMarkDeleted) {
    FileMetadata m = Record(name, 0, false);
    m.flags = kMetaDeleted;
    m.ordinal = 0;
    if (!Attach(block, m, false)) return false;
    SendEmpty(block, 0);
    LOGGER_DEBUG(context_->logger, LogSource::Fbb, "Tar unpack deleted file: \"%s\"[%u]",
                 name.c_str(), static_cast<unsigned>(name.size()));
    return true;
  }
  if (!BeginEntry(true, block, name, 0)) return false;
  SendEmpty(block, 0);
  block = GetFreeBlock();
  if (block == nullptr || !EndEntry(block, name, 0)) return false;
  block->index = 1;
  Send(block);
  LOGGER_DEBUG(context_->logger, LogSource::Fbb, "Tar unpack not changed file: \"%s\"[%u]",
               name.c_str(), static_cast<unsigned>(name.size()));
  return true;
}

// Reads exactly size bytes, leaving the pipe at the entry's padding. An empty file gets block 0
// without data and trailer 1.
bool TarFifoStreamIn::EmitFile(const std::string& name, uint64_t size) {
  uint64_t sent = 0, index = 0;
  IOBlock* block = nullptr;
  if (size == 0) {
    block = GetFreeBlock();
    if (block == nullptr || !BeginEntry(false, block, name, 0)) return false;
    SendEmpty(block, index++);
  }
  while (sent < size) {
    block = GetFreeBlock();
    if (block == nullptr) return false;
    const uint64_t want = std::min<uint64_t>(block->capacity, size - sent);
    const uint64_t start = context_->Now();
    const uint64_t got = ReadFull(block->data, want);
    // The pipe ended inside the file. The partial block was not sent, so it is released here, and
    // no trailer follows.
    if (got < want) {
      LOGGER_ERROR(context_->logger, LogSource::Fbb, "Incorrect unpack file %s, %d bytes reads...",
                   name.c_str(), static_cast<int>(got));
      IOBlock::Release(block);
      return false;
    }
    // Begun only after the first block is full, so an entry that breaks off earlier is neither
    // announced nor counted.
    if (index == 0 && !BeginEntry(false, block, name, size)) return false;
    block->length = block->uncompressed_length = got;
    block->index = index++;
    sent += got;
    SendThrottled(block, start);
  }
  block = GetFreeBlock();
  if (block == nullptr || !EndEntry(block, name, sent)) return false;
  block->index = index;
  Send(block);
  LOGGER_DEBUG(context_->logger, LogSource::Fbb, "Tar unpack: \"%s\"[%u], size %u", name.c_str(),
               static_cast<unsigned>(name.size()), static_cast<unsigned>(size));
  return true;
}

int TarFifoStreamIn::Run() {
  Logger* logger = context_->logger;
  if (fd_ < 0) {
    LOGGER_ERROR(logger, LogSource::Fbb, "Fifo channel was not open to read...");
    Fail(kFifoFailed);
    FinishRun(false);
    return kStageInvalid;
  }
  // Values from a pax header, kept until the next real entry uses them.
  bool has_pax_size = false;
  uint64_t pax_size = 0;
  std::string pax_path;
  uint8_t header[kTarBlockSize];
  bool failed = false;
  while (context_->IsRunning() && !failed) {
    const uint64_t got = ReadFull(header, kTarBlockSize);
    if (got == 0) {
      LOGGER_DEBUG(logger, LogSource::Fbb, "Tar pipe was closed...");
      break;
    }
    if (got < kTarBlockSize) {
      LOGGER_ERROR(logger, LogSource::Fbb, "Unable to read correct tar block size...");
      failed = true;
      break;
    }
    bool zero = true;
    for (uint8_t b : header) zero = zero && b == 0;
    // Zero blocks, which tar writes at the end of an archive, are skipped; reading goes on until
    // the writer closes.
    if (zero) continue;
    TarStreamHeader h;
    if (!DecodeTarStreamHeader(header, &h)) {
      LOGGER_ERROR(logger, LogSource::Fbb, "Failed, tar header not valid ...");
      failed = true;
      break;
    }
    const char* name_field = reinterpret_cast<const char*>(header + kTarNameOffset);
    if (memchr(name_field, 0, kTarNameSize) == nullptr)
      LOGGER_DEBUG(logger, LogSource::Fbb, "Tar file name %s is cutted to len 100 symbols ...",
                   std::string(name_field, kTarNameSize).c_str());
    // With 512-byte blocks, size 1000 needs 24 more bytes; the outer remainder turns a full 512
    // into 0 for a size such as 1024.
    const uint64_t padding = (kTarBlockSize - h.size % kTarBlockSize) % kTarBlockSize;
    if (h.type == kTarTypePax || h.type == kTarTypePaxGlobal) {
      // The size comes from the pipe, so it is limited before memory is allocated for it.
      if (h.size > kTarPaxMaxSize) {
        LOGGER_ERROR(logger, LogSource::Fbb, "Failed decode TAR file size (%s)", h.name.c_str());
        failed = true;
        break;
      }
      // Padding is read along with the records so that the next read starts at a header; only
      // h.size bytes are parsed.
      std::vector<uint8_t> data(h.size + padding);
      if (ReadFull(data.data(), data.size()) != data.size()) {
        LOGGER_ERROR(logger, LogSource::Fbb, "Incorrect unpack file %s, %d bytes reads...",
                     h.name.c_str(), 0);
        failed = true;
        break;
      }
      bool has = false;
      uint64_t size = 0;
      std::string path;
      if (!ParsePaxRecords(data.data(), h.size, &has, &size, &path)) {
        LOGGER_ERROR(logger, LogSource::Fbb, "Failed decode TAR file size (%s)", h.name.c_str());
        failed = true;
        break;
      }
      // Global records must parse too, but their values are not applied.
      if (h.type == kTarTypePax) {
        has_pax_size = has;
        pax_size = size;
        pax_path = path;
      }
      continue;
    }
    std::string raw = pax_path.empty() ? h.name : pax_path;
    const uint64_t size = has_pax_size ? pax_size : h.size;
    // Cleared for folders and marked entries as well, or the values would leak into the following
    // entry.
    has_pax_size = false;
    pax_path.clear();
    // Used only to recognise the archive's top: "./" becomes empty and "./." becomes ".". The name
    // sent on is derived from raw.
    std::string stripped = raw;
    while (stripped.compare(0, 2, "./") == 0) stripped.erase(0, 2);
    const bool root_entry = stripped.empty() || stripped == "." || stripped == "./";
    const std::string name = SafeTarEntryName(raw);
    if (name.empty() && !root_entry) {
      LOGGER_ERROR(logger, LogSource::Fbb, "Refused tar entry name \"%s\"...", raw.c_str());
      failed = true;
      break;
    }
    bool ok = true;
    if (h.type == kTarTypeFolder) {
      // Passed over as the archive's own top, like ".": the entries after it still count.
      if (raw.empty()) LOGGER_WARN(logger, LogSource::Fbb, "Tar has folder with empty name...");
      if (!root_entry) ok = EmitFolder(name);
      if (!ok) LOGGER_ERROR(logger, LogSource::Fbb, "Tar is failed to extract folder...");
      if (!ok) break;
      continue;
    }
    // A NUL type is the old tar form of a regular file. Other types, links among them, fail the
    // run instead of being skipped.
    if (h.type != kTarTypeFile && h.type != '\0' && h.type != kTarTypeContiguous) {
      LOGGER_ERROR(logger, LogSource::Fbb, "Found unhandled TAR Entry type (%d)",
                   static_cast<int>(h.type));
      failed = true;
      break;
    }
    // The group id field doubles as a marker. No content is read for such an entry, so the next
    // block in the pipe must be a header.
    if (h.gid == kTarMarkUnchanged || h.gid == kTarMarkDeleted) {
      ok = EmitMark(name, h.gid);
      if (!ok && h.gid == kTarMarkDeleted)
        LOGGER_ERROR(logger, LogSource::Fbb, "Tar is failed to extract not changed file...");
      if (!ok) break;
      continue;
    }
    // Based on the effective size, which a pax record may have replaced, and not on h.size.
    const uint64_t file_padding = (kTarBlockSize - size % kTarBlockSize) % kTarBlockSize;
    if (!EmitFile(name, size)) {
      LOGGER_ERROR(logger, LogSource::Fbb, "Failed extract file \"%s\" from tar", name.c_str());
      failed = true;
      break;
    }
    uint8_t pad[kTarBlockSize];
    if (file_padding && ReadFull(pad, file_padding) != file_padding) {
      LOGGER_ERROR(logger, LogSource::Fbb, "Tar tail aligmenti is wrong \"%s\"", name.c_str());
      break;
    }
  }
  // A read cut short by a stop also sets failed, so an error is raised only while the job is still
  // running.
  if (failed && context_->IsRunning()) Fail(kFifoFailed);
  ClosePipe();
  context_->StartProgress(entries_, 0);
  LOGGER_DEBUG(logger, LogSource::Fbb, "Transfered %u files", static_cast<unsigned>(entries_));
  FinishRun(false);
  return 0;
}

}  // namespace fbb

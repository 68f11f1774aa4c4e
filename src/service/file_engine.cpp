/*
 * Serves queued file requests one after another on a single thread. ServeFileRequest hands a
 * request over, Run takes it out, Serve checks the names and picks the operation, and Run sends
 * the closing status that the operation filled in. Uploads keep reading requests from the same
 * connection, while downloads send the same reply object repeatedly with a new piece in it.
 * Checksums and downloads share buffer_, which works because requests are served one by one.
 */
#include "service/file_engine.h"

#include <errno.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "common/buffered_stream.h"
#include "common/data_channel.h"
#include "common/file_ops.h"
#include "common/logger.h"
#include "common/lookup3.h"
#include "platform/env.h"
#include "primary_rules.h"
#include "service/dispatch.h"
#include "service/service_engine.h"

namespace {

constexpr uint64_t kIdleWaitMs = 2000;
constexpr uint32_t kChunkWaitSliceMs = 250;
// Temporary upload files start with a character no accepted name has.
constexpr char kUploadPrefix[] = "~upload-";

// Files of the program folder that an upload in plain-file mode must never replace.
const char* const kProgramFiles[] = {"qmsvc",       "qm",           "qm-san",   "detacher",
                                     "qmsvc.exe",   "qm.exe",       "qmsvc.id", "certificate.pem",
                                     "trusted.pem", "activefl.conf"};

std::string BasePath(const std::string& name) { return std::string(kBaseFolder) + "/" + name; }

int64_t ModTime(const struct stat& st) { return static_cast<int64_t>(st.st_mtime); }

bool StatFile(const std::string& path, struct stat* st) {
  return StatRetry(path.c_str(), st) == 0 && S_ISREG(st->st_mode);
}

}  // namespace

FileEngine::FileEngine(Logger* logger, int closeDrainSeconds)
    : QueuedEngine(logger, kWorkBufferSize, closeDrainSeconds) {}

// Joined here and not left to a base destructor: the thread runs this class's Run, which uses
// limits_, so it must have ended before the members go.
FileEngine::~FileEngine() { Join(true); }

// Applies the base name rule first, then in plain-file mode two more tests: the list of program
// files, compared without regard to case, and whatever the name already refers to in the working
// directory. A name that does not exist yet passes, since an upload may create it.
const char* FileEngine::CheckFileName(const std::string& name, bool plainFile, char* bad) {
  *bad = 0;
  if (!IsValidBaseFileName(name, bad)) return *bad != 0 ? "character" : "name";
  if (!plainFile) return nullptr;
  for (const char* own : kProgramFiles)
    if (strcasecmp(name.c_str(), own) == 0) return "program file";
  // Folders of the program (qm-base, qm-logs, java, ...) and anything but a plain file.
  struct stat st;
  if (StatRetry(name.c_str(), &st, false) == 0 && !S_ISREG(st.st_mode)) return "program file";
  return nullptr;
}

// Each piece continues the hash from the c and b of the one before, so the result depends on where
// the pieces are cut. With kChunkSize at 524188, a file of 600000 bytes is hashed as 524188 and
// then 75812 bytes; an empty file gives 0. *sum is set after a read error too, so test the result
// first.
int FileEngine::FileChecksum(const char* path, uint8_t* buffer, size_t bufferSize, uint32_t* sum) {
  if (bufferSize < kChunkSize) return EINVAL;
  int fd = OpenRetry(path, kOpenRead, false, kFileRetryAttempts);
  if (fd < 0) return errno;
  uint32_t c = 0, b = 0;
  int rc = 0;
  for (;;) {
    int64_t n = ReadRetry(fd, buffer, kChunkSize);
    if (n < 0) {
      rc = errno;
      break;
    }
    if (n == 0) break;
    hashlittle2(buffer, static_cast<size_t>(n), &c, &b);
    if (static_cast<uint64_t>(n) < kChunkSize) break;
  }
  CloseFile(fd);
  *sum = c;
  return rc;
}

uint32_t FileEngine::Run() {
  while (IsRunning()) {
    std::unique_ptr<QueuedRequest> q = TakeNext(kIdleWaitMs);
    if (!q) continue;
    PrimaryProtocol::Status reply;
    reply.set_id(q->request.id());
    // Failure is the default, so a branch that refuses a request only has to set a code.
    reply.set_state(PrimaryProtocol::STATE_FAILED);
    Serve(*q, &reply);
    uint32_t rc = SendStatus(q->channel, reply);
    if (rc != 0)
      LOGGER_ERROR(logger_, LogSource::HandlerRelayJob,
                   "Failed to send file transfer status (%u)...", rc);
    Finish(std::move(q));
  }
  return 0;
}

void FileEngine::Serve(QueuedRequest& q, PrimaryProtocol::Status* reply) {
  const PrimaryProtocol::Request& request = q.request;
  const uint32_t type = request.type();
  const bool plain = type == kFileWriteBase && (request.flags() & kPlainFileModeMask) != 0;
  char bad = 0;
  // Every name is checked before the first file is touched: one bad name refuses the whole request
  // with code 1, even when the others are fine.
  for (const PrimaryProtocol::FileHint& hint : request.files()) {
    if (const char* why = CheckFileName(hint.path(), plain, &bad)) {
      if (bad != 0) {
        LOGGER_ERROR(logger_, LogSource::HandlerRelayJob,
                     "Invalid character \"%c\" base file name...", bad);
      } else {
        LOGGER_ERROR(logger_, LogSource::HandlerRelayJob, "Invalid base file name (%s)...", why);
      }
      reply->set_code(1);
      return;
    }
  }
  switch (type) {
    case kFileCheckBases:
      CheckBaseFiles(request, reply);
      return;
    case kFileWriteBase:
      WriteBaseFile(q, reply);
      return;
    case kFileReadBase:
      if (request.files_size() == 0) {
        reply->set_code(4);
        return;
      }
      ReadFile(q, BasePath(request.files(0).path()), request.files(0).path(), false, reply);
      return;
    case kFileUnsupported:
      reply->set_code(5);
      return;
    case kFileDeleteBases:
      DeleteBaseFiles(request, reply);
      return;
    case kFileReadReport: {
      if (request.folders_size() == 0) {
        reply->set_code(4);
        return;
      }
      const std::string& name = request.folders(0).id();
      // The loop above looks at files() only, while a report is named in folders(), so it needs
      // its own check before it becomes part of a path.
      if (CheckFileName(name, false, &bad) != nullptr) {
        LOGGER_ERROR(logger_, LogSource::Fbb, "Invalid character \"%c\" base file name...",
                     bad ? bad : '?');
        reply->set_code(1);
        return;
      }
      ReadFile(q, std::string(kReportFolder) + "/" + name, name, true, reply);
      return;
    }
    default:
      LOGGER_ERROR(logger_, LogSource::HandlerRelayJob, "Unknown file transfer request (%u)...",
                   type);
      reply->set_code(1);
      return;
  }
}

// The reply names just the files that match their hint. One left out may be missing, older,
// unreadable or different; the caller is not told which, and the state is DONE even if nothing
// matched.
void FileEngine::CheckBaseFiles(const PrimaryProtocol::Request& request,
                                PrimaryProtocol::Status* reply) {
  for (const PrimaryProtocol::FileHint& hint : request.files()) {
    const std::string path = BasePath(hint.path());
    struct stat st;
    // The cheap time test spares hashing: with a hint of 1000 a file dated 999 is skipped, while
    // one dated 1000 or 1005 goes on to the checksum.
    if (!StatFile(path, &st) || static_cast<uint64_t>(ModTime(st)) < hint.mtime()) continue;
    uint32_t sum = 0;
    if (FileChecksum(path.c_str(), buffer_, static_cast<size_t>(buffer_size_), &sum) != 0) continue;
    if (sum != hint.hash()) continue;
    PrimaryProtocol::FileHint* out = reply->add_files();
    out->set_path(hint.path());
    out->set_mtime(static_cast<uint64_t>(ModTime(st)));
  }
  reply->set_state(PrimaryProtocol::STATE_DONE);
}

// With the default limits a silent peer gets 11 attempts of 40 slices of 250 ms, plus 10 pauses of
// 200 ms: about 112 seconds. Slices are counted, not measured, so this holds only if a read blocks
// for one slice, which WriteBaseFile arranges through SetWaitLimits.
uint32_t FileEngine::ReadChunk(QueuedRequest& q, PrimaryProtocol::Request* chunk) {
  uint32_t rc = kChannelWouldBlock;
  for (int attempt = 0; attempt < limits_.chunkAttempts && IsRunning(); ++attempt) {
    if (attempt > 0) Env::Current()->SleepMillis(limits_.chunkPauseMs);
    // Waited for in short slices, so that a stop is noticed while the peer is silent.
    for (uint32_t waited = 0; waited < limits_.chunkWaitMs && IsRunning();
         waited += kChunkWaitSliceMs) {
      chunk->Clear();
      rc = ReadDelimitedMessage(q.reader.get(), chunk, static_cast<uint32_t>(kWorkBufferSize));
      if (rc != kChannelWouldBlock) return rc;
    }
  }
  return IsRunning() ? rc : static_cast<uint32_t>(ECANCELED);
}

// Takes the data in one of three ways: inline in the hint, as chunks up to a size given
// beforehand, or as chunks of unknown total closed by a request that carries the size. All three
// end in the same flush, close and rename, with code as the one sign of failure.
void FileEngine::WriteBaseFile(QueuedRequest& q, PrimaryProtocol::Status* reply) {
  const PrimaryProtocol::Request& request = q.request;
  if (request.files_size() == 0) {
    reply->set_code(4);
    return;
  }
  const PrimaryProtocol::FileHint& hint = request.files(0);
  const bool plain = (request.flags() & kPlainFileModeMask) != 0;
  const char* what = plain ? "file" : "differential base file";
  const std::string path = plain ? hint.path() : BasePath(hint.path());
  const std::string folder = plain ? std::string() : std::string(kBaseFolder) + "/";
  LOGGER_DEBUG(logger_, LogSource::HandlerRelayJob, "WriteBaseFile: %s \"%s\"...", what,
               path.c_str());

  // The upload goes to a temporary file that replaces the old one only when complete.
  uint8_t random[8];
  char suffix[17];
  if (Env::Current()->RandomBytes(random, sizeof(random)) != 0) {
    reply->set_code(11);
    return;
  }
  for (size_t i = 0; i < sizeof(random); ++i) std::snprintf(suffix + 2 * i, 3, "%02x", random[i]);
  // Placed in the target's own folder, because a rename can replace a file in one step only within
  // a file system.
  const std::string temp = folder + kUploadPrefix + suffix;
  int fd = OpenRetry(temp.c_str(), kOpenCreateNew, false, kFileRetryAttempts);
  if (fd < 0) {
    LOGGER_ERROR(logger_, LogSource::HandlerRelayJob, "Failed to open %s \"%s\" (%d)...", what,
                 path.c_str(), errno);
    reply->set_code(11);
    return;
  }

  uint32_t code = 0;
  uint64_t written = 0;
  auto append = [&](const std::string& bytes) {
    if (bytes.empty()) return true;
    if (WriteRetry(fd, bytes.data(), bytes.size()) != static_cast<int64_t>(bytes.size())) {
      int err = errno;
      LOGGER_ERROR(logger_, LogSource::HandlerRelayJob, "Failed to write %s \"%s\" (%d)...", what,
                   path.c_str(), err);
      code = err == ENOSPC ? 14 : 10;
      return false;
    }
    written += bytes.size();
    return true;
  };

  // Inline content counts even when empty, which gives an empty file, and its length is not
  // compared with the hint's size. The result of append is not needed here: a failure is left in
  // code.
  if (hint.has_content()) {
    append(hint.content());
  } else {
    // A size of 0 means the total is not known yet. For example, chunks of 300 and 200 bytes are
    // followed by a request with a files entry of size 500; that sets total, and the comparison
    // after the loop passes.
    uint64_t total = hint.size();
    const bool open = total == 0;
    if (q.reader && q.reader->Stream())
      static_cast<BufferBackedSocketStream*>(q.reader->Stream())
          ->SetWaitLimits(1, static_cast<int>(kChunkWaitSliceMs));
    PrimaryProtocol::Request chunk;
    while (code == 0 && (open || written < total)) {
      uint32_t rc = q.reader ? ReadChunk(q, &chunk) : static_cast<uint32_t>(EINVAL);
      if (rc != 0) {
        LOGGER_ERROR(logger_, LogSource::HandlerRelayJob,
                     "Failed to receive chunk of %s \"%s\" (%u)...", what, path.c_str(), rc);
        code = 1;
        break;
      }
      if (open) {
        if (chunk.files_size() > 0) {
          total = chunk.files(0).size();
          break;
        }
      } else if (!chunk.has_chunk() || chunk.chunk().empty() || chunk.files_size() > 0) {
        LOGGER_ERROR(logger_, LogSource::HandlerRelayJob,
                     "Failed to receive chunk of %s \"%s\" (protocol)...", what, path.c_str());
        code = 4;
        break;
      }
      if (!append(chunk.chunk())) break;
    }
    // Catches an overshoot as well: with a size of 500 and chunks of 300 and 300 the loop ends at
    // 600, and the upload is refused with code 4.
    if (code == 0 && written != total) {
      LOGGER_ERROR(logger_, LogSource::HandlerRelayJob, "Failed to receive %s \"%s\" (size)...",
                   what, path.c_str());
      code = 4;
    }
  }
  // Flushed before the rename; otherwise a crash could leave the final name on a file whose data
  // never reached the disk.
  if (code == 0 && Env::Current()->Fsync(fd) != 0) code = errno == ENOSPC ? 14 : 10;
  if (CloseFile(fd) != 0 && code == 0) code = 10;
  if (code == 0 && RenameRetry(temp.c_str(), path.c_str()) != 0) {
    LOGGER_ERROR(logger_, LogSource::HandlerRelayJob, "Failed to write %s \"%s\" (%d)...", what,
                 path.c_str(), errno);
    code = 10;
  }
  if (code != 0) {
    UnlinkRetry(temp.c_str());
    reply->set_code(code);
    return;
  }
  reply->set_state(PrimaryProtocol::STATE_DONE);
}

// The reply goes out once for each piece, with the state in progress, and returns to Run without a
// payload, holding the final state and, on success, hash, time and size. An empty file sends no
// piece, only that last status.
void FileEngine::ReadFile(QueuedRequest& q, const std::string& path, const std::string& name,
                          bool report, PrimaryProtocol::Status* reply) {
  const uint32_t source = report ? LogSource::Fbb : LogSource::HandlerRelayJob;
  struct stat st;
  if (!StatFile(path, &st)) {
    int err = errno ? errno : EISDIR;
    LOGGER_ERROR(logger_, source, "Failed to stat %s \"%s\" (%d)...",
                 report ? "skipped report file" : "differential base file", path.c_str(), err);
    reply->set_code(report ? 12 : 11);
    return;
  }
  if (!report)
    LOGGER_DEBUG(logger_, LogSource::BaseFiles, "Start read differential base \"%s\" (%d)...",
                 path.c_str(), 0);
  int fd = OpenRetry(path.c_str(), kOpenRead, false, kFileRetryAttempts);
  if (fd < 0) {
    LOGGER_ERROR(logger_, source, "Failed to open %s \"%s\" (%d)...",
                 report ? "skiped report file" : "differential base file", path.c_str(), errno);
    reply->set_code(11);
    return;
  }
  reply->set_state(PrimaryProtocol::STATE_IN_PROGRESS);
  reply->add_files()->set_path(name);
  uint32_t c = 0, b = 0;
  uint64_t sent = 0;
  bool failed = false;
  bool stopped = false;
  for (;;) {
    if (!IsRunning()) {
      stopped = true;
      break;
    }
    int64_t n = ReadRetry(fd, buffer_, kChunkSize);
    if (n < 0) {
      LOGGER_ERROR(logger_, source, "Failed to read %s \"%s\" (%d)...",
                   report ? "skipped report file" : "differential base file", path.c_str(), errno);
      reply->set_code(10);
      failed = true;
      break;
    }
    if (n == 0) break;
    hashlittle2(buffer_, static_cast<size_t>(n), &c, &b);
    // The piece is copied into the status before the buffer serialises it.
    reply->set_payload(buffer_, static_cast<size_t>(n));
    uint32_t rc = SendStatus(q.channel, *reply);
    reply->clear_payload();
    if (rc != 0) {
      failed = true;
      break;
    }
    sent += static_cast<uint64_t>(n);
    if (static_cast<uint64_t>(n) < kChunkSize) break;
  }
  CloseFile(fd);
  if (!report)
    LOGGER_DEBUG(logger_, LogSource::BaseFiles, "Finish read differential base \"%s\" (%d)...",
                 path.c_str(), failed ? 1 : 0);
  if (failed) {
    reply->set_state(PrimaryProtocol::STATE_FAILED);
    // A read error has set code 10 already; a failed send has set none and gets 1.
    if (!reply->has_code()) reply->set_code(1);
    return;
  }
  if (stopped) {
    reply->set_state(PrimaryProtocol::STATE_CANCELED);
    return;
  }
  PrimaryProtocol::FileHint* hint = reply->mutable_files(0);
  // Cut and seeded as in FileChecksum, so this value can serve as the hash in a later check
  // request. The size counts the bytes sent, not what stat reported.
  hint->set_hash(c);
  hint->set_mtime(static_cast<uint64_t>(ModTime(st)));
  hint->set_size(sent);
  reply->set_state(PrimaryProtocol::STATE_DONE);
}

void FileEngine::DeleteBaseFiles(const PrimaryProtocol::Request& request,
                                 PrimaryProtocol::Status* reply) {
  for (const PrimaryProtocol::FileHint& hint : request.files()) {
    const std::string path = BasePath(hint.path());
    struct stat st;
    if (StatRetry(path.c_str(), &st, false) != 0) continue;
    LOGGER_DEBUG(logger_, LogSource::HandlerRelayJob, "Deleting differential base file \"%s\"...",
                 path.c_str());
    UnlinkRetry(path.c_str());
    // Success is judged by looking again rather than by the result of the unlink. A file that is
    // still there is logged, and the state stays DONE.
    if (StatRetry(path.c_str(), &st, false) == 0) {
      LOGGER_ERROR(logger_, LogSource::HandlerRelayJob,
                   "Failed to delete differential base file \"%s\" (%d)...", path.c_str(), errno);
    }
  }
  reply->set_state(PrimaryProtocol::STATE_DONE);
}

void ServeFileRequest(ServiceEngine& engine, DispatchContext& ctx) {
  FileEngine* files = engine.Files();
  // Once queued, the answer comes from Run; without an engine, or when the queue refuses, it is
  // given here and the connection is closed.
  if (files != nullptr && files->Queue(ctx)) return;
  AnswerNotQueued(ctx);
  engine.SendStatusAndClose(ctx);
}

/*
 * Runs a worker that takes queued requests one at a time, answers type 79 with a zip stream of the
 * log folder, and trims that folder when the queue stays idle. ServeLogRequest queues a request;
 * Run takes it, has SendLogBundle stream the archive over the request's channel, then sends the
 * closing status on that same channel. Bundling and trimming both start from ListLogs and, under
 * Run, share one thread, so a trim does not delete files in the middle of a bundle.
 */
#include "service/log_engine.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/data_channel.h"
#include "common/file_ops.h"
#include "common/logger.h"
#include "common/zip_streamer.h"
#include "platform/env.h"
#include "service/dispatch.h"
#include "service/service_engine.h"

namespace {

// A candidate for trimming; size and time are those seen when the folder was listed and are not
// read again before deletion.
struct LogFile {
  std::string path;
  uint64_t size;
  int64_t time;
};

// Compares whole names exactly, so "ferrovan.log" is kept while "ferrovan.log.1" can be trimmed.
bool IsProtected(const std::string& name) {
  for (const char* p : kProtectedLogs)
    if (name == p) return true;
  return false;
}

// Files of the log folder (no folders), with their status.
std::vector<std::pair<std::string, struct stat>> ListLogs() {
  std::vector<std::pair<std::string, struct stat>> out;
  std::vector<std::string> names;
  // An unreadable folder counts as empty: trimming then deletes nothing and a bundle gets no
  // entries.
  if (Env::Current()->ListDir(kLogFolder, &names) != 0) return out;
  for (const std::string& name : names) {
    struct stat st;
    const std::string path = std::string(kLogFolder) + "/" + name;
    // A file may vanish between the listing and this call, so a failed stat just leaves it out.
    if (StatRetry(path.c_str(), &st, false) != 0 || S_ISDIR(st.st_mode)) continue;
    out.emplace_back(name, st);
  }
  return out;
}

}  // namespace

LogEngine::LogEngine(Logger* logger, const SettingsSection& logging, int closeDrainSeconds)
    : QueuedEngine(logger, kWorkBufferSize, closeDrainSeconds), logging_(logging) {
  auto read = [&](const char* key, uint64_t scale, uint64_t* out) {
    auto it = logging_.find(key);
    if (it == logging_.end()) return;
    int64_t value = 0;
    // Dividing the maximum by the scale finds an overflow before the multiplication can wrap: for
    // the size limit the largest accepted value is 2^44 - 1. A refused or absent setting leaves
    // the default in place.
    if (!ParseSettingsNumber(it->second, &value) || value < 0 ||
        static_cast<uint64_t>(value) > UINT64_MAX / scale) {
      LOGGER_ERROR(logger_, LogSource::General, "Failed to get \"logging->%s\" value (%s)...", key,
                   it->second.c_str());
      return;
    }
    *out = static_cast<uint64_t>(value) * scale;
  };
  // The size is set in MiB: 512 becomes 536870912 bytes, which equals the default.
  read(kLogSizeLimitKey, 1ull << 20, &size_limit_);
  read(kLogCountLimitKey, 1, &count_limit_);
}

// The thread has to end here, while the members that Run uses still exist; in a base destructor
// they would already be gone.
LogEngine::~LogEngine() { Join(true); }

uint32_t LogEngine::Run() {
  LOGGER_DEBUG(logger_, LogSource::General, "Log core limits: [%llu : %llu]...",
               static_cast<unsigned long long>(count_limit_),
               static_cast<unsigned long long>(size_limit_));
  // Starting at the threshold makes the first idle wait trim at once. After that, 300 idle waits
  // of 2000 ms put about ten minutes between trims; waits that return a request are not counted.
  uint32_t wakeups = kTrimEveryWakeups;
  while (IsRunning()) {
    std::unique_ptr<QueuedRequest> q = TakeNext(idle_wait_ms_);
    if (!q) {
      if (++wakeups >= kTrimEveryWakeups && IsRunning()) {
        TrimLogFolder();
        wakeups = 0;
      }
      continue;
    }
    PrimaryProtocol::Status reply;
    reply.set_id(q->request.id());
    // Failure is the starting state, so a path that sets no state, such as an unexpected type,
    // reports a failure.
    reply.set_state(PrimaryProtocol::STATE_FAILED);
    if (q->request.type() == kLogBundleCommand) {
      SendLogBundle(q->request, &reply, q->channel);
    } else {
      LOGGER_ERROR(logger_, LogSource::General, "Unexpected logs request (%u)...",
                   q->request.type());
      reply.set_code(1);
    }
    if (q->channel->IsOpen()) {
      uint32_t rc = SendStatus(q->channel, reply);
      if (rc != 0)
        LOGGER_ERROR(logger_, LogSource::General, "Failed to send log bundle status (%u)...", rc);
    }
    Finish(std::move(q));
  }
  return 0;
}

// Works in two passes over one list sorted oldest first, the count limit and then the size limit;
// `first` carries over, so the second pass goes on where the first stopped.
void LogEngine::TrimLogFolder() {
  std::vector<LogFile> candidates;
  uint64_t total = 0;
  for (const auto& entry : ListLogs()) {
    const struct stat& st = entry.second;
    const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    // Protected logs add to the total although they are never deleted, so their growth can cost
    // other logs their place.
    total += size;
    if (IsProtected(entry.first)) continue;
    candidates.push_back(
        {std::string(kLogFolder) + "/" + entry.first, size, static_cast<int64_t>(st.st_mtime)});
  }
  std::sort(candidates.begin(), candidates.end(), [](const LogFile& a, const LogFile& b) {
    return a.time != b.time ? a.time < b.time : a.path < b.path;
  });
  size_t first = 0;
  // Goes well below the limit so that the next new log does not trigger another trim. With a limit
  // of 8000 and 8001 candidates, 8001 - 6000 = 2001 files go and 6000 stay.
  if (candidates.size() > count_limit_) {
    const double excess =
        static_cast<double>(candidates.size()) - 0.75 * static_cast<double>(count_limit_);
    const size_t n = std::min(candidates.size(), static_cast<size_t>(excess));
    for (; first < n; ++first) {
      UnlinkRetry(candidates[first].path.c_str());
      total -= std::min(total, candidates[first].size);
    }
  }
  if (total > size_limit_) {
    // Stops at half the limit for the same reason: with a limit of 512 MiB and 600 MiB found, the
    // oldest files go until at most 256 MiB is left.
    for (; first < candidates.size() && total > size_limit_ / 2; ++first) {
      UnlinkRetry(candidates[first].path.c_str());
      total -= std::min(total, candidates[first].size);
    }
  }
}

void LogEngine::SendLogBundle(const PrimaryProtocol::Request& request,
                              PrimaryProtocol::Status* reply, DataChannel* channel) {
  PrimaryProtocol::Status data(*reply);
  ZipStreamer streamer(logger_, channel, &data);
  streamer.Start();
  // The time window applies only to a request with exactly two files that both carry an mtime,
  // start first and end second, both ends included. In any other case every regular log qualifies.
  bool window =
      request.files_size() == 2 && request.files(0).has_mtime() && request.files(1).has_mtime();
  const uint64_t from = window ? request.files(0).mtime() : 0;
  const uint64_t to = window ? request.files(1).mtime() : 0;
  auto inWindow = [&](int64_t t) {
    // A negative time is refused before the cast, which would turn it into a huge unsigned value.
    return t >= 0 && static_cast<uint64_t>(t) >= from && static_cast<uint64_t>(t) <= to;
  };
  std::vector<std::pair<std::string, struct stat>> logs = ListLogs();
  std::sort(logs.begin(), logs.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  bool failed = false;
  bool stopped = false;
  uint32_t code = 0;
  for (const auto& entry : logs) {
    if (!IsRunning()) {
      stopped = true;
      break;
    }
    const struct stat& st = entry.second;
    // Regular files only: a link (to the install key, say) or a device is never bundled.
    if (!IsRegularFile(st)) continue;
    // Linux keeps no creation time in stat; the status change time stands in for it.
    if (window && !inWindow(st.st_mtime) && !inWindow(st.st_ctime)) continue;
    const std::string path = std::string(kLogFolder) + "/" + entry.first;
    if (!ZipEntryNameAllowed(path)) {
      LOGGER_WARN(logger_, LogSource::General,
                  "Skipping log file whose name cannot be archived...");
      continue;
    }
    code = AddLogFile(path, st.st_mtime, &streamer);
    if (code != 0) {
      failed = true;
      break;
    }
  }
  if (!failed && !stopped && streamer.Finish(kLogBundleComment) != 0) {
    failed = true;
    code = kBundleFailed;
  }
  // Runs on every outcome, before Run writes the final status to the channel the streamer was
  // using.
  streamer.Stop(true);
  if (failed) {
    reply->set_code(code);
    reply->set_state(PrimaryProtocol::STATE_FAILED);
  } else if (stopped) {
    reply->set_state(PrimaryProtocol::STATE_CANCELED);
  } else {
    reply->set_state(PrimaryProtocol::STATE_DONE);
  }
}

uint32_t LogEngine::AddLogFile(const std::string& path, int64_t time, ZipStreamer* streamer) {
  // Never through a link planted under the name, never a file other than a regular one.
  int fd = OpenRetry(path.c_str(), kOpenReadNoFollow, false, kFileRetryAttempts);
  if (fd < 0) {
    const int err = errno;
    if (err == EACCES) return 0;  // held exclusively by its writer: left out
    if (err == ELOOP) {
      LOGGER_WARN(logger_, LogSource::General, "Skipping log \"%s\": it is a link...",
                  path.c_str());
      return 0;
    }
    LOGGER_ERROR(logger_, LogSource::General, "Failed to open log \"%s\" (%d)...", path.c_str(),
                 err);
    return kBundleFailed;
  }
  struct stat st;
  // Checks the opened descriptor, because the name may have come to stand for another file since
  // the folder was listed.
  if (Env::Current()->Fstat(fd, &st) != 0 || !IsRegularFile(st)) {
    CloseFile(fd);
    LOGGER_WARN(logger_, LogSource::General, "Skipping log \"%s\": not a regular file...",
                path.c_str());
    return 0;
  }
  // The size is passed as -1 and the real count only at EndEntry, since a log can still grow while
  // it is read.
  if (streamer->BeginEntry(path.c_str(), -1, time, false) != 0) {
    CloseFile(fd);
    return kBundleFailed;
  }
  int64_t total = 0;
  uint32_t code = 0;
  for (;;) {
    // buffer_ is the engine's one work buffer, so two bundles must not be built at the same time.
    int64_t n = ReadRetry(fd, buffer_, static_cast<size_t>(buffer_size_));
    if (n < 0) {
      // A log that cannot be read fails the bundle: a cut entry would pass for the whole log.
      const int err = errno;
      LOGGER_ERROR(logger_, LogSource::General, "Failed to read log \"%s\" (%d)...", path.c_str(),
                   err);
      code = static_cast<uint32_t>(ErrnoToStatus(err));
      break;
    }
    if (n == 0) break;
    if (streamer->Write(buffer_, static_cast<size_t>(n)) != 0) {
      code = kBundleFailed;
      break;
    }
    total += n;
  }
  CloseFile(fd);
  if (code != 0) return code;
  // For an empty log this zero-length write is the only one between BeginEntry and EndEntry.
  if (streamer->Write(nullptr, 0) != 0 || streamer->EndEntry(path.c_str(), total) != 0)
    return kBundleFailed;
  return 0;
}

void ServeLogRequest(ServiceEngine& engine, DispatchContext& ctx) {
  LogEngine* logs = engine.Logs();
  // Once queued, the request belongs to the worker and is not answered here; without an engine or
  // a place in the queue, the caller's thread answers and closes.
  if (logs != nullptr && logs->Queue(ctx)) return;
  AnswerNotQueued(ctx);
  engine.SendStatusAndClose(ctx);
}

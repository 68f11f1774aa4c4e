/*
 * Runs one tape job from request to final report. Run either does a cleanup or has StartJob build
 * and start a worker chain per pair, then loops: it watches the master channel for a cancel, sends
 * progress and looks for finished chains. The chains hold pointers to the progress records, the
 * turn object and running_, so StopChains must delete them before the reporter and the turns go.
 * Clearing running_ is the common stop signal, whether it comes from Signal or from the loop
 * itself.
 */
#include "tape/jobs/tape_job_handler.h"

#include <poll.h>

#include <cerrno>
#include <new>

#include "common/data_channel.h"
#include "common/logger.h"
#include "common/settings.h"
#include "fbb/diff_base_manager.h"
#include "fbb/storage_env.h"
#include "name_rules.h"
#include "pipeline/differential_filter.h"
#include "platform/net.h"
#include "primary_constants.h"
#include "tape/backup_records.h"
#include "tape/jobs/drive_turns.h"
#include "tape/tape_device_entry.h"
#include "tape/tape_status.h"
#include "tape/virtual_library_setup.h"
#include "worker/progress_reporter.h"
#include "worker/worker_entry.h"

namespace {

constexpr uint32_t kDefaultBlockSectors = 8192;
constexpr uint32_t kJobSectorSize = 512;
constexpr uint32_t kInitialPool = 4;
constexpr uint32_t kMaxPool = 18;
constexpr uint64_t kWaitTimeoutMs = 2000;
// This wait is in microseconds, unlike the one above: 100000 is a tenth of a second.
constexpr uint64_t kPoolGrowWaitUs = 100000;
constexpr uint32_t kRetryLimit = 3;
constexpr uint32_t kConnectAttempts = 5;
constexpr uint32_t kUncountedSkipsFlag = 0x10000;
constexpr uint32_t kRetainCompression = 0x80;  // a tape job's option bit 7
constexpr int kJobSetupFailed = 14;
constexpr int kJobAborted = 4;
constexpr int kJobSocketFailure = 5;
constexpr int kJobPeerClosed = 32;

}  // namespace

// The idle time from the settings is taken over if it parses as a number from 1 to
// kChannelIdleMaxSeconds; otherwise the handler keeps its own default. The result is null when the
// allocation fails, which is why handler is tested first in the condition.
ThreadedHandler* CreateTapeJobHandler(TapeDeviceEntry* entry, const std::string& certificateFile,
                                      const std::string& logFolder) {
  TapeJobHandler* handler = new (std::nothrow) TapeJobHandler(entry, certificateFile, logFolder);
  const SettingsSection& tape = SettingsSectionOrEmpty(kTapeSection);
  auto idle = tape.find(kTapeChannelIdleKey);
  int64_t seconds = 0;
  if (handler && idle != tape.end() && ParseSettingsNumber(idle->second, &seconds) && seconds > 0 &&
      seconds <= TapeJobHandler::kChannelIdleMaxSeconds)
    handler->channelIdleSeconds = static_cast<uint64_t>(seconds);
  return handler;
}

TapeJobHandler::TapeJobHandler(TapeDeviceEntry* entry, const std::string& certificateFile,
                               const std::string& logFolder)
    : ThreadedHandler(nullptr), timing_(TimingBase::StartNow()), device_entry_(entry) {
  certificate_file_ = certificateFile;
  log_folder_ = logFolder;
}

// Stop has to be called here: the members that Run uses are destroyed before the base class
// destructor gets its turn.
TapeJobHandler::~TapeJobHandler() { Stop(true); }

void TapeJobHandler::Signal() {
  // The flag is cleared before the base class is signalled, so a loop that wakes up sees the stop.
  // The contexts point at the same flag, so the chains see it too.
  running_.store(0);
  ThreadedHandler::Signal();
}

// Takes down every started chain: stop, optional completion, optional profile, delete. Completion
// comes after the stop and the profile before the delete, since both need the head. The turns go
// last because readers and writers hold a plain pointer to them.
void TapeJobHandler::StopChains(bool abort, bool complete) {
  for (IOWorker* head : handler_list_) {
    head->Stop(abort);
    if (complete) head->Complete(true);
    // The first context can stand for the others, because profiling is derived from a flag of the
    // whole job.
    if (!shared_list_.empty() && shared_list_.front()->profiling) {
      LOGGER_LOG(shared_list_.front()->logger, LogSource::Tape, "Profile of the IOWorker chain");
      head->LogProfile();
    }
    delete head;
  }
  handler_list_.clear();
  shared_list_.clear();
  turns_.reset();
}

// Carries out the job and returns its result code. The order at the end matters: the outcome is
// worked out, the chains are stopped, the last report is sent, and then the reporter that owns the
// progress records is dropped.
int TapeJobHandler::Run(Logger* logger) {
  const uint32_t flags = request_.flags();
  if ((flags & kBackupModeMask) == kBackupModeCleanup) {
    CleanupDiffBase(logger);
    return 0;
  }
  reporter_.reset(new ProgressReporter(logger));
  if (!StartJob(logger)) {
    if (logger) LOGGER_ERROR(logger, LogSource::Tape, "Failed to start tape handler...");
    // Pairs before the failing one may already be running, so they are aborted and not completed.
    StopChains(true, false);
    if (reporter_->Count() == 0) {
      // A job without any pair still learns why it failed: one record with the code.
      std::unique_ptr<DiskProgress>& slot = reporter_->Find(0);
      slot.reset(new DiskProgress());
      slot->RecordFirstError(kTapeInvalidRequest);
    }
    reporter_->Send(channel_.get(), true);
    reporter_.reset();
    return kJobSetupFailed;
  }
  // The reports before and after the loop pass true and go out regardless of changes; inside the
  // loop the call passes false and depends on HasChanges.
  reporter_->Send(channel_.get(), true);
  int result = 0;
  while (running_.load()) {
    pollfd p{channel_->NativeSocket(), POLLIN | POLLPRI, 0};
    int n = net::PollMany(&p, 1, kPollMs);
    // Signal may have come during the poll, so the flag is read again; a stop takes precedence
    // over whatever the socket reports.
    if (!running_.load()) {
      LOGGER_DEBUG(logger, LogSource::Tape, "Tape job aborted...");
      result = kJobAborted;
      break;
    }
    // An interrupted poll is no failure: the round goes on to the progress and completion checks.
    if (n < 0 && errno != EINTR) {
      LOGGER_ERROR(logger, LogSource::Tape, "Master socket failure (%d)...", errno);
      running_.store(0);
      result = kJobSocketFailure;
      break;
    }
    if (n > 0 && (p.revents & (POLLIN | POLLPRI | POLLHUP | POLLERR))) {
      // The flag is cleared before the read, so the chains begin to stop at once. Whatever arrives
      // on the master channel during the job ends it: data is a cancel and its content is not
      // looked at, 0 means the peer closed, and a negative value is an error.
      running_.store(0);
      uint8_t drop[kCancelBytes];
      int64_t r = channel_->Read(drop, sizeof drop);
      if (r == 0) {
        LOGGER_WARN(logger, LogSource::Tape, "Master socket closed (aborting)...");
        channel_->Close();
        result = kJobPeerClosed;
      } else if (r < 0) {
        result = static_cast<int>(channel_->LastError(r));
        LOGGER_WARN(logger, LogSource::Tape, "Master socket failure (%d, aborting)...", result);
        channel_->Close();
      } else {
        LOGGER_DEBUG(logger, LogSource::Tape, "Job cancel...");
        result = n;
      }
      break;
    }
    if (running_.load() && reporter_->HasChanges()) reporter_->Send(channel_.get(), false);
    // Starting from a non-empty list keeps a job without contexts from counting as done. A failed
    // chain is finished too; success is judged after the loop.
    bool allDone = !shared_list_.empty();
    for (const auto& c : shared_list_) allDone = allDone && c->ChainResult() != kChainRunning;
    if (allDone) {
      LOGGER_DEBUG(logger, LogSource::Tape, "All workers are done...");
      result = n;
      break;
    }
  }
  // Must be worked out before StopChains, which empties shared_list_. Completion is all or
  // nothing: if two of three chains end well and one fails, none of them is completed.
  bool ok = running_.load() != 0;
  for (const auto& c : shared_list_) ok = ok && c->ChainResult() == kChainOk;
  StopChains(running_.load() == 0, ok);
  // The channel was closed above when the peer went away or failed, and then there is nobody to
  // report to.
  if (channel_->IsOpen()) reporter_->Send(channel_.get(), true);
  reporter_.reset();
  return result;
}

// Checks the request, creates what the pairs share, then builds and starts the chains one by one.
// On false, chains that did start stay in handler_list_ for Run to stop, so this method does not
// roll them back.
bool TapeJobHandler::StartJob(Logger* logger) {
  const uint32_t flags = request_.flags();
  // The absence of disks makes it a folder job; a request that has both kinds of pairs runs its
  // disks alone.
  const bool folderJob = request_.disks_size() == 0;
  const int count = folderJob ? request_.folders_size() : request_.disks_size();
  if (count == 0) {
    LOG_ERROR(LogSource::Tape, "PROTOCOL_ERROR");
    return false;
  }
  if (logger) {
    LOGGER_LOG(logger, LogSource::Tape, "Version %s", kWorkerVersion);
    if (flags & kFlagCompress) LOGGER_LOG(logger, LogSource::Tape, "Data compression enabled...");
    if (flags & kFlagDataTls) LOGGER_LOG(logger, LogSource::Tape, "Data encryption enabled...");
    if (flags & kFlagSourceEncryption)
      LOGGER_LOG(logger, LogSource::Tape, "TapeJobHandler. Source-side encryption enabled...");
    if (flags & kFlagIgnoreErrors) LOGGER_LOG(logger, LogSource::Tape, "Ignoring errors...");
    if (flags & kFlagCompress)
      LOGGER_LOG(logger, LogSource::Tape, "Data compression metod (%u)...",
                 flags & kCompressionKindMask);
    if (flags & kRetainCompression)
      LOGGER_LOG(logger, LogSource::Tape, "Retain compression enabled...");
    if (device_entry_->headerValue & 1)
      LOGGER_LOG(logger, LogSource::Tape, "Tape compression metod (%u)...",
                 device_entry_->headerValue & kCompressionKindMask);
  }
  const bool source = request_.has_source();
  // The pairs share one drive: their tape stages take it in request order.
  turns_.reset(new (std::nothrow) DriveTurns(static_cast<size_t>(count)));
  if (!turns_) {
    LOG_ERROR(LogSource::Tape, "TapeJobHandler: Allocation failed %s ...", "DriveTurns");
    return false;
  }
  // One provider serves all pairs of the job on its side, so the limit applies to the job and not
  // to each pair. The pointer stays empty without a limit above zero.
  std::shared_ptr<BandLimitProvider> sourceBand, targetBand, proxyBand;
  if (source && request_.source().bandwidth_limit() > 0)
    sourceBand = std::make_shared<BandLimitProvider>(count, request_.source().bandwidth_limit());
  if (request_.has_target() && request_.target().bandwidth_limit() > 0)
    targetBand = std::make_shared<BandLimitProvider>(count, request_.target().bandwidth_limit());
  // With several proxies the last entry's bandwidth counts: for three it is index 2.
  if (request_.proxies_size() > 0 && request_.proxies(request_.proxies_size() - 1).bandwidth() > 0)
    proxyBand = std::make_shared<BandLimitProvider>(
        count, request_.proxies(request_.proxies_size() - 1).bandwidth());
  for (int i = 0; i < count; ++i) {
    uint32_t progressId, sectors, sectorSize, pairFlags;
    if (folderJob) {
      const PrimaryProtocol::Request_FoldersPair& pair = request_.folders(i);
      progressId = pair.folder_id();
      // Reader and writer of a folder image must agree on its package size.
      sectors = pair.block_sectors();
      sectorSize = pair.sector_size();
      pairFlags = pair.flags();
    } else {
      const PrimaryProtocol::Request_DisksPair& pair = request_.disks(i);
      progressId = pair.disk_id();
      // As a tape target, a disk job ignores the requested block size and starts from 8192
      // sectors, which BuildBackendChain may lower to fit a packet.
      sectors = source ? pair.block_sectors() : kDefaultBlockSectors;
      sectorSize = pair.sector_size();
      pairFlags = pair.flags();
    }
    std::unique_ptr<DiskProgress>& slot = reporter_->Find(progressId);
    // An existing record is kept, so pairs with the same id report into one record.
    if (!slot) slot.reset(new DiskProgress());
    DiskProgress* record = slot.get();
    std::shared_ptr<IOContext> context = std::make_shared<IOContext>();
    context->logger = logger;
    // Zero and oversized values both become the default: 2048 stays, while 0 and 10000 turn into
    // 8192.
    context->sectors_per_block =
        sectors == 0 || sectors > kDefaultBlockSectors ? kDefaultBlockSectors : sectors;
    context->sector_size = sectorSize ? sectorSize : kJobSectorSize;
    context->initial_pool_size = kInitialPool;
    context->max_pool_size = kMaxPool;
    context->idle_timeout_s = channelIdleSeconds;
    context->wait_timeout_ms = kWaitTimeoutMs;
    context->pool_grow_wait_us = kPoolGrowWaitUs;
    context->connection_retry_limit = kRetryLimit;
    context->connect_attempts = kConnectAttempts;
    context->ignore_errors = (flags & kFlagIgnoreErrors) ? 1 : 0;
    // These three are plain pointers into the reporter and this handler, so both must outlive the
    // chain.
    context->progress = record;
    context->running = &running_;
    context->timing = &timing_;
    context->profiling = (flags & kFlagProfileChains) ? 1 : 0;
    // The list has the context before the chain is built, and StopChains clears it again if the
    // build fails.
    shared_list_.push_back(context);
    if (source && !folderJob && (pairFlags & kUncountedSkipsFlag)) {
      std::lock_guard<std::mutex> g(record->lock);
      record->uncounted_skips = 1;
    }
    // Source is tested before target, so a request with both is built as a reading job. With
    // neither, head stays null and is handled as a failed build.
    IOWorker* head = nullptr;
    if (folderJob && source)
      head = BuildFolderFrontendChain(context, sourceBand, proxyBand, i, logger);
    else if (folderJob && request_.has_target())
      head = BuildFolderBackendChain(context, targetBand, proxyBand, i);
    else if (source)
      head = BuildFrontendChain(context, sourceBand, proxyBand, i);
    else if (request_.has_target())
      head = BuildBackendChain(context, targetBand, proxyBand, i);
    if (head == nullptr) {
      {
        std::lock_guard<std::mutex> g(record->lock);
        record->RecordFirstErrorLocked(kTapeBadArguments);
      }
      LOG_ERROR(LogSource::Tape, "Failed to create workers ...");
      return false;
    }
    int rc = head->Start();
    if (rc != 0) {
      LOGGER_ERROR(logger, LogSource::Tape, "Failed to start workers (%d)...", rc);
      // The head is not in handler_list_ yet, so StopChains would not find it and it has to be
      // deleted here. Adding it after a successful start keeps that list to started chains.
      delete head;
      return false;
    }
    handler_list_.push_back(head);
  }
  return true;
}

// Cleans up what a job left behind, in one of three ways: folder bases or disk digest caches for a
// source, or the backup's mark on tape for a target. It returns nothing, and Run reports 0 even if
// a step fails.
void TapeJobHandler::CleanupDiffBase(Logger* logger) {
  if (request_.has_source()) {
    if (request_.disks_size() == 0) {
      std::unique_ptr<fbb::DiffBaseTableManager> manager(
          folderBaseRoot.empty() ? new fbb::DiffBaseTableManager(g_logger)
                                 : new fbb::DiffBaseTableManager(g_logger, folderBaseRoot));
      for (const auto& pair : request_.folders()) {
        LOGGER_DEBUG(logger, LogSource::Fbb, "Deleteing diff database \"%s\"...",
                     fbb::DisplayName(pair.id()).c_str());
        LOGGER_DEBUG(logger, LogSource::Fbb, "Start cleanup Diff base \"%s\"...",
                     fbb::DisplayName(pair.id()).c_str());
        // Each logs its own failure; a cleanup fails nothing.
        manager->DeleteOriginal(pair.id());
        manager->CleanupUnpacked(pair.id());
      }
      return;
    }
    std::shared_ptr<IOContext> context = std::make_shared<IOContext>();
    context->logger = logger;
    context->sectors_per_block = kDefaultBlockSectors;
    context->sector_size = kJobSectorSize;
    context->initial_pool_size = 2;
    context->max_pool_size = 8;
    for (const auto& pair : request_.disks()) {
      // The name goes into a path, as in BuildFrontendChain. A bad one skips that disk, and the
      // others are still cleaned.
      if (!IsPlainName(pair.name())) {
        LOGGER_ERROR(logger, LogSource::Tape, "Invalid base file name of disk %u...",
                     pair.disk_id());
        continue;
      }
      DifferentialFilter filter(context, baseFolder + pair.name(), pair.start_sector(), false);
      filter.Complete(false);
    }
    return;
  }
  // The lock is tried and not waited for, so a drive in use means the mark is not set. Once held,
  // it lasts until this method returns, which covers the work on the tape below.
  DeviceLockTry lock(device_entry_);
  if (!lock.Held()) {
    LOGGER_ERROR(logger, LogSource::Tape, "Media drive is busy %s (cleanup)",
                 device_entry_->devicePath.c_str());
    return;
  }
  LOGGER_DEBUG(logger, LogSource::Tape, "Lock %s...", device_entry_->devicePath.c_str());
  const PrimaryProtocol::Request_BackupInfo& info = request_.target().backup_info();
  if (info.recovery_point_ids_size() == 0) {
    LOGGER_ERROR(logger, LogSource::Tape,
                 "Failed to mark backup %s->%s as corrupted (%hu, cleanup)",
                 info.backup_id().c_str(), "", kTapeInvalidRequest);
  } else {
    // Just the first recovery point is marked, even if the request lists more; the check above
    // guarantees that index 0 exists.
    int status =
        MarkBackupCorrupted(device_entry_, info.backup_id(), info.recovery_point_ids(0), logger);
    if (status != 0)
      LOGGER_ERROR(logger, LogSource::Tape,
                   "Failed to mark backup %s->%s as corrupted (%hu, cleanup)",
                   info.backup_id().c_str(), info.recovery_point_ids(0).c_str(),
                   static_cast<uint16_t>(status));
  }
  LOGGER_DEBUG(logger, LogSource::Tape, "Unlock %s...", device_entry_->devicePath.c_str());
}

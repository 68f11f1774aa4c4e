/*
 * Carries out one index request up to its final status. Commit and discard are handled at once, on
 * filters that are never started. In the other modes Execute builds and starts a chain per folder
 * pair, then watches the master channel until the chains have their results, the run flag drops or
 * the master sends something. After that it stops and deletes the chains and reports success only
 * if none failed. The chains share the run flag, the master channel with its lock, and the timing
 * base, while each has its own context and progress record.
 */
#include "worker/index_objects_action.h"

#include <poll.h>

#include <cerrno>
#include <new>

#include "PrimaryProtocol.pb.h"
#include "common/data_channel.h"
#include "common/logger.h"
#include "fbb/index_format.h"
#include "fbb/storage_fs.h"
#include "name_rules.h"
#include "platform/net.h"
#include "primary_constants.h"
#include "worker/index_filter.h"
#include "worker/index_writer.h"
#include "worker/progress_reporter.h"
#include "worker/storage_indexer.h"

namespace {

constexpr uint32_t kIndexPoolBlocks = 8;
constexpr size_t kCancelReadBytes = 256;

}  // namespace

IndexObjectsAction::IndexObjectsAction(DataChannel* master, uint8_t* buffer, uint32_t size)
    : ActionHandler(master, buffer, size), timing_(TimingBase::StartNow()) {}

IndexObjectsAction::~IndexObjectsAction() { ClearChains(); }

// Stages go before the storages the walker points to, and contexts before the progress records
// they point to.
void IndexObjectsAction::ClearChains() {
  for (IOWorker* head : chains_) delete head;
  chains_.clear();
  for (auto& storage : storages_) storage->Detach(false);
  storages_.clear();
  contexts_.clear();
  records_.clear();
}

IOWorker* IndexObjectsAction::BuildChain(const std::shared_ptr<IOContext>& context,
                                         const PrimaryProtocol::Request& request, int i) {
  // Only the low three bits are tested: type 9 passes, since 9 & 7 is 1.
  if ((request.source().raw().type() & 7u) != 1) {
    LOG_ERROR(LogSource::Index, "Indexing is not supported...");
    return nullptr;
  }
  const auto& pair = request.folders(i);
  const uint32_t mode = request.flags() & kIndexModeMask;
  std::unique_ptr<StorageFS> storage(new (std::nothrow) StorageFS(pair.id(), pair.src_path()));
  std::vector<std::string> skip(pair.excludes().begin(), pair.excludes().end());
  std::unique_ptr<StorageIndexer> walker(
      storage ? new (std::nothrow) StorageIndexer(context, storage.get(),
                                                  (request.flags() & kIndexCrossMounts) != 0,
                                                  std::move(skip), mode != kIndexModeList)
              : nullptr);
  std::unique_ptr<IndexWriter> writer(
      new (std::nothrow) IndexWriter(context, request.id(), pair.id(), master_, &channel_lock_));
  std::unique_ptr<IndexFilter> filter;
  if (mode != kIndexModeList)
    filter.reset(new (std::nothrow) IndexFilter(context, IndexName(pair.id())));
  if (!walker || !writer || (mode != kIndexModeList && !filter)) {
    LOG_ERROR(LogSource::Index, "Memory allocation failure...");
    return nullptr;
  }
  for (uint32_t n = 0; n < context->initial_pool_size; ++n)
    if (!walker->AddPoolBlock()) break;
  // Linked from the back, because release() empties each pointer: the writer must be handed to the
  // filter while the filter is still held here.
  if (filter) {
    filter->SetNext(writer.release());
    walker->SetNext(filter.release());
  } else {
    walker->SetNext(writer.release());
  }
  // The walker has only a raw pointer, so storages_ keeps the storage until ClearChains has
  // deleted the chain.
  storages_.push_back(std::move(storage));
  return walker.release();
}

void IndexObjectsAction::Finish(PrimaryProtocol::Status* status) {
  Send(*status);
  master_->Close();
}

int IndexObjectsAction::Execute(const PrimaryProtocol::Request& request,
                                PrimaryProtocol::Status* status, RunFlag* running) {
  // Pair ids name the index tables: each must be one plain name.
  for (const auto& pair : request.folders()) {
    // The check covers each pair before work starts, so a bad id in the last pair leaves the
    // tables of the earlier ones untouched.
    if (!IsPlainName(pair.id())) {
      LOG_ERROR(LogSource::Index, "Invalid folders pair id...");
      status->set_code(kCodeInvalidRequest);
      Finish(status);
      return 0;
    }
  }
  const uint32_t mode = request.flags() & kIndexModeMask;
  if (mode == kIndexModeCommit || mode == kIndexModeDiscard) {
    auto context = std::make_shared<IOContext>();
    context->logger = g_logger;
    int failed = 0;
    // One pair's failure does not hold up the others; the first failure becomes the code of the
    // reply.
    for (const auto& pair : request.folders()) {
      std::unique_ptr<IndexFilter> filter(new (std::nothrow)
                                              IndexFilter(context, IndexName(pair.id())));
      if (!filter) {
        if (failed == 0) failed = kCodeOutOfMemory;
        continue;
      }
      const int rc = mode == kIndexModeCommit
                         ? filter->Commit()
                         : filter->RemoveTable(IndexName(pair.id()) + kStagedIndexSuffix);
      if (rc != 0 && failed == 0) failed = rc;
    }
    if (failed != 0) {
      status->set_state(PrimaryProtocol::STATE_FAILED);
      status->set_code(static_cast<uint32_t>(failed));
    } else {
      status->set_state(PrimaryProtocol::STATE_DONE);
    }
    Finish(status);
    return 0;
  }

  for (int i = 0; i < request.folders_size(); ++i) {
    auto context = std::make_shared<IOContext>();
    std::unique_ptr<DiskProgress> record(new (std::nothrow) DiskProgress());
    if (!record) break;
    context->logger = g_logger;
    context->sectors_per_block = 1;
    context->sector_size = fbb::kIndexPathCapacity;
    context->initial_pool_size = kIndexPoolBlocks;
    context->max_pool_size = kIndexPoolBlocks;
    context->idle_timeout_s = 300;
    context->wait_timeout_ms = 2000;
    context->pool_grow_wait_us = 100000;
    context->connection_retry_limit = 3;
    context->connect_attempts = 5;
    context->ignore_errors = 0;
    context->progress = record.get();
    context->running = running;
    context->timing = &timing_;
    context->profiling = (request.flags() & kIndexTiming) ? 1 : 0;
    contexts_.push_back(context);
    records_.push_back(std::move(record));
    IOWorker* head = BuildChain(context, request, i);
    int rc = kStageInvalid;
    if (head) {
      // Listed before Start, so that ClearChains also deletes a chain whose start failed.
      chains_.push_back(head);
      rc = head->Start();
    }
    if (rc != 0) {
      LOG_ERROR(LogSource::Index, "Failed to start workers (%d)...", rc);
      ClearChains();
      status->set_code(kCodeFailed);
      Send(*status);
      return 0;
    }
  }

  while (running->load() != 0) {
    short revents = 0;
    // Data the channel has already buffered would not wake a poll on the socket, so the channel is
    // asked first. Otherwise the wait lasts up to watch_ms, after which the chains are checked.
    int n = master_->HasPending()
                ? 1
                : net::PollOne(master_->NativeSocket(), POLLIN, watch_ms, &revents);
    if (running->load() == 0) {
      LOG_DEBUG(LogSource::Index, "Objects indexing action aborted...");
      status->set_code(kCodeStopped);
      break;
    }
    if (n < 0 && errno != EINTR) {
      LOG_ERROR(LogSource::Index, "Master socket failure (%d)...", errno);
      running->store(0);
      status->set_code(kCodeFailed);
      break;
    }
    // Whatever arrives here ends the job: bytes are a cancel, whatever they say, and after a close
    // or read error nobody is left to report to. The flag is cleared before the read so that the
    // chains can begin to stop.
    if (n > 0) {
      running->store(0);
      uint8_t bytes[kCancelReadBytes];
      int64_t got = master_->Read(bytes, sizeof bytes);
      if (got > 0) {
        LOG_DEBUG(LogSource::Index, "Job cancel...");
      } else if (got < 0) {
        LOG_WARN(LogSource::Index, "Master socket failure (%d, aborting)...",
                 static_cast<int>(master_->LastError(got)));
        master_->Close();
      } else {
        LOG_WARN(LogSource::Index, "Master socket closed (aborting)...");
        master_->Close();
      }
    }
    bool all_done = !contexts_.empty();
    for (const auto& context : contexts_)
      if (context->ChainResult() == kChainRunning) all_done = false;
    if (all_done) {
      LOG_DEBUG(LogSource::Index, "All workers are done...");
      break;
    }
  }

  // Taken before the chains are stopped. One failed pair fails the whole request, and the loop
  // below then calls Complete(false) on the chains of the good pairs too.
  bool ok = running->load() != 0;
  for (const auto& context : contexts_)
    if (context->ChainResult() != kChainOk) ok = false;
  for (IOWorker* head : chains_) {
    // Stop comes before Complete, so that no stage is still at work on what Complete removes.
    // After success Complete is not called: the staged indexes stay until a commit or discard
    // request.
    head->Stop(running->load() == 0);
    if (!ok) head->Complete(false);
    if (!contexts_.empty() && contexts_.front()->profiling) {
      LOG_LOG(LogSource::Index, "Profile of the IOWorker chain");
      head->LogProfile();
    }
    delete head;
  }
  // The heads are deleted already; left in the list, ClearChains would delete them a second time.
  chains_.clear();
  if (!master_->IsOpen()) {
    ClearChains();
    return 0;
  }
  if (ok) status->set_state(PrimaryProtocol::STATE_DONE);
  Finish(status);
  ClearChains();
  return 0;
}

// The direct engine: runs the block chains of one job.
#include "worker/direct_engine.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "PrimaryProtocol.pb.h"
#include "common/buffered_stream.h"
#include "common/control_messages.h"
#include "common/data_channel.h"
#include "common/logger.h"
#include "common/message_framing.h"
#include "fbb/diff_base_manager.h"
#include "fbb/storage_env.h"
#include "fbb/storage_fs.h"
#include "fbb/stream/folder_writer.h"
#include "name_rules.h"
#include "pipeline/chain_status.h"
#include "pipeline/differential_filter.h"
#include "pipeline/io_worker.h"
#include "platform/env.h"
#include "primary_constants.h"
#include "worker/disk_chain.h"
#include "worker/folder_chain.h"
#include "worker/progress_reporter.h"

namespace {

constexpr uint32_t kMaxSectorSize = 65536;
// Both the default and the upper limit of a block, counted in sectors.
constexpr uint64_t kDefaultBlockSectors = 8192;
// Used as the initial and the maximum pool size alike, so a chain's pool starts at its limit.
constexpr uint32_t kChainPoolSize = 8;
constexpr uint32_t kSkipsUncountedBit = 0x10000;  // disk pair field 6
constexpr size_t kCancelReadSize = 256;

// Decides whether the job is described by the folder pairs or the disk pairs of the request. A
// pipe or folder source is enough, and so is a folder target; a pipe bit on the target alone does
// not count.
bool IsFileBased(const PrimaryProtocol::Request& r) {
  if (r.has_source() && r.source().has_raw() && (r.source().raw().type() & (kRawPipe | kRawFolder)))
    return true;
  return r.has_target() && r.target().has_raw() && (r.target().raw().type() & kRawFolder);
}

uint32_t SectorSizeOf(uint32_t field) { return field == 0 ? kDefaultSectorSize : field; }

// Values outside the range fall back to the default instead of failing the job: 4096 stays 4096,
// while 0 and 9000 both become 8192.
uint64_t BlockSectorsOf(uint32_t field) {
  return (field >= 1 && field <= kDefaultBlockSectors) ? field : kDefaultBlockSectors;
}

// A sector size from the wire sizes every buffer of the chain.
bool SaneSectorSize(uint32_t size) {
  // The last test accepts powers of two only: 4096 & 4095 is 0, but 5000 & 4999 is 4992.
  return size >= kDefaultSectorSize && size <= kMaxSectorSize && (size & (size - 1)) == 0;
}

}  // namespace

// Picks the builder for one side of one pair and hands it only the bandwidth shares that side
// uses. The chain is returned unstarted and belongs to the caller; null makes StartJob fail the
// job.
IOWorker* DefaultChainBuilder(DirectEngine& engine, ChainSide side,
                              const std::shared_ptr<IOContext>& context, const BandShares& bands,
                              const PrimaryProtocol::Request& request, int index) {
  if (side == ChainSide::kFrontDisk || side == ChainSide::kBackDisk) {
    DiskChainEnv env;
    env.base_folder = engine.base_folder;
    env.certificate_file = engine.certificate_file;
    if (side == ChainSide::kBackDisk)
      return BuildBackendChain(env, context, bands.target, bands.proxy, request, index);
    // Digest caches and changed-block bases live there; the first incremental run makes it.
    if (Env::Current()->Mkdir(engine.base_folder.c_str(), 0700) != 0 && errno != EEXIST)
      LOGGER_WARN(engine.logger, LogSource::DirectJob,
                  "Failed to create base folder \"%s\" (%d)...", engine.base_folder.c_str(), errno);
    return BuildFrontendChain(env, context, bands.source, bands.target, bands.proxy, request,
                              index);
  }
  if (side == ChainSide::kFrontFolder || side == ChainSide::kFrontFifo ||
      side == ChainSide::kBackFolder) {
    FolderChainEnv env;
    env.certificate_file = engine.certificate_file;
    env.pipe_folder = engine.pipe_folder;
    env.storages = &engine.storages;
    env.base_root = engine.folder_base_root;
    if (side == ChainSide::kFrontFolder)
      return BuildFolderFrontendChain(env, context, bands.source, bands.proxy, request, index);
    if (side == ChainSide::kFrontFifo)
      return BuildFifoFrontendChain(env, context, bands.source, bands.proxy, request, index);
    return BuildFolderBackendChain(env, context, bands.target, bands.proxy, request, index);
  }
  static const char* const kNames[] = {"disk source", "tar stream source", "folder source",
                                       "disk target", "folder target"};
  LOGGER_ERROR(engine.logger, LogSource::DirectJob,
               "Chain builder for a %s is not available (pair %d)...",
               kNames[static_cast<int>(side)], index);
  return nullptr;
}

namespace {

// Finds the record of this number or creates it in the reporter's own slot, so the reporter owns
// it and callers only borrow the pointer. Null means that memory ran out, and the cleanup then
// skips the pair.
DiskProgress* ProgressOf(DirectEngine& engine, uint32_t number) {
  std::unique_ptr<DiskProgress>& slot = engine.progress->Find(number);
  if (!slot) slot.reset(new (std::nothrow) DiskProgress());
  if (!slot)
    LOGGER_ERROR(engine.logger, LogSource::DirectJob, "Memory allocation failure (%d)...", ENOMEM);
  return slot.get();
}

// A reduced form of the context StartJob fills: pool sizes, the cancel flag and the result
// callback are left out, because the workers that get it are never started.
std::shared_ptr<IOContext> CleanupContext(DirectEngine& engine, DiskProgress* record) {
  auto context = std::make_shared<IOContext>();
  context->logger = engine.logger;
  context->sectors_per_block = kDefaultBlockSectors;
  context->sector_size = kDefaultSectorSize;
  context->progress = record;
  context->running = engine.running;
  context->timing = &engine.timing;
  return context;
}

// Folder pairs: the source side drops the packed base and its unpacked tables at once; the
// target side queues a never-started writer whose completion removes its working folder.
void CleanupFolderPairs(DirectEngine& engine, const PrimaryProtocol::Request& request) {
  const bool folder_target = request.has_target() && request.target().has_raw() &&
                             (request.target().raw().type() & kRawFolder);
  // Exists only for a request with a source, so the loop below uses a null manager as the sign to
  // skip the source part.
  std::unique_ptr<fbb::DiffBaseTableManager> manager;
  if (request.has_source())
    manager.reset(engine.folder_base_root.empty()
                      ? new (std::nothrow) fbb::DiffBaseTableManager(engine.logger)
                      : new (std::nothrow)
                            fbb::DiffBaseTableManager(engine.logger, engine.folder_base_root));
  for (int i = 0; i < request.folders_size(); ++i) {
    const auto& pair = request.folders(i);
    if (manager) {
      LOGGER_DEBUG(engine.logger, LogSource::Fbb, "Deleteing diff database \"%s\"...",
                   fbb::DisplayName(pair.id()).c_str());
      LOGGER_DEBUG(engine.logger, LogSource::Fbb, "Start cleanup Diff base \"%s\"...",
                   fbb::DisplayName(pair.id()).c_str());
      // Each logs its own failure; a cleanup fails nothing.
      manager->DeleteOriginal(pair.id());
      manager->CleanupUnpacked(pair.id());
    }
    // A pair without a destination path has no working folder to name, so only the source part
    // above applies to it.
    if (!folder_target || !pair.has_dst_path()) continue;
    DiskProgress* record = ProgressOf(engine, pair.folder_id());
    if (record == nullptr) continue;
    // The working folder is named after the id: only a plain name stays inside the target.
    if (!IsPlainName(pair.id())) {
      LOGGER_ERROR(engine.logger, LogSource::Fbb, "FoldersPair id is null or empty...");
      record->RecordFirstError(kStatusBadRequest);
      continue;
    }
    auto* storage = new (std::nothrow) StorageFS(pair.id(), pair.dst_path());
    if (storage == nullptr) continue;
    // The engine takes the storage over, as the writer gets only a raw pointer; it must therefore
    // stay until the chains are deleted.
    engine.storages.emplace_back(storage);
    auto context = CleanupContext(engine, record);
    IOWorker* writer = new (std::nothrow)
        fbb::FolderWriter(context, storage, static_cast<int32_t>(pair.folder_id()),
                          fbb::kRestoreNewLocation, pair.id(), true);
    if (writer == nullptr) {
      LOGGER_ERROR(engine.logger, LogSource::DirectJob, "Memory allocation failure (%d)...",
                   ENOMEM);
      continue;
    }
    // Queued for Teardown, which completes and deletes the writer; nothing is removed on the
    // target before that.
    engine.contexts.push_back(context);
    engine.chains.push_back(writer);
  }
}

}  // namespace

// Removes what earlier incremental runs left, for folder pairs on both sides and for disk pairs on
// the source side only. It needs the reporter that Run creates. A pair that fails is logged or
// marked in its record, and the rest go on.
void DefaultCleanup(DirectEngine& engine, const PrimaryProtocol::Request& request) {
  CleanupFolderPairs(engine, request);
  if (!request.has_source()) return;
  for (int i = 0; i < request.disks_size(); ++i) {
    const auto& pair = request.disks(i);
    DiskProgress* slot = ProgressOf(engine, pair.disk_id());
    if (slot == nullptr) continue;
    // Only a plain name stays inside the base folder.
    if (!IsPlainName(pair.name())) {
      LOGGER_ERROR(engine.logger, LogSource::DirectJob, "Invalid base file name of disk %u...",
                   pair.disk_id());
      slot->RecordFirstError(kStatusBadRequest);
      continue;
    }
    // The file path is the base folder directly followed by the pair's name, so the folder must
    // end with its separator: "/b/" and "d1" give "/b/d1".
    auto context = CleanupContext(engine, slot);
    // Never started: completing it with a failed result removes the pending work file only.
    IOWorker* filter = new (std::nothrow)
        DifferentialFilter(context, engine.base_folder + pair.name(), pair.start_sector(), false);
    if (filter == nullptr) {
      LOGGER_ERROR(engine.logger, LogSource::DirectJob, "Memory allocation failure (%d)...",
                   ENOMEM);
      continue;
    }
    engine.contexts.push_back(context);
    // Run clears the running flag after a cleanup, so Teardown completes this filter with false,
    // the result that removes the pending file.
    engine.chains.push_back(filter);
  }
}

// The builder and the cleanup are held as replaceable callables; the defaults are the two
// functions above.
DirectEngine::DirectEngine(Logger* lg, RunFlag* run)
    : logger(lg), running(run), builder(DefaultChainBuilder), cleanup(DefaultCleanup) {
  timing = TimingBase::StartNow();
}

DirectEngine::~DirectEngine() {
  // Chains go first, since their workers use the contexts, and the contexts point to records held
  // by the reporter. After a normal Run all of this is already empty; it matters when no Teardown
  // took place.
  for (IOWorker* head : chains) delete head;
  chains.clear();
  contexts.clear();
  delete progress;
  progress = nullptr;
}

// Builds and starts one chain per pair, in request order, and stops at the first failure. Chains
// started before that keep running when it returns false; the caller must clear the running flag
// and let Teardown stop them.
bool DirectEngine::StartJob(const PrimaryProtocol::Request& request) {
  const uint32_t flags = request.flags();
  if (flags & kFlagCompress)
    LOGGER_LOG(logger, LogSource::DirectJob, "Data compression enabled...");
  if (flags & kFlagDataTls)
    LOGGER_LOG(logger, LogSource::DirectJob, "DirectEngine. Data encryption enabled...");
  if (flags & kFlagSourceEncryption)
    LOGGER_LOG(logger, LogSource::DirectJob, "DirectEngine. Source-side encryption enabled...");
  if (flags & kFlagIgnoreErrors) LOGGER_LOG(logger, LogSource::DirectJob, "Ignoring errors...");
  LOGGER_DEBUG(logger, LogSource::Fbb, "File based supports...");

  const bool file_based = IsFileBased(request);
  uint16_t count;
  if (file_based) {
    count = static_cast<uint16_t>(request.folders_size());
    LOGGER_DEBUG(logger, LogSource::Fbb, "Direct volume endpoint...");
  } else {
    count = static_cast<uint16_t>(request.disks_size());
  }
  // Without pairs there would be no context, and the loop in Run, which ends on finished contexts,
  // would have nothing to wait for.
  if (count == 0) {
    LOGGER_ERROR(logger, LogSource::Fbb, "Request without disk/folder endpoint...");
    return false;
  }

  // Each limiter is shared by all chains of the job and is told how many there are. A limit of 0
  // leaves the pointer empty, which means no limiter.
  BandShares bands;
  if (request.has_source() && request.source().bandwidth_limit() > 0)
    bands.source = std::make_shared<BandLimitProvider>(count, request.source().bandwidth_limit());
  if (request.has_target() && request.target().bandwidth_limit() > 0)
    bands.target = std::make_shared<BandLimitProvider>(count, request.target().bandwidth_limit());
  // Only the last proxy of the list counts: with bandwidths 50 and 0 no proxy limit is set, with 0
  // and 50 the limit is 50.
  if (request.proxies_size() > 0 && request.proxies(request.proxies_size() - 1).bandwidth() > 0)
    bands.proxy = std::make_shared<BandLimitProvider>(
        count, request.proxies(request.proxies_size() - 1).bandwidth());

  int code = 0;
  for (int i = 0; i < count && code == 0; ++i) {
    uint32_t sector_size, progress_id;
    uint64_t block_sectors, total = 0;
    if (file_based) {
      const auto& pair = request.folders(i);
      sector_size = SectorSizeOf(pair.sector_size());
      block_sectors = BlockSectorsOf(pair.block_sectors());
      progress_id = pair.folder_id();
    } else {
      const auto& pair = request.disks(i);
      sector_size = SectorSizeOf(pair.sector_size());
      // The pair's block size is honoured only when this side reads the source; a target-only job
      // uses the default.
      block_sectors =
          request.has_source() ? BlockSectorsOf(pair.block_sectors()) : kDefaultBlockSectors;
      progress_id = pair.disk_id();
      // The size is divided into sectors only when the divisor is valid: 1048576 bytes at 4096 per
      // sector give 256. An invalid size leaves 0 here and is rejected below, once there is a
      // record to hold the error. Folder pairs keep a total of 0.
      if (SaneSectorSize(sector_size)) total = pair.size() / sector_size;
    }

    // Find returns a reference to the slot, so a new record is stored in place. Two pairs with the
    // same number share one record.
    std::unique_ptr<DiskProgress>& slot = progress->Find(progress_id);
    if (!slot) slot.reset(new (std::nothrow) DiskProgress());
    if (!slot) {
      LOGGER_ERROR(logger, LogSource::DirectJob, "Memory allocation failure (%d)...", ENOMEM);
      code = kDirectChainNotBuilt;
      break;
    }
    DiskProgress* record = slot.get();

    auto context = std::make_shared<IOContext>();
    context->logger = logger;
    context->sectors_per_block = block_sectors;
    context->sector_size = sector_size;
    context->progress = record;
    // The context holds plain pointers to the engine's flags and timing and to the reporter's
    // record, so the engine and the reporter must outlive the chain.
    context->running = running;
    context->cancelled = &cancelled;
    record->SetTotal(total);
    context->ignore_errors = (flags & kFlagIgnoreErrors) ? 1 : 0;
    context->initial_pool_size = kChainPoolSize;
    context->max_pool_size = kChainPoolSize;
    context->timing = &timing;
    context->profiling = (flags & kFlagProfileChains) ? 1 : 0;
    // The callback copies the descriptor number and does not touch the engine. Without a pipe it
    // is not set, and the end of a chain is noticed after the next poll timeout.
    const int wake = wake_fds_[1];
    if (wake >= 0)
      context->on_result = [wake] {
        const char c = 1;
        (void)Env::Current()->Write(wake, &c, 1);
      };
    // Stored before the checks below, so Run and Teardown see the context of a rejected pair too.
    contexts.push_back(context);

    if (!SaneSectorSize(sector_size)) {
      LOGGER_ERROR(logger, LogSource::DirectJob, "Invalid sector size %u (pair %d)...", sector_size,
                   i);
      record->RecordFirstError(kStatusBadRequest);
      code = kDirectChainNotBuilt;
      break;
    }

    IOWorker* head = nullptr;
    if (!request.has_source() && !request.has_target()) {
      LOGGER_ERROR(logger, LogSource::DirectJob, "Request has no sources or targets...");
      record->RecordFirstError(kStatusBadRequest);
      code = kDirectChainNotBuilt;
      break;
    }
    // The source decides: a request that names both ends builds the front chain here, and a back
    // chain is built only when there is no source.
    if (request.has_source()) {
      if (file_based) {
        uint32_t type = request.source().raw().type();
        // The pipe bit is tested first, so a type with both bits set is read as a pipe.
        if (type & kRawPipe) {
          head = builder(*this, ChainSide::kFrontFifo, context, bands, request, i);
        } else if (type & kRawFolder) {
          head = builder(*this, ChainSide::kFrontFolder, context, bands, request, i);
        } else {
          LOGGER_DEBUG(logger, LogSource::Fbb, "Unknown file based endpoint...");
          record->RecordFirstError(kStatusBadRequest);
          code = kDirectChainNotBuilt;
          break;
        }
      } else {
        // Set under the record's lock and before the chain exists, so the mark is in place when
        // the first block is counted.
        if (request.disks(i).flags() & kSkipsUncountedBit) {
          std::lock_guard<std::mutex> g(record->lock);
          record->uncounted_skips = 1;
        }
        head = builder(*this, ChainSide::kFrontDisk, context, bands, request, i);
      }
    } else {
      head = builder(*this, file_based ? ChainSide::kBackFolder : ChainSide::kBackDisk, context,
                     bands, request, i);
    }
    if (!head) {
      // The record is all the service learns of this disk: a chain that was
      // never built must not look like an empty disk that moved nothing.
      record->RecordFirstError(kStatusFailed);
      code = kDirectChainNotBuilt;
      break;
    }
    // Queued before the start, so that Teardown also stops and deletes a chain whose start fails.
    chains.push_back(head);
    code = head->Start();
    if (code != 0) record->RecordFirstError(kStatusFailed);
  }
  if (code != 0) {
    LOGGER_ERROR(logger, LogSource::DirectJob, "Failed to start workers (%d)...", code);
    return false;
  }
  return true;
}

// Takes one request from the master channel, runs its chains and sends progress until they end,
// the job is cancelled or the running flag drops. The return value only tells a completed call
// from a lack of memory; how the job went is carried by the progress records.
int DirectEngine::Run(DataChannel* master) {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  // Must exist before a request is handled, because both StartJob and the cleanup look up their
  // records in it.
  progress = new (std::nothrow) ProgressReporter(logger);
  if (!progress) {
    LOGGER_ERROR(logger, LogSource::DirectJob, "Memory allocation failure (%d)...", ENOMEM);
    return kDirectEngineNoMemory;
  }
  PrimaryProtocol::Request request;
  // The stream never waits for more bytes on its own: a request that stops
  // half-way is continued from this loop's poll, which sees a stop in time.
  auto* stream = new (std::nothrow) BufferBackedSocketStream(master);
  if (stream) stream->SetWaitLimits(0, 0);
  // Lives outside the loop, so the bytes of a half-received request are kept from one round to the
  // next.
  MessageReader reader(stream);
  bool started = false;
  bool cleanup_mode = false;
  bool master_lost = false;
  // A chain that ends writes a byte here, so the end is reported without waiting for the poll.
  if (Env::Current()->Pipe(wake_fds_) != 0) wake_fds_[0] = wake_fds_[1] = -1;

  while (running->load() != 0) {
    if (master->IsOpen()) {
      // Bytes the framing reader or the channel (a TLS record) already holds
      // count as readable input: poll would not report them.
      const bool buffered = reader.HasBufferedData() || master->HasPending();
      bool readable = buffered;
      if (!buffered) {
        pollfd pfds[2] = {{master->NativeSocket(), POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
        pollfd& pfd = pfds[0];
        // Without a wake pipe only the master socket is polled, and the second entry keeps its
        // zeroed revents.
        int rc = poll(pfds, wake_fds_[0] >= 0 ? 2 : 1, poll_ms);
        if (rc > 0 && (pfds[1].revents & POLLIN)) {
          char drain[16];
          (void)Env::Current()->Read(wake_fds_[0], drain, sizeof drain);
          // Takes the wake pipe out of the count: if it alone was ready, rc drops from 1 to 0 and
          // the master is not read. If both were ready, rc stays 2 and the input is handled in
          // this round.
          if (!(pfd.revents & (POLLIN | POLLHUP | POLLERR))) --rc;
        }
        // Tested before the poll result, so a stop that interrupts the wait ends as an abort and
        // not as a socket failure.
        if (running->load() == 0) {
          LOGGER_DEBUG(logger, LogSource::DirectJob, "Direct access job aborted...");
          break;
        }
        // An interrupted poll falls through with a negative rc, which counts as no input.
        if (rc < 0 && errno != EINTR) {
          LOGGER_ERROR(logger, LogSource::DirectJob, "Master socket failure (%d)...", errno);
          running->store(0);
          master_lost = true;
          break;
        }
        // Hang-up and error count as readable, so that the read that follows brings the failure to
        // light.
        readable = rc > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR));
      }
      if (readable && !started) {
        uint32_t rc = ReceiveRequest(&reader, &request);
        // These two results mean that the request is not complete yet; the next round waits for
        // input and goes on with the same reader.
        if (rc == 11 || rc == 4) continue;
        if (rc != 0) {
          LOGGER_ERROR(logger, LogSource::DirectJob,
                       "Failed to read message on master channel (%d)...", static_cast<int>(rc));
          // Withholds the end record, as the job never got a valid request.
          master_lost = true;
          break;
        }
        // The mode is a field within the flags, so it is masked out and compared as a whole
        // instead of being tested bit by bit.
        if ((request.flags() & kBackupModeMask) == kBackupModeCleanup) {
          cleanup_mode = true;
          if (cleanup)
            cleanup(*this, request);
          else
            LOGGER_ERROR(logger, LogSource::DirectJob,
                         "Differential base cleanup is not available...");
          // A cleanup starts no chain: the loop ends here, and Teardown does the removal by
          // completing the queued workers.
          running->store(0);
          break;
        }
        if (!StartJob(request)) {
          LOGGER_ERROR(logger, LogSource::DirectJob, "Failed to start job...");
          running->store(0);
          break;
        }
        // The first batch goes out at once, without asking for changes.
        progress->Send(master, false);
        started = true;
      } else if (readable) {
        // After the start any input is a cancel.
        cancelled.store(1);
        // Set after the cancel flag, so that the reason is already in place when the stop is
        // noticed.
        running->store(0);
        // Bytes already held prove that the service sent something, so no read is needed to tell a
        // cancel from a closed connection.
        if (buffered) {
          LOGGER_DEBUG(logger, LogSource::DirectJob, "Job cancel...");
        } else {
          uint8_t buf[kCancelReadSize];
          // The bytes themselves are ignored. The result only tells a cancel from a lost
          // connection, and closing the channel in the latter case keeps Teardown from sending on
          // it.
          int64_t n = master->Read(buf, sizeof buf);
          if (n == 0) {
            LOGGER_WARN(logger, LogSource::DirectJob, "Master socket closed (aborting)...");
            master->Close();
          } else if (n < 0) {
            LOGGER_WARN(logger, LogSource::DirectJob, "Master socket failure (%d, aborting)...",
                        static_cast<int>(master->LastError(n)));
            master->Close();
          } else {
            LOGGER_DEBUG(logger, LogSource::DirectJob, "Job cancel...");
          }
        }
      }
    } else {
      // With the channel gone the loop merely paces itself, and running chains may still finish.
      // The interval is converted to microseconds: 500 ms become 500000.
      usleep(static_cast<useconds_t>(poll_ms) * 1000);
    }
    // Once the flag is cleared nothing is sent here; the last batch is left to Teardown.
    if (running->load() != 0 && master->IsOpen() && progress->HasChanges())
      progress->Send(master, false);
    // Before a job starts there are no contexts, and an empty list would pass as all done and end
    // the loop while it still waits for the request.
    if (!contexts.empty()) {
      bool all_done = true;
      for (const auto& c : contexts)
        if (c->ChainResult() == kChainRunning) all_done = false;
      if (all_done) {
        LOGGER_DEBUG(logger, LogSource::DirectJob, "All workers are done...");
        break;
      }
    }
  }
  const bool signalled = stop_signal != nullptr && stop_signal->load() != 0;
  // The last argument allows the end record. A job that failed to start still counts as ended, so
  // its recorded errors are closed properly; a lost master, a stop signal or a cancel does not.
  Teardown(master, cleanup_mode, !master_lost && !signalled && cancelled.load() == 0);
  // Closed only after Teardown has stopped and deleted the chains, as their callbacks write to
  // this pipe; closed earlier, the number could already belong to another file.
  for (int& fd : wake_fds_) {
    if (fd >= 0) Env::Current()->Close(fd);
    fd = -1;
  }
  return kDirectEngineDone;
}

// Stops, completes and deletes the chains, then sends the last batch of progress. The order
// matters: the chains must be at rest before the final counts are read, and the reporter goes last
// because the contexts point into it.
void DirectEngine::Teardown(DataChannel* master, bool cleanup_mode, bool ended) {
  // Read once, so that every chain is treated alike even if the flag changes meanwhile.
  const bool still_running = running->load() != 0;
  bool ok = still_running;
  for (const auto& c : contexts)
    if (c->ChainResult() != kChainOk) ok = false;
  const bool profiling = !contexts.empty() && contexts.front()->profiling;
  for (IOWorker* head : chains) {
    head->Stop(!still_running);
    // The chains succeed or fail together: if one of two fails, neither is completed. In cleanup
    // mode ok is false, and completing with that result is what removes the leftovers.
    if (ok || cleanup_mode) head->Complete(ok);
    if (profiling) {
      LOGGER_LOG(logger, LogSource::DirectJob, "Profile of the IOWorker chain");
      head->LogProfile();
    }
    delete head;
  }
  // Emptied so that the destructor does not delete the same chains again.
  chains.clear();
  contexts.clear();
  // The end record only behind a whole last batch: the service trusts those counts.
  if (master->IsOpen() && progress->Send(master, true) && ended && master->IsOpen())
    progress->SendEnd(master);
  delete progress;
  progress = nullptr;
}

// The chains of one folder of a tape job: tape to block channel (the tape is
// the source, with the file-level differential filter) and block channel to
// tape (the tape is the target). Folder chains use one data connection.
#include <new>

#include "common/logger.h"
#include "fbb/backup_strategy.h"
#include "fbb/diff_base_manager.h"
#include "fbb/stream/file_diff_filter.h"
#include "message_fields.h"
#include "name_rules.h"
#include "pipeline/chain_status.h"
#include "pipeline/channel_connector_factory.h"
#include "pipeline/channel_format.h"
#include "pipeline/compression_stages.h"
#include "pipeline/digest_stages.h"
#include "pipeline/raw_writer.h"
#include "tape/jobs/folder_tape_reader.h"
#include "tape/jobs/folder_tape_writer.h"
#include "tape/jobs/tape_chain_parts.h"
#include "tape/jobs/tape_chain_stages.h"
#include "tape/jobs/tape_job_handler.h"
#include "tape/tape_device_entry.h"

using namespace tape_chain;

// Puts the digest stage and the file-level filter at the end of the chain built so far. Both the
// digest-only and the backup path of BuildFolderFrontendChain use it; false means the caller must
// give up the chain.
bool TapeJobHandler::AddFileFilter(ChainBuilder* chain, const std::shared_ptr<IOContext>& context,
                                   int index) {
  const PrimaryProtocol::Request_FoldersPair& pair = request_.folders(index);
  // The base name becomes a file name under the base folder.
  if (!IsPlainName(pair.id())) {
    Refuse(context, "BuildFolderFrontendChain", "invalid base file name", true);
    return false;
  }
  // An absent file count is passed to OpenDiffBase as 0.
  const uint64_t limit = HasFolderFileCount(pair) ? FolderFileCount(pair) : 0;
  auto strategy = std::make_shared<fbb::CopyMode>();
  if (!chain->Add(new (std::nothrow) DigestEvaluator(context, kDigestSha512))) return false;
  // An empty folderBaseRoot selects the constructor without a root, which leaves the location to
  // the manager itself. CleanupDiffBase makes the same choice, so both work on the same tables;
  // change the two together.
  fbb::DiffBaseTableManager* manager =
      folderBaseRoot.empty() ? new (std::nothrow) fbb::DiffBaseTableManager(context->logger)
                             : new (std::nothrow)
                                   fbb::DiffBaseTableManager(context->logger, folderBaseRoot);
  if (manager == nullptr) return false;
  auto* filter = new (std::nothrow) fbb::FileDiffFilter(context, pair.id(), manager, strategy);
  // The manager is freed by hand just in this case. Once the filter exists it holds the manager,
  // and later failures delete the filter alone; deleting both would risk a double free.
  if (filter == nullptr) {
    delete manager;
    return false;
  }
  LOGGER_DEBUG(context->logger, LogSource::Fbb, "Diff filter %s...", strategy->Name());
  // The base is opened before the filter joins the chain, so on failure the filter still belongs
  // to this method and can be deleted here. Any result other than 0 is a failure.
  if (filter->OpenDiffBase(limit) != 0) {
    delete filter;
    return false;
  }
  return chain->Add(filter);
}

// Builds the sending chain of a folder. It follows the disk version, with the file filter in place
// of the block filter, and hands its head to StartJob or returns nullptr on failure.
IOWorker* TapeJobHandler::BuildFolderFrontendChain(const std::shared_ptr<IOContext>& context,
                                                   const std::shared_ptr<BandLimitProvider>& source,
                                                   const std::shared_ptr<BandLimitProvider>& proxy,
                                                   int index, Logger* jobLogger) {
  const PrimaryProtocol::Request_FoldersPair& pair = request_.folders(index);
  const PrimaryProtocol::Request_Endpoint& endpoint = request_.source();
  const uint32_t flags = request_.flags();
  const uint32_t mode = flags & kBackupModeMask;
  const uint32_t tapeWord = device_entry_->headerValue;
  // The reader is constructed with the item count, so a request without one is turned down before
  // any stage is made. The reason goes to the job's log and into the context as a bad request.
  if (!HasFolderItemCount(pair)) {
    LOGGER_ERROR(jobLogger, LogSource::Fbb, "Failed request - empty count of items ...");
    context->RecordFirstError(kStatusBadRequest);
    return nullptr;
  }
  // Folder blocks take their size from the request in both directions, so it is refused here and
  // not lowered: the reader and writer of a folder image must use the same package size.
  if (context->sectors_per_block * context->sector_size > channel_format::kMaxBlockBytes) {
    Refuse(context, kFolderFrontendTexts.name, "block size does not fit a channel packet", true);
    return nullptr;
  }
  ChainBuilder chain;
  FolderTapeReader* reader =
      new (std::nothrow) FolderTapeReader(context, FolderItemCount(pair), FolderFileCount(pair));
  if (!AddStage(&chain, reader, "FolderTapeReader")) return nullptr;
  reader->folderId = pair.src_path();
  reader->deviceEntry = device_entry_;
  reader->turns = turns_.get();
  // The turn is the pair's place in the request, matching the DriveTurns object that StartJob
  // sized to the number of pairs.
  reader->turn = static_cast<size_t>(index);
  reader->backupInfo.CopyFrom(endpoint.backup_info());
  reader->expectedRepositoryId = endpoint.repository().repository_id();
  if (source) reader->SetBandLimit(source);
  // This begins as the pair's claim about the data. In digest-only mode the decryptor step may
  // change it, and the decompressor test after that relies on the new value.
  bool encrypted = (pair.flags() & kPairEncrypted) != 0;
  // The digest-only chain is reader, decryptor where called for, decompressor, digest, file filter
  // and NullWriter. It returns before the sending stages, so nothing goes out on a data channel.
  if (mode == kBackupModeDigestOnly) {
    if (!AddTapeDecryptor(&chain, context, request_, pair.folder_id(), kFolderFrontendTexts,
                          &encrypted, true))
      return nullptr;
    if ((tapeWord & kTapeCompressed) && !encrypted &&
        !AddStage(&chain, new (std::nothrow) Decompressor(context, false), "Decompressor"))
      return nullptr;
    if (!AddFileFilter(&chain, context, index)) return nullptr;
    if (!AddStage(&chain, new (std::nothrow) NullWriter(context), "NullWriter")) return nullptr;
    return chain.Release();
  }
  const bool retain = (tapeWord & kTapeCompressed) && (flags & kRetainCompression);
  // Three conditions must hold: compressed data on tape, no request to keep it so, and no
  // encryption in the way. With the retain option set, the blocks go on in their compressed form
  // and AddSendingStages is told so.
  if ((tapeWord & kTapeCompressed) && !retain && !encrypted &&
      !AddStage(&chain, new (std::nothrow) Decompressor(context, false), "Decompressor"))
    return nullptr;
  // Copy mode sends every file without consulting a base, so it needs neither the filter nor a
  // valid base name.
  if (mode != kBackupModeCopy && !AddFileFilter(&chain, context, index)) return nullptr;
  if (!AddSendingStages(&chain, context, request_, pair.folder_id(), kFolderFrontendTexts, retain,
                        encrypted, true))
    return nullptr;
  // The fixed 1 replaces the disk chains' ConnectionCount, so the pool sizes stay at the 4 and 18
  // that StartJob set.
  if (!AddChannelWriter(
          &chain, context,
          CreateFolderConnector(context, proxy, request_, index, certificate_file_, kRoleSend),
          index, 1, true))
    return nullptr;
  return chain.Release();
}

// Builds the receiving chain of a folder: keys, channel reader, the stages before the tape, then
// the writer. Unlike the disk version it neither tracks coverage nor fills zero blocks, as those
// deal with places in a disk image.
IOWorker* TapeJobHandler::BuildFolderBackendChain(const std::shared_ptr<IOContext>& context,
                                                  const std::shared_ptr<BandLimitProvider>& target,
                                                  const std::shared_ptr<BandLimitProvider>& proxy,
                                                  int index) {
  const PrimaryProtocol::Request_FoldersPair& pair = request_.folders(index);
  const PrimaryProtocol::Request_Endpoint& endpoint = request_.target();
  const uint64_t carried = channel_format::kMaxBlockBytes / context->sector_size;
  // A tape source refuses blocks above the same byte limit, so for a size such a sender accepts
  // this cap changes nothing, and both ends keep the same package size.
  if (context->sectors_per_block > carried) context->sectors_per_block = carried;
  ChainBuilder chain;
  CipherSecrets keys;
  bool reencrypt = false;
  if (!TargetKeys(context, request_, pair.folder_id(), kFolderBackendTexts, &reencrypt, &keys))
    return nullptr;
  ChannelConnector* connector =
      CreateFolderConnector(context, proxy, request_, index, certificate_file_, kRoleReceive);
  // The || chain stops at the first failure, so the stages bound for the tape are added after the
  // channel reader is in place; their order in the chain is the order in which data passes.
  if (AddChannelReader(&chain, context, connector, index, 1, true) == nullptr ||
      !AddTapeBoundStages(&chain, context, request_, device_entry_->headerValue, reencrypt, keys,
                          false))
    return nullptr;
  FolderTapeWriter* writer = new (std::nothrow) FolderTapeWriter(context);
  if (!AddStage(&chain, writer, "FolderTapeWriter")) return nullptr;
  // These fields must be filled in before the method returns, because StartJob starts the chain
  // right afterwards.
  writer->folderId = pair.dst_path();
  writer->deviceEntry = device_entry_;
  writer->turns = turns_.get();
  writer->turn = static_cast<size_t>(index);
  writer->firstFileIndex = FolderFileCount(pair);
  writer->expectedRepositoryId = endpoint.repository().repository_id();
  if (verifyLimitMs) writer->verifyLimitMs = verifyLimitMs;
  // StartJob creates the provider for a limit above zero; without one the pointer is empty and the
  // writer runs unthrottled.
  if (target) writer->SetBandLimit(target);
  return chain.Release();
}

// The chains of one folder of a tape job: tape to block channel (the tape is
// the source, with the file-level differential filter) and block channel to
// tape (the tape is the target). Folder chains use one data connection.
#include <new>

#include "common/logger.h"
#include "fbb/backup_strategy.h"
#include "fbb/diff_base_manager.h"
#include "fbb/file_metadata_format.h"
#include "fbb/stream/file_diff_filter.h"
#include "name_rules.h"
#include "pipeline/channel_connector_factory.h"
#include "pipeline/channel_format.h"
#include "pipeline/channel_reader.h"
#include "pipeline/channel_writer.h"
#include "pipeline/digest_stages.h"
#include "pipeline/key_data_format.h"
#include "pipeline/raw_writer.h"
#include "tape/jobs/folder_tape_reader.h"
#include "tape/jobs/folder_tape_writer.h"
#include "tape/jobs/tape_chain_parts.h"
#include "tape/jobs/tape_job_handler.h"
#include "tape/tape_device_entry.h"

using namespace tape_chain;

bool TapeJobHandler::AddFileFilter(ChainBuilder* chain, const std::shared_ptr<IOContext>& context, int index) {
  const PrimaryProtocol::Request_FoldersPair& pair = request_.folders(index);
  // The base name becomes a file name under the base folder.
  if (!IsPlainName(pair.id())) {
    Refuse(context, "BuildFolderFrontendChain", "invalid base file name", true);
    return false;
  }
  const uint64_t limit = pair.has_number_8() ? pair.number_8() : 0;
  auto strategy = std::make_shared<fbb::CopyMode>();
  if (!chain->Add(new (std::nothrow) DigestEvaluator(context, kDigestSha512))) return false;
  fbb::DiffBaseTableManager* manager =
      folderBaseRoot.empty() ? new (std::nothrow) fbb::DiffBaseTableManager(context->logger)
                             : new (std::nothrow) fbb::DiffBaseTableManager(context->logger, folderBaseRoot);
  if (manager == nullptr) return false;
  auto* filter = new (std::nothrow) fbb::FileDiffFilter(context, pair.id(), manager, strategy);
  if (filter == nullptr) {
    delete manager;
    return false;
  }
  LOGGER_DEBUG(context->logger, LogSource::Fbb, "Diff filter %s...", strategy->Name());
  if (filter->OpenDiffBase(limit) != 0) {
    delete filter;
    return false;
  }
  return chain->Add(filter);
}

IOWorker* TapeJobHandler::BuildFolderFrontendChain(const std::shared_ptr<IOContext>& context,
                                                   const std::shared_ptr<BandLimitProvider>& source,
                                                   const std::shared_ptr<BandLimitProvider>& proxy, int index,
                                                   Logger* jobLogger) {
  static const char kName[] = "BuildFolderFrontendChain";
  const PrimaryProtocol::Request_FoldersPair& pair = request_.folders(index);
  const PrimaryProtocol::Request_Endpoint& endpoint = request_.source();
  const uint32_t flags = request_.flags();
  const uint32_t mode = flags & kBackupModeMask;
  const uint32_t tapeWord = deviceEntry_->headerValue;
  if (!pair.has_number_11()) {
    LOGGER_ERROR(jobLogger, LogSource::Fbb, "Failed request - empty count of items ...");
    context->RecordFirstError(kTapeInvalidRequest);
    return nullptr;
  }
  if (context->sectors_per_block * context->sector_size > channel_format::kMaxBlockBytes) {
    Refuse(context, kName, "block size does not fit a channel packet", true);
    return nullptr;
  }
  ChainBuilder chain;
  auto fail = [&](const char* what) {
    LOG_ERROR(LogSource::Tape, "TapeJobHandler: Allocation failed %s ...", what);
    return nullptr;
  };
  FolderTapeReader* reader = new (std::nothrow) FolderTapeReader(context, pair.number_11(), pair.number_8());
  if (!chain.Add(reader)) return fail("FolderTapeReader");
  reader->folderId = pair.src_path();
  reader->deviceEntry = deviceEntry_;
  reader->turns = turns_.get();
  reader->turn = static_cast<size_t>(index);
  reader->backupInfo.CopyFrom(endpoint.backup_info());
  reader->expectedRepositoryId = endpoint.repository().repository_id();
  if (source) reader->SetBandLimit(source);
  bool encrypted = (pair.flags() & kPairEncrypted) != 0;
  CipherSecrets keys;
  if (mode == kBackupModeDigestOnly) {
    if ((flags & kFlagSourceEncryption) && request_.type() == kJobCommand18) {
      if (!encrypted) {
        Refuse(context, kName, "invalid request", true);
        return nullptr;
      }
      if (const char* reason = KeysOf(endpoint, pair.folder_id(), &keys)) {
        Refuse(context, kName, reason, true);
        return nullptr;
      }
      if (!chain.Add(new (std::nothrow) Decryptor(context, keys))) return fail("Decryptor");
      encrypted = false;
    }
    if ((tapeWord & kTapeCompressed) && !encrypted && !chain.Add(new (std::nothrow) Decompressor(context, false)))
      return fail("Decompressor");
    if (!AddFileFilter(&chain, context, index)) return nullptr;
    if (!chain.Add(new (std::nothrow) NullWriter(context))) return fail("NullWriter");
    return chain.Release();
  }
  const bool retain = (tapeWord & kTapeCompressed) && (flags & kRetainCompression);
  if ((tapeWord & kTapeCompressed) && !retain && !encrypted &&
      !chain.Add(new (std::nothrow) Decompressor(context, false)))
    return fail("Decompressor");
  if (mode != kBackupModeCopy && !AddFileFilter(&chain, context, index)) return nullptr;
  if ((flags & kFlagCompress) && !retain && !encrypted &&
      !chain.Add(new (std::nothrow) Compressor(context, CompressorKind(flags))))
    return fail("Compressor");
  if ((flags & kFlagSourceEncryption) && request_.type() == kJobCommand19 && !(flags & kFlagReencryptOnTarget)) {
    if (const char* reason = KeysOf(endpoint, pair.folder_id(), &keys)) {
      Refuse(context, kName, reason, true);
      return nullptr;
    }
    if (encrypted) {
      if (!endpoint.has_backup_info() || endpoint.backup_info().backup_id().empty()) {
        Refuse(context, kName, "source backup id is empty", false);
        return nullptr;
      }
      CipherSecrets old = keys;
      old.backup_token = endpoint.backup_info().backup_id();
      if (!chain.Add(new (std::nothrow) Reencryptor(context, old, keys))) return fail("Reencryptor");
    } else if (!chain.Add(new (std::nothrow) Encryptor(context, keys))) {
      return fail("Encryptor");
    }
  }
  ChannelConnector* connector = CreateFolderConnector(context, proxy, request_, index, certificateFile_, kRoleSend);
  if (connector == nullptr) {
    context->RecordFirstError(kTapeInvalidRequest);
    return nullptr;
  }
  ChannelWriter* writer = new (std::nothrow) ChannelWriter(context, connector, static_cast<uint32_t>(index), 1);
  if (writer == nullptr) {
    delete connector;
    return fail("ChannelWriter");
  }
  writer->AddMetadataName(key_data::kTagName);
  writer->AddMetadataName(key_check::kTagName);
  writer->AddMetadataName(fbb::kFileMetadataTag);
  chain.Add(writer);
  return chain.Release();
}

IOWorker* TapeJobHandler::BuildFolderBackendChain(const std::shared_ptr<IOContext>& context,
                                                  const std::shared_ptr<BandLimitProvider>& target,
                                                  const std::shared_ptr<BandLimitProvider>& proxy, int index) {
  static const char kName[] = "BuildFolderBackendChain";
  const PrimaryProtocol::Request_FoldersPair& pair = request_.folders(index);
  const PrimaryProtocol::Request_Endpoint& endpoint = request_.target();
  const uint32_t flags = request_.flags();
  const uint32_t tapeWord = deviceEntry_->headerValue;
  const uint64_t carried = channel_format::kMaxBlockBytes / context->sector_size;
  if (context->sectors_per_block > carried) context->sectors_per_block = carried;
  ChainBuilder chain;
  auto fail = [&](const char* what) {
    LOG_ERROR(LogSource::Tape, "TapeJobHandler: Allocation failed %s ...", what);
    return nullptr;
  };
  CipherSecrets keys;
  const bool reencrypt = (flags & kFlagSourceEncryption) && request_.type() == kJobCommand19 &&
                         (flags & kFlagReencryptOnTarget) && request_.has_target();
  if (reencrypt) {
    if (const char* reason = KeysOf(endpoint, pair.folder_id(), &keys)) {
      Refuse(context, kName, reason, false);
      return nullptr;
    }
    if (!endpoint.has_backup_info() || endpoint.backup_info().backup_id().empty()) {
      Refuse(context, kName, "target backup id is empty", false);
      return nullptr;
    }
  }
  ChannelConnector* connector = CreateFolderConnector(context, proxy, request_, index, certificateFile_, kRoleReceive);
  if (connector == nullptr) return nullptr;
  ChannelReader* reader = new (std::nothrow) ChannelReader(context, connector, static_cast<uint32_t>(index), 1);
  if (reader == nullptr) {
    delete connector;
    return fail("ChannelReader");
  }
  chain.Add(reader);
  reader->AddMetadataSlot(fbb::kFileMetadataTag, fbb::kFileMetadataMaxTag);
  reader->AddMetadataSlot(key_data::kTagName, kKeyDataSlot);
  reader->AddMetadataSlot(key_check::kTagName, kKeyCheckSlot);
  if (reencrypt) {
    CipherSecrets fresh = keys;
    fresh.backup_token = endpoint.backup_info().backup_id();
    if (!chain.Add(new (std::nothrow) Reencryptor(context, keys, fresh))) return fail("Reencryptor");
  }
  if (!(flags & kFlagSourceEncryption)) {
    const bool tapeCompressed = (tapeWord & kTapeCompressed) != 0;
    const bool jobCompressed = (flags & kFlagCompress) != 0;
    const bool sameKind = (flags & kCompressionKindMask) == (tapeWord & kCompressionKindMask);
    if (jobCompressed && !(tapeCompressed && sameKind) && !chain.Add(new (std::nothrow) Decompressor(context, false)))
      return fail("Decompressor");
    if (tapeCompressed && !(jobCompressed && sameKind) &&
        !chain.Add(new (std::nothrow) Compressor(context, CompressorKind(tapeWord))))
      return fail("Compressor");
  }
  if (!chain.Add(new (std::nothrow) HashEvaluator(context))) return fail("HashEvaluator");
  FolderTapeWriter* writer = new (std::nothrow) FolderTapeWriter(context);
  if (!chain.Add(writer)) return fail("FolderTapeWriter");
  writer->folderId = pair.dst_path();
  writer->deviceEntry = deviceEntry_;
  writer->turns = turns_.get();
  writer->turn = static_cast<size_t>(index);
  writer->firstFileIndex = pair.number_8();
  writer->expectedRepositoryId = endpoint.repository().repository_id();
  if (verifyLimitMs) writer->verifyLimitMs = verifyLimitMs;
  if (target) writer->SetBandLimit(target);
  return chain.Release();
}

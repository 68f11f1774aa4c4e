// The chains of one disk of a tape job: tape to block channel (the tape is
// the source) and block channel to tape (the tape is the target), with the
// stages that the job's options and the tape's own compression call for.
#include <new>

#include "common/logger.h"
#include "name_rules.h"
#include "pipeline/channel_connector_factory.h"
#include "pipeline/channel_format.h"
#include "pipeline/channel_reader.h"
#include "pipeline/channel_writer.h"
#include "pipeline/compression_stages.h"
#include "pipeline/differential_filter.h"
#include "pipeline/digest_stages.h"
#include "pipeline/encryption_stages.h"
#include "pipeline/key_data_format.h"
#include "pipeline/raw_writer.h"
#include "primary_constants.h"
#include "tape/jobs/tape_chain_parts.h"
#include "tape/jobs/tape_job_handler.h"
#include "tape/jobs/tape_reader.h"
#include "tape/jobs/tape_writer.h"
#include "tape/tape_device_entry.h"
#include "tape/tape_status.h"

using namespace tape_chain;

namespace {

uint16_t ConnectionCount(const std::shared_ptr<IOContext>& context, const PrimaryProtocol::Request_DisksPair& pair) {
  if (pair.has_relay_token() || pair.connections() < 2 || pair.connections() > kMaxConnections) return 1;
  context->max_pool_size += pair.connections();
  context->initial_pool_size = context->max_pool_size;
  return static_cast<uint16_t>(pair.connections());
}

}  // namespace

IOWorker* TapeJobHandler::BuildFrontendChain(const std::shared_ptr<IOContext>& context,
                                             const std::shared_ptr<BandLimitProvider>& source,
                                             const std::shared_ptr<BandLimitProvider>& proxy, int index) {
  static const char kName[] = "BuildFrontendChain";
  const PrimaryProtocol::Request_DisksPair& pair = request_.disks(index);
  const PrimaryProtocol::Request_Endpoint& endpoint = request_.source();
  const uint32_t flags = request_.flags();
  const uint32_t mode = flags & kBackupModeMask;
  const uint32_t tapeWord = deviceEntry_->headerValue;
  const bool digests = mode != kBackupModeCopy;
  if ((digests || mode == kBackupModeDigestOnly) && !IsPlainName(pair.name())) {
    Refuse(context, kName, "invalid base file name", true);
    return nullptr;
  }
  if (context->sectors_per_block * context->sector_size > channel_format::kMaxBlockBytes) {
    Refuse(context, kName, "block size does not fit a channel packet", true);
    return nullptr;
  }
  const uint16_t connections = ConnectionCount(context, pair);
  ChainBuilder chain;
  TapeReader* reader = new (std::nothrow) TapeReader(context, pair.size() / context->sector_size, pair.start_sector());
  if (!chain.Add(reader)) {
    LOG_ERROR(LogSource::Tape, "TapeJobHandler: Allocation failed %s ...", "TapeReader");
    return nullptr;
  }
  reader->diskId = pair.source_device();
  reader->deviceEntry = deviceEntry_;
  reader->turns = turns_.get();
  reader->turn = static_cast<size_t>(index);
  reader->backupInfo.CopyFrom(endpoint.backup_info());
  reader->expectedRepositoryId = endpoint.repository().repository_id();
  if (source) reader->SetBandLimit(source);
  bool encrypted = (pair.flags() & kPairEncrypted) != 0;
  CipherSecrets keys;
  auto fail = [&](const char* what) {
    LOG_ERROR(LogSource::Tape, "TapeJobHandler: Allocation failed %s ...", what);
    return nullptr;
  };
  if (mode == kBackupModeDigestOnly) {
    if ((flags & kFlagSourceEncryption) && request_.type() == kJobCommand18) {
      if (!encrypted) {
        Refuse(context, kName, "invalid request", true);
        return nullptr;
      }
      if (const char* reason = KeysOf(endpoint, pair.disk_id(), &keys)) {
        Refuse(context, kName, reason, true);
        return nullptr;
      }
      if (!chain.Add(new (std::nothrow) Decryptor(context, keys))) return fail("Decryptor");
      encrypted = false;
    }
    if ((tapeWord & kTapeCompressed) && !encrypted && !chain.Add(new (std::nothrow) Decompressor(context, true)))
      return fail("Decompressor");
    if (!chain.Add(new (std::nothrow) DigestEvaluator(context, kDigestSha512)) ||
        !chain.Add(new (std::nothrow) DifferentialFilter(context, baseFolder + pair.name(), pair.start_sector(), true)) ||
        !chain.Add(new (std::nothrow) NullWriter(context)))
      return fail("stage");
    return chain.Release();
  }
  const bool retain = (tapeWord & kTapeCompressed) && (flags & kRetainCompression);
  if ((tapeWord & kTapeCompressed) && !retain && !encrypted &&
      !chain.Add(new (std::nothrow) Decompressor(context, true)))
    return fail("Decompressor");
  if (mode != kBackupModeCopy && !encrypted &&
      (!chain.Add(new (std::nothrow) DigestEvaluator(context, kDigestSha512)) ||
       !chain.Add(new (std::nothrow) DifferentialFilter(context, baseFolder + pair.name(), pair.start_sector(), false))))
    return fail("stage");
  if ((flags & kFlagCompress) && !retain && !encrypted &&
      !chain.Add(new (std::nothrow) Compressor(context, CompressorKind(flags))))
    return fail("Compressor");
  if ((flags & kFlagSourceEncryption) && request_.type() == kJobCommand19 && !(flags & kFlagReencryptOnTarget)) {
    if (const char* reason = KeysOf(endpoint, pair.disk_id(), &keys)) {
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
  ChannelConnector* connector = CreateDiskConnector(context, proxy, request_, index, certificateFile_, kRoleSend);
  if (connector == nullptr) {
    context->RecordFirstError(kTapeInvalidRequest);
    return nullptr;
  }
  ChannelWriter* writer = new (std::nothrow) ChannelWriter(context, connector, static_cast<uint32_t>(index), connections);
  if (writer == nullptr) {
    delete connector;
    return fail("ChannelWriter");
  }
  writer->AddMetadataName(key_data::kTagName);
  writer->AddMetadataName(key_check::kTagName);
  chain.Add(writer);
  return chain.Release();
}

IOWorker* TapeJobHandler::BuildBackendChain(const std::shared_ptr<IOContext>& context,
                                            const std::shared_ptr<BandLimitProvider>& target,
                                            const std::shared_ptr<BandLimitProvider>& proxy, int index) {
  static const char kName[] = "BuildBackendChain";
  const PrimaryProtocol::Request_DisksPair& pair = request_.disks(index);
  const PrimaryProtocol::Request_Endpoint& endpoint = request_.target();
  const uint32_t flags = request_.flags();
  const uint32_t tapeWord = deviceEntry_->headerValue;
  const uint16_t connections = ConnectionCount(context, pair);
  // A received block holds no more than one packet carries.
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
    if (const char* reason = KeysOf(endpoint, pair.disk_id(), &keys)) {
      Refuse(context, kName, reason, false);
      return nullptr;
    }
    if (!endpoint.has_backup_info() || endpoint.backup_info().backup_id().empty()) {
      Refuse(context, kName, "target backup id is empty", false);
      return nullptr;
    }
  }
  ChannelConnector* connector = CreateDiskConnector(context, proxy, request_, index, certificateFile_, kRoleReceive);
  if (connector == nullptr) return nullptr;
  ChannelReader* reader = new (std::nothrow) ChannelReader(context, connector, static_cast<uint32_t>(index), connections);
  if (reader == nullptr) {
    delete connector;
    return fail("ChannelReader");
  }
  chain.Add(reader);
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
    if (jobCompressed && !(tapeCompressed && sameKind) && !chain.Add(new (std::nothrow) Decompressor(context, true)))
      return fail("Decompressor");
    if (tapeCompressed && !(jobCompressed && sameKind) &&
        !chain.Add(new (std::nothrow) Compressor(context, CompressorKind(tapeWord))))
      return fail("Compressor");
  }
  if (!chain.Add(new (std::nothrow) HashEvaluator(context))) return fail("HashEvaluator");
  TapeWriter* writer = new (std::nothrow) TapeWriter(context);
  if (!chain.Add(writer)) return fail("TapeWriter");
  writer->diskId = pair.target_device();
  writer->deviceEntry = deviceEntry_;
  writer->turns = turns_.get();
  writer->turn = static_cast<size_t>(index);
  writer->firstIndex = pair.start_sector();
  writer->expectedRepositoryId = endpoint.repository().repository_id();
  if (verifyLimitMs) writer->verifyLimitMs = verifyLimitMs;
  if (endpoint.has_bandwidth_limit() && target) writer->SetBandLimit(target);
  return chain.Release();
}

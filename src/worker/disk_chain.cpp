#include "worker/disk_chain.h"

#include <dirent.h>

#include <cstdio>
#include <map>
#include <new>
#include <vector>

#include "PrimaryProtocol.pb.h"
#include "common/logger.h"
#include "name_rules.h"
#include "pipeline/chain_status.h"
#include "pipeline/changed_block_readers.h"
#include "pipeline/channel_connector_factory.h"
#include "pipeline/channel_format.h"
#include "pipeline/channel_reader.h"
#include "pipeline/channel_writer.h"
#include "pipeline/compression_stages.h"
#include "pipeline/differential_filter.h"
#include "pipeline/digest_stages.h"
#include "pipeline/encryption_stages.h"
#include "pipeline/key_data_format.h"
#include "pipeline/physical_disk_reader.h"
#include "pipeline/raw_reader.h"
#include "pipeline/raw_writer.h"
#include "pipeline/request_secrets.h"
#include "platform/env.h"
#include "primary_constants.h"
#include "worker/progress_reporter.h"

namespace {

// Appends `stage` after `tail`; false (and the stage freed) when it could not be made.
bool Append(IOWorker** tail, IOWorker* stage) {
  if (stage == nullptr) return false;
  (*tail)->SetNext(stage);
  *tail = stage;
  return true;
}

void NoMemory(const std::shared_ptr<IOContext>& context) {
  LOGGER_ERROR(context->logger, LogSource::DirectJob, "Memory allocation failure...");
  context->RecordFirstError(kStatusNoMemory);
}

constexpr uint32_t kKeyDataSlot = 128;
constexpr uint32_t kKeyCheckSlot = 64;
constexpr uint32_t kRawTypeAlignToBlocks = 0x20;

// Data connections of a pair: 2 to 256 when asked for and no relay carries the channel, else 1.
uint16_t ConnectionCount(const PrimaryProtocol::Request_DisksPair& pair) {
  if (!pair.has_relay_token() && pair.connections() > 1 && pair.connections() <= kMaxConnections)
    return static_cast<uint16_t>(pair.connections());
  return 1;
}

// Every connection needs blocks of its own on both ends.
void GrowPoolForConnections(const std::shared_ptr<IOContext>& context,
                            const PrimaryProtocol::Request_DisksPair& pair) {
  const uint16_t count = ConnectionCount(pair);
  if (count > 1) {
    context->max_pool_size += count;
    context->initial_pool_size = context->max_pool_size;
  }
}

// A block must fit one channel packet next to a full metadata area.
bool ChannelFits(const std::shared_ptr<IOContext>& context) {
  const uint64_t bytes = context->sectors_per_block * context->sector_size;
  if (bytes <= channel_format::kMaxBlockBytes) return true;
  LOGGER_ERROR(context->logger, LogSource::DirectJob,
               "Block size %llu does not fit a channel packet...",
               static_cast<unsigned long long>(bytes));
  context->RecordFirstError(kStatusBadRequest);
  return false;
}

bool PairIndexValid(const std::shared_ptr<IOContext>& context,
                    const PrimaryProtocol::Request& request, int index) {
  if (index >= 0 && index < request.disks_size()) return true;
  LOGGER_ERROR(context->logger, LogSource::DirectJob, "Invalid disk pair index %d...", index);
  return false;
}

// The pair's channel stage with its connector; nullptr (the error recorded) when either
// could not be made.
template <class Stage>
Stage* NewChannelStage(const DiskChainEnv& engine, const std::shared_ptr<IOContext>& context,
                       const std::shared_ptr<BandLimitProvider>& proxy_share,
                       const PrimaryProtocol::Request& request, int index, int role) {
  ChannelConnector* connector =
      CreateDiskConnector(context, proxy_share, request, index, engine.certificate_file, role);
  if (connector == nullptr) {
    context->RecordFirstError(kStatusBadRequest);
    return nullptr;
  }
  Stage* stage = new (std::nothrow) Stage(context, connector, static_cast<uint32_t>(index),
                                          ConnectionCount(request.disks(index)));
  if (stage == nullptr) {
    delete connector;
    NoMemory(context);
  }
  return stage;
}

// The writer onto the pair's target; nullptr when it could not be made.
RawWriter* NewTargetWriter(const DiskChainEnv& engine, const std::shared_ptr<IOContext>& context,
                           const std::shared_ptr<BandLimitProvider>& target_share,
                           const PrimaryProtocol::Request_DisksPair& pair) {
  RawWriter* writer = new (std::nothrow)
      RawWriter(context, ResolveDiskPath(pair.target_device(), engine.sysfs_root),
                ResolveDiskPath(pair.target_suffix(), engine.sysfs_root), pair.start_sector());
  if (writer && target_share) writer->SetBandLimit(target_share);
  return writer;
}

// Names from the request become file names in the base folder: one plain name each, checked
// before any file is touched.
bool BaseNamesPlain(const std::shared_ptr<IOContext>& context,
                    const PrimaryProtocol::Request_DisksPair& pair, bool uses_cache) {
  const bool cache_ok = !uses_cache || IsPlainName(pair.name());
  const bool cbt_ok = !pair.has_cbt_file() || IsPlainName(pair.cbt_file());
  if (cache_ok && cbt_ok) return true;
  LOGGER_ERROR(context->logger, LogSource::DirectJob, "Invalid base file name of disk %u...",
               pair.disk_id());
  context->RecordFirstError(kStatusBadRequest);
  return false;
}

}  // namespace

std::string ResolveDiskPath(const std::string& path, const std::string& sysfs_root) {
  static const char kPrefix[] = "scsi:[";
  if (path.empty() || path[0] == '\\' || path[0] == '/' || path.rfind(kPrefix, 0) != 0) return path;
  unsigned h, c, t, l;
  char close = 0;
  int used = 0;
  if (std::sscanf(path.c_str(), "scsi:[%u:%u:%u:%u%c%n", &h, &c, &t, &l, &close, &used) != 5 ||
      close != ']' || size_t(used) != path.size())
    return path;
  char address[64];
  std::snprintf(address, sizeof(address), "%u:%u:%u:%u", h, c, t, l);
  std::string folder = sysfs_root + "/class/scsi_disk/" + address + "/device/block";
  std::vector<std::string> names;
  if (Env::Current()->ListDir(folder.c_str(), &names) != 0) return path;
  for (const std::string& name : names) {
    if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos) continue;
    return "/dev/" + name;
  }
  return path;
}

IOWorker* BuildFrontendChain(const DiskChainEnv& engine, const std::shared_ptr<IOContext>& context,
                             const std::shared_ptr<BandLimitProvider>& source_share,
                             const std::shared_ptr<BandLimitProvider>& target_share,
                             const std::shared_ptr<BandLimitProvider>& proxy_share,
                             const PrimaryProtocol::Request& request, int index) {
  Logger* logger = context->logger;
  if (!PairIndexValid(context, request, index)) return nullptr;
  const PrimaryProtocol::Request_DisksPair& pair = request.disks(index);
  const uint32_t flags = request.flags();
  const uint32_t mode = flags & kBackupModeMask;
  const bool has_cbt = pair.has_cbt_file();

  GrowPoolForConnections(context, pair);

  // The engine's records are DiskProgress; the building state is the worker's own.
  if (auto* record = dynamic_cast<DiskProgress*>(context->progress))
    record->SetState(kDiskStateBuilding);

  // Middle stages by the backup mode and the presence of a changed-block base.
  // A copy's zero blocks go on as zero blocks without payload: the target may hold old data
  // there, and only its writer knows which part of it the job itself created.
  bool digest_modes = false, reset = false, null_end = false, zero_filter = false;
  switch (mode) {
    case kBackupModeCopy:
      zero_filter = !has_cbt;
      break;
    case kBackupModeDigestOnly:
      digest_modes = !has_cbt;
      reset = true;
      null_end = true;
      break;
    case kBackupModeChangedDiff:
      digest_modes = true;
      break;
    case kBackupModeCleanup:
      LOGGER_ERROR(logger, LogSource::DirectJob, "A cleanup request builds no chain...");
      context->RecordFirstError(kStatusBadRequest);
      return nullptr;
    default:  // 0x00 and 0x40-0x60
      digest_modes = !has_cbt;
      break;
  }
  if (!BaseNamesPlain(context, pair, digest_modes)) return nullptr;

  // Reader.
  const uint32_t raw_type =
      request.has_source() && request.source().has_raw() ? request.source().raw().type() : 0;
  // A host disk whose volumes are read from their snapshots (an empty path leaves one out).
  const bool physical = (raw_type & 7) == 1 && request.volumes_size() > 0;
  std::map<std::string, std::string> volume_map;
  if (physical) {
    for (const auto& hint : request.volumes()) {
      if (hint.has_snapshot_id() &&
          (hint.snapshot_id().empty() || hint.snapshot_device().empty())) {
        LOGGER_ERROR(logger, LogSource::Volume, "Invalid volume hint...");
        return nullptr;
      }
      volume_map[hint.volume_id()] =
          hint.has_snapshot_id() ? hint.snapshot_device() : std::string();
    }
  }
  if ((flags & kFlagFreeSpaceCheck) && !(flags & kFlagSkipFreeSpace)) {
    LOGGER_ERROR(
        logger, LogSource::DirectJob,
        "Free space skip feature should be enabled with free space overhead check request...");
    return nullptr;
  }
  const std::string source_path = ResolveDiskPath(pair.source_device(), engine.sysfs_root);
  const std::string source_extra = ResolveDiskPath(pair.source_suffix(), engine.sysfs_root);
  const bool cbt_check = has_cbt && (flags & kFlagFreeSpaceCheck);
  RawReader* reader;
  if (physical) {
    reader =
        new (std::nothrow) PhysicalDiskReader(context, pair.source_device(), pair.start_sector(),
                                              std::move(volume_map), request.disks_size() == 1);
  } else if (has_cbt) {
    RawReaderCBT* cbt =
        cbt_check ? new (std::nothrow)
                        RawReaderCBTCheck(context, source_path, source_extra, pair.start_sector())
                  : new (std::nothrow)
                        RawReaderCBT(context, source_path, source_extra, pair.start_sector());
    if (cbt) {
      cbt->cbt_path = engine.base_folder + pair.cbt_file();
      cbt->align_to_blocks = (raw_type & kRawTypeAlignToBlocks) != 0;
    }
    reader = cbt;
  } else {
    reader = new (std::nothrow) RawReader(context, source_path, source_extra, pair.start_sector());
  }
  if (reader == nullptr) {
    NoMemory(context);
    return nullptr;
  }
  if (!pair.space_check_path().empty()) reader->watch_location = pair.space_check_path();
  if (pair.has_space_threshold()) reader->watch_threshold = pair.space_threshold();
  if (pair.has_space_check_interval()) reader->watch_interval_s = pair.space_check_interval();
  // A local copy carries an image's partial last sector; the block channel's
  // sector counts cannot, so there the reader refuses such an image.
  reader->read_partial_tail = request.has_target();
  reader->detect_swap = (flags & kFlagSkipSwap) ? 1 : 0;
  reader->detect_free_space = (flags & kFlagSkipFreeSpace) ? 1 : 0;
  reader->verify_skip_map = (flags & kFlagFreeSpaceCheck) ? 1 : 0;
  if (source_share) reader->SetBandLimit(source_share);

  std::unique_ptr<IOWorker> head(reader);
  IOWorker* tail = reader;

  if (digest_modes) {
    if (!Append(&tail, new (std::nothrow) DigestEvaluator(context, kDigestSha512)) ||
        !Append(&tail,
                new (std::nothrow) DifferentialFilter(context, engine.base_folder + pair.name(),
                                                      pair.start_sector(), reset))) {
      NoMemory(context);
      return nullptr;
    }
  }
  if (zero_filter) {
    auto* filter = new (std::nothrow) ZeroFilter(context);
    if (filter) filter->SetPassZeroBlocks();
    if (!Append(&tail, filter)) {
      NoMemory(context);
      return nullptr;
    }
  }
  if (null_end) {
    if (!Append(&tail, new (std::nothrow) NullWriter(context))) {
      NoMemory(context);
      return nullptr;
    }
    return head.release();
  }

  if (request.has_target()) {
    // A local copy: nothing is compressed, encrypted or sent, whatever the option bits say.
    if (!Append(&tail, NewTargetWriter(engine, context, target_share, pair))) {
      NoMemory(context);
      return nullptr;
    }
    return head.release();
  }

  // Towards the other worker over the block channel.
  if (!ChannelFits(context)) return nullptr;
  if ((flags & kFlagCompress) &&
      !Append(&tail, new (std::nothrow) Compressor(context, CompressionMethod(flags)))) {
    NoMemory(context);
    return nullptr;
  }
  if (flags & kFlagSourceEncryption) {
    CipherSecrets secrets;
    if (!SecretsFor(context, request, true, pair.disk_id(), "DirectEngine.BuildFrontendChain",
                    &secrets))
      return nullptr;
    if (!Append(&tail, new (std::nothrow) Encryptor(context, std::move(secrets)))) {
      NoMemory(context);
      return nullptr;
    }
  }
  ChannelWriter* channel =
      NewChannelStage<ChannelWriter>(engine, context, proxy_share, request, index, kRoleSend);
  if (channel == nullptr) return nullptr;
  channel->AddMetadataName(key_data::kTagName);
  channel->AddMetadataName(key_check::kTagName);
  tail->SetNext(channel);
  return head.release();
}

IOWorker* BuildBackendChain(const DiskChainEnv& engine, const std::shared_ptr<IOContext>& context,
                            const std::shared_ptr<BandLimitProvider>& target_share,
                            const std::shared_ptr<BandLimitProvider>& proxy_share,
                            const PrimaryProtocol::Request& request, int index) {
  if (!PairIndexValid(context, request, index)) return nullptr;
  const PrimaryProtocol::Request_DisksPair& pair = request.disks(index);
  const uint32_t flags = request.flags();
  GrowPoolForConnections(context, pair);
  // Only the sender's blocks must fit a packet. A receiving block need hold no more than a
  // packet can carry, whatever the sector size.
  if (context->sector_size != 0) {
    const uint64_t carried = channel_format::kMaxBlockBytes / context->sector_size;
    if (context->sectors_per_block > carried) context->sectors_per_block = carried;
  }
  // Nothing reads the source here: the request's disk size bounds the writes, so a fresh
  // empty image grows to the disk's length.
  if (pair.size() != 0) context->source_bytes = pair.size();
  CipherSecrets secrets;
  if ((flags & kFlagSourceEncryption) && !SecretsFor(context, request, false, pair.disk_id(),
                                                     "DirectEngine.BuildBackendChain", &secrets))
    return nullptr;
  ChannelReader* reader =
      NewChannelStage<ChannelReader>(engine, context, proxy_share, request, index, kRoleReceive);
  if (reader == nullptr) return nullptr;
  std::unique_ptr<IOWorker> head(reader);
  if (!reader->TrackCoverage()) {
    NoMemory(context);
    return nullptr;
  }
  reader->AddMetadataSlot(key_data::kTagName, kKeyDataSlot);
  reader->AddMetadataSlot(key_check::kTagName, kKeyCheckSlot);
  IOWorker* tail = reader;
  if ((flags & kFlagSourceEncryption) &&
      !Append(&tail, new (std::nothrow) Decryptor(context, std::move(secrets)))) {
    NoMemory(context);
    return nullptr;
  }
  if ((flags & kFlagCompress) && !Append(&tail, new (std::nothrow) Decompressor(context, true))) {
    NoMemory(context);
    return nullptr;
  }
  if (!Append(&tail, NewTargetWriter(engine, context, target_share, pair))) {
    NoMemory(context);
    return nullptr;
  }
  return head.release();
}

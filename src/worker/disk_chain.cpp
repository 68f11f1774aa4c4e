#include "worker/disk_chain.h"

#include <dirent.h>

#include <cstdio>
#include <new>
#include <vector>

#include "PrimaryProtocol.pb.h"
#include "common/logger.h"
#include "pipeline/channel_format.h"
#include "pipeline/channel_reader.h"
#include "pipeline/channel_writer.h"
#include "pipeline/digest_stages.h"
#include "pipeline/raw_reader.h"
#include "pipeline/raw_writer.h"
#include "platform/env.h"
#include "primary_constants.h"
#include "worker/progress_reporter.h"

DifferentialFilterFactory g_differential_filter_factory = nullptr;

namespace {

constexpr uint16_t kStatusNoMemory = 2;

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

constexpr uint16_t kStatusBadRequest = 4;
constexpr uint16_t kStatusRefused = kCodeRefused;
constexpr uint32_t kSkipFlags = kFlagSkipSwap | kFlagSkipFreeSpace | kFlagFreeSpaceCheck;
constexpr char kKeyDataTag[] = "KEY_DATA";
constexpr uint32_t kKeyDataSlot = 128;

// Data connections of a pair: 2 to 256 when asked for and no relay carries the channel, else 1.
uint16_t ConnectionCount(const PrimaryProtocol::Request_DisksPair& pair) {
  if (!pair.has_relay_token() && pair.connections() > 1 && pair.connections() <= kMaxConnections)
    return static_cast<uint16_t>(pair.connections());
  return 1;
}

// Every connection needs blocks of its own on both ends.
void GrowPoolForConnections(const std::shared_ptr<IOContext>& context, const PrimaryProtocol::Request_DisksPair& pair) {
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
  LOGGER_ERROR(context->logger, LogSource::DirectJob, "Block size %llu does not fit a channel packet...",
               static_cast<unsigned long long>(bytes));
  context->RecordFirstError(kStatusBadRequest);
  return false;
}

bool PairIndexValid(const std::shared_ptr<IOContext>& context, const PrimaryProtocol::Request& request, int index) {
  if (index >= 0 && index < request.disks_size()) return true;
  LOGGER_ERROR(context->logger, LogSource::DirectJob, "Invalid disk pair index %d...", index);
  return false;
}

// The pair's channel stage with its connector; nullptr (the error recorded) when either
// could not be made.
template <class Stage>
Stage* NewChannelStage(const DiskChainEnv& engine, const std::shared_ptr<IOContext>& context,
                       const std::shared_ptr<BandLimitProvider>& proxy_share, const PrimaryProtocol::Request& request,
                       int index, int role) {
  ChannelConnector* connector =
      CreateDiskConnector(context, proxy_share, request, index, engine.certificate_file, role);
  if (connector == nullptr) {
    context->RecordFirstError(kStatusBadRequest);
    return nullptr;
  }
  Stage* stage = new (std::nothrow)
      Stage(context, connector, static_cast<uint32_t>(index), ConnectionCount(request.disks(index)));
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
  if (auto* record = dynamic_cast<DiskProgress*>(context->progress)) record->SetState(kDiskStateBuilding);

  // Reader.
  const uint32_t raw_type = request.has_source() && request.source().has_raw()
                                ? request.source().raw().type()
                                : 0;
  if ((raw_type & 7) == 1 && request.volumes_size() > 0) {
    LOGGER_ERROR(logger, LogSource::Volume, "Physical disk reader is not available here...");
    return nullptr;
  }
  if (has_cbt) {
    LOGGER_ERROR(logger, LogSource::DirectJob, "Changed-block reader is not available here...");
    return nullptr;
  }
  if ((flags & kFlagFreeSpaceCheck) && !(flags & kFlagSkipFreeSpace)) {
    LOGGER_ERROR(logger, LogSource::DirectJob,
                 "Free space skip feature should be enabled with free space overhead check request...");
    return nullptr;
  }
  // Skipping needs the skip map, which is not built yet: reading everything instead would pass
  // for what was asked.
  if (flags & kSkipFlags) {
    LOGGER_ERROR(logger, LogSource::DirectJob, "Swap and free space skipping are not available here (0x%x)...",
                 flags & kSkipFlags);
    context->RecordFirstError(kStatusRefused);
    return nullptr;
  }
  RawReader* reader = new (std::nothrow)
      RawReader(context, ResolveDiskPath(pair.source_device(), engine.sysfs_root),
                ResolveDiskPath(pair.source_suffix(), engine.sysfs_root), pair.start_sector());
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

  // Middle stages by the backup mode.
  bool digest_modes = false, reset = false, null_end = false;
  switch (mode) {
    case kBackupModeCopy:
      if (!has_cbt && !Append(&tail, new (std::nothrow) ZeroFilter(context))) {
        NoMemory(context);
        return nullptr;
      }
      break;
    case kBackupModeDigestOnly:
      digest_modes = !has_cbt;
      reset = true;
      null_end = true;
      break;
    case kBackupModeChangedDiff:
      digest_modes = true;
      break;
    default:  // 0x00 and 0x40-0x60
      digest_modes = !has_cbt;
      break;
  }
  if (digest_modes) {
    if (g_differential_filter_factory == nullptr) {
      LOGGER_ERROR(logger, LogSource::DirectJob,
                   "Differential filter is not available for backup mode 0x%02x...", mode);
      return nullptr;
    }
    if (!Append(&tail, new (std::nothrow) DigestEvaluator(context, kDigestSha512)) ||
        !Append(&tail, g_differential_filter_factory(context, engine.base_folder + pair.name(),
                                                     pair.start_sector(), reset))) {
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

  if (!request.has_target()) {
    // Towards the other worker over the block channel.
    if (!ChannelFits(context)) return nullptr;
    if (flags & kFlagCompress) {
      LOGGER_ERROR(logger, LogSource::DirectJob, "Compressor is not available here...");
      return nullptr;
    }
    if (flags & kFlagSourceEncryption) {
      LOGGER_ERROR(logger, LogSource::RequestCheck, "Encryptor is not available here...");
      return nullptr;
    }
    ChannelWriter* channel = NewChannelStage<ChannelWriter>(engine, context, proxy_share, request, index, kRoleSend);
    if (channel == nullptr) return nullptr;
    channel->AddMetadataName(kKeyDataTag);
    tail->SetNext(channel);
    return head.release();
  }
  // A local copy: nothing is compressed, encrypted or sent, whatever the option bits say.
  if (!Append(&tail, NewTargetWriter(engine, context, target_share, pair))) {
    NoMemory(context);
    return nullptr;
  }
  return head.release();
}

IOWorker* BuildBackendChain(const DiskChainEnv& engine, const std::shared_ptr<IOContext>& context,
                            const std::shared_ptr<BandLimitProvider>& target_share,
                            const std::shared_ptr<BandLimitProvider>& proxy_share,
                            const PrimaryProtocol::Request& request, int index) {
  Logger* logger = context->logger;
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
  if (flags & kFlagSourceEncryption) {
    LOGGER_ERROR(logger, LogSource::RequestCheck, "Decryptor is not available here...");
    return nullptr;
  }
  if (flags & kFlagCompress) {
    LOGGER_ERROR(logger, LogSource::DirectJob, "Decompressor is not available here...");
    return nullptr;
  }
  ChannelReader* reader = NewChannelStage<ChannelReader>(engine, context, proxy_share, request, index, kRoleReceive);
  if (reader == nullptr) return nullptr;
  std::unique_ptr<IOWorker> head(reader);
  reader->AddMetadataSlot(kKeyDataTag, kKeyDataSlot);
  IOWorker* tail = reader;
  if (!Append(&tail, NewTargetWriter(engine, context, target_share, pair))) {
    NoMemory(context);
    return nullptr;
  }
  return head.release();
}

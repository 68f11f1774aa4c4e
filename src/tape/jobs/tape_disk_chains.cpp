// The chains of one disk of a tape job: tape to block channel (the tape is
// the source) and block channel to tape (the tape is the target), with the
// stages that the job's options and the tape's own compression call for.
#include <new>

#include "common/logger.h"
#include "name_rules.h"
#include "pipeline/channel_connector_factory.h"
#include "pipeline/channel_format.h"
#include "pipeline/compression_stages.h"
#include "pipeline/differential_filter.h"
#include "pipeline/digest_stages.h"
#include "pipeline/raw_writer.h"
#include "primary_constants.h"
#include "tape/jobs/tape_chain_parts.h"
#include "tape/jobs/tape_chain_stages.h"
#include "tape/jobs/tape_job_handler.h"
#include "tape/jobs/tape_reader.h"
#include "tape/jobs/tape_writer.h"
#include "tape/tape_device_entry.h"

using namespace tape_chain;

namespace {

// A relay token, or a count outside 2 to kMaxConnections, gives one connection and leaves the pool
// sizes alone. Otherwise the pool grows by one block per connection and starts at its full size:
// with the 4 and 18 that StartJob sets, 4 connections turn both values into 22. It changes the
// context, so call it once per chain.
uint16_t ConnectionCount(const std::shared_ptr<IOContext>& context,
                         const PrimaryProtocol::Request_DisksPair& pair) {
  if (pair.has_relay_token() || pair.connections() < 2 || pair.connections() > kMaxConnections)
    return 1;
  context->max_pool_size += pair.connections();
  context->initial_pool_size = context->max_pool_size;
  return static_cast<uint16_t>(pair.connections());
}

// The digests of the blocks and the differential filter over the pair's digest cache.
bool AddDigestStages(ChainBuilder* chain, const std::shared_ptr<IOContext>& context,
                     const std::string& base_folder, const PrimaryProtocol::Request_DisksPair& pair,
                     bool reset) {
  // The evaluator has to stand ahead of the filter, which works on the digests of the blocks that
  // reach it. The && keeps the filter from being created when the first stage could not be added.
  return AddStage(chain, new (std::nothrow) DigestEvaluator(context, kDigestSha512), "stage") &&
         AddStage(chain,
                  new (std::nothrow) DifferentialFilter(context, base_folder + pair.name(),
                                                        pair.start_sector(), reset),
                  "stage");
}

}  // namespace

// Builds the sending chain from the tape reader onwards; each later stage depends on what the tape
// holds (compressed, encrypted) and on the backup mode. It returns the head for StartJob to start
// and later delete, or nullptr once a stage or check fails.
IOWorker* TapeJobHandler::BuildFrontendChain(const std::shared_ptr<IOContext>& context,
                                             const std::shared_ptr<BandLimitProvider>& source,
                                             const std::shared_ptr<BandLimitProvider>& proxy,
                                             int index) {
  const PrimaryProtocol::Request_DisksPair& pair = request_.disks(index);
  const PrimaryProtocol::Request_Endpoint& endpoint = request_.source();
  const uint32_t flags = request_.flags();
  const uint32_t mode = flags & kBackupModeMask;
  const uint32_t tapeWord = device_entry_->headerValue;
  const bool digests = mode != kBackupModeCopy;
  // The name becomes part of a path under baseFolder when the differential filter is used, so it
  // must not carry path parts. A plain copy builds no such path and skips the check.
  if ((digests || mode == kBackupModeDigestOnly) && !IsPlainName(pair.name())) {
    Refuse(context, kFrontendTexts.name, "invalid base file name", true);
    return nullptr;
  }
  // The sending side refuses an oversized block, whereas the receiving side lowers its block size.
  // With StartJob's defaults the product is 8192 * 512 = 4194304 bytes.
  if (context->sectors_per_block * context->sector_size > channel_format::kMaxBlockBytes) {
    Refuse(context, kFrontendTexts.name, "block size does not fit a channel packet", true);
    return nullptr;
  }
  const uint16_t connections = ConnectionCount(context, pair);
  ChainBuilder chain;
  // The size is in bytes and the reader wants sectors, so 1048576 bytes at 512 become 2048; a
  // remainder is dropped. The divisor cannot be zero, because StartJob replaces a zero sector
  // size.
  TapeReader* reader = new (std::nothrow)
      TapeReader(context, pair.size() / context->sector_size, pair.start_sector());
  if (!AddStage(&chain, reader, "TapeReader")) return nullptr;
  reader->diskId = pair.source_device();
  reader->deviceEntry = device_entry_;
  // The reader borrows this pointer. StopChains deletes the chains before it resets turns_, and
  // that order must stay.
  reader->turns = turns_.get();
  reader->turn = static_cast<size_t>(index);
  reader->backupInfo.CopyFrom(endpoint.backup_info());
  reader->expectedRepositoryId = endpoint.repository().repository_id();
  if (source) reader->SetBandLimit(source);
  // Starts from the pair's flag, but AddTapeDecryptor gets its address, so the tests after that
  // call use whatever value the call leaves.
  bool encrypted = (pair.flags() & kPairEncrypted) != 0;
  // Digest-only mode reads the tape to refresh the digest cache: the filter is built with reset
  // set to true, and NullWriter ends the chain in place of a channel writer, so no connector is
  // created.
  if (mode == kBackupModeDigestOnly) {
    if (!AddTapeDecryptor(&chain, context, request_, pair.disk_id(), kFrontendTexts, &encrypted))
      return nullptr;
    // Data that is still encrypted cannot be decompressed, so this stage has to come after the
    // decryptor and depends on its result.
    if ((tapeWord & kTapeCompressed) && !encrypted &&
        !AddStage(&chain, new (std::nothrow) Decompressor(context, true), "Decompressor"))
      return nullptr;
    if (!AddDigestStages(&chain, context, baseFolder, pair, true) ||
        !AddStage(&chain, new (std::nothrow) NullWriter(context), "stage"))
      return nullptr;
    return chain.Release();
  }
  // Retaining needs both bits: with uncompressed data on tape the option has no effect, and
  // AddSendingStages is told false.
  const bool retain = (tapeWord & kTapeCompressed) && (flags & kRetainCompression);
  if ((tapeWord & kTapeCompressed) && !retain && !encrypted &&
      !AddStage(&chain, new (std::nothrow) Decompressor(context, true), "Decompressor"))
    return nullptr;
  // Blocks that are still encrypted bypass the digest stages. Here reset is false, so the filter
  // works with the existing cache, unlike in digest-only mode.
  if (mode != kBackupModeCopy && !encrypted &&
      !AddDigestStages(&chain, context, baseFolder, pair, false))
    return nullptr;
  if (!AddSendingStages(&chain, context, request_, pair.disk_id(), kFrontendTexts, retain,
                        encrypted))
    return nullptr;
  if (!AddChannelWriter(
          &chain, context,
          CreateDiskConnector(context, proxy, request_, index, certificate_file_, kRoleSend), index,
          connections, false))
    return nullptr;
  return chain.Release();
}

// Builds the receiving chain from channel reader to tape writer. Settings on the context are
// adjusted first, because the stages are constructed with it.
IOWorker* TapeJobHandler::BuildBackendChain(const std::shared_ptr<IOContext>& context,
                                            const std::shared_ptr<BandLimitProvider>& target,
                                            const std::shared_ptr<BandLimitProvider>& proxy,
                                            int index) {
  const PrimaryProtocol::Request_DisksPair& pair = request_.disks(index);
  const PrimaryProtocol::Request_Endpoint& endpoint = request_.target();
  const uint16_t connections = ConnectionCount(context, pair);
  // A received block holds no more than one packet carries.
  const uint64_t carried = channel_format::kMaxBlockBytes / context->sector_size;
  // The limit is in bytes, so the sector count it allows shrinks as sectors grow: 4096-byte
  // sectors leave about an eighth of the count that 512-byte sectors do.
  if (context->sectors_per_block > carried) context->sectors_per_block = carried;
  ChainBuilder chain;
  CipherSecrets keys;
  bool reencrypt = false;
  // Keys are settled before a connector or stage exists, so a failure here has nothing to undo.
  // The results are used further down by AddTapeBoundStages.
  if (!TargetKeys(context, request_, pair.disk_id(), kBackendTexts, &reencrypt, &keys))
    return nullptr;
  ChannelConnector* connector =
      CreateDiskConnector(context, proxy, request_, index, certificate_file_, kRoleReceive);
  ChannelReader* reader = AddChannelReader(&chain, context, connector, index, connections, false);
  // A disk image on tape holds each place once, as a restore writes it. It keeps zero blocks
  // as blocks of zeros; only an encrypted stream's, which cannot be encrypted here, stays a zero
  // record with its check.
  if (reader == nullptr || !reader->TrackCoverage() ||
      !AddStage(&chain, new (std::nothrow) ZeroBlockFiller(context), "ZeroBlockFiller") ||
      !AddTapeBoundStages(&chain, context, request_, device_entry_->headerValue, reencrypt, keys,
                          true))
    return nullptr;
  TapeWriter* writer = new (std::nothrow) TapeWriter(context);
  // The chain holds the writer from here on, yet the pointer can still be used to fill in its
  // fields: StartJob starts the chain after this method has returned.
  if (!AddStage(&chain, writer, "TapeWriter")) return nullptr;
  writer->diskId = pair.target_device();
  writer->deviceEntry = device_entry_;
  writer->turns = turns_.get();
  writer->turn = static_cast<size_t>(index);
  writer->firstIndex = pair.start_sector();
  writer->expectedRepositoryId = endpoint.repository().repository_id();
  // Zero means no override, and the writer keeps the limit it was built with.
  if (verifyLimitMs) writer->verifyLimitMs = verifyLimitMs;
  if (endpoint.has_bandwidth_limit() && target) writer->SetBandLimit(target);
  return chain.Release();
}

/*
 * Assembles the stage chains that carry folder data between two workers. Both sending builders
 * create a source stage, either a folder walker or a named-pipe reader, and let AppendSendingTail
 * hang the shared stages behind it; the receiving builder links a channel reader, an optional
 * decompressor and a folder writer. Data runs from the head along the SetNext links, and the
 * returned head owns what is linked to it. Failures give null, with partly built chains freed by
 * the unique_ptr that holds the head. Storages live outside the chains, in the list env.storages
 * points at.
 */
#include "worker/folder_chain.h"

#include <cerrno>
#include <new>

#include "PrimaryProtocol.pb.h"
#include "common/logger.h"
#include "fbb/backup_strategy.h"
#include "fbb/file_metadata_format.h"
#include "fbb/storage_fs.h"
#include "fbb/stream/fifo_stream_in.h"
#include "fbb/stream/file_diff_filter.h"
#include "fbb/stream/file_stream_reader.h"
#include "fbb/stream/folder_writer.h"
#include "message_fields.h"
#include "name_rules.h"
#include "pipeline/chain_status.h"
#include "pipeline/channel_connector_factory.h"
#include "pipeline/channel_reader.h"
#include "pipeline/channel_writer.h"
#include "pipeline/compression_stages.h"
#include "pipeline/digest_stages.h"
#include "pipeline/encryption_stages.h"
#include "pipeline/key_data_format.h"
#include "pipeline/request_secrets.h"
#include "platform/env.h"
#include "primary_constants.h"
#include "worker/progress_reporter.h"

namespace {

// The reader's total is an upper bound in sectors (unchanged files send nothing): what was not
// sent counts as skipped once the channel finished.
void SkipsUncounted(const std::shared_ptr<IOContext>& context) {
  // The cast gives null when the context has no progress record or one of another kind, and then
  // nothing is marked. The flag is written under the record's own lock because the record is
  // shared state.
  if (auto* record = dynamic_cast<DiskProgress*>(context->progress)) {
    std::lock_guard<std::mutex> g(record->lock);
    record->uncounted_skips = 1;
  }
}

// These replace the context's pool sizes for both sending builders; the receiving builder leaves
// the sizes it was given.
constexpr uint32_t kFolderPoolInitial = 8;
constexpr uint32_t kFolderPoolMax = 16;
// Compared with the request flags after masking with kBackupModeMask. This one mode leaves out the
// digest and the differential filter; all others get both.
constexpr uint32_t kBackupModeNoDiff = 0x10;
// Bits of a pair's own flags, not of the request's. The three options take bits 17, 18 and 19, and
// the restore mode takes the two bits directly above, 20 and 21, so a new option must not use
// those.
constexpr uint32_t kPairSingleItem = 0x20000;
constexpr uint32_t kPairTarStream = 0x40000;
constexpr uint32_t kPairAcl = 0x80000;
constexpr uint32_t kPairRestoreShift = 20;
constexpr mode_t kReportFolderMode = 0770;

// The result points into the request, so it is valid only while the request lives unchanged. With
// three pairs, indexes 0 to 2 pass, while -1 and 3 give null and a log line but no status on the
// context.
const PrimaryProtocol::Request_FoldersPair* PairAt(const std::shared_ptr<IOContext>& context,
                                                   const PrimaryProtocol::Request& request,
                                                   int index) {
  if (index >= 0 && index < request.folders_size()) return &request.folders(index);
  LOGGER_ERROR(context->logger, LogSource::Fbb, "Invalid folder pair index %d...", index);
  return nullptr;
}

// The pair at `index` of a request whose source (`source`) or target endpoint is a raw folder,
// with the path of that side and a plain id; null (logged) otherwise. An id that could name a
// file outside the base and report folders is a bad request.
const PrimaryProtocol::Request_FoldersPair* FolderPairFor(const std::shared_ptr<IOContext>& context,
                                                          const PrimaryProtocol::Request& request,
                                                          int index, bool source) {
  Logger* logger = context->logger;
  // The endpoint's presence is tested before its type is read below, since protobuf returns
  // default values for an unset message rather than failing.
  const bool has_raw = source ? request.has_source() && request.source().has_raw()
                              : request.has_target() && request.target().has_raw();
  if (!has_raw) {
    LOGGER_ERROR(logger, LogSource::Fbb,
                 source ? "Source was not provided..." : "Target was not provided...");
    return nullptr;
  }
  if ((source ? request.source() : request.target()).raw().type() != kRawFolder) {
    LOGGER_ERROR(logger, LogSource::Fbb, "Raw endpoint type is incorrect...");
    return nullptr;
  }
  // The index is checked before the pair's fields are read. Callers can rely on a non-null result
  // to use request.folders(index), and also folders(0), without another range check.
  const auto* pair = PairAt(context, request, index);
  if (pair == nullptr) return nullptr;
  if ((source ? pair->src_path() : pair->dst_path()).empty()) {
    LOGGER_ERROR(logger, LogSource::Fbb,
                 source ? "FoldersPair src_path is null or empty..."
                        : "FoldersPair dst_path is null or empty...");
    return nullptr;
  }
  // Of the refusals in this function, only this one also records a status on the context; the
  // others just log and return null.
  if (!IsPlainName(pair->id())) {
    LOGGER_ERROR(logger, LogSource::Fbb, "FoldersPair id is null or empty...");
    context->RecordFirstError(kStatusBadRequest);
    return nullptr;
  }
  return pair;
}

// Digests, the differential filter, compression, encryption and the channel writer after
// `head`; false (head freed by the caller) when a stage could not be made.
bool AppendSendingTail(const FolderChainEnv& env, const std::shared_ptr<IOContext>& context,
                       const std::shared_ptr<BandLimitProvider>& proxy_share,
                       const PrimaryProtocol::Request& request, int index, IOWorker* head,
                       std::shared_ptr<fbb::IBackupStrategy> strategy,
                       fbb::FileDiffFilter** filter_out, const char* builder) {
  // The index must already have been checked by the caller, as both builders do through PairAt or
  // FolderPairFor.
  const auto& pair = request.folders(index);
  const uint32_t flags = request.flags();
  // A stage belongs to the chain once it is linked to the tail. Until then a failing path has to
  // delete it here; after that the caller frees it together with the head, and deleting it here
  // would free it twice.
  IOWorker* tail = head;
  if ((flags & kBackupModeMask) != kBackupModeNoDiff) {
    fbb::DiffBaseTableManager* manager =
        env.base_root.empty() ? new (std::nothrow) fbb::DiffBaseTableManager(context->logger)
                              : new (std::nothrow)
                                    fbb::DiffBaseTableManager(context->logger, env.base_root);
    if (manager == nullptr) return false;
    LOGGER_DEBUG(context->logger, LogSource::Fbb, "Diff filter %s...", strategy->Name());
    auto* filter = new (std::nothrow) fbb::FileDiffFilter(context, pair.id(), manager, strategy);
    // The filter takes over the manager when it is constructed. Only this branch deletes the
    // manager itself; the later failures delete just the filter.
    if (filter == nullptr) {
      delete manager;
      return false;
    }
    // The base has to be open before the filter joins the chain, because the folder builder asks
    // the filter for its previous and new base as soon as this function returns.
    if (filter->OpenDiffBase(FolderFileCount(pair)) != 0) {
      LOGGER_ERROR(context->logger, LogSource::Fbb, "Failed to initialize differential filter...");
      delete filter;
      return false;
    }
    auto* digest = new (std::nothrow) DigestEvaluator(context, kDigestSha512);
    if (digest == nullptr) {
      delete filter;
      return false;
    }
    // The digest goes before the filter, so blocks reach the filter with their digests evaluated.
    // Linking waits until both stages exist, which keeps the cleanup above simple.
    tail->SetNext(digest);
    digest->SetNext(filter);
    tail = filter;
    *filter_out = filter;
  }
  // Compression follows the filter, so no work is spent on data the filter drops, and comes before
  // encryption, because encrypted data hardly compresses.
  if (flags & kFlagCompress) {
    auto* compressor = new (std::nothrow) Compressor(context, CompressionMethod(flags));
    if (compressor == nullptr) return false;
    tail->SetNext(compressor);
    tail = compressor;
  }
  if (flags & kFlagSourceEncryption) {
    CipherSecrets secrets;
    // The secrets are looked up under the pair's folder_id, not its id string or its index, and
    // are then moved into the encryptor, leaving no second copy in use here.
    if (!SecretsFor(context, request, true, pair.folder_id(), builder, &secrets)) return false;
    auto* encryptor = new (std::nothrow) Encryptor(context, std::move(secrets));
    if (encryptor == nullptr) return false;
    // A folder stream's empty records go as they always went: readers and tapes expect no check.
    encryptor->SetEmptyBlocksUnchecked();
    tail->SetNext(encryptor);
    tail = encryptor;
  }
  ChannelConnector* connector =
      CreateFolderConnector(context, proxy_share, request, index, env.certificate_file, kRoleSend);
  if (connector == nullptr) {
    // Recorded here because the callers answer every false return with kStatusNoMemory; the more
    // exact code has to reach the context before that one.
    context->RecordFirstError(kStatusBadRequest);
    return false;
  }
  // The last argument is the number of data connections. Folder chains use exactly one, unlike
  // disk pairs, which may ask for more. After construction the connector belongs to the channel,
  // so only the failure branch deletes it.
  auto* channel =
      new (std::nothrow) ChannelWriter(context, connector, static_cast<uint32_t>(index), 1);
  if (channel == nullptr) {
    delete connector;
    return false;
  }
  channel->AddMetadataName(fbb::kFileMetadataTag);
  channel->AddMetadataName(key_data::kTagName);
  channel->AddMetadataName(key_check::kTagName);
  tail->SetNext(channel);
  return true;
}

}  // namespace

IOWorker* BuildFolderFrontendChain(const FolderChainEnv& env,
                                   const std::shared_ptr<IOContext>& context,
                                   const std::shared_ptr<BandLimitProvider>& source_share,
                                   const std::shared_ptr<BandLimitProvider>& proxy_share,
                                   const PrimaryProtocol::Request& request, int index) {
  Logger* logger = context->logger;
  const auto* pair = FolderPairFor(context, request, index, true);
  if (pair == nullptr) return nullptr;
  const uint32_t pair_flags = pair->flags();
  std::string item;
  // Besides the storage, this call fills in the item, the part of the source the reader or parser
  // starts from. The chain only borrows the storage, which must outlive it.
  Storage* storage = fbb::OpenSourceStorage(pair->src_path(), pair->id(), env.storages, &item);
  if (storage == nullptr) {
    LOGGER_ERROR(logger, LogSource::Fbb, "Storage isn't initialized properly...");
    return nullptr;
  }
  LOGGER_DEBUG(logger, LogSource::Fbb, "Source storage property [%s][%s]...",
               storage->Root().c_str(), item.c_str());
  context->initial_pool_size = kFolderPoolInitial;
  context->max_pool_size = kFolderPoolMax;
  SkipsUncounted(context);

  std::unique_ptr<fbb::FileStreamReader> reader(
      new (std::nothrow) fbb::FileStreamReader(context, storage, (pair_flags & kPairAcl) != 0));
  if (!reader) {
    LOGGER_ERROR(logger, LogSource::Fbb, "Memory allocation failure...");
    return nullptr;
  }
  if (pair_flags & kPairAcl) LOGGER_DEBUG(logger, LogSource::Fbb, "ACL supports...");
  // A single item is read directly, without a parser, so the pair's exclusions and report folder
  // play no part and reader->Parser() stays null.
  if (pair_flags & kPairSingleItem) {
    reader->SetItem(item);
  } else {
    std::vector<std::string> exclusions(pair->excludes().begin(), pair->excludes().end());
    auto* parser = new (std::nothrow)
        fbb::FoldersParser(context, pair->id(), storage, item, FolderFileCount(*pair));
    if (parser != nullptr) {
      // The reader takes the parser over at once, so the failure returns below free it with the
      // reader.
      reader->SetParser(parser);
      Env* os = Env::Current();
      // A folder that already exists is as good as a new one. On any other error the parser gets
      // no report path, but the build goes on.
      if (os->Mkdir(env.report_folder.c_str(), kReportFolderMode) == 0 || os->LastErrno() == EEXIST)
        parser->SetReportPath(env.report_folder + "/" + pair->id());
      parser->SetCacheFolder(env.report_folder);
    }
    if (parser == nullptr || parser->Initialize(exclusions) != 0) {
      LOGGER_ERROR(logger, LogSource::Fbb, "Failed initialize File System parser...");
      return nullptr;
    }
  }
  if (source_share) reader->SetBandLimit(source_share);
  // The strategy comes from the first pair's flags for every pair of the request, while the ACL
  // and single-item bits above come from the pair itself. For pair 2, folders(0) therefore picks
  // the strategy and folders(2) the options.
  const uint32_t options0 = request.folders(0).flags();
  fbb::FileDiffFilter* filter = nullptr;
  if (!AppendSendingTail(env, context, proxy_share, request, index, reader.get(),
                         fbb::FolderChainStrategy(options0), &filter,
                         "DirectEngine.BuildFolderFrontendChain")) {
    context->RecordFirstError(kStatusNoMemory);
    return nullptr;
  }
  // The filter is null in the mode without differential stages, and the parser is null for a
  // single item, so both are tested. This wiring can only happen after AppendSendingTail has
  // opened the bases.
  if (filter != nullptr) {
    reader->SetPreviousBase(filter->PreviousBase());
    if (reader->Parser()) reader->Parser()->SetNewBase(filter->NewBase());
  }
  return reader.release();
}

IOWorker* BuildFifoFrontendChain(const FolderChainEnv& env,
                                 const std::shared_ptr<IOContext>& context,
                                 const std::shared_ptr<BandLimitProvider>& source_share,
                                 const std::shared_ptr<BandLimitProvider>& proxy_share,
                                 const PrimaryProtocol::Request& request, int index) {
  Logger* logger = context->logger;
  context->initial_pool_size = kFolderPoolInitial;
  context->max_pool_size = kFolderPoolMax;
  SkipsUncounted(context);
  const auto* pair = PairAt(context, request, index);
  if (pair == nullptr) return nullptr;
  std::unique_ptr<fbb::FifoStreamIn> reader;
  // The tar reader is a kind of FifoStreamIn, so everything after this choice treats both readers
  // alike.
  if (pair->flags() & kPairTarStream) {
    reader.reset(new (std::nothrow) fbb::TarFifoStreamIn(context));
    LOGGER_DEBUG(logger, LogSource::Fbb, "Tar pipe reader...");
  } else {
    reader.reset(new (std::nothrow) fbb::FifoStreamIn(context));
  }
  if (!reader) {
    context->RecordFirstError(kStatusNoMemory);
    LOGGER_ERROR(logger, LogSource::Fbb, "Memory allocation failure...");
    return nullptr;
  }
  // The pipe is set up before any further stage is built. A nonzero result serves directly as the
  // status of the pair.
  const int rc = reader->CreateChannel(request, index, env.pipe_folder);
  if (rc != 0) {
    context->RecordFirstError(static_cast<uint16_t>(rc));
    LOGGER_ERROR(logger, LogSource::Fbb, "Failed to init FIFO worker...");
    return nullptr;
  }
  if (source_share) reader->SetBandLimit(source_share);
  // AppendSendingTail needs a place to store the filter, but a pipe reader has no parser and is
  // not handed any base afterwards.
  fbb::FileDiffFilter* filter = nullptr;
  if (!AppendSendingTail(env, context, proxy_share, request, index, reader.get(),
                         fbb::TarPipeChainStrategy(request.folders(0).flags()), &filter,
                         "DirectEngine.BuildFifoFrontendChain")) {
    context->RecordFirstError(kStatusNoMemory);
    return nullptr;
  }
  return reader.release();
}

IOWorker* BuildFolderBackendChain(const FolderChainEnv& env,
                                  const std::shared_ptr<IOContext>& context,
                                  const std::shared_ptr<BandLimitProvider>& target_share,
                                  const std::shared_ptr<BandLimitProvider>& proxy_share,
                                  const PrimaryProtocol::Request& request, int index) {
  Logger* logger = context->logger;
  const auto* pair = FolderPairFor(context, request, index, false);
  if (pair == nullptr) return nullptr;
  auto* storage = new (std::nothrow) StorageFS(pair->id(), pair->dst_path());
  if (storage == nullptr) return nullptr;
  // Entered in the list right away, so the early returns below need not free the storage and it
  // outlasts the writer that uses it.
  env.storages->emplace_back(storage);
  LOGGER_DEBUG(logger, LogSource::Fbb, "Target storage property [%s]...", storage->Root().c_str());
  // Keeps bits 20 and 21 of the pair flags. For 0x280000 the shift gives 2 and the mode is 2; for
  // 0x80000, with just the ACL bit set, it gives 0 and the pair is refused.
  const uint32_t mode = (pair->flags() >> kPairRestoreShift) & 3;
  if (mode == 0) {
    LOGGER_ERROR(logger, LogSource::Fbb, "FoldersPair RTS mode was not provided...");
    return nullptr;
  }
  const uint32_t flags = request.flags();
  ChannelConnector* connector = CreateFolderConnector(context, proxy_share, request, index,
                                                      env.certificate_file, kRoleReceive);
  if (connector == nullptr) {
    context->RecordFirstError(kStatusBadRequest);
    return nullptr;
  }
  auto* channel =
      new (std::nothrow) ChannelReader(context, connector, static_cast<uint32_t>(index), 1);
  if (channel == nullptr) {
    delete connector;
    return nullptr;
  }
  std::unique_ptr<IOWorker> head(channel);
  // Only file metadata gets a slot, sized for the largest tag. The key slots that a disk's back
  // chain reserves are left out, as this chain does not decrypt.
  channel->AddMetadataSlot(fbb::kFileMetadataTag, fbb::kFileMetadataMaxTag);
  IOWorker* tail = channel;
  if (flags & kFlagCompress) {
    auto* decompressor = new (std::nothrow) Decompressor(context, false);
    if (decompressor == nullptr) return nullptr;
    tail->SetNext(decompressor);
    tail = decompressor;
  }
  // No decryptor here: the writer refuses blocks that arrive encrypted.
  auto* writer = new (std::nothrow)
      fbb::FolderWriter(context, storage, static_cast<int32_t>(pair->folder_id()), mode, pair->id(),
                        (flags & kFlagIgnoreErrors) != 0);
  if (writer == nullptr) return nullptr;
  if (target_share) writer->SetBandLimit(target_share);
  // Linked last, with no return between the writer's creation check and this point, so the writer
  // cannot leak.
  tail->SetNext(writer);
  return head.release();
}

/*
 * Adds the shared stages of a tape job's chains in the order in which data passes them. On the
 * front side AddTapeDecryptor or AddSendingStages prepares the data, and AddChannelWriter sends it
 * with its tags. On the back side AddChannelReader receives it, and AddTapeBoundStages brings it
 * into the tape's form with the keys from TargetKeys. Request flags and type select the stages,
 * and a step with nothing to do returns true. After a false or null result the chain must not be
 * used, though it still owns the stages added so far.
 */
#include "tape/jobs/tape_chain_stages.h"

#include <new>

#include "common/logger.h"
#include "fbb/file_metadata_format.h"
#include "pipeline/chain_status.h"
#include "pipeline/channel_writer.h"
#include "pipeline/compression_stages.h"
#include "pipeline/digest_stages.h"
#include "pipeline/key_data_format.h"
#include "pipeline/request_secrets.h"
#include "primary_constants.h"

namespace tape_chain {

// The chain owns the stage once it is added. A null stage is the expected result of a failed
// nothrow new, so callers can pass that straight in.
bool AddStage(ChainBuilder* chain, IOWorker* stage, const char* what) {
  if (chain->Add(stage)) return true;
  LOG_ERROR(LogSource::Tape, "TapeJobHandler: Allocation failed %s ...", what);
  return false;
}

bool AddTapeDecryptor(ChainBuilder* chain, const std::shared_ptr<IOContext>& context,
                      const PrimaryProtocol::Request& request, uint32_t number,
                      const BuilderTexts& texts, bool* encrypted, bool folder_stream) {
  // Needs the texts of a front chain, because invalidRequest is null in the back ones and would be
  // logged as a string.
  if (!(request.flags() & kFlagSourceEncryption) || request.type() != kJobCommand18) return true;
  if (!*encrypted) {
    RefuseWith(context, texts.invalidRequest, true);
    return false;
  }
  CipherSecrets keys;
  const SecretsGap gap = FindCipherSecretsGap(request.source(), number, &keys);
  if (gap != SecretsGap::kNone) {
    RefuseWith(context, texts.ForGap(gap), texts.storesKeyRefusals);
    return false;
  }
  auto* decryptor = new (std::nothrow) Decryptor(context, keys);
  // A folder stream's empty records were stored without a check.
  if (decryptor && folder_stream) decryptor->SetEmptyBlocksUnchecked();
  // Clearing the flag afterwards tells later steps that the data is now plain.
  if (!AddStage(chain, decryptor, "Decryptor")) return false;
  *encrypted = false;
  return true;
}

bool AddSendingStages(ChainBuilder* chain, const std::shared_ptr<IOContext>& context,
                      const PrimaryProtocol::Request& request, uint32_t number,
                      const BuilderTexts& texts, bool retain, bool encrypted, bool folder_stream) {
  const uint32_t flags = request.flags();
  // Compression has to come before the cipher stage, since encrypted data hardly shrinks; for the
  // same reason data already encrypted is left alone.
  if ((flags & kFlagCompress) && !retain && !encrypted &&
      !AddStage(chain, new (std::nothrow) Compressor(context, CompressionMethod(flags)),
                "Compressor"))
    return false;
  // With kFlagReencryptOnTarget the data leaves here without a cipher stage, and the back chain
  // changes the keys through TargetKeys and AddTapeBoundStages.
  if (!(flags & kFlagSourceEncryption) || request.type() != kJobCommand19 ||
      (flags & kFlagReencryptOnTarget))
    return true;
  const PrimaryProtocol::Request_Endpoint& endpoint = request.source();
  CipherSecrets keys;
  const SecretsGap gap = FindCipherSecretsGap(endpoint, number, &keys);
  if (gap != SecretsGap::kNone) {
    RefuseWith(context, texts.ForGap(gap), texts.storesKeyRefusals);
    return false;
  }
  if (!encrypted) {
    auto* encryptor = new (std::nothrow) Encryptor(context, keys);
    if (encryptor && folder_stream) encryptor->SetEmptyBlocksUnchecked();
    return AddStage(chain, encryptor, "Encryptor");
  }
  if (!endpoint.has_backup_info() || endpoint.backup_info().backup_id().empty()) {
    RefuseWith(context, texts.backupId, false);
    return false;
  }
  // On tape the backup id stands in the place of the backup token. Both key sets are therefore
  // equal but for that token, and the stage goes from the id to the token; AddTapeBoundStages does
  // the reverse.
  CipherSecrets old = keys;
  old.backup_token = endpoint.backup_info().backup_id();
  return AddStage(chain, new (std::nothrow) Reencryptor(context, old, keys), "Reencryptor");
}

bool AddChannelWriter(ChainBuilder* chain, const std::shared_ptr<IOContext>& context,
                      ChannelConnector* connector, int index, uint16_t connections,
                      bool file_metadata) {
  if (connector == nullptr) {
    context->RecordFirstError(kStatusBadRequest);
    return false;
  }
  auto* writer = new (std::nothrow)
      ChannelWriter(context, connector, static_cast<uint32_t>(index), connections);
  // Without a writer nothing has taken over the connector, so it is freed here. AddStage then logs
  // the null and ends the function before writer is used.
  if (writer == nullptr) delete connector;
  if (!AddStage(chain, writer, "ChannelWriter")) return false;
  // These tags must match the slots that AddChannelReader reserves, so file_metadata has to be the
  // same at both ends.
  writer->AddMetadataName(key_data::kTagName);
  writer->AddMetadataName(key_check::kTagName);
  if (file_metadata) writer->AddMetadataName(fbb::kFileMetadataTag);
  return true;
}

// Sets *reencrypt in each case but fills keys just when it is true. It can be true on a refusal as
// well, so the return value has to be checked first.
bool TargetKeys(const std::shared_ptr<IOContext>& context, const PrimaryProtocol::Request& request,
                uint32_t number, const BuilderTexts& texts, bool* reencrypt, CipherSecrets* keys) {
  const uint32_t flags = request.flags();
  *reencrypt = (flags & kFlagSourceEncryption) && request.type() == kJobCommand19 &&
               (flags & kFlagReencryptOnTarget) && request.has_target();
  if (!*reencrypt) return true;
  const PrimaryProtocol::Request_Endpoint& endpoint = request.target();
  const SecretsGap gap = FindCipherSecretsGap(endpoint, number, keys);
  if (gap != SecretsGap::kNone) {
    RefuseWith(context, texts.ForGap(gap), texts.storesKeyRefusals);
    return false;
  }
  // AddTapeBoundStages uses this id as the new token without testing it again.
  if (!endpoint.has_backup_info() || endpoint.backup_info().backup_id().empty()) {
    RefuseWith(context, texts.backupId, false);
    return false;
  }
  return true;
}

ChannelReader* AddChannelReader(ChainBuilder* chain, const std::shared_ptr<IOContext>& context,
                                ChannelConnector* connector, int index, uint16_t connections,
                                bool file_metadata) {
  if (connector == nullptr) return nullptr;
  auto* reader = new (std::nothrow)
      ChannelReader(context, connector, static_cast<uint32_t>(index), connections);
  if (reader == nullptr) delete connector;
  if (!AddStage(chain, reader, "ChannelReader")) return nullptr;
  if (file_metadata) reader->AddMetadataSlot(fbb::kFileMetadataTag, fbb::kFileMetadataMaxTag);
  reader->AddMetadataSlot(key_data::kTagName, kKeyDataSlot);
  reader->AddMetadataSlot(key_check::kTagName, kKeyCheckSlot);
  return reader;
}

bool AddTapeBoundStages(ChainBuilder* chain, const std::shared_ptr<IOContext>& context,
                        const PrimaryProtocol::Request& request, uint32_t tape_word, bool reencrypt,
                        const CipherSecrets& keys, bool whole_blocks) {
  const uint32_t flags = request.flags();
  // Relies on a successful TargetKeys call for both the keys and the backup id.
  if (reencrypt) {
    CipherSecrets fresh = keys;
    fresh.backup_token = request.target().backup_info().backup_id();
    if (!AddStage(chain, new (std::nothrow) Reencryptor(context, keys, fresh), "Reencryptor"))
      return false;
  }
  // Compression can be changed on plain data only. Equal kinds in job and tape add no stage,
  // different kinds add a Decompressor and then a Compressor, and if just one side is compressed,
  // one of the two is enough. For example, a compressed job and an uncompressed tape add the
  // Decompressor alone.
  if (!(flags & kFlagSourceEncryption)) {
    const bool tape_compressed = (tape_word & kTapeCompressed) != 0;
    const bool job_compressed = (flags & kFlagCompress) != 0;
    const bool same_kind = (flags & kCompressionKindMask) == (tape_word & kCompressionKindMask);
    if (job_compressed && !(tape_compressed && same_kind) &&
        !AddStage(chain, new (std::nothrow) Decompressor(context, whole_blocks), "Decompressor"))
      return false;
    if (tape_compressed && !(job_compressed && same_kind) &&
        !AddStage(chain, new (std::nothrow) Compressor(context, CompressionMethod(tape_word)),
                  "Compressor"))
      return false;
  }
  // Comes last so that the hash covers the bytes in the form in which they go to tape, after any
  // re-encryption or change of compression.
  return AddStage(chain, new (std::nothrow) HashEvaluator(context), "HashEvaluator");
}

}  // namespace tape_chain

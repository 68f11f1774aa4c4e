// The stages that the disk and folder chains of a tape job place alike: the cipher stages,
// the change between the job's compression and the tape's, and the block channel's ends.
// What differs is passed in: the pair's number (its disk or folder number), whether the
// (de)compressors work on whole blocks (disk images) or on file data (folder images), and
// whether the channel carries the file metadata tag.
#pragma once

#include <cstdint>
#include <memory>

#include "PrimaryProtocol.pb.h"
#include "pipeline/channel_connector.h"
#include "pipeline/channel_reader.h"
#include "pipeline/encryption_stages.h"
#include "pipeline/io_context.h"
#include "tape/jobs/tape_chain_parts.h"

namespace tape_chain {

// Adds `stage` to the chain; false, with "Allocation failed <what>" logged, when it is null.
bool AddStage(ChainBuilder* chain, IOWorker* stage, const char* what);

// Front chain in digest-only mode: a type-18 request with source-side encryption needs a pair
// that the tape holds encrypted and decrypts it (`*encrypted` cleared). False when refused or
// not allocated (logged).
bool AddTapeDecryptor(ChainBuilder* chain, const std::shared_ptr<IOContext>& context,
                      const PrimaryProtocol::Request& request, uint32_t number,
                      const BuilderTexts& texts, bool* encrypted, bool folder_stream = false);

// Front chain towards the channel: the job's compression (unless the tape's is retained or the
// data is encrypted) and, for a type-19 request with source-side encryption that the target
// does not re-encrypt, the pair's encryption, or re-encryption under the backup id of data the
// tape holds encrypted. False when refused or not allocated (logged).
bool AddSendingStages(ChainBuilder* chain, const std::shared_ptr<IOContext>& context,
                      const PrimaryProtocol::Request& request, uint32_t number,
                      const BuilderTexts& texts, bool retain, bool encrypted,
                      bool folder_stream = false);

// Front chain's end: a ChannelWriter over `connector` (null: the request is refused) with the
// key tags, and with `file_metadata` the folder images' file metadata tag.
bool AddChannelWriter(ChainBuilder* chain, const std::shared_ptr<IOContext>& context,
                      ChannelConnector* connector, int index, uint16_t connections,
                      bool file_metadata);

// Back chain: whether a type-19 request re-encrypts on the target and, when it does, the keys of
// the target endpoint. False (logged, no status recorded) when they or the backup id are missing.
bool TargetKeys(const std::shared_ptr<IOContext>& context, const PrimaryProtocol::Request& request,
                uint32_t number, const BuilderTexts& texts, bool* reencrypt, CipherSecrets* keys);

// Back chain's head: a ChannelReader over `connector` with the key slots, and with
// `file_metadata` the file metadata slot first; null when not made (logged).
ChannelReader* AddChannelReader(ChainBuilder* chain, const std::shared_ptr<IOContext>& context,
                                ChannelConnector* connector, int index, uint16_t connections,
                                bool file_metadata);

// Back chain after the reader: re-encryption under the target's backup id, the change from
// the job's compression to the tape's (for plain data only) and the HashEvaluator. False
// when a stage was not allocated (logged).
bool AddTapeBoundStages(ChainBuilder* chain, const std::shared_ptr<IOContext>& context,
                        const PrimaryProtocol::Request& request, uint32_t tape_word, bool reencrypt,
                        const CipherSecrets& keys, bool whole_blocks);

}  // namespace tape_chain

// The job secrets of one disk or folder pair, as a request's endpoint carries them in its
// cipher parameters.
#pragma once

#include <cstdint>
#include <memory>

#include "pipeline/encryption_stages.h"
#include "pipeline/io_context.h"

namespace PrimaryProtocol {
class Request;
class Request_Endpoint;
}  // namespace PrimaryProtocol

// What the secrets of a pair lack, the first missing piece in the order they are looked up.
enum class SecretsGap { kNone, kMasterKey, kBackupToken, kDiskToken };

// The secrets of pair `number` (its disk or folder number): kNone when the master key, the backup
// token and the first token listed for the pair are all non-empty (then they are in `out`), else
// the first piece missing.
SecretsGap FindCipherSecretsGap(const PrimaryProtocol::Request_Endpoint& endpoint, uint32_t number,
                                CipherSecrets* out);

// As FindCipherSecretsGap: null when found, else what is missing, in words.
const char* FindCipherSecrets(const PrimaryProtocol::Request_Endpoint& endpoint, uint32_t number,
                              CipherSecrets* out);

// The secrets of pair `number` from the request's source endpoint (`source`) or its target
// endpoint, for the chain builder named `builder`. A missing endpoint or piece fails the chain:
// "<builder>: <reason>..." is logged, the bad-request status is recorded and the job's running
// flag is cleared, so that no other chain of the job goes on without it.
bool SecretsFor(const std::shared_ptr<IOContext>& context, const PrimaryProtocol::Request& request,
                bool source, uint32_t number, const char* builder, CipherSecrets* out);

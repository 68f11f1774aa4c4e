/*
 * Looks up the master key, backup token and disk token of one pair in a request endpoint and
 * copies them out together. FindCipherSecretsGap() does the search, FindCipherSecrets() puts its
 * result into words, and SecretsFor() picks the endpoint and turns any gap into a failed job.
 */
#include "pipeline/request_secrets.h"

#include "PrimaryProtocol.pb.h"
#include "common/logger.h"
#include "pipeline/chain_status.h"

SecretsGap FindCipherSecretsGap(const PrimaryProtocol::Request_Endpoint& endpoint, uint32_t number,
                                CipherSecrets* out) {
  if (!endpoint.has_cipher_params() || endpoint.cipher_params().master_key().empty())
    return SecretsGap::kMasterKey;
  const auto& params = endpoint.cipher_params();
  if (params.backup_token().empty()) return SecretsGap::kBackupToken;
  const std::string* token = nullptr;
  for (const auto& entry : params.disk_tokens()) {
    // The first entry with this number decides, even if its token is empty: a later duplicate
    // holding a token is not considered, and the result is kDiskToken.
    if (entry.disk_id() == number) {
      token = &entry.token();
      break;
    }
  }
  if (token == nullptr || token->empty()) return SecretsGap::kDiskToken;
  // `out` is written only once all three pieces are found, so a gap leaves it unchanged.
  out->master_key = params.master_key();
  out->backup_token = params.backup_token();
  out->disk_token = *token;
  return SecretsGap::kNone;
}

const char* FindCipherSecrets(const PrimaryProtocol::Request_Endpoint& endpoint, uint32_t number,
                              CipherSecrets* out) {
  switch (FindCipherSecretsGap(endpoint, number, out)) {
    case SecretsGap::kMasterKey:
      return "request does not contain a valid cipher-masterkey";
    case SecretsGap::kBackupToken:
      return "request does not contain a backup token";
    case SecretsGap::kDiskToken:
      return "request does not contain a disk token";
    case SecretsGap::kNone:
      break;
  }
  return nullptr;
}

bool SecretsFor(const std::shared_ptr<IOContext>& context, const PrimaryProtocol::Request& request,
                bool source, uint32_t number, const char* builder, CipherSecrets* out) {
  const bool has_endpoint = source ? request.has_source() : request.has_target();
  // This text stands when the chosen endpoint is absent, since the lookup is then not run.
  const char* problem = "invalid request";
  if (has_endpoint)
    problem = FindCipherSecrets(source ? request.source() : request.target(), number, out);
  if (problem == nullptr) return true;
  LOGGER_ERROR(context->logger, LogSource::RequestCheck, "%s: %s...", builder, problem);
  context->RecordFirstError(kStatusBadRequest);
  context->StopRunning();
  return false;
}

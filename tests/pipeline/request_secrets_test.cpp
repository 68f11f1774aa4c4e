// The secrets of a pair from a request's cipher parameters, and the refusal of a request that
// lacks one of them.
#include <gtest/gtest.h>

#include <functional>

#include "PrimaryProtocol.pb.h"
#include "pipeline/chain_status.h"
#include "pipeline/request_secrets.h"
#include "worker/progress_reporter.h"

namespace {

// Cipher parameters with tokens for pairs 3 (empty), 5 and 5 again.
void FullParams(PrimaryProtocol::Request_Endpoint* endpoint) {
  auto* params = endpoint->mutable_cipher_params();
  params->set_master_key("master");
  params->set_backup_token("backup");
  auto* empty = params->add_disk_tokens();
  empty->set_disk_id(3);
  auto* first = params->add_disk_tokens();
  first->set_disk_id(5);
  first->set_token("token-5");
  auto* second = params->add_disk_tokens();
  second->set_disk_id(5);
  second->set_token("later-5");
}

TEST(RequestSecrets, WhatIsMissingIsNamed) {
  using Edit = std::function<void(PrimaryProtocol::Request_Endpoint*)>;
  const struct {
    const char* what;
    Edit edit;
    uint32_t number;
    const char* reason;  // null: found
  } cases[] = {
      {"all there", nullptr, 5, nullptr},
      {"no cipher parameters",
       [](PrimaryProtocol::Request_Endpoint* e) { e->clear_cipher_params(); }, 5,
       "request does not contain a valid cipher-masterkey"},
      {"empty master key",
       [](PrimaryProtocol::Request_Endpoint* e) { e->mutable_cipher_params()->clear_master_key(); },
       5, "request does not contain a valid cipher-masterkey"},
      {"empty backup token",
       [](PrimaryProtocol::Request_Endpoint* e) {
         e->mutable_cipher_params()->set_backup_token("");
       },
       5, "request does not contain a backup token"},
      {"no token for the pair", nullptr, 4, "request does not contain a disk token"},
      {"empty token for the pair", nullptr, 3, "request does not contain a disk token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PrimaryProtocol::Request_Endpoint endpoint;
    FullParams(&endpoint);
    if (c.edit) c.edit(&endpoint);
    CipherSecrets secrets;
    const char* reason = FindCipherSecrets(endpoint, c.number, &secrets);
    if (c.reason == nullptr) {
      EXPECT_EQ(reason, nullptr);
      EXPECT_EQ(secrets.master_key, "master");
      EXPECT_EQ(secrets.backup_token, "backup");
      EXPECT_EQ(secrets.disk_token, "token-5");  // the first entry of the pair
    } else {
      ASSERT_NE(reason, nullptr);
      EXPECT_STREQ(reason, c.reason);
    }
  }
}

// A refusal records the bad-request status and clears the running flag that every chain of
// the job shares; the endpoint read is the side that was asked for.
TEST(RequestSecrets, ARefusalStopsEveryChainOfTheJob) {
  for (bool source : {true, false}) {
    for (bool complete : {true, false}) {
      SCOPED_TRACE(std::string(source ? "source" : "target") +
                   (complete ? ", complete" : ", missing"));
      PrimaryProtocol::Request request;
      // Only the other side carries the secrets when they are missing here.
      FullParams(complete == source ? request.mutable_source() : request.mutable_target());
      DiskProgress progress;
      RunFlag job_running{1};
      auto context = std::make_shared<IOContext>();
      context->logger = nullptr;
      context->progress = &progress;
      context->running = &job_running;
      CipherSecrets secrets;
      EXPECT_EQ(SecretsFor(context, request, source, 5, "Builder", &secrets), complete);
      EXPECT_EQ(progress.FirstError(), complete ? 0 : kStatusBadRequest);
      EXPECT_EQ(job_running.load() != 0, complete);
      if (complete) {
        EXPECT_EQ(secrets.disk_token, "token-5");
      }
    }
  }
}

}  // namespace

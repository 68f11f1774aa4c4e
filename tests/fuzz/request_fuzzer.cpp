// A management server's first request: read as the listener reads it (frame cap before
// authorisation), authorised by a keyed, a keyless and an open installation, routed, and
// checked by the rules the handlers apply. A request is only ever authorised with a token
// that is a prefix of its real MAC.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "PrimaryProtocol.pb.h"
#include "common/message_framing.h"
#include "fuzz_input.h"
#include "primary_constants.h"
#include "primary_rules.h"
#include "service/dispatch.h"
#include "service/key_bind.h"
#include "service/service_engine.h"
#include "support/mgmt_client.h"

namespace {

std::unique_ptr<KeyBind> FixedKey() {
  uint8_t b[kKeyBindLength];
  for (size_t i = 0; i < sizeof(b); ++i) b[i] = static_cast<uint8_t>(0x5A + i * 7);
  return std::unique_ptr<KeyBind>(new KeyBind(b, sizeof(b)));
}

struct Installations {
  Installations() : keyed(nullptr, "id", ""), keyless(nullptr, "id", ""), open(nullptr, "id", "") {
    // Each engine listens on a free port for the life of the program; nobody connects.
    if (keyed.Init(0, FixedKey()) != 0 || keyless.Init(0, nullptr) != 0) abort();
    open.SetAllowUnauthenticated(true);
    if (open.Init(0, nullptr) != 0) abort();
    key = FixedKey();
  }
  ServiceEngine keyed, keyless, open;
  std::unique_ptr<KeyBind> key;
};

Installations& Engines() {
  static Installations* engines = new Installations();
  return *engines;
}

void ApplyRules(const PrimaryProtocol::Request& request) {
  std::string text;
  CheckPairNames(request, &text);
  IsFileBasedJob(request);
  JobKey(request);
  CipherStoreKey(request.id());
  for (const PrimaryProtocol::Request_Endpoint* end : {&request.source(), &request.target()}) {
    ClassifyRawSource(*end);
    IsFolderTarget(*end);
    if (end->has_java()) {
      CheckJarName(end->java().jar());
      CheckJvmOptions(end->java().jvm_options(), &text);
    }
    if (end->has_cipher_params()) {
      PrimaryProtocol::Request_Endpoint restored;
      if (!RestoreCipherParams(SerializeCipherParams(end->cipher_params()), &restored))
        __builtin_trap();
      ChainCipherTexts texts;
      for (const auto& pair : request.disks()) GetChainCipherTexts(*end, pair.disk_id(), &texts);
    }
  }
  for (const auto& pair : request.disks()) {
    EffectiveConnections(pair);
    DiskTotalSectors(pair);
    SpaceWatchdogEnabled(pair);
  }
  for (const auto& folder : request.folders()) BuildPipeName(request.id(), folder.id(), &text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Installations& e = Engines();
  fuzz::Cursor in(data, size);
  const uint8_t choice = in.Byte();
  const bool loopback = choice & 1;
  const bool sign = choice & 2;

  fuzz::PlaybackChannel channel(in.Rest(), in.RestSize(), 0);
  MessageReader reader(&channel);
  PrimaryProtocol::Request request;
  if (ReadDelimitedMessage(&reader, &request, kFramePreAuthMaxLength) != 0) return 0;
  if (sign) mgmt::SignRequest(*e.key, &request);

  const uint32_t keyed = e.keyed.AuthorizeRequest(request, loopback);
  const uint32_t keyless = e.keyless.AuthorizeRequest(request, loopback);
  e.open.AuthorizeRequest(request, loopback);
  const bool complete = request.has_id() && request.has_type();
  if (keyed == kAuthOk) {
    const std::string mac = mgmt::RequestToken(*e.key, request);
    const std::string& token = request.token();
    if (!complete || token.size() < kMinTokenLength || mac.compare(0, token.size(), token) != 0)
      __builtin_trap();
  }
  // A keyless installation that is not opened by its setting only takes its own processes'
  // attach requests, whose tokens come from a key made for this run.
  if (keyless == kAuthOk && request.type() != kAttachCommand) __builtin_trap();
  if (sign && complete && request.type() != kAttachCommand && keyed != kAuthOk &&
      !(request.type() == kExecuteCommand && keyed == kAuthIncomplete)) {
    __builtin_trap();
  }

  FindDispatchEntry(request, BuildFlavour::Linux());
  FindDispatchEntry(request, BuildFlavour::Windows());
  IsBarePing(request);
  IsFlrType(request.type());
  ApplyRules(request);
  return 0;
}

// Both halves of the block channel's connection handshake against a peer that sends anything:
// the listening side reads the handshake packet, the connecting side the answer. The listener
// only accepts its own token and then answers with exactly one reply record.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_input.h"
#include "pipeline/channel_client_connector.h"
#include "pipeline/channel_format.h"
#include "pipeline/channel_server_connector.h"

namespace cf = channel_format;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Cursor in(data, size);
  const uint8_t choice = in.Byte();
  const size_t step = choice % 31;  // 0: whole reads
  const size_t token_length = 1 + in.Byte() % cf::kMaxTokenLength;
  const std::string token(token_length, 'k');

  auto context = std::make_shared<IOContext>();
  context->logger = nullptr;
  context->wait_timeout_ms = 1;
  RunFlag run{1};
  if (choice & 0x80) {
    ClientConnector client(context, nullptr, kBufferModeLeave, "127.0.0.1", 1, false, "");
    client.SetToken(token.data(), token.size());
    fuzz::PlaybackChannel peer(in.Rest(), in.RestSize(), step);
    client.Handshake(&peer, &run);
    if (peer.written.size() != cf::kHandshakeSize + token.size()) __builtin_trap();
  } else {
    ServerConnector server(context, "", 0, 0, 1, kBufferModeLeave);
    server.poll_period_ms = 1;
    server.SetToken(token.data(), token.size());
    fuzz::PlaybackChannel peer(in.Rest(), in.RestSize(), step);
    const bool accepted = server.Handshake(&peer, &run);
    if (accepted) {
      const uint8_t* sent = in.Rest();
      if (in.RestSize() < cf::kHandshakeSize + token.size() ||
          std::string(reinterpret_cast<const char*>(sent + cf::kHandshakeToken), token.size()) !=
              token ||
          peer.written.size() != cf::kReplySize) {
        __builtin_trap();
      }
    } else if (!peer.written.empty()) {
      __builtin_trap();
    }
  }
  return 0;
}

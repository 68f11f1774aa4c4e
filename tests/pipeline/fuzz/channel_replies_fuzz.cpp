// The sending stage of the block channel on one connection whose peer answers with any bytes,
// in pieces of any size: the replies to the blocks it sends, to its keepalive and its finish.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/playback_connector.h"
#include "pipeline/channel_connector.h"
#include "pipeline/channel_writer.h"
#include "pipeline/io_block.h"

namespace {

using fuzz::PlaybackConnector;

// The pool the blocks return to; it frees them when it goes (the writer frees those it holds).
class BlockHome : public IOWorker {
 public:
  using IOWorker::IOWorker;
  int Run() override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Cursor in(data, size);
  const size_t step = in.Byte() % 67;  // 0: whole reads
  const size_t blocks = in.Byte() % 4;

  auto context = std::make_shared<IOContext>();
  context->logger = nullptr;
  context->sectors_per_block = 1;
  context->wait_timeout_ms = 1;
  context->idle_timeout_s = 1;
  context->connection_retry_limit = 1;
  BlockHome home(context);
  {
    auto* connector = new PlaybackConnector(context, in.Rest(), in.RestSize(), step);
    ChannelWriter writer(context, connector, 0, 1);
    writer.AddMetadataName("KEY_DATA");
    for (size_t i = 0; i < blocks; ++i) {
      IOBlock* b = IOBlock::Create(context->sectors_per_block, context->sector_size, &home);
      if (b == nullptr) break;
      b->index = i * 8;
      b->length = b->capacity;
      b->uncompressed_length = b->capacity;
      if (i == 1) b->SetTag("KEY_DATA", "key", 3);
      writer.Push(b);
    }
    writer.EndInput();
    writer.Run();
  }
  return 0;
}

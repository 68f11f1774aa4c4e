// The receiving stage of the block channel on one connection that delivers any bytes, in
// pieces of any size: packet headers, metadata entries and payloads. Blocks it passes on come
// straight back to its pool, as a sink would return them.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/playback_connector.h"
#include "pipeline/channel_connector.h"
#include "pipeline/channel_reader.h"

namespace {

using fuzz::PlaybackConnector;

class ReturningSink : public IOWorker {
 public:
  using IOWorker::IOWorker;
  void Push(IOBlock* block) override { IOBlock::Release(block); }
  int Run() override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Cursor in(data, size);
  const size_t step = in.Byte() % 67;  // 0: whole reads

  auto context = std::make_shared<IOContext>();
  context->logger = nullptr;
  context->sectors_per_block = 8;
  context->initial_pool_size = 2;
  context->max_pool_size = 2;
  context->wait_timeout_ms = 1;
  context->pool_grow_wait_us = 1000;
  context->connection_retry_limit = 1;
  auto* connector = new PlaybackConnector(context, in.Rest(), in.RestSize(), step);
  ChannelReader reader(context, connector, 0, 1);
  reader.AddMetadataSlot("md5", 16);
  reader.AddMetadataSlot("sha1", 20);
  reader.SetNext(new ReturningSink(context));
  reader.Run();
  return 0;
}

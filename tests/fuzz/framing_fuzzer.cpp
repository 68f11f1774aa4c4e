// Length-prefixed message frames as a peer may send them, in pieces of any size: every frame
// read whole must survive a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "PrimaryProtocol.pb.h"
#include "common/message_framing.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Cursor in(data, size);
  const size_t step = in.Byte() % 17;  // 0: whole reads
  const bool capped = in.Byte() & 1;   // the cap a listener uses before authorisation
  const uint32_t max = capped ? kFramePreAuthMaxLength : kFrameMaxLength;

  {
    fuzz::PlaybackChannel peek(in.Rest(), in.RestSize(), step);
    PrimaryProtocol::Request request;
    const uint32_t rc = PeekDelimitedRequest(&peek, &request);
    // A peek that passes names a request that has both fields, and it consumed nothing: a
    // frame that fits the peek window reads back with the same id and type.
    if (rc == 0 && (!request.has_id() || !request.has_type())) __builtin_trap();
    if (rc == 0 && step == 0 && in.RestSize() <= 1024) {
      MessageReader whole(&peek);
      PrimaryProtocol::Request read;
      if (ReadDelimitedMessage(&whole, &read) == 0 &&
          (read.id() != request.id() || read.type() != request.type()))
        __builtin_trap();
    }
  }

  fuzz::PlaybackChannel channel(in.Rest(), in.RestSize(), step);
  MessageReader reader(&channel, 64);
  for (int frames = 0; frames < 64; ++frames) {
    PrimaryProtocol::Request request;
    const uint32_t rc = ReadDelimitedMessage(&reader, &request, max);
    if (rc != 0) break;
    reader.Reset();

    fuzz::PlaybackChannel sink(nullptr, 0, 0);
    if (WriteDelimitedMessage(&sink, request, 0) != 0) continue;
    fuzz::PlaybackChannel back(reinterpret_cast<const uint8_t*>(sink.written.data()),
                               sink.written.size(), 0);
    MessageReader again(&back);
    PrimaryProtocol::Request copy;
    if (ReadDelimitedMessage(&again, &copy) != 0) __builtin_trap();
    if (copy.SerializePartialAsString() != request.SerializePartialAsString()) __builtin_trap();
  }
  return 0;
}

#pragma once
// Length-prefixed protobuf messages on a byte channel.
//
// Frame: varint32 length N (1 <= N <= kFrameMaxLength), then N bytes of one
// serialized message; frames follow one another with nothing between them.

#include <cstddef>
#include <cstdint>

namespace google {
namespace protobuf {
class MessageLite;
}
}  // namespace google

class BufferBackedStream;
class DataChannel;

constexpr uint32_t kFrameMaxLength = 0x4000000;      // 64 MiB
constexpr uint32_t kFrameMaxHeader = 5;              // bytes of a varint32
constexpr uint32_t kFramePreAuthMaxLength = 262144;  // cap before a request is authorised
constexpr uint32_t kFramePeekIncomplete = 5;         // a peeked request lacks its id or type

// The state of one framed message being read. The bytes of a frame are
// collected whole before they are parsed, so a read that stops early (11) can
// be continued without losing or over-reading anything.
class MessageReader {
 public:
  // Socket stream over the channel (not owned) with an owned buffer.
  explicit MessageReader(DataChannel* channel, size_t capacity = 4096);
  // Socket stream over a caller's buffer (not owned).
  MessageReader(DataChannel* channel, uint8_t* buffer, size_t capacity);
  // Takes ownership of an existing stream (file form, for example).
  explicit MessageReader(BufferBackedStream* stream);
  ~MessageReader();
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  // Forgets the current frame; call after every message read with 0.
  void Reset();
  bool Started() const { return started_; }
  uint32_t Length() const { return length_; }
  // Bytes of the current frame collected so far (header excluded).
  size_t Collected() const;

  BufferBackedStream* Stream() const { return stream_; }
  // Buffered bytes behind the last frame (before switching to raw data).
  bool HasBufferedData() const;
  bool PeekBuffered(const void** data, int* size) const;

 private:
  friend uint32_t ReadDelimitedMessage(MessageReader*, google::protobuf::MessageLite*, uint32_t);

  BufferBackedStream* stream_ = nullptr;
  bool started_ = false;
  bool complete_ = false;
  uint32_t length_ = 0;
  uint8_t header_[kFrameMaxHeader] = {};
  uint32_t header_size_ = 0;
  uint8_t* body_ = nullptr;
  size_t body_size_ = 0;
  size_t body_capacity_ = 0;
};

// Reads one frame and merges it into message. Returns 0 for a whole message;
// 11 when the peer sent no data for the stream's wait (call again with the
// same reader to continue); 32 when the peer closed or the file ended before
// the frame was whole; 22 for no stream, a length of 0 or above max_length
// (which is capped at kFrameMaxLength), or bytes that do not parse; 12 when
// the frame cannot be buffered; else the channel's code.
uint32_t ReadDelimitedMessage(MessageReader* reader, google::protobuf::MessageLite* message,
                              uint32_t max_length = kFrameMaxLength);

// A writer waits this long in total for a channel that accepts nothing.
constexpr uint32_t kFrameWriteStallMs = 300000;

// Writes one frame. Returns 0 when every byte was sent; 12 when the frame
// cannot be allocated or serialized; 22 for an empty message (a length-0
// frame, which readers refuse), a message above kFrameMaxLength or no channel; 11 when the channel
// accepted nothing for stall_ms; else the channel's code.
uint32_t WriteDelimitedMessage(DataChannel* channel, const google::protobuf::MessageLite& message,
                               uint32_t stall_ms = kFrameWriteStallMs);

// As WriteDelimitedMessage, but builds the frame in the caller's buffer when
// it fits into capacity.
uint32_t WriteDelimitedStatus(DataChannel* channel, const google::protobuf::MessageLite& message,
                              uint8_t* buffer, size_t capacity,
                              uint32_t stall_ms = kFrameWriteStallMs);

// Looks at the start of the next frame without consuming it and parses what
// fits into 1024 bytes into message (cleared first). 0 once that parse ran,
// whatever it found; 11 when nothing is there yet; 32 when the peer closed; 5
// when the peek failed.
uint32_t PeekDelimitedFrame(DataChannel* channel, google::protobuf::MessageLite* message);

// PeekDelimitedFrame for a request: 0 only when the parsed request has its id
// (field 1) and its type (field 2); bytes that merely carry those tags with
// another wire type are not the fields. Else as PeekDelimitedFrame, 5 for a
// request without them.
template <class Request>
uint32_t PeekDelimitedRequest(DataChannel* channel, Request* request) {
  const uint32_t rc = PeekDelimitedFrame(channel, request);
  if (rc != 0) return rc;
  return request->has_id() && request->has_type() ? 0 : kFramePeekIncomplete;
}

/*
 * Carries length-prefixed protobuf messages over a DataChannel. Writing builds prefix and body in
 * one contiguous block and hands it to a send loop that copes with partial writes and waits out a
 * full channel. Reading keeps its progress in a MessageReader, so a call that ends early can be
 * repeated with the same reader and resumes at the byte where it stopped. A complete frame is
 * parsed straight from the stream's buffer or gathered in the reader's own body buffer. Peeking
 * works on the channel itself and touches no reader.
 */
#include "common/message_framing.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message_lite.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/buffered_stream.h"
#include "common/data_channel.h"
#include "platform/env.h"

using google::protobuf::MessageLite;
using google::protobuf::io::CodedInputStream;
using google::protobuf::io::CodedOutputStream;

namespace {

constexpr uint32_t kCodeOk = 0;
constexpr uint32_t kCodeNoMemory = ENOMEM;  // 12
constexpr uint32_t kCodeInvalid = EINVAL;   // 22
constexpr uint32_t kCodeFailed = EIO;       // 5
constexpr size_t kPeekBytes = 1024;
constexpr uint32_t kWriteRetryMs = 50;

// Parses exactly n bytes; false when they are not one well-formed message.
bool ParseFrame(const uint8_t* data, uint32_t n, MessageLite* message) {
  CodedInputStream in(data, static_cast<int>(n));
  if (!message->MergePartialFromCodedStream(&in)) return false;
  // Both checks are needed because a merge can succeed and still stop early, at an end-group tag
  // for example, with bytes left unread.
  return in.ConsumedEntireMessage() && in.CurrentPosition() == static_cast<int>(n);
}

// The code a stream failure reports; a stream that failed without a code
// still must not pass for success.
uint32_t StreamError(const BufferBackedStream* stream) {
  uint32_t err = stream->LastError();
  return err != 0 ? err : kChannelWouldBlock;
}

// Counts only the sleeps between refused writes and restarts the count whenever bytes are
// accepted. With stall_ms 100, a channel that keeps refusing gets three attempts, at 0, 50 and 100
// counted milliseconds. After a failure part of the frame may already be out, so the channel is no
// longer at a frame boundary.
uint32_t SendAll(DataChannel* channel, const uint8_t* data, size_t size, uint32_t stall_ms) {
  Env* env = Env::Current();
  uint32_t stalled_ms = 0;
  while (size > 0) {
    int64_t n = channel->Write(data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      stalled_ms = 0;
      continue;
    }
    uint32_t err = channel->LastError(n);
    if (err == kChannelInterrupted) continue;
    if (err != kChannelWouldBlock && err != EWOULDBLOCK) return err != 0 ? err : kCodeFailed;
    // A peer that takes nothing for the whole stall limit is gone.
    if (stalled_ms >= stall_ms) return kChannelWouldBlock;
    env->SleepMillis(kWriteRetryMs);
    stalled_ms += kWriteRetryMs;
  }
  return kCodeOk;
}

uint32_t WriteFrame(DataChannel* channel, const MessageLite& message, uint8_t* buffer,
                    size_t capacity, uint32_t stall_ms) {
  if (channel == nullptr) return kCodeInvalid;
  size_t n = message.ByteSizeLong();
  // Readers refuse an empty frame and anything longer; do not send what cannot arrive.
  if (n == 0 || n > kFrameMaxLength) return kCodeInvalid;
  // The prefix size depends on n: a 300-byte message needs 2 bytes for it, so total is 302.
  size_t header = CodedOutputStream::VarintSize32(static_cast<uint32_t>(n));
  size_t total = header + n;
  uint8_t* frame = buffer;
  bool allocated = false;
  if (frame == nullptr || total > capacity) {
    frame = new (std::nothrow) uint8_t[total];
    if (frame == nullptr) return kCodeNoMemory;
    allocated = true;
  }
  CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(n), frame);
  uint32_t rc = kCodeOk;
  if (!message.SerializePartialToArray(frame + header, static_cast<int>(n))) {
    rc = kCodeNoMemory;
  } else {
    rc = SendAll(channel, frame, total, stall_ms);
  }
  if (allocated) delete[] frame;
  return rc;
}

}  // namespace

// ---- MessageReader ----

MessageReader::MessageReader(DataChannel* channel, size_t capacity)
    : stream_(new (std::nothrow) BufferBackedSocketStream(channel, capacity)) {}

MessageReader::MessageReader(DataChannel* channel, uint8_t* buffer, size_t capacity)
    : stream_(new (std::nothrow) BufferBackedSocketStream(channel, buffer, capacity)) {}

MessageReader::MessageReader(BufferBackedStream* stream) : stream_(stream) {}

MessageReader::~MessageReader() {
  delete stream_;
  std::free(body_);
}

// Keeps body_ and its capacity for the next frame and leaves the stream where it is. Called in
// mid-frame, it drops the collected part, and the remaining body bytes would then be read as a new
// prefix.
void MessageReader::Reset() {
  started_ = false;
  complete_ = false;
  length_ = 0;
  header_size_ = 0;
  body_size_ = 0;
}

size_t MessageReader::Collected() const { return body_size_; }

bool MessageReader::HasBufferedData() const { return stream_ != nullptr && !stream_->IsConsumed(); }

bool MessageReader::PeekBuffered(const void** data, int* size) const {
  if (stream_ == nullptr) {
    *data = nullptr;
    *size = 0;
    return false;
  }
  return stream_->PeekBuffered(data, size);
}

// ---- framing ----

uint32_t ReadDelimitedMessage(MessageReader* reader, MessageLite* message, uint32_t max_length) {
  if (reader == nullptr || message == nullptr || reader->stream_ == nullptr) return kCodeInvalid;
  if (max_length > kFrameMaxLength) max_length = kFrameMaxLength;
  BufferBackedStream* stream = reader->stream_;
  // A caller that did not reset after a whole message starts a new frame.
  if (reader->complete_) reader->Reset();

  const void* data = nullptr;
  int size = 0;

  // The length prefix, collected byte by byte so a pause inside it loses nothing.
  while (!reader->started_) {
    if (!stream->Next(&data, &size)) return StreamError(stream);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    int used = 0;
    bool done = false;
    while (used < size && !done) {
      uint8_t b = p[used++];
      reader->header_[reader->header_size_++] = b;
      // A clear high bit marks the last prefix byte. The length 300 arrives as AC 02: AC
      // continues, 02 ends, and the loop below yields 0x2C + (2 << 7) = 44 + 256 = 300.
      if ((b & 0x80) == 0) {
        done = true;
      } else if (reader->header_size_ == kFrameMaxHeader) {
        stream->BackUp(size - used);
        reader->header_size_ = 0;
        return kCodeInvalid;
      }
    }
    stream->BackUp(size - used);
    if (!done) continue;
    // Five bytes carry up to 35 bits, so the sum is kept in 64 bits: an oversized value then meets
    // the limit check instead of wrapping into a small one.
    uint64_t length = 0;
    for (uint32_t i = 0; i < reader->header_size_; ++i)
      length |= static_cast<uint64_t>(reader->header_[i] & 0x7F) << (7 * i);
    reader->header_size_ = 0;
    // The prefix is already consumed here. After this refusal the stream stands at the refused
    // body, not at a frame start, so reading on would take body bytes for a length.
    if (length == 0 || length > max_length) return kCodeInvalid;
    reader->length_ = static_cast<uint32_t>(length);
    reader->started_ = true;
    reader->body_size_ = 0;
  }

  const uint32_t length = reader->length_;
  while (reader->body_size_ < length) {
    // An early return leaves started_, length_ and body_size_ as they are, so the next call skips
    // the prefix loop and continues copying here.
    if (!stream->Next(&data, &size)) return StreamError(stream);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (reader->body_size_ == 0 && static_cast<uint32_t>(size) >= length) {
      // The whole frame is buffered: parse it in place.
      stream->BackUp(size - static_cast<int>(length));
      // Set before the parse, so a frame that does not parse still counts as finished and the next
      // call starts on the one behind it.
      reader->complete_ = true;
      return ParseFrame(p, length, message) ? kCodeOk : kCodeInvalid;
    }
    size_t want = length - reader->body_size_;
    size_t take = static_cast<size_t>(size) < want ? static_cast<size_t>(size) : want;
    if (reader->body_size_ + take > reader->body_capacity_) {
      // Grow with what has arrived, not with what the peer announced.
      size_t cap = reader->body_capacity_ ? reader->body_capacity_ : 16384;
      while (cap < reader->body_size_ + take) cap *= 2;
      if (cap > length) cap = length;
      // For a 100000-byte frame arriving in small chunks the capacity goes 16384, 32768, 65536,
      // 100000. Capping at length is enough because body_size_ + take never exceeds it.
      void* grown = std::realloc(reader->body_, cap);
      if (grown == nullptr) {
        // The old block stays valid after a failed realloc, and giving the whole chunk back lets a
        // later call retry from the same byte.
        stream->BackUp(size);
        return kCodeNoMemory;
      }
      reader->body_ = static_cast<uint8_t*>(grown);
      reader->body_capacity_ = cap;
    }
    std::memcpy(reader->body_ + reader->body_size_, p, take);
    reader->body_size_ += take;
    stream->BackUp(size - static_cast<int>(take));
  }
  reader->complete_ = true;
  return ParseFrame(reader->body_, length, message) ? kCodeOk : kCodeInvalid;
}

uint32_t WriteDelimitedMessage(DataChannel* channel, const MessageLite& message,
                               uint32_t stall_ms) {
  return WriteFrame(channel, message, nullptr, 0, stall_ms);
}

uint32_t WriteDelimitedStatus(DataChannel* channel, const MessageLite& message, uint8_t* buffer,
                              size_t capacity, uint32_t stall_ms) {
  return WriteFrame(channel, message, buffer, capacity, stall_ms);
}

uint32_t PeekDelimitedFrame(DataChannel* channel, MessageLite* message) {
  if (channel == nullptr || message == nullptr) return kCodeFailed;
  uint8_t buf[kPeekBytes];
  int64_t n;
  for (;;) {
    n = channel->Peek(buf, sizeof(buf));
    if (n > 0) break;
    if (n == 0) return kChannelPeerClosed;
    uint32_t err = channel->LastError(n);
    if (err == kChannelInterrupted) continue;
    if (err == kChannelWouldBlock || err == EWOULDBLOCK) return kChannelWouldBlock;
    return kCodeFailed;
  }
  // The limit taken from the prefix keeps the parser out of a following frame: with a 10-byte
  // message in a 40-byte peek, parsing stops after byte 11.
  CodedInputStream in(buf, static_cast<int>(n));
  uint32_t length = 0;
  if (in.ReadVarint32(&length))
    in.PushLimit(static_cast<int>(length > kFrameMaxLength ? kFrameMaxLength : length));
  message->Clear();
  // A frame longer than the peek ends the parse early: the fields before the cut still count.
  message->MergePartialFromCodedStream(&in);
  return kCodeOk;
}

// Bytes of a block-channel connection. Every integer is big-endian; nothing is padded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/coding.h"

namespace channel_format {

// ---- Connection handshake, connecting side -> listening side ----
// u32 word (command 1 in bits 29-31 | total length in bits 0-24) | u16 version | u16 token length |
// u64 sender's rate in bytes/s | 10 zero bytes | token
constexpr size_t kHandshakeSize = 26;  // header without the token
constexpr size_t kMaxTokenLength = 64;
constexpr size_t kMaxHandshakeSize = 90;  // header + longest token
constexpr uint16_t kVersion = 1;
constexpr size_t kHandshakeVersion = 4;      // u16
constexpr size_t kHandshakeTokenLength = 6;  // u16
constexpr size_t kHandshakeRate = 8;         // u64
constexpr size_t kHandshakeToken = 26;       // token bytes

// ---- Block header, writer -> reader, opens every packet ----
// u32 word | u64 sequence | u64 block index | u32 uncompressed length | u16 metadata length
constexpr size_t kHeaderSize = 26;
constexpr size_t kHeaderSequence = 4;         // u64
constexpr size_t kHeaderBlockIndex = 12;      // u64
constexpr size_t kHeaderUncompressed = 20;    // u32
constexpr size_t kHeaderMetadataLength = 24;  // u16

// Word bits: length 0-24 | zero 25 | compression 26-27 | encrypted 28 | command 29-31
constexpr uint32_t kLengthMask = 0x1FFFFFF;  // also the longest packet
constexpr uint32_t kZeroBit = 1u << 25;
constexpr uint32_t kCompressionShift = 26;
constexpr uint32_t kCompressionMask = 3;
constexpr uint32_t kEncryptedBit = 1u << 28;
constexpr uint32_t kCommandShift = 29;
constexpr uint32_t kCommandMask = 7;

// Commands (word bits 29-31).
constexpr uint32_t kCommandData = 0;       // block packet, more follow
constexpr uint32_t kCommandHandshake = 1;  // only in the handshake
constexpr uint32_t kCommandKeepalive = 2;  // header only
constexpr uint32_t kCommandFinish = 3;     // last block packet, or header only: no more blocks
constexpr uint32_t kCommandCancel = 4;     // header only: the writer's chain stopped

// Header-only command words.
constexpr uint32_t kKeepaliveWord = 0x4000001A;
constexpr uint32_t kFinishWord = 0x6000001A;
constexpr uint32_t kCancelWord = 0x8000001A;

// ---- Metadata entry, repeated to fill the metadata length ----
// u16 entry length (3 + name + value) | u8 name length | name | value
constexpr size_t kEntryHeaderSize = 3;
constexpr size_t kMaxMetadataLength = 65535;
// A zero block without payload or other metadata would make a 26-byte packet, which reads as a
// command: it carries this empty entry instead (7 bytes; 33 bytes on the wire in all).
constexpr char kZeroEntryName[] = "ZERO";

// ---- Reply, reader -> writer, exactly 28 bytes ----
// u32 word (type 28-31 | code 12-27 | 28 in 0-11) | u64 committed | u64 written sectors | u64 next
// index
constexpr size_t kReplySize = 28;
constexpr size_t kReplyCommitted = 4;   // u64
constexpr size_t kReplyWritten = 12;    // u64
constexpr size_t kReplyNextIndex = 20;  // u64
constexpr uint32_t kReplyLengthMask = 0xFFF;
constexpr uint32_t kReplyCodeShift = 12;
constexpr uint32_t kReplyCodeMask = 0xFFFF;
constexpr uint32_t kReplyTypeShift = 28;

// Reply types (word bits 28-31).
constexpr uint32_t kReplyAck = 1;
constexpr uint32_t kReplyFinished = 2;
constexpr uint32_t kReplyQueueBlocked = 3;
constexpr uint32_t kReplyDegrade = 4;
constexpr uint32_t kReplyHandshakeDone = 14;
constexpr uint32_t kReplyError = 15;

// ---- Codes the channel stages record as a chain's first error ----
constexpr uint16_t kCodeInvalidStage = 1;  // bad chain position or unframeable block
constexpr uint16_t kCodeNoMemory = 2;
constexpr uint16_t kCodeCancelled = 3;
constexpr uint16_t kCodeCorruptedReply = 0x1004;  // writer
constexpr uint16_t kCodeAckMismatch = 0x1006;     // writer: blocks lost
constexpr uint16_t kCodeRegistry = 0x2001;        // reader
constexpr uint16_t kCodeReaderNoMemory = 0x2002;  // reader
constexpr uint16_t kCodeProtocol = 0x2004;        // reader: protocol violation
constexpr uint16_t kCodeLostBlock = 0x2006;       // reader: a sequence number is missing
constexpr uint16_t kCodeConnect = 0x201E;  // both: connector preparation or every attempt failed
constexpr uint16_t kCodeSendRetries = 0x2020;  // writer: block send retries exceeded
constexpr uint16_t kPeerCodeMark = 0x1000;     // or-ed into a peer's code whose bits 12-15 are 0

// Block flag value <-> compression field.
inline uint32_t CompressionField(uint32_t block_flags) {
  switch (block_flags & 14) {
    case 2:
      return 1;
    case 4:
      return 2;
    case 6:
      return 3;
    default:
      return 0;
  }
}
inline uint32_t CompressionFlags(uint32_t field) {
  static const uint32_t kFlags[4] = {0, 2, 4, 6};
  return kFlags[field & kCompressionMask];
}

// A peer's error code as it becomes this side's chain error.
inline uint16_t PeerCode(uint16_t code) {
  return (code & 0xF000) == 0 ? (code | kPeerCodeMark) : code;
}

// Record fields are big-endian; the channel files use these names.
inline void PutU16(uint8_t* p, uint16_t v) { StoreBe16(p, v); }
inline void PutU32(uint8_t* p, uint32_t v) { StoreBe32(p, v); }
inline void PutU64(uint8_t* p, uint64_t v) { StoreBe64(p, v); }
inline uint16_t GetU16(const uint8_t* p) { return LoadBe16(p); }
inline uint32_t GetU32(const uint8_t* p) { return LoadBe32(p); }
inline uint64_t GetU64(const uint8_t* p) { return LoadBe64(p); }

// Reply record with its counters.
inline void EncodeReply(uint8_t* out, uint32_t type, uint16_t code, uint64_t committed,
                        uint64_t written, uint64_t next_index) {
  PutU32(out,
         (type << kReplyTypeShift) | (uint32_t(code) << kReplyCodeShift) | uint32_t(kReplySize));
  PutU64(out + kReplyCommitted, committed);
  PutU64(out + kReplyWritten, written);
  PutU64(out + kReplyNextIndex, next_index);
}

// Header-only command packet.
inline void EncodeCommand(uint8_t* out, uint32_t word) {
  for (size_t i = 0; i < kHeaderSize; ++i) out[i] = 0;
  PutU32(out, word);
}

// Largest block (bytes) a packet can carry next to a full metadata area.
constexpr uint64_t kMaxBlockBytes = kLengthMask - kHeaderSize - kMaxMetadataLength;

}  // namespace channel_format

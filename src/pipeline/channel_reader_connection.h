// A receiving connection of a ChannelReader: the packet it is reading and the state it is in.
// Shared by the reader's stage and connection files only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <thread>

#include "common/data_channel.h"
#include "pipeline/channel_format.h"
#include "pipeline/channel_reader.h"
#include "pipeline/io_block.h"

// What a connection does next; each state has a function of its own.
enum class ChannelReader::State {
  kWait,      // waits for input, or for the next reply to fall due
  kReply,     // sends an Ack (QueueBlocked while it waits for a block)
  kStatus,    // sends the final Finished or Degrade
  kHeader,    // reads a packet header
  kBlock,     // takes a pool block for the packet
  kMetadata,  // reads the metadata entries into the block's tags
  kPayload,   // reads the payload and pushes the block down the chain
  kFinish,    // after the finish: waits for the blocks to come home and the chain's result
};

struct ChannelReader::Connection {
  uint32_t index = 0;
  std::thread thread;
  DataChannel* channel = nullptr;
  bool finish_received = false;
  bool status_sent = false;
  bool error_sent = false;
  bool last = false;
  bool early = false;
  uint64_t last_activity_ms = 0;
  uint64_t last_reply_ms = 0;
  uint64_t idle_ms = 0;   // no traffic for this long ends the connection
  uint64_t reply_ms = 0;  // an Ack at least this often
  State state = State::kWait;
  State resume = State::kWait;  // where a wait or a reply goes back to
  // The packet being read.
  uint8_t header[channel_format::kHeaderSize];
  size_t header_got = 0;
  uint32_t word = 0;
  IOBlock* block = nullptr;
  size_t metadata_length = 0;
  size_t metadata_got = 0;
  size_t payload_length = 0;
  size_t payload_got = 0;
  uint64_t tick = 0;
};

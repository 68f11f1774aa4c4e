#pragma once
// Framed send and receive of the control messages (PrimaryProtocol::Request and
// PrimaryProtocol::Status) on a byte channel. Required fields are never tested: what arrives
// is what the caller gets, unknown fields included, and is relayed as it came.

#include <cstddef>
#include <cstdint>
#include <string>

#include "PrimaryProtocol.pb.h"
#include "common/message_framing.h"

class DataChannel;

// Writes one request frame. Codes as WriteDelimitedMessage.
uint32_t SendRequest(DataChannel* channel, const PrimaryProtocol::Request& request,
                     uint32_t stall_ms = kFrameWriteStallMs);

// Writes one status frame, built in the caller's buffer when one is given and the frame fits.
// Codes as WriteDelimitedStatus.
uint32_t SendStatus(DataChannel* channel, const PrimaryProtocol::Status& status,
                    uint8_t* buffer = nullptr, size_t capacity = 0,
                    uint32_t stall_ms = kFrameWriteStallMs);

// Sends {id, state} and, when code is not 0, the code.
uint32_t SendStatusReport(DataChannel* channel, const std::string& id,
                          PrimaryProtocol::StatusState state, uint32_t code = 0,
                          uint32_t stall_ms = kFrameWriteStallMs);

// Reads the next request frame into *request, which holds exactly that message on 0 (it is
// cleared before the frame is merged). 11 leaves the frame pending: call again with the same
// reader. Other codes as ReadDelimitedMessage.
uint32_t ReceiveRequest(MessageReader* reader, PrimaryProtocol::Request* request,
                        uint32_t max_length = kFrameMaxLength);

// As ReceiveRequest, for a status.
uint32_t ReceiveStatus(MessageReader* reader, PrimaryProtocol::Status* status,
                       uint32_t max_length = kFrameMaxLength);

// True for the states that end a request: done, failed, cancelled.
bool IsFinalState(PrimaryProtocol::StatusState state);

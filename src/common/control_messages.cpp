/*
 * Adds small policies to the framing layer for control messages: the senders pick which framed
 * write to use, and both receivers share one helper that ties clearing, reading and resetting
 * together. No state is kept here; a partly read frame lives in the caller's MessageReader between
 * calls.
 */
#include "common/control_messages.h"

namespace {

// Nothing is merged from a frame that is not whole, so clearing first leaves exactly the
// frame's content on 0, also for a frame continued after 11.
uint32_t ReceiveInto(MessageReader* reader, google::protobuf::MessageLite* message,
                     uint32_t max_length) {
  // Clear and Reset would dereference a null pointer, so null arguments go straight to the framing
  // call, which supplies the code.
  if (reader == nullptr || message == nullptr)
    return ReadDelimitedMessage(reader, message, max_length);
  message->Clear();
  uint32_t rc = ReadDelimitedMessage(reader, message, max_length);
  // After 11 the reader is left alone, because the next call continues from its partial frame.
  if (rc == 0) reader->Reset();
  return rc;
}

}  // namespace

uint32_t SendRequest(DataChannel* channel, const PrimaryProtocol::Request& request,
                     uint32_t stall_ms) {
  return WriteDelimitedMessage(channel, request, stall_ms);
}

uint32_t SendStatus(DataChannel* channel, const PrimaryProtocol::Status& status, uint8_t* buffer,
                    size_t capacity, uint32_t stall_ms) {
  if (buffer == nullptr || capacity == 0) return WriteDelimitedMessage(channel, status, stall_ms);
  return WriteDelimitedStatus(channel, status, buffer, capacity, stall_ms);
}

uint32_t SendStatusReport(DataChannel* channel, const std::string& id,
                          PrimaryProtocol::StatusState state, uint32_t code, uint32_t stall_ms) {
  PrimaryProtocol::Status status;
  status.set_id(id);
  status.set_state(state);
  // A code of 0 stays unset, so the receiver sees no code field rather than a zero.
  if (code != 0) status.set_code(code);
  return WriteDelimitedMessage(channel, status, stall_ms);
}

uint32_t ReceiveRequest(MessageReader* reader, PrimaryProtocol::Request* request,
                        uint32_t max_length) {
  return ReceiveInto(reader, request, max_length);
}

uint32_t ReceiveStatus(MessageReader* reader, PrimaryProtocol::Status* status,
                       uint32_t max_length) {
  return ReceiveInto(reader, status, max_length);
}

bool IsFinalState(PrimaryProtocol::StatusState state) {
  return state == PrimaryProtocol::STATE_DONE || state == PrimaryProtocol::STATE_FAILED ||
         state == PrimaryProtocol::STATE_CANCELED;
}

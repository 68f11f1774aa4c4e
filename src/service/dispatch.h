// Dispatch of a connection's first request by its type: one table, one entry per
// group of types. Entries whose handlers are not built yet answer with a clear failure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "PrimaryProtocol.pb.h"
#include "common/message_framing.h"

class BuildFlavour;
class DataChannel;
class MessageReader;
class ServiceEngine;

// One dispatched request. The request was read whole, authorised and is the very
// object the handler serves. A handler that keeps the channel sets `channel` to null
// (and may take `reader`, which holds any bytes the peer sent after the request);
// otherwise the engine closes the channel after the handler returns.
struct DispatchContext {
  DataChannel* channel = nullptr;
  std::unique_ptr<MessageReader> reader;
  PrimaryProtocol::Request request;
  PrimaryProtocol::Status status;  // id = request id, state 4, before the handler runs
  bool loopback = false;           // the peer is 127.0.0.1 (plain TCP)
  bool limited = false;            // a bare ping that was not authorised
  std::string peer;                // dotted peer address
};

using DispatchFn = void (*)(ServiceEngine& engine, DispatchContext& ctx);

struct DispatchEntry {
  uint32_t first;
  uint32_t last;
  DispatchFn serve;
  const char* what;  // named in logs
};

// The entry serving a request in the given build (types 89, 90 and 94 with an
// endpoint go to the manager relay); null for a type that build does not know.
const DispatchEntry* FindDispatchEntry(const PrimaryProtocol::Request& request,
                                       const BuildFlavour& flavour);

// True for a bare ping: type 0, no host texts, no token.
bool IsBarePing(const PrimaryProtocol::Request& request);
// True for the FLR request types.
bool IsFlrType(uint32_t type);

// Handlers of this build.
void ServePingRequest(ServiceEngine& engine, DispatchContext& ctx);
void ServeStoreCipherParams(ServiceEngine& engine, DispatchContext& ctx);
void ServeJobRequest(ServiceEngine& engine, DispatchContext& ctx);

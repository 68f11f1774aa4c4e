// Connection bookkeeping both channel stages share: clocks, the flag a further connect waits
// on, what a failed connect or thread start leaves behind, and the final teardown.
#pragma once

#include <algorithm>
#include <cstdint>
#include <list>

#include "common/data_channel.h"
#include "pipeline/io_context.h"

class ChannelConnector;

namespace channel_common {

uint64_t NowMs();
int ClampMs(uint64_t ms);

// Whether another connection is opened now: always with none open; once the input has ended
// the stage settles for the open ones (*target, *done reset).
bool OpenAnother(bool input_ended, size_t active, uint64_t* target, uint64_t* done);

// The flag a Connect call waits on: the chain's running flag, so that a cancel or stop ends
// any wait for a peer soon; a further one next to open connections only while more are wanted.
// A chain that failed before its first connection still opens it (on `always`), so that the
// peer learns of the failure instead of waiting for a connection that never comes.
const RunFlag* ConnectFlag(const IOContext& context, bool first, bool any_active,
                           const RunFlag* always, RunFlag* more_wanted);
// True when the chain has stopped on an error, not a cancel: its first connection must still
// reach the peer.
bool MustTellPeer(const IOContext& context);

// After a Connect that gave nothing: with connections open the stage settles for those
// (*target), else the failure is counted. True when the retries are used up (logged).
bool ConnectRetriesExceeded(const IOContext& context, uint32_t channel, size_t active,
                            uint64_t* target, uint64_t* failed);

// Prepares the connector, logging what failed as "Failed to initialize <what>"; 0 or its code.
int PrepareConnector(IOContext* context, ChannelConnector* connector, uint32_t channel,
                     const char* what);

// Forgets a connection whose thread could not start; true when none is left open.
template <class Connection>
bool DropUnstarted(const IOContext& context, uint32_t channel, std::list<Connection*>* active,
                   Connection* c, uint64_t* target);

// Joins and frees every connection of a stage being destroyed; on_active(c) runs for each
// still active one after its thread ended.
template <class Connection, class OnActive>
void DestroyConnections(std::list<Connection*>* active, std::list<Connection*>* finished,
                        OnActive on_active);

// Logs the thread start failure (the template needs no logger header here).
void LogThreadStartFailure(const IOContext& context, uint32_t channel, uint32_t index);

template <class Connection>
bool DropUnstarted(const IOContext& context, uint32_t channel, std::list<Connection*>* active,
                   Connection* c, uint64_t* target) {
  LogThreadStartFailure(context, channel, c->index);
  active->remove(c);
  delete c->channel;
  delete c;
  if (active->empty()) return true;
  *target = active->size();
  return false;
}

template <class Connection, class OnActive>
void DestroyConnections(std::list<Connection*>* active, std::list<Connection*>* finished,
                        OnActive on_active) {
  for (Connection* c : *active) {
    if (c->thread.joinable()) c->thread.join();
    on_active(c);
    delete c->channel;
    delete c;
  }
  for (Connection* c : *finished)
    if (std::find(active->begin(), active->end(), c) == active->end()) {
      if (c->thread.joinable()) c->thread.join();
      delete c->channel;
      delete c;
    }
  active->clear();
  finished->clear();
}

}  // namespace channel_common

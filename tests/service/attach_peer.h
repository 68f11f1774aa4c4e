// A peer of the in-process service that plays a spawned process: the attach with
// the handler token the service made for it.
#pragma once

#include <string>

#include "engine_fixture.h"
#include "job_test_peers.h"
#include "primary_constants.h"

namespace attachpeer {

// Attaches as the process spawned for `id`, once the service waits for it.
inline bool AttachAs(enginetest::RunningEngine& svc, const std::string& id, peers::Peer* process) {
  HandlerToken text;
  uint8_t mac[kRequestMacLength];
  if (!svc.Engine().MakeHandlerTokenFor(id, &text) || !ParseHandlerToken(text, mac)) return false;
  PrimaryProtocol::Request attach = mgmt::MakeRequest(id, kAttachCommand);
  attach.set_token(std::string(reinterpret_cast<char*>(mac), sizeof mac));
  attach.set_flags(1);  // no tunnel port is used here
  // An attach that nothing waits for yet is closed: try again.
  return enginetest::WaitFor(
      [&] {
        return process->Connect(svc.Port()) && process->Send(attach) && !process->ClosedWithin(300);
      },
      10000);
}

}  // namespace attachpeer

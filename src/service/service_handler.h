// Base of the service's handlers (jobs, relays, FLR managers and cleanups): the
// listener asks from its own thread whether a handler still runs.
#pragma once

#include "common/request_handler.h"

class ServiceHandler : public RequestHandler {
 public:
  using RequestHandler::RequestHandler;

  // Thread exists and running is set.
  bool Runs();
};

// The dispatch table and the handlers the listener serves by itself.
#include "service/dispatch.h"

#include <iterator>

#include "common/data_channel.h"
#include "platform/registry.h"
#include "primary_constants.h"
#include "service/build_flavour.h"
#include "service/file_engine.h"
#include "service/flr_road.h"
#include "service/job_road.h"
#include "service/log_engine.h"
#include "service/long_paths.h"
#include "service/ping_reply.h"
#include "service/service_engine.h"
#include "service/tape_discovery.h"

namespace {

// Which builds route a table entry; the other build answers the type as unknown.
constexpr uint8_t kBoth = 3;
// One bit per build; kBoth is the two combined (1 | 2 = 3), so a row is tested with a single AND.
constexpr uint8_t kLinuxOnly = 1;
constexpr uint8_t kWindowsOnly = 2;

// These small functions give the engine's member functions the plain function form that a table
// entry holds.
void ServeCancel(ServiceEngine& engine, DispatchContext& ctx) { engine.ForwardCancel(ctx); }
void ServeAction(ServiceEngine& engine, DispatchContext& ctx) { engine.StartAction(ctx); }
// An attach nobody takes is closed without an answer.
void ServeAttach(ServiceEngine& engine, DispatchContext& ctx) {
  // The FLR side is asked first; the engine looks for a waiting handler only when that side does
  // not take the connection.
  if (!engine.Flr()->Attach(ctx)) engine.AttachHandler(ctx);
}
void ServeFlr(ServiceEngine& engine, DispatchContext& ctx) { engine.Flr()->Serve(ctx); }
void ServeManagerRequest(ServiceEngine& engine, DispatchContext& ctx) {
  engine.DispatchManagerRequest(ctx);
}
void ServeProxyManager(ServiceEngine& engine, DispatchContext& ctx) {
  engine.StartProxyManager(ctx);
}

// The build bits stay beside the entry because callers of FindDispatchEntry get only the entry. It
// points into a static table, so it stays valid as long as the process runs.
struct Route {
  DispatchEntry entry;
  uint8_t builds;
};

// One row per group of types. A later handler replaces the serve function of its row.
const Route kRoutes[] = {
    {{0, 0, ServePingRequest, "ping"}, kBoth},
    {{1, 1, ServeCancel, "cancel"}, kBoth},
    {{2, 2, ServeAction, "action"}, kWindowsOnly},
    {{10, 10, ServeAction, "action"}, kWindowsOnly},
    {{11, 11, ServeAction, "action"}, kBoth},
    {{12, 13, ServeAction, "action"}, kWindowsOnly},
    {{14, 14, ServeAction, "action"}, kLinuxOnly},
    {{257, 257, ServeAction, "action"}, kBoth},
    {{15, 15, ServeAttach, "attach"}, kBoth},
    {{16, 19, ServeJobRequest, "job"}, kBoth},
    {{20, 20, ServeJobRequest, "job"}, kLinuxOnly},
    {{149, 149, ServeStoreCipherParams, "cipher parameters"}, kBoth},
    {{32, 33, ServeManagerRequest, "manager relay"}, kBoth},
    {{40, 41, ServeManagerRequest, "manager relay"}, kBoth},
    {{43, 43, ServeManagerRequest, "manager relay"}, kBoth},
    {{46, 52, ServeManagerRequest, "manager relay"}, kBoth},
    {{54, 54, ServeManagerRequest, "manager relay"}, kBoth},
    {{80, 81, ServeManagerRequest, "manager relay"}, kBoth},
    {{256, 256, ServeManagerRequest, "manager relay"}, kBoth},
    {{0xFFFFFFFFu, 0xFFFFFFFFu, ServeManagerRequest, "manager relay"}, kBoth},
    {{42, 42, ServeTapeDiscovery, "tape discovery"}, kWindowsOnly},
    {{64, 67, ServeFileRequest, "file engine"}, kBoth},
    {{72, 73, ServeFileRequest, "file engine"}, kBoth},
    {{79, 79, ServeLogRequest, "log engine"}, kBoth},
    {{84, 85, ServeProxyManager, "proxy manager"}, kBoth},
    {{88, 90, ServeFlr, "FLR manager"}, kBoth},
    {{94, 101, ServeFlr, "FLR manager"}, kBoth},
    {{103, 105, ServeFlr, "FLR manager"}, kBoth},
    {{112, 116, ServeFlr, "FLR manager"}, kBoth},
};

// FLR requests that name an endpoint are tunnelled to that endpoint's worker.
const Route kEndpointFlrRoute = {{89, 94, ServeManagerRequest, "manager relay"}, kBoth};

}  // namespace

bool IsBarePing(const PrimaryProtocol::Request& request) {
  return request.type() == kPingCommand && request.hosts_size() == 0 && !request.has_token();
}

// The ranges repeat those of the ServeFlr rows in kRoutes and must change with them. Only the type
// counts here: 89 gives true even when its request names an endpoint and is routed to the manager
// relay.
bool IsFlrType(uint32_t type) {
  return (type >= 88 && type <= 90) || (type >= 94 && type <= 101) ||
         (type >= 103 && type <= 105) || (type >= 112 && type <= 116);
}

const DispatchEntry* FindDispatchEntry(const PrimaryProtocol::Request& request,
                                       const BuildFlavour& flavour) {
  const uint32_t type = request.type();
  // Any flavour other than Linux counts as Windows.
  const uint8_t build = flavour.os == BuildFlavour::kLinux ? kLinuxOnly : kWindowsOnly;
  // Must come before the table search, which would send these three types to ServeFlr. The range
  // 89 to 94 in the endpoint route is not used for matching: type 91 with a source fails this
  // test, finds no row below and gives null.
  if ((type == 89 || type == 90 || type == 94) && (request.has_source() || request.has_target())) {
    return &kEndpointFlrRoute.entry;
  }
  // The ranges do not overlap, so the first row that holds the type is the only one. A row of the
  // other build ends the search with null: type 42 is unknown on Linux, type 20 on Windows.
  for (const Route& r : kRoutes) {
    if (type >= r.entry.first && type <= r.entry.last)
      return (r.builds & build) ? &r.entry : nullptr;
  }
  return nullptr;
}

// Both outcomes are answered; the state alone tells the sender whether the parameters were
// applied.
void ServeStoreCipherParams(ServiceEngine& engine, DispatchContext& ctx) {
  bool applied = engine.StoreCipherParams(ctx.request);
  ctx.status.set_state(applied ? PrimaryProtocol::STATE_DONE : PrimaryProtocol::STATE_FAILED);
  engine.SendStatusAndClose(ctx);
}

void ServeJobRequest(ServiceEngine& engine, DispatchContext& ctx) {
  const uint32_t type = ctx.request.type();
  // Only types 17 and 19 set the long-paths switch, and only in a flavour that has it. This is
  // done before the job is handed over, so it is in place when the job starts.
  if ((type == 17 || type == 19) && engine.Flavour().longPaths)
    WriteLongPathsEnabled(platform::Registry::Current());
  // Types 16 and 20 skip this and go straight to the job. For 17 to 19 the parameters are stored
  // first, so they are there when ServeJob runs; the result is dropped, because the answer comes
  // from the job.
  if (type >= 17 && type <= 19) engine.StoreCipherParams(ctx.request);
  // Whatever was stored, a job that cannot start is answered as failed (state 4).
  engine.Road()->ServeJob(ctx);
}

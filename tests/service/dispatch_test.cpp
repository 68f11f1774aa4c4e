// Routing of request types in the two builds.
#include <gtest/gtest.h>

#include <cstring>

#include "service/build_flavour.h"
#include "service/dispatch.h"

namespace {

// Checks which table entry a request type reaches in the Linux and Windows builds, and which
// requests count as a bare ping. Route builds a small request, optionally with a raw source
// endpoint, looks it up with FindDispatchEntry and returns the entry's text. A null entry becomes
// "unknown", so the tests can compare plain strings.
const char* Route(uint32_t type, bool linuxBuild, bool withEndpoint = false) {
  PrimaryProtocol::Request r;
  r.set_id("x");
  r.set_type(type);
  if (withEndpoint) r.mutable_source()->mutable_raw()->set_type(1);
  const DispatchEntry* e =
      FindDispatchEntry(r, linuxBuild ? BuildFlavour::Linux() : BuildFlavour::Windows());
  return e ? e->what : "unknown";
}

TEST(DispatchTest, RoutesByTypeAndBuild) {
  struct Case {
    uint32_t type;
    const char* linuxRoute;
    const char* windowsRoute;
  } cases[] = {
      {0, "ping", "ping"},
      {1, "cancel", "cancel"},
      {2, "unknown", "action"},
      {10, "unknown", "action"},
      {11, "action", "action"},
      {12, "unknown", "action"},
      {13, "unknown", "action"},
      {14, "action", "unknown"},
      {257, "action", "action"},
      {15, "attach", "attach"},
      {16, "job", "job"},
      {19, "job", "job"},
      {20, "job", "unknown"},
      {149, "cipher parameters", "cipher parameters"},
      {32, "manager relay", "manager relay"},
      {41, "manager relay", "manager relay"},
      {42, "unknown", "tape discovery"},
      {44, "unknown", "unknown"},
      {53, "unknown", "unknown"},
      {0xFFFFFFFFu, "manager relay", "manager relay"},
      {0xFFFFFFFEu, "unknown", "unknown"},
      {66, "file engine", "file engine"},
      {68, "unknown", "unknown"},
      {79, "log engine", "log engine"},
      {85, "proxy manager", "proxy manager"},
      {89, "FLR manager", "FLR manager"},
      {91, "unknown", "unknown"},
      {102, "unknown", "unknown"},
      {116, "FLR manager", "FLR manager"},
      {117, "unknown", "unknown"},
  };
  // Every row is looked up once per build: type 14, for example, must give "action" for Linux and
  // "unknown" for Windows. The type is streamed because the two strings alone would not tell which
  // row failed.
  for (const Case& c : cases) {
    EXPECT_STREQ(Route(c.type, true), c.linuxRoute) << c.type;
    EXPECT_STREQ(Route(c.type, false), c.windowsRoute) << c.type;
  }
}

TEST(DispatchTest, FlrRequestsWithAnEndpointGoToTheManagerRelay) {
  // The endpoint is the only difference between the two calls, so for these types the route
  // depends on the request's content as well as its type.
  for (uint32_t type : {89u, 90u, 94u}) {
    EXPECT_STREQ(Route(type, true, true), "manager relay") << type;
    EXPECT_STREQ(Route(type, true, false), "FLR manager") << type;
  }
  // These two types keep their route even with an endpoint.
  EXPECT_STREQ(Route(88, true, true), "FLR manager");
  EXPECT_STREQ(Route(95, true, true), "FLR manager");
}

TEST(DispatchTest, BarePing) {
  PrimaryProtocol::Request r;
  r.set_id("p");
  r.set_type(0);
  EXPECT_TRUE(IsBarePing(r));
  r.add_hosts("h");
  EXPECT_FALSE(IsBarePing(r));
  // Hosts are removed again so that the token alone decides the next check.
  r.clear_hosts();
  r.set_token("");
  EXPECT_FALSE(IsBarePing(r)) << "an empty token is still a token";
  r.clear_token();
  r.set_type(1);
  EXPECT_FALSE(IsBarePing(r));
}

}  // namespace

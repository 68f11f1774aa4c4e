// The Windows build's check of the host's iSCSI initiator service over the service control
// stand-in, and where the service makes it: before it starts a file-level recovery worker, in
// the Windows flavour only.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "common/logger.h"
#include "engine_fixture.h"
#include "platform/service_control.h"
#include "service/flr_road.h"
#include "service/iscsi_initiator_check.h"
#include "support/test_util.h"

using enginetest::RunningEngine;
using enginetest::TempFolder;
using PrimaryProtocol::Request;
using PrimaryProtocol::Status;

namespace {

struct LoggedFolder {
  TempFolder dir;
  Logger log{"check.log", true, 0};
  LoggedFolder() { log.SetDebug(true); }
  std::string Text() { return testutil::ReadFile(dir.Path() + "/check.log"); }
};

void Install(ScriptedServiceControl* scm) {
  ServiceConfig initiator;
  initiator.name = kIscsiInitiatorService;
  ASSERT_EQ(scm->CreateService(initiator), 0);
}

TEST(IscsiInitiatorCheck, EveryStepThatFailsRefuses) {
  struct Case {
    const char* what;
    bool installed;
    uint32_t state;     // what the service reports at first
    const char* fails;  // the operation scripted to fail; null: none
    int startQueries;   // of SetStartQueries
    const char* line;   // the line logged
  } cases[] = {
      {"manager", true, kServiceStopped, "OpenManager", 0, "Failed to open SCM database (13)..."},
      {"not installed", false, kServiceStopped, nullptr, 0,
       "Failed to open MS iSCSI service (2)..."},
      {"service", true, kServiceStopped, "OpenService", 0,
       "Failed to open MS iSCSI service (13)..."},
      {"query", true, kServiceRunning, "QueryStatus", 0,
       "Failed to query MS iSCSI service status (13)..."},
      {"start", true, kServiceStopped, "StartService", 0,
       "Failed to start MS iSCSI service (13)..."},
      {"never comes up", true, kServiceStopped, nullptr, -1,
       "MS iSCSI service failed to start (2)..."},
      {"stays starting", true, kServiceStartPending, nullptr, -1,
       "MS iSCSI service failed to start (2)..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoggedFolder f;
    ScriptedServiceControl scm;
    if (c.installed) Install(&scm);
    scm.SetStartQueries(kIscsiInitiatorService, c.startQueries);
    if (c.installed) scm.SetServiceState(kIscsiInitiatorService, c.state);
    if (c.fails != nullptr) scm.FailNext(c.fails, EACCES);
    EXPECT_FALSE(CheckIscsiInitiatorService(&scm, &f.log, 50, 1));
    EXPECT_NE(f.Text().find(c.line), std::string::npos) << f.Text();
  }
}

TEST(IscsiInitiatorCheck, RunningOrBroughtUpPasses) {
  struct Case {
    const char* what;
    uint32_t state;
    int startQueries;
    int starts;  // start requests the check makes
  } cases[] = {
      {"running", kServiceRunning, -1, 0},
      {"stopped, up at once", kServiceStopped, 0, 1},
      {"stopped, up after a few queries", kServiceStopped, 3, 1},
      {"starting already", kServiceStartPending, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoggedFolder f;
    ScriptedServiceControl scm;
    Install(&scm);
    scm.SetStartQueries(kIscsiInitiatorService, c.startQueries);
    scm.SetServiceState(kIscsiInitiatorService, c.state);
    EXPECT_TRUE(CheckIscsiInitiatorService(&scm, &f.log, 60000, 1));
    EXPECT_EQ(scm.StartRequests(kIscsiInitiatorService), c.starts);
    ServiceStatusRecord st;
    ASSERT_EQ(scm.QueryStatus(kIscsiInitiatorService, &st), 0);
    EXPECT_EQ(st.state, kServiceRunning);
    EXPECT_EQ(f.Text().find("MS iSCSI"), std::string::npos) << f.Text();
  }
}

Request FlrRequest(const std::string& id, const KeyBind& key) {
  Request r;
  r.set_id(id);
  r.set_type(89);
  r.mutable_flr_request()->mutable_list()->set_portal("127.0.0.1:3260");
  r.mutable_flr_request()->mutable_list()->set_iqn("iqn.x");
  mgmt::SignRequest(key, &r);
  return r;
}

// A service in `flavour` with the scripted service manager and short FLR waits; waitMs 0 keeps
// the initiator service's wait as it is.
std::function<void(ServiceEngine&)> WithServiceManager(const BuildFlavour& flavour,
                                                       ScriptedServiceControl* scm, int waitMs) {
  return [&flavour, scm, waitMs](ServiceEngine& e) {
    e.SetFlavour(flavour);
    e.SetServiceManager(scm);
    FlrRelayTimings t;
    t.attachSeconds = 1;
    if (waitMs != 0) t.iscsiServiceWaitMs = waitMs;
    t.iscsiServicePollMs = 1;
    e.Flr()->SetTimings(t);
  };
}

// One recovery request over a plain connection; what reading its status gave.
uint32_t AskRecovery(RunningEngine& svc, const std::string& id, Status* st) {
  mgmt::Client client;
  uint32_t rc = client.Connect(svc.Plain(15000));
  if (rc == 0) rc = client.Send(FlrRequest(id, *svc.Key()));
  EXPECT_EQ(rc, 0u);
  return rc != 0 ? rc : client.ReadStatus(st);
}

// A recovery request to a service whose initiator service cannot be opened: the Windows
// flavour refuses it before any worker starts; the Linux flavour never asks.
TEST(IscsiInitiatorCheck, RecoveryRequestsOfTheWindowsFlavourNeedTheService) {
  for (const BuildFlavour* flavour : {&BuildFlavour::Windows(), &BuildFlavour::Linux()}) {
    SCOPED_TRACE(flavour->name);
    LoggedFolder f;
    ScriptedServiceControl scm;
    RunningEngine svc(enginetest::FixedKey(8), false, WithServiceManager(*flavour, &scm, 50),
                      &f.log);
    ASSERT_EQ(svc.InitResult(), 0u);
    Status st;
    const uint32_t read = AskRecovery(svc, "r1", &st);
    svc.Stop();
    const std::string log = f.Text();
    if (flavour->iscsiInitiatorCheck) {
      ASSERT_EQ(read, 0u);
      EXPECT_EQ(st.state(), PrimaryProtocol::STATE_FAILED);
      EXPECT_EQ(st.code(), 1u);
      EXPECT_NE(log.find("Failed to open MS iSCSI service (2)..."), std::string::npos) << log;
      EXPECT_NE(log.find("Flr support check failed (r1)..."), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("MS iSCSI"), std::string::npos) << log;
      EXPECT_EQ(log.find("Flr support check failed"), std::string::npos) << log;
    }
  }
}

// The same service once the initiator service is installed: the check starts it and the
// worker is started.
TEST(IscsiInitiatorCheck, AnInstalledServiceIsStartedBeforeTheWorker) {
  LoggedFolder f;
  ScriptedServiceControl scm;
  Install(&scm);
  scm.SetStartQueries(kIscsiInitiatorService, 2);
  RunningEngine svc(enginetest::FixedKey(8), false,
                    WithServiceManager(BuildFlavour::Windows(), &scm, 0), &f.log);
  ASSERT_EQ(svc.InitResult(), 0u);
  Status st;
  // No worker program here: refused or closed, either way after the check.
  AskRecovery(svc, "r2", &st);
  svc.Stop();
  EXPECT_EQ(scm.StartRequests(kIscsiInitiatorService), 1);
  const std::string log = f.Text();
  EXPECT_EQ(log.find("Flr support check failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("MS iSCSI"), std::string::npos) << log;
}

}  // namespace

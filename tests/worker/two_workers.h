// One real `qm -r` worker driven by a stand-in service: started in its own folder, sent a job,
// its progress records collected until it ends.
#pragma once

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_service.h"
#include "primary_constants.h"
#include "support/test_certs.h"
#include "support/test_util.h"

namespace twoworkers {

struct Worker {
  std::string dir;
  std::unique_ptr<fakesvc::FakeService> service;
  std::unique_ptr<fakesvc::Child> child;
  std::vector<fakesvc::Record> records;
  testutil::JoiningThread collector;
  // The worker's program (its folder holds the differential bases): the build's when empty.
  std::string program;
  // A program and its first arguments that run the worker (setpriv, say); none when empty.
  std::vector<std::string> launcher;

  bool Start(const std::string& id) {
    service.reset(new fakesvc::FakeService());
    if (!service->Listening()) return false;
    const std::string qm = program.empty() ? std::string(FERRO_BINARY_DIR) + "/src/qm" : program;
    std::vector<std::string> args;
    if (!launcher.empty()) {
      args.assign(launcher.begin() + 1, launcher.end());
      args.push_back(qm);
    }
    for (const std::string& a :
         {std::string("-r"), std::string("127.0.0.1"), std::to_string(service->Port()), id})
      args.push_back(a);
    child.reset(new fakesvc::Child(launcher.empty() ? qm : launcher[0], args, dir,
                                   {"QM_HANDLER_TOKEN=c0:ff:ee:02"}));
    if (child->Pid() <= 0 || !service->Accept(20000)) return false;
    PrimaryProtocol::Request attach;
    return service->ReadRequest(&attach) == 0 && attach.type() == kAttachCommand;
  }
  // Reads records until one publishes a data port; 0 when none came.
  uint16_t WaitPort() {
    for (int i = 0; i < 50; ++i) {
      auto more = service->ReadRecords(1, 10000);
      if (more.empty()) return 0;
      records.push_back(more[0]);
      if (more[0].data_port != 0) return more[0].data_port;
    }
    return 0;
  }
  void Collect() {
    collector = testutil::JoiningThread([this] {
      auto rest = service->ReadRecordsUntilClosed(100000);
      records.insert(records.end(), rest.begin(), rest.end());
    });
    // A test that stops early ends the worker, which closes the stream the collector reads.
    collector.OnUnwind([this] {
      if (child && child->Pid() > 0) kill(child->Pid(), SIGKILL);
    });
  }
  int Finish() {
    if (collector.joinable()) collector.join();
    service->CloseChannel();
    return child->Wait(20000);
  }
  std::string Log(const std::string& id) {
    return testcerts::ReadFile(dir + "/qm-logs/" + id + ".log");
  }
};

}  // namespace twoworkers

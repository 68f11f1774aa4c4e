// ferro-job-client: sends one disk backup job to a running service, as the
// management server would, and prints every status it gets until the final one.
// Exit code 0 only when the job ends with state 3.
//
// Usage: ferro-job-client --port P --ids FILE --id ID --source IMG --target IMG
//          [--disk N] [--two-workers] [--data-ports FIRST:LAST] [--limit BYTES_PER_S]
//          [--connections N] [--flags HEX] [--timeout-s S]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "primary_constants.h"
#include "support/mgmt_client.h"

namespace {

// Goes to stderr, so stdout carries only the job's report. It doesn't exit by itself: main returns
// 1 after each call.
void Usage(const char* program) {
  std::fprintf(
      stderr,
      "Usage: %s --port P --ids FILE --id ID --source IMG --target IMG [--disk N] [--two-workers]\n"
      "          [--data-ports FIRST:LAST] [--limit BYTES_PER_S] [--connections N] [--flags HEX]\n"
      "          [--timeout-s S]\n",
      program);
}

// Takes the raw number, so a state without a name here still prints as "?" beside its number
// instead of being dropped.
const char* StateName(int state) {
  switch (state) {
    case 1:
      return "accepted";
    case 2:
      return "in progress";
    case 3:
      return "done";
    case 4:
      return "failed";
    case 5:
      return "cancelled";
    case 6:
      return "proxy side ready";
    case 7:
      return "idle";
    default:
      return "?";
  }
}

}  // namespace

int main(int argc, char** argv) {
  mgmt::ClientOptions options;
  std::string ids, id, source, target;
  uint32_t disk = 1;
  bool twoWorkers = false;
  uint32_t firstPort = 0, lastPort = 0;
  uint64_t limit = 0;
  uint32_t connections = 0;
  // A value given with --flags replaces this default instead of being added to it, and is read as
  // hex: "--flags 10" gives 16.
  uint32_t flags = kBackupModeCopy;
  int timeoutS = 600;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Steps the loop's own index, so an option's value is not parsed as the next option. When the
    // option is the last argument the result is "", which the number parsers turn into 0.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--port")
      options.port = static_cast<uint16_t>(std::strtoul(next(), nullptr, 10));
    else if (a == "--ids")
      ids = next();
    else if (a == "--id")
      id = next();
    else if (a == "--source")
      source = next();
    else if (a == "--target")
      target = next();
    else if (a == "--disk")
      disk = static_cast<uint32_t>(std::strtoul(next(), nullptr, 10));
    else if (a == "--two-workers")
      twoWorkers = true;
    else if (a == "--data-ports") {
      const char* v = next();
      // strtoul stops at the colon: "5000:5010" gives 5000 and 5010, while a plain "5000" becomes
      // the range 5000 to 5000.
      firstPort = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
      const char* colon = std::strchr(v, ':');
      lastPort = colon ? static_cast<uint32_t>(std::strtoul(colon + 1, nullptr, 10)) : firstPort;
    } else if (a == "--limit")
      limit = std::strtoull(next(), nullptr, 10);
    else if (a == "--connections")
      connections = static_cast<uint32_t>(std::strtoul(next(), nullptr, 10));
    else if (a == "--flags")
      flags = static_cast<uint32_t>(std::strtoul(next(), nullptr, 16));
    else if (a == "--timeout-s")
      timeoutS = std::atoi(next());
    else {
      Usage(argv[0]);
      return 1;
    }
  }
  // Also catches a missing value for these four, since it arrives here as 0 or as an empty string.
  // --ids may be left out.
  if (options.port == 0 || id.empty() || source.empty() || target.empty()) {
    Usage(argv[0]);
    return 1;
  }
  std::unique_ptr<KeyBind> key;
  // Without --ids the key stays null, and MakeDiskJob below is handed that null pointer.
  if (!ids.empty()) key = mgmt::KeyFromIdsFile(ids);

  mgmt::DiskJobOptions job;
  job.id = id;
  job.source = source;
  job.target = target;
  job.diskId = disk;
  job.flags = flags;
  job.rateLimit = limit;
  job.connections = connections;
  job.selfProxyPort = twoWorkers ? options.port : 0;
  job.firstDataPort = firstPort;
  job.lastDataPort = lastPort;
  PrimaryProtocol::Request request = mgmt::MakeDiskJob(job, key.get());

  options.timeoutMs = 1000;
  mgmt::Client client;
  uint32_t rc = client.Connect(options);
  // Send is skipped when Connect fails. The message shows Connect's result, so a 0 there means the
  // connection stood and Send failed.
  if (rc != 0 || client.Send(request) != 0) {
    std::printf("cannot reach the service on port %u (%u)\n", options.port, rc);
    return 2;
  }
  // Time runs from the moment the request is sent, on a clock that changes to the system time
  // don't disturb.
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    PrimaryProtocol::Status status;
    rc = client.ReadStatus(&status);
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The time limit is checked only here, when no status is waiting: one that arrives after the
    // limit is still printed, and a final one still decides the exit code.
    if (rc == mgmt::kNoAnswerYet) {
      if (t > timeoutS) {
        std::printf("[%6.1fs] no final status within %d s\n", t, timeoutS);
        return 3;
      }
      continue;
    }
    // Shares exit code 3 with the time limit: either way the job's outcome is unknown.
    if (rc != 0) {
      std::printf("[%6.1fs] the service closed the job's connection without a final status (%u)\n",
                  t, rc);
      return 3;
    }
    std::printf("[%6.1fs] job %s: state %d (%s)", t, status.id().c_str(),
                static_cast<int>(status.state()), StateName(status.state()));
    if (status.has_code()) std::printf(", code %u", status.code());
    std::printf("\n");
    for (const auto& d : status.execution_stats().disks()) {
      // A total of 0 would divide by zero, so it shows as 0.0%. With 12288 of 49152 sectors done
      // this gives 25.0.
      double pct =
          d.total() ? 100.0 * static_cast<double>(d.done()) / static_cast<double>(d.total()) : 0.0;
      std::printf(
          "           disk %u: %llu of %llu sectors done (%.1f%%), %llu written, %llu bytes "
          "sent%s\n",
          d.disk_id(), static_cast<unsigned long long>(d.done()),
          static_cast<unsigned long long>(d.total()), pct,
          static_cast<unsigned long long>(d.processed()),
          static_cast<unsigned long long>(d.performance().transferred()),
          d.has_code() ? (" code " + std::to_string(d.code())).c_str() : "");
    }
    // Output to a pipe or file is buffered in blocks; without the flush a script following the job
    // would see statuses late.
    std::fflush(stdout);
    // Only done, failed and cancelled end the loop; after any other state it reads on.
    if (status.state() == PrimaryProtocol::STATE_DONE) return 0;
    if (status.state() == PrimaryProtocol::STATE_FAILED ||
        status.state() == PrimaryProtocol::STATE_CANCELED)
      return 4;
  }
}

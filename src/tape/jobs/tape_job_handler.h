// Serves one tape job (request types 18 and 19): one block chain per disk
// or folder pair between the drive and the block channel, progress records on the
// job's own connection, any byte arriving there a cancel, and the stages'
// side files committed only when every chain succeeded.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/band_limit.h"
#include "pipeline/io_context.h"
#include "pipeline/io_worker.h"
#include "tape/threaded_handler.h"

class DriveTurns;
class ProgressReporter;
struct TapeDeviceEntry;
namespace tape_chain {
class ChainBuilder;
}

// Key of the settings' section "tape": the block channel's idle time-out of tape jobs, in seconds.
constexpr char kTapeChannelIdleKey[] = "channel_idle_seconds";

class TapeJobHandler : public ThreadedHandler {
 public:
  static constexpr int kPollMs = 2000;
  static constexpr size_t kCancelBytes = 256;
  static constexpr uint64_t kChannelIdleSeconds = 300;
  static constexpr int64_t kChannelIdleMaxSeconds = 86400;

  TapeJobHandler(TapeDeviceEntry* entry, const std::string& certificateFile,
                 const std::string& logFolder);
  ~TapeJobHandler() override;
  void Signal() override;

  // Where the digest caches live ("qm-base/"); tests point it elsewhere.
  std::string baseFolder = "qm-base/";
  // Folder of "qm-base" for the folders' differential bases; empty: the program's folder.
  std::string folderBaseRoot;
  // Tests shorten the writers' position check.
  uint64_t verifyLimitMs = 0;
  // Idle time-out of the job's block channels (the factory takes it from the settings).
  uint64_t channelIdleSeconds = kChannelIdleSeconds;

 protected:
  int Run(Logger* logger) override;

 private:
  bool StartJob(Logger* logger);
  void CleanupDiffBase(Logger* logger);
  void StopChains(bool abort, bool complete);
  IOWorker* BuildFrontendChain(const std::shared_ptr<IOContext>& context,
                               const std::shared_ptr<BandLimitProvider>& source,
                               const std::shared_ptr<BandLimitProvider>& proxy, int index);
  IOWorker* BuildBackendChain(const std::shared_ptr<IOContext>& context,
                              const std::shared_ptr<BandLimitProvider>& target,
                              const std::shared_ptr<BandLimitProvider>& proxy, int index);

  IOWorker* BuildFolderFrontendChain(const std::shared_ptr<IOContext>& context,
                                     const std::shared_ptr<BandLimitProvider>& source,
                                     const std::shared_ptr<BandLimitProvider>& proxy, int index,
                                     Logger* jobLogger);
  IOWorker* BuildFolderBackendChain(const std::shared_ptr<IOContext>& context,
                                    const std::shared_ptr<BandLimitProvider>& target,
                                    const std::shared_ptr<BandLimitProvider>& proxy, int index);
  bool AddFileFilter(tape_chain::ChainBuilder* chain, const std::shared_ptr<IOContext>& context,
                     int index);

  TimingBase timing_;
  TapeDeviceEntry* device_entry_;
  RunFlag running_{1};
  std::unique_ptr<ProgressReporter> reporter_;
  std::unique_ptr<DriveTurns> turns_;    // outlives the chains that wait on it
  std::vector<IOWorker*> handler_list_;  // chain heads, owned
  std::vector<std::shared_ptr<IOContext>> shared_list_;
};

// The engine's factory for tape jobs.
ThreadedHandler* CreateTapeJobHandler(TapeDeviceEntry* entry, const std::string& certificateFile,
                                      const std::string& logFolder);

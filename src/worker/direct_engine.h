// The engine of worker mode "r": reads one job request from the master
// channel, builds and starts one chain per disk or folder pair, reports
// progress until every chain has ended or the master cancels, then stops,
// completes and frees the chains.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fbb/source_storage.h"
#include "fbb/stream/fifo_stream_in.h"
#include "pipeline/band_limit.h"
#include "pipeline/io_context.h"

namespace PrimaryProtocol {
class Request;
}
class DataChannel;
class IOWorker;
class Logger;
class ProgressReporter;

// Result of DirectEngine::Run after every job; 12 without a progress reporter.
constexpr int kDirectEngineDone = 14;
constexpr int kDirectEngineNoMemory = 12;
// Code of a pair whose chain could not be built or has no endpoint.
constexpr int kDirectChainNotBuilt = 22;

// The bandwidth budgets of a job; each may be empty.
struct BandShares {
  std::shared_ptr<BandLimitProvider> source;
  std::shared_ptr<BandLimitProvider> target;
  std::shared_ptr<BandLimitProvider> proxy;
};

// Which builder a pair needs.
enum class ChainSide {
  kFrontDisk,    // source disk
  kFrontFifo,    // named-pipe tar stream source
  kFrontFolder,  // folder source
  kBackDisk,     // target disk only
  kBackFolder,   // target folder only
};

class DirectEngine;

// Builds the chain of pair `index`; returns the head (which owns the rest) or null.
using ChainBuilder = std::function<IOWorker*(
    DirectEngine& engine, ChainSide side, const std::shared_ptr<IOContext>& context,
    const BandShares& bands, const PrimaryProtocol::Request& request, int index)>;
// Removes the differential state of a cleanup request (backup mode 0x70): drops the folder
// pairs' packed bases at once, and queues one never-started stage per disk pair (differential
// filter) and per target folder pair (folder writer) that the end of the job completes as failed.
using CleanupRunner =
    std::function<void(DirectEngine& engine, const PrimaryProtocol::Request& request)>;

class DirectEngine {
 public:
  // running: the process running flag; every chain's context points at it.
  DirectEngine(Logger* logger, RunFlag* running);
  ~DirectEngine();
  DirectEngine(const DirectEngine&) = delete;
  DirectEngine& operator=(const DirectEngine&) = delete;

  // The engine's whole life on `master`. Returns 14 (12 when the progress
  // reporter cannot be had); a job's outcome travels in the progress records.
  int Run(DataChannel* master);
  // Builds and starts the chains of one request; true when every chain started.
  bool StartJob(const PrimaryProtocol::Request& request);

  Logger* logger;
  RunFlag* running;
  RunFlag cancelled{0};  // the job was cancelled from its master (not failed)
  // Set by the process's stop signals (null: none): a job stopped so did not run to its end.
  const RunFlag* stop_signal = nullptr;
  std::string base_folder = "qm-base/";  // digest caches, changed-block bases
  std::string folder_base_root;  // folder of "qm-base" for folder pairs; empty: the program's
  std::string certificate_file = "certificate.pem";
  std::string pipe_folder = fbb::kPipeFolder;  // FIFOs of named-pipe sources (0700)
  fbb::StorageList storages;                   // folder chains' storages, freed after the chains
  TimingBase timing;                           // the clock every context reads
  ProgressReporter* progress = nullptr;        // owned while Run runs
  std::vector<IOWorker*> chains;               // heads, in build order (owned)
  std::vector<std::shared_ptr<IOContext>> contexts;  // one per chain, in build order

  // Chain building; defaults to the disk chain builders. Tests replace it.
  ChainBuilder builder;
  // Differential-base cleanup; null when this build has none.
  CleanupRunner cleanup;

  // Poll interval of the master channel, and the pause while it is closed.
  int poll_ms = 2000;

 private:
  // `ended`: the job ended by itself (not by a cancel, a stop signal or a lost master), so
  // the last records are followed by the end record.
  void Teardown(DataChannel* master, bool cleanup_mode, bool ended);

  int wake_fds_[2] = {-1, -1};  // chains that end write to [1]; Run polls [0]
};

// The chain builder used when none is set.
IOWorker* DefaultChainBuilder(DirectEngine& engine, ChainSide side,
                              const std::shared_ptr<IOContext>& context, const BandShares& bands,
                              const PrimaryProtocol::Request& request, int index);
// The cleanup used when none is set.
void DefaultCleanup(DirectEngine& engine, const PrimaryProtocol::Request& request);

// Job relays: a job request from the management server is served by a `Job`
// that owns the server's connection (the master channel), waits for the worker
// that runs the job to connect back, forwards the request to it and relays the
// worker's progress and the final status back. The base is here (its way to the
// other side through proxies in job_tunnel.cpp); the two kinds of job are the
// normal job (job_normal.h) and the reverse job (job_reverse.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PrimaryProtocol.pb.h"
#include "service/service_handler.h"

class DataChannel;
class Logger;
class MessageReader;

// Time limits of the job relays (seconds unless named otherwise); tests shorten them.
struct JobTimings {
  uint32_t connectBackSeconds = 120;  // wait for the worker to connect back
  uint32_t progressSeconds = 15;      // periodic progress needs more than this many seconds
  int pollMs = 2000;                  // one poll of the relay loop
  uint32_t proxySeconds = 300;  // the first of two proxies must connect onward within this time
  uint32_t firstRequestSeconds = 60;    // the job request must arrive whole within this time
  int partialWaitMs = 200;              // wait for the rest of a progress record
  int partialWaits = 150;               // ... this many times
  uint32_t frontendProgressLimit = 90;  // reverse jobs: in-progress counter limit
};

// Status codes of the job relays.
namespace JobCode {
constexpr uint32_t kReadFailed = 1;
constexpr uint32_t kNoWorker = 2;
constexpr uint32_t kCancelledEarly = 3;
constexpr uint32_t kBadProxyList = 4;
constexpr uint32_t kDiskIncomplete = 6;
constexpr uint32_t kSourceUnresolved = 34;
constexpr uint32_t kTargetUnresolved = 4130;
constexpr uint32_t kProxyTimeout = 138;
constexpr uint32_t kPeerUnexpectedState = 8196;
constexpr uint32_t kPeerConnectFailed = 8222;
constexpr uint32_t kBadPin = 8223;
constexpr uint32_t kFrontendTooLong = 8224;
constexpr uint32_t kNoMemory = 2;
}  // namespace JobCode

// Maps a connection error to the code a job reports.
uint32_t MapConnectionError(uint32_t error);
// A failure code of a peer Ferrovan, marked as remote when its top nibble is clear.
uint32_t MarkRemoteCode(uint32_t code);

class Job : public ServiceHandler {
 public:
  static constexpr size_t kWorkBufferSize = 4096;

  Job(Logger* logger, const std::string& jobId, uint16_t servicePort,
      const JobTimings& timings = JobTimings());
  ~Job() override;

  // Keeps the master channel and starts the job thread; on failure the channel
  // is forgotten (not closed).
  bool StartWithMaster(DataChannel* master);
  // Hands over the job request when the listener has read it already, with the
  // reader that may hold further bytes of the master channel (may be null).
  void SetRequest(const PrimaryProtocol::Request& request, std::unique_ptr<MessageReader> reader);
  // Stops the job as cancelled; every wait of the job thread (polls, connects,
  // handshakes) ends at once, and its channels close without waiting for peers.
  void Cancel();
  // Ends the job because the other side of the same job failed: as a cancel, but
  // its final status says failed.
  void EndForOtherSide();
  // Clears running and wakes every wait of the job thread.
  void Stop() override;
  // State of the final status once decided (0 before).
  uint32_t FinalState();
  // The proxy side reported its data ports (state 6).
  bool ReadySent();
  bool OtherSideFailed();
  // False while the thread exists and runs.
  bool IsStopped();
  // Takes a new master channel, with the reader that holds what the server sent behind
  // its request (may be null), unless the job has begun its final status; `status` (the
  // job's figures) is written on it first, waiting at most stallMs. Decided under the
  // job's lock: the final status goes to the new channel, or the job refuses it and the
  // channel and reader stay the caller's. The old channel is closed by the job thread,
  // so the caller never waits on a slow peer.
  bool ReplaceMaster(DataChannel* master, std::unique_ptr<MessageReader>* reader,
                     const PrimaryProtocol::Status& status, uint32_t stallMs);
  // The first connect-back wins; a refused channel stays the caller's.
  bool AttachWorker(DataChannel* worker);
  // Fills a status with the job's figures (base: state 2).
  virtual bool PrepareStatus(PrimaryProtocol::Status* status);
  // Opens the connection to the job's first proxy (and through it to the
  // second); 0 and the channel, or a code.
  uint32_t ConnectTunnel(const PrimaryProtocol::Request& request, DataChannel** out);
  // Writes a status on the master channel; the channel written to (null: none).
  DataChannel* SendStatus(const PrimaryProtocol::Status& status);
  // Writes the job's last status on the master channel; from here on no new master is taken.
  void SendFinal(const PrimaryProtocol::Status& status);

  const std::string& JobId() const { return job_id_; }
  // The request handed over was the proxy side ("-proxy") of a job.
  bool ProxySide() const { return proxy_side_; }
  bool Cancelled();
  // The road's numbers for this run and for the other side of the same run (0: none known).
  // Set and read by the road's thread only: a retry never pairs with an earlier run's side.
  uint64_t Serial() const { return serial_; }
  uint64_t PartnerSerial() const { return partner_serial_; }
  void SetSerial(uint64_t serial) { serial_ = serial; }
  void SetPartnerSerial(uint64_t serial) { partner_serial_ = serial; }

 protected:
  void OnFinished() override;
  // Reads one request from the master channel; waits at most waitMs for it.
  uint32_t ReadMasterMessage(PrimaryProtocol::Request* request, int waitMs);
  // Reads the job request unless it was handed over, checks the VMware host
  // names (the source's only for a normal job) and sends state 1; false after
  // a failure status was sent.
  bool AcceptRequest(PrimaryProtocol::Status* status, bool checkSource);
  // Reads the message waiting on the master channel. A cancel of this job goes on to
  // `onward` (null: nowhere) and marks the job cancelled; anything else is logged.
  void ServeMasterMessage(const char* kind, DataChannel* onward);
  // Waits for the worker's connection; false when none came or the job stopped.
  bool WaitForWorker();
  uint32_t ProxyConnect(const PrimaryProtocol::Request_ProxyEndpoint& second,
                        const std::string& token, DataChannel** channel);
  // Sends the request on a proxy connection and reads its statuses until it is
  // ready (state 6) or cleanup is done; hands out the channel when keepChannel.
  uint32_t InitiateOtherSide(PrimaryProtocol::Request* request, bool reverse, DataChannel** kept,
                             std::unique_ptr<MessageReader>* keptReader);
  // The master channel (may be null); valid until the job thread drops it.
  DataChannel* Master();
  DataChannel* Worker();
  // Closes `channel` when it is still the master; one replaced meanwhile is left
  // to the retired list.
  void CloseMaster(DataChannel* channel);
  void CloseWorker();
  // The master's reader holds bytes of a next message (job thread).
  bool MasterBuffered();
  // Closes every channel the job holds (job thread, without the lock).
  void CloseAll();
  // Closes channels that were replaced while the job ran.
  void DropRetired();
  // Job thread: makes master_reader_ the reader of the current master (the one handed
  // over with it, or a new one).
  void SyncMasterReader();
  // The job takes no new master from here on (its last status, if any, went out).
  void EndFinal();
  uint64_t NowSeconds() const;
  void WakeJobThread();
  // Seconds a closed channel waits for its peer: none once the job was ended from outside.
  int CloseDrain();

  std::string job_id_;
  DataChannel* master_ = nullptr;
  DataChannel* worker_ = nullptr;
  bool cancelled_ = false;
  uint16_t service_port_;
  JobTimings timings_;
  PrimaryProtocol::Request request_;
  bool have_request_ = false;
  bool proxy_side_ = false;      // set before the thread starts
  uint64_t serial_ = 0;          // the road's thread only
  uint64_t partner_serial_ = 0;  // the road's thread only
  std::unique_ptr<MessageReader> master_reader_;
  DataChannel* reader_channel_ = nullptr;
  std::vector<DataChannel*> retired_;
  bool finishing_ = false;  // under the lock: the final status is decided
  // Under the lock: the reader handed over with a new master, until the job thread takes it.
  std::unique_ptr<MessageReader> handed_reader_;
  DataChannel* handed_reader_channel_ = nullptr;
  // Its byte wakes every poll of the job thread; read end [0] is polled, never read.
  int abort_pipe_[2] = {-1, -1};
  std::atomic<bool> aborted_{false};  // ended from outside (read under the lock too)
  bool other_side_failed_ = false;    // under the lock
  uint32_t final_state_ = 0;          // under the lock
  bool ready_sent_ = false;           // under the lock
};

// Base of every stage of a chain: its own thread, its own input queue and
// an owned successor. Sources keep their block pool in the same queue.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "pipeline/band_limit.h"
#include "pipeline/io_block.h"
#include "pipeline/io_context.h"

// Results of Start.
constexpr int kStageInvalid = 22;   // missing successor, pool, or a second Start
constexpr int kStageNoThread = 12;  // the thread could not be created
// First error of a chain whose stage returned from Run without FinishRun.
constexpr uint16_t kStageEndedEarly = 1;

// What a stage loop does with a block after working on it.
enum class BlockAction {
  kForward,  // push it into the next stage
  kRelease,  // give it back to its owner's pool (sinks; dropped blocks)
  kKeep,     // failure that ends the chain: the stage has recorded the
             // first error; the loop clears the running flag and keeps the
             // block in its own queue until the chain is deleted
};

class IOWorker {
 public:
  explicit IOWorker(std::shared_ptr<IOContext> context);
  IOWorker(const IOWorker&) = delete;
  IOWorker& operator=(const IOWorker&) = delete;
  // Stops the thread (abort) if it still runs, deletes the successor and
  // destroys every block left in the queue.
  virtual ~IOWorker();

  // Creates this stage's thread, then starts the successor. 0 or a status.
  virtual int Start();
  // Stops the successors first, then (abort: clears the running flag and
  // wakes this stage) joins this stage's thread. Without a thread: nothing.
  virtual void Stop(bool abort);
  // Passes the job's outcome down the chain; stages with side files override it.
  virtual void Complete(bool ok);
  // Appends a block to the queue (charging its timing) and wakes the stage.
  virtual void Push(IOBlock* block);
  // Removes the first block; the caller holds lock_ and the queue is not empty.
  virtual IOBlock* PopFront();
  // Waits (releasing `held`, which must hold lock_) until `bytes` at `rate`
  // bytes/s have had their time since start_tick, or the running flag clears.
  // Returns the ticks still missing (<= 0 when the time is reached).
  virtual int64_t Throttle(std::unique_lock<std::mutex>& held, uint64_t start_tick, uint64_t bytes,
                           uint64_t rate);
  // The stage's work on its own thread; the status becomes the thread's exit value.
  virtual int Run() = 0;

  // Logs the timing slots of every queued block and their sums (profiling only).
  void LogProfile();

  // Chain building.
  void SetNext(IOWorker* next) { next_ = next; }  // takes ownership
  IOWorker* Next() const { return next_; }
  void SetBandLimit(std::shared_ptr<BandLimitProvider> band) { band_limit_ = std::move(band); }
  const std::shared_ptr<BandLimitProvider>& BandLimit() const { return band_limit_; }
  const std::shared_ptr<IOContext>& Context() const { return context_; }

  // Introspection for engines and tests.
  bool HasThread() const { return thread_ != nullptr; }
  int ExitCode() const { return exit_code_; }
  size_t QueueSize();
  uint32_t PoolSize() const { return pool_size_; }

  // Sets end of input (under the stage's lock) and wakes it.
  void EndInput();

 protected:
  // The common stage loop: takes blocks from the queue, calls ProcessBlock
  // outside the lock, and forwards, releases or keeps each as it says;
  // waits at most the context's wait time-out at a time; at the end calls
  // OnLoopEnd and either ends the successor's input or, in a sink, sets
  // the chain result from SinkSucceeded. Returns 0.
  int RunStageLoop();
  // Works on one block in place (used by RunStageLoop).
  virtual BlockAction ProcessBlock(IOBlock* block);
  // Called once when the loop ends; input_ended is true when the input
  // ended and the queue drained (not an abort). A non-zero status is
  // recorded as first error and clears the running flag.
  virtual int OnLoopEnd(bool input_ended);
  // A sink's outcome for SetChainResult.
  virtual bool SinkSucceeded(bool input_ended);

  // Ends the successor's input, or sets the chain result in a sink. Every
  // Run that does not use RunStageLoop calls this on every way out; a Run
  // that returns without it fails the chain (first error kStageEndedEarly
  // while none is recorded, running flag cleared, successor's input ended,
  // or result 2 in a sink), so no chain waits forever on an early return.
  void FinishRun(bool sink_ok);
  // Drops a block under the ignore-errors switch: counts its sectors as
  // skipped and releases it.
  void DropBlock(IOBlock* block);
  // Records first error `status`, clears the running flag and keeps the
  // block in this stage's queue.
  void FailWithBlock(IOBlock* block, uint16_t status);
  // Stops and joins this stage's thread and its successors' (abort). A
  // subclass whose Run uses its own members calls it first in its destructor.
  void StopThread();

  std::shared_ptr<IOContext> context_;
  std::shared_ptr<BandLimitProvider> band_limit_;
  IOWorker* next_ = nullptr;      // owned
  std::mutex lock_;               // guards queue_, end_of_input_ and waits
  std::condition_variable wake_;  // signalled by Push, EndInput and Stop
  std::deque<IOBlock*> queue_;    // input; for a source the free pool
  uint32_t pool_size_ = 0;        // blocks allocated for the pool (sources)
  bool end_of_input_ = false;     // set by the predecessor when it has ended

 private:
  static void ThreadEntry(IOWorker* self);

  std::unique_ptr<std::thread> thread_;
  int exit_code_ = 0;
  bool finished_ = false;  // FinishRun was called by this run (stage thread only)
};

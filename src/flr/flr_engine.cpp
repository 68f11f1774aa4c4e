/*
 * Accepts FLR connections on a loopback port and gives each to a handler with its own thread,
 * while watching a master channel whose end stops the loop. Init must succeed before Run. Handlers
 * move between a busy and an idle list, both guarded by lock_: AssignRequest makes one busy and
 * ReleaseHandler, called back when it is done, makes it idle again. Quiet periods retire idle
 * handlers one by one and then send an idle status to the master. Run ends by stopping and
 * deleting the handlers.
 */
#include "flr/flr_engine.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "PrimaryProtocol.pb.h"
#include "common/buffered_stream.h"
#include "common/data_channel.h"
#include "common/logger.h"
#include "common/message_framing.h"
#include "common/socket_channel.h"
#include "flr/flr_handler.h"
#include "platform/env.h"
#include "platform/net.h"

namespace {
constexpr uint32_t kSrc = LogSource::Flr;
constexpr int kListenBacklog = 25;
constexpr char kIdleId[] = "fake-id";
constexpr int kMasterReadWaitMs = 100;

// Taken from the monotonic clock, so setting the system time neither triggers nor delays the idle
// timeouts.
uint64_t NowSeconds() { return Env::Current()->MonotonicMillis() / 1000; }
}  // namespace

FlrEngine::FlrEngine(Logger* logger, std::unique_ptr<IscsiHost> host, std::atomic<uint8_t>* running,
                     const FlrMounterConfig& config, const FlrTimings& timings)
    : logger_(logger), running_(running) {
  // The context is shared with every handler. It carries this engine as a raw callback argument,
  // so the engine must outlive the handlers' threads.
  context_ = std::make_shared<FlrContext>();
  context_->logger = logger;
  context_->onHandlerDone = &FlrEngine::ReleaseHandler;
  context_->onHandlerDoneArg = this;
  context_->timings = timings;
  context_->host = std::move(host);
  if (context_->host)
    context_->mounter.reset(new (std::nothrow)
                                FlrIscsiMounter(logger, context_->host.get(), config));
}

FlrEngine::~FlrEngine() {
  CloseListener();
  // Handlers left by a Run that never happened (Init failed) go here.
  for (FlrHandler* h : busy_) delete h;
  for (FlrHandler* h : idle_) delete h;
}

// Does nothing when the socket is already closed, so the failure path of Init and the destructor
// can both call it.
void FlrEngine::CloseListener() {
  if (listen_socket_ < 0) return;
  net::Shutdown(listen_socket_, SHUT_RDWR);
  net::CloseSocket(listen_socket_);
  listen_socket_ = -1;
}

bool FlrEngine::Init() {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  // The constructor cannot report failure; a null host or a failed allocation leaves the mounter
  // empty and shows up here.
  if (!context_ || !context_->mounter) {
    LOGGER_ERROR(logger_, kSrc, "Invalid FlrEngine instance...");
    return false;
  }
  int fd = -1;
  // Port 0 lets the system pick a free port, which is read back into port_ below.
  int rc = net::ListenTcp("127.0.0.1", 0, kListenBacklog, &fd);
  if (rc != 0) {
    // The address errors come from the bind; anything else from the listen.
    if (rc == EADDRINUSE || rc == EACCES || rc == EADDRNOTAVAIL)
      LOGGER_ERROR(logger_, kSrc, "Failed to bind proxy socket (%d)...", rc);
    else
      LOGGER_ERROR(logger_, kSrc, "Failed to listen on proxy socket (%d)...", rc);
    return false;
  }
  // Stored before the port is read, so that CloseListener can release the socket if that fails.
  listen_socket_ = fd;
  port_ = net::LocalPort(fd);
  if (port_ == 0) {
    LOGGER_ERROR(logger_, kSrc, "Failed to get socket port (%d)...", errno);
    CloseListener();
    return false;
  }
  return true;
}

// A snapshot: the number may have changed by the time the caller uses it.
size_t FlrEngine::IdleHandlers() {
  MutexLock hold(&lock_);
  return idle_.size();
}

size_t FlrEngine::BusyHandlers() {
  MutexLock hold(&lock_);
  return busy_.size();
}

bool FlrEngine::AssignRequest(std::shared_ptr<DataChannel> channel) {
  FlrHandler* handler = nullptr;
  {
    MutexLock hold(&lock_);
    if (!idle_.empty()) {
      // Takes the handler that became idle last; a new one is created only when none is idle.
      handler = idle_.back();
      idle_.pop_back();
    } else {
      handler = new (std::nothrow) FlrHandler(context_);
      if (handler == nullptr) {
        LOGGER_ERROR(logger_, kSrc, "Memory allocation failure (%d)...", ENOMEM);
        return false;
      }
      if (!handler->Start()) {
        LOGGER_ERROR(logger_, kSrc, "Failed to start FLR handler...");
        delete handler;
        return false;
      }
      ++created_;
    }
    // On the busy list before it can finish: its release then finds it there.
    busy_.push_back(handler);
  }
  LOGGER_DEBUG(logger_, kSrc, "Assigning FLR request...");
  // Called with lock_ released, because ReleaseHandler takes the same lock when the handler
  // finishes.
  if (!handler->Assign(std::move(channel))) {
    MutexLock hold(&lock_);
    busy_.remove(handler);
    idle_.push_back(handler);
    LOGGER_ERROR(logger_, kSrc, "Failed to process FLR request...");
    return false;
  }
  return true;
}

void FlrEngine::ReleaseHandler(FlrHandler* handler, void* arg) {
  FlrEngine* engine = static_cast<FlrEngine*>(arg);
  MutexLock hold(&engine->lock_);
  // Both moves happen under one lock, so nobody who holds it sees the handler on neither list.
  engine->idle_.push_back(handler);
  engine->busy_.remove(handler);
}

// Retires an idle handler or reports idleness; false once the master channel failed.
bool FlrEngine::IdleStep(DataChannel* master, uint64_t* lastActivity) {
  const FlrTimings& t = context_->timings;
  FlrHandler* retire = nullptr;
  bool idleEmpty;
  {
    MutexLock hold(&lock_);
    // Nothing is retired or reported while a request is being served.
    if (!busy_.empty()) return true;
    idleEmpty = idle_.empty();
  }
  if (!idleEmpty) {
    std::atomic<bool> go{running_->load() != 0};
    FlrIscsiMounter* mounter = context_->mounter.get();
    // The mounter is asked without holding lock_, so the two locks are never held together here.
    // If its lock fails, no handler is retired in this pass.
    if (mounter->Lock(&go) != 0) {
      LOGGER_ERROR(logger_, kSrc, "Failed to lock FLR iSCSI mounter instance...");
    } else {
      const size_t targets = mounter->TargetCount();
      mounter->Unlock();
      // Handlers stay as long as the mounter has targets. The comparison is strict: with a limit
      // of 60 seconds, retirement comes at 61.
      if (targets == 0 && NowSeconds() - *lastActivity > t.handlerRetireSeconds) {
        MutexLock hold(&lock_);
        // lock_ was released in between, so both lists are tested again before a handler is taken.
        if (busy_.empty() && !idle_.empty()) {
          retire = idle_.back();
          idle_.pop_back();
        }
        idleEmpty = idle_.empty();
      }
    }
  }
  if (retire) {
    // Must run outside lock_: the thread being joined could still be waiting for that lock in
    // ReleaseHandler. The activity time then restarts, so the next handler has a full period of
    // its own.
    delete retire;  // stops and joins its thread
    *lastActivity = NowSeconds();
  }
  // Reached only with no handlers left, and not in the pass that retired the last one, since that
  // reset the time.
  if (idleEmpty && NowSeconds() - *lastActivity > t.idleNoticeSeconds) {
    LOGGER_LOG(logger_, kSrc, "Idle timeout...");
    PrimaryProtocol::Status status;
    status.set_id(kIdleId);
    status.set_state(PrimaryProtocol::STATE_IDLE);
    WriteDelimitedMessage(master, status);
    *lastActivity = NowSeconds();
  }
  return true;
}

int FlrEngine::Run(DataChannel* master) {
  MessageReader reader(master);
  // A message cut short must not hold up the loop: the rest is read in a later pass.
  static_cast<BufferBackedSocketStream*>(reader.Stream())->SetWaitLimits(1, kMasterReadWaitMs);
  PrimaryProtocol::Request request;
  uint64_t lastActivity = NowSeconds();
  while (running_->load()) {
    bool busy;
    {
      MutexLock hold(&lock_);
      busy = !busy_.empty();
    }
    pollfd fds[2] = {{master->NativeSocket(), POLLIN, 0}, {listen_socket_, POLLIN, 0}};
    // Data the channel already holds would not wake poll, so the wait is skipped; the listener's
    // events then stay zero until a later pass.
    int n = master->HasPending()
                ? 0
                : poll(fds, 2, busy ? context_->timings.busyPollMs : context_->timings.idlePollMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      LOGGER_ERROR(logger_, kSrc, "Socket poll failure (%d)...", errno);
      break;
    }
    if (master->HasPending() || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      lastActivity = NowSeconds();
      uint32_t rc = 0;
      // Answers every request already buffered before going back to poll, which sees only the
      // socket and not the reader's buffer.
      do {
        rc = ReadDelimitedMessage(&reader, &request);
        if (rc != 0) break;
        reader.Reset();
        // Requests are never served on the master channel.
        PrimaryProtocol::Status status;
        status.set_id(request.id());
        status.set_state(PrimaryProtocol::STATE_FAILED);
        status.set_code(FlrAnswer::kRefused);
        request.Clear();
        rc = WriteDelimitedMessage(master, status);
        if (rc != 0) {
          LOGGER_ERROR(logger_, kSrc, "Failed to send response (%d)...", static_cast<int>(rc));
          break;
        }
      } while (reader.HasBufferedData() || master->HasPending());
      if (rc == kChannelPeerClosed) {
        LOGGER_DEBUG(logger_, kSrc, "Master channel closed... aborting...");
        break;
      }
      // kChannelWouldBlock just means that a message is still incomplete, so the loop goes on.
      if (rc != 0 && rc != kChannelWouldBlock) {
        LOGGER_ERROR(logger_, kSrc, "Failed to process message on master channel (%d)...",
                     static_cast<int>(rc));
        break;
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      lastActivity = NowSeconds();
      int fd = net::AcceptOne(listen_socket_);
      // A failed accept affects one connection only and does not end the loop.
      if (fd < 0) {
        LOGGER_ERROR(logger_, kSrc, "Failed to accept connection on proxy channel (%d)...", errno);
      } else {
        std::shared_ptr<DataChannel> channel(new (std::nothrow) SocketChannel(fd));
        if (!channel)
          net::CloseSocket(fd);
        else
          AssignRequest(std::move(channel));
      }
    }
    if (running_->load() && !IdleStep(master, &lastActivity)) break;
  }
  // Attachments stay for a replay: the mounter leaves them once its flag is clear.
  context_->mounter->SetRunning(false);
  for (;;) {
    FlrHandler* handler = nullptr;
    {
      MutexLock hold(&lock_);
      if (busy_.empty()) break;
      handler = busy_.front();
    }
    // Stop and Join run without lock_, since the handler may need it to release itself before its
    // thread can end.
    handler->Stop();
    handler->Join(false);
    MutexLock hold(&lock_);
    busy_.remove(handler);
    // The handler may have moved itself to the idle list meanwhile; a second entry would make the
    // loop below delete it twice.
    if (std::find(idle_.begin(), idle_.end(), handler) == idle_.end()) idle_.push_back(handler);
  }
  std::list<FlrHandler*> idle;
  {
    MutexLock hold(&lock_);
    // The list is emptied under the lock and the handlers deleted outside it, because deleting
    // joins their threads. The destructor then finds nothing left to delete.
    idle.swap(idle_);
  }
  for (FlrHandler* h : idle) delete h;
  return 0;
}

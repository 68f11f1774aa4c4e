/*
 * Gathers the channel, polling and secret-wiping steps that relays share. Channels passed to
 * DeleteChannel or AbortChannel are freed there, so the caller's pointer is dead afterwards.
 * Readers from MakeReader do not wait for input; PollChannels does the waiting for them.
 */
#include "service/relay_util.h"

#include <openssl/crypto.h>
#include <poll.h>

#include <chrono>
#include <new>

#include "PrimaryProtocol.pb.h"
#include "common/buffered_stream.h"
#include "common/message_framing.h"
#include "common/secure_channel.h"
#include "common/socket_channel.h"
#include "platform/net.h"
#include "platform/threads.h"

uint64_t MonotonicSeconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void DeleteChannel(DataChannel* channel, int drainSeconds) {
  if (channel == nullptr) return;
  // The limit must be set before Close, which is where the wait for the peer takes place.
  if (drainSeconds != kKeepDrainLimit) {
    if (SocketChannel* socket = dynamic_cast<SocketChannel*>(channel))
      socket->SetDrainLimit(drainSeconds);
  }
  channel->Close();
  delete channel;
}

void AbortChannel(DataChannel* channel) {
  SocketChannel* socket = dynamic_cast<SocketChannel*>(channel);
  // A linger time of 0 turns the close into a reset, so unsent data is dropped.
  if (socket && socket->NativeSocket() >= 0) net::SetLinger(socket->NativeSocket(), 0);
  if (SecureChannel* secure = dynamic_cast<SecureChannel*>(channel)) secure->SetWaitLimits(0, 0);
  if (socket) socket->SetDrainLimit(0);
  delete channel;
}

void WaitForChannel(CondVar* wakeup, const bool& running, DataChannel* const& channel,
                    uint32_t seconds) {
  // A fixed deadline keeps early wake-ups from extending the wait: with 10 seconds, a wake-up
  // after 4 waits about 6000 ms more. The references let the loop see what other threads change
  // while the wait releases the lock.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (running && channel == nullptr) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    wakeup->WaitForMillis(static_cast<uint64_t>(left));
  }
}

void NoWait(MessageReader* reader) {
  if (reader && reader->Stream())
    static_cast<BufferBackedSocketStream*>(reader->Stream())->SetWaitLimits(0, 0);
}

bool Ready(short revents) { return (revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

void WipeSecret(std::string* secret) {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
  // be released.
  if (!secret->empty()) OPENSSL_cleanse(&(*secret)[0], secret->size());
  secret->clear();
}

void WipeCipherParams(PrimaryProtocol::Request_Endpoint* endpoint) {
  if (endpoint == nullptr || !endpoint->has_cipher_params()) return;
  auto* params = endpoint->mutable_cipher_params();
  if (params->has_master_key()) WipeSecret(params->mutable_master_key());
  if (params->has_backup_token()) WipeSecret(params->mutable_backup_token());
  for (auto& disk : *params->mutable_disk_tokens())
    if (disk.has_token()) WipeSecret(disk.mutable_token());
  endpoint->clear_cipher_params();
}

void WipeCipherParams(PrimaryProtocol::Request* request) {
  if (request->has_source()) WipeCipherParams(request->mutable_source());
  if (request->has_target()) WipeCipherParams(request->mutable_target());
}

// The count must not exceed kMaxPolledChannels, the room in fds beside the abort pipe.
int PollChannels(DataChannel* const* channels, short* revents, size_t count, int timeoutMs,
                 int abortFd) {
  pollfd fds[kMaxPolledChannels + 1];
  bool pending = false;
  for (size_t i = 0; i < count; ++i) {
    // poll ignores negative descriptors, so a null channel keeps its slot and reports no events.
    fds[i].fd = channels[i] ? channels[i]->NativeSocket() : -1;
    fds[i].events = POLLIN;
    fds[i].revents = 0;
    if (channels[i] && channels[i]->HasPending()) pending = true;
  }
  fds[count] = pollfd{abortFd, POLLIN, 0};
  int n = net::Poll(fds, count + 1, pending ? 0 : timeoutMs);
  for (size_t i = 0; i < count; ++i) {
    revents[i] = n < 0 ? 0 : fds[i].revents;
    // Bytes already read from the socket are invisible to poll. The returned n does not count
    // them, so it can be 0 while a channel is ready: callers must look at revents.
    if (channels[i] && channels[i]->HasPending()) revents[i] |= POLLIN;
  }
  return n;
}

std::unique_ptr<MessageReader> MakeReader(DataChannel* channel, size_t capacity) {
  std::unique_ptr<MessageReader> reader(new (std::nothrow) MessageReader(channel, capacity));
  NoWait(reader.get());
  return reader;
}

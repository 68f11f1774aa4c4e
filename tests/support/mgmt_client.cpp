/*
 * Connect opens the socket and puts a plain or TLS channel plus a message reader on it; SendRaw
 * then writes to the channel and ReadStatus reads through the reader, both giving kChannelNotOpen
 * while no connection stands. Around the client, free functions build frames, single fields and
 * signed requests as bytes or messages. RoundTrip chains connect, send and read for one exchange.
 * Requests are signed once their contents are set, because the token is computed from them.
 */
#include "support/mgmt_client.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/buffered_stream.h"
#include "common/data_channel.h"
#include "common/message_framing.h"
#include "common/secure_channel.h"
#include "common/socket_channel.h"
#include "platform/net.h"
#include "support/test_certs.h"

namespace mgmt {

namespace {

// Base-128 groups, lowest first, the high bit set on all but the last. 300 gives AC 02: the low
// seven bits 0x2C with 0x80, then 300 >> 7 = 2. Zero still gives one byte.
void AppendVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

}  // namespace

Client::Client() = default;

Client::~Client() { Close(); }

// A client can be connected again: the old connection is closed first. channel_ is set only on
// success, so after a failure Connected() is false.
uint32_t Client::Connect(const ClientOptions& options) {
  Close();
  options_ = options;
  int fd = -1;
  const std::string source = !options.source.empty() ? options.source
                             : options.tls           ? kTlsSourceAddress
                                                     : "";
  int rc = net::ConnectTcp(kServiceAddress, options.port, options.timeoutMs, &fd, source);
  if (rc != 0) return static_cast<uint32_t>(rc);
  if (!options.tls) {
    channel_ = new SocketChannel(fd);
  } else {
    SecureChannel* tls = new SecureChannel(fd, nullptr);
    const std::string pin = testcerts::Sha256Pin(options.certificateFile);
    // The digest is raw bytes, 32 for SHA-256. Any other length means there is nothing to pin, and
    // the attempt ends before the handshake.
    if (pin.size() != 32 ||
        !tls->SetPin(reinterpret_cast<const uint8_t*>(pin.data()), pin.size())) {
      delete tls;
      return EINVAL;
    }
    tls->SetWaitLimits(options.timeoutMs, options.timeoutMs);
    net::SetNonBlocking(fd);
    if (!tls->Connect()) {
      tls->SetDrainLimit(0);
      delete tls;
      // Each handshake failure gives this one code, whatever its cause.
      return ECONNREFUSED;
    }
    channel_ = tls;
  }
  reader_.reset(new MessageReader(channel_));
  return 0;
}

uint32_t Client::Send(const PrimaryProtocol::Request& request) { return SendRaw(Frame(request)); }

// With 10 bytes and a chunk of 4 the pieces are 4, 4 and 2, with two pauses, none after the last.
// One deadline covers the whole call, but it is checked only when a write cannot proceed. After an
// error code, part of the bytes may already be out.
uint32_t Client::SendRaw(const std::string& bytes, size_t chunk, int pauseMs) {
  if (!channel_) return kChannelNotOpen;
  if (chunk == 0) chunk = bytes.size();
  size_t done = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.timeoutMs);
  while (done < bytes.size()) {
    size_t piece = std::min(chunk, bytes.size() - done);
    size_t sent = 0;
    while (sent < piece) {
      int64_t n = channel_->Write(bytes.data() + done + sent, piece - sent);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      uint32_t err = channel_->LastError(n);
      if (err != kChannelWouldBlock && err != kChannelInterrupted) return err;
      if (std::chrono::steady_clock::now() > deadline) return kChannelWouldBlock;
      short rev = 0;
      net::PollOne(channel_->NativeSocket(), POLLOUT, 50, &rev);
    }
    done += piece;
    if (pauseMs > 0 && done < bytes.size())
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }
  return 0;
}

uint32_t Client::ReadStatus(PrimaryProtocol::Status* status) {
  if (!channel_) return kChannelNotOpen;
  auto* stream = static_cast<BufferBackedSocketStream*>(reader_->Stream());
  const int step = 50;
  // The timeout is cut into 50 ms steps: 5000 gives 5000 / 50 + 1 = 101. The added one keeps at
  // least one step for timeouts under 50.
  stream->SetWaitLimits(options_.timeoutMs / step + 1, step);
  status->Clear();
  uint32_t rc = ReadDelimitedMessage(reader_.get(), status);
  if (rc == 0) reader_->Reset();
  return rc;
}

// A status that does arrive is read and dropped, and gives false; so does a timeout, which has its
// own code.
bool Client::ClosedWithoutAnswer() {
  PrimaryProtocol::Status status;
  return ReadStatus(&status) == kClosedWithoutAnswer;
}

void Client::Close() {
  // The reader was built on the channel's raw pointer, so it goes before the channel is deleted.
  reader_.reset();
  if (channel_) {
    if (SocketChannel* s = dynamic_cast<SocketChannel*>(channel_)) s->SetDrainLimit(0);
    // Replaces the limits Connect took from the client's timeout before the channel is destroyed.
    if (SecureChannel* t = dynamic_cast<SecureChannel*>(channel_)) t->SetWaitLimits(200, 0);
    delete channel_;
    channel_ = nullptr;
  }
}

std::string Frame(const PrimaryProtocol::Request& request) {
  std::string body;
  request.SerializePartialToString(&body);
  return FrameBody(body);
}

std::string FrameBody(const std::string& body) {
  return LengthPrefix(static_cast<uint32_t>(body.size())) + body;
}

std::string LengthPrefix(uint32_t length) {
  std::string out;
  AppendVarint(&out, length);
  return out;
}

// The tag is the field number shifted by three plus wire type 2, length-delimited: field 1 with
// "ab" gives 0A 02 61 62. Widening before the shift keeps the top bits of large field numbers.
std::string FieldBytes(uint32_t field, const std::string& value) {
  std::string out;
  AppendVarint(&out, (static_cast<uint64_t>(field) << 3) | 2);
  AppendVarint(&out, value.size());
  out += value;
  return out;
}

// Wire type 0 adds nothing to the tag: field 3 with 300 gives 18 AC 02.
std::string VarintFieldBytes(uint32_t field, uint64_t value) {
  std::string out;
  AppendVarint(&out, static_cast<uint64_t>(field) << 3);
  AppendVarint(&out, value);
  return out;
}

std::string RequestToken(const KeyBind& key, const PrimaryProtocol::Request& request) {
  uint8_t mac[kRequestMacLength];
  bool ok;
  if (request.type() == 2 || request.type() == 14) {
    PrimaryProtocol::Request copy(request);
    // A token cannot cover itself; clearing it also makes signing again start from the same bytes.
    copy.clear_token();
    std::string bytes;
    copy.SerializePartialToString(&bytes);
    ok = ComputeWholeRequestMac(key, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                mac);
  } else {
    ok = ComputeRequestMac(key, request.id(), request.type(), mac);
  }
  return ok ? std::string(reinterpret_cast<const char*>(mac), sizeof(mac)) : std::string();
}

// If the MAC cannot be computed, the field is set to an empty string.
void SignRequest(const KeyBind& key, PrimaryProtocol::Request* request) {
  request->set_token(RequestToken(key, *request));
}

PrimaryProtocol::Request MakeDiskJob(const DiskJobOptions& options, const KeyBind* key) {
  PrimaryProtocol::Request r;
  r.set_id(options.id);
  r.set_type(16);
  r.set_flags(options.flags);
  r.mutable_source()->mutable_raw()->set_type(0);
  if (options.rateLimit) r.mutable_source()->set_bandwidth_limit(options.rateLimit);
  r.mutable_target()->mutable_raw()->set_type(0);
  auto* pair = r.add_disks();
  pair->set_disk_id(options.diskId);
  pair->set_name("disk" + std::to_string(options.diskId));
  pair->set_source_device(options.source);
  pair->set_target_device(options.target);
  if (options.connections) pair->set_connections(options.connections);
  // Type 16 is signed over id and type alone, so adding the proxy entry afterwards leaves the
  // token valid. The entry copies the token, so signing has to come first.
  if (key) SignRequest(*key, &r);
  if (options.selfProxyPort) {
    // The proxy entry carries the token the second job is authorised with.
    auto* self = r.add_proxies();
    self->set_host(kServiceAddress);
    self->set_port(options.selfProxyPort);
    if (r.has_token()) self->set_token(r.token());
    self->mutable_data_ports()->set_first_port(options.firstDataPort);
    // With no last port the range is a single port: 9500 and 0 become 9500 to 9500.
    self->mutable_data_ports()->set_last_port(options.lastDataPort ? options.lastDataPort
                                                                   : options.firstDataPort);
  }
  return r;
}

PrimaryProtocol::Request MakeRequest(const std::string& id, uint32_t type, const KeyBind* key) {
  PrimaryProtocol::Request r;
  r.set_id(id);
  r.set_type(type);
  if (key) SignRequest(*key, &r);
  return r;
}

// No handshake is made; tls only picks the source address.
std::vector<int> OpenIdleConnections(uint16_t port, size_t n, bool tls) {
  return OpenIdleConnectionsFrom(port, n, tls ? kTlsSourceAddress : "");
}

std::vector<int> OpenIdleConnectionsFrom(uint16_t port, size_t n, const std::string& source,
                                         int connectMs) {
  std::vector<int> out;
  for (size_t i = 0; i < n; ++i) {
    int fd = -1;
    // The result may hold fewer than n sockets, so callers should check its size.
    if (net::ConnectTcp(kServiceAddress, port, connectMs, &fd, source) != 0) break;
    out.push_back(fd);
  }
  return out;
}

void CloseAll(std::vector<int>* sockets) {
  for (int fd : *sockets) net::CloseSocket(fd);
  sockets->clear();
}

// Each step runs only if the one before gave 0, so status is untouched when connecting or sending
// fails.
uint32_t RoundTrip(const ClientOptions& options, const PrimaryProtocol::Request& request,
                   PrimaryProtocol::Status* status) {
  Client c;
  uint32_t rc = c.Connect(options);
  if (rc == 0) rc = c.Send(request);
  if (rc == 0) rc = c.ReadStatus(status);
  return rc;
}

std::unique_ptr<KeyBind> KeyFromIdsFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only a file of exactly the keyed length holds a key at the offset used below.
  if (data.size() != kIdsFileKeyedLength) return nullptr;
  return std::unique_ptr<KeyBind>(
      new KeyBind(reinterpret_cast<const uint8_t*>(data.data()) + kIdsKeyOffset, kKeyBindLength));
}

}  // namespace mgmt

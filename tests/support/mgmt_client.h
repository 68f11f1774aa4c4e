// Test tooling: a client that plays the management server against the service.
// Framed requests out, statuses in, over plain TCP or over TLS with its source bound to
// 127.0.0.2; request tokens made from the install key; and the ways a peer can misbehave
// (split writes, oversize frames, duplicate fields, idle connections).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PrimaryProtocol.pb.h"
#include "service/key_bind.h"

class DataChannel;
class MessageReader;

namespace mgmt {

constexpr char kServiceAddress[] = "127.0.0.1";
// Source of TLS connections: the service speaks plain TCP to 127.0.0.1 only.
constexpr char kTlsSourceAddress[] = "127.0.0.2";

struct ClientOptions {
  uint16_t port = 0;
  bool tls = false;
  // TLS: the server's certificate file, whose leaf digest is pinned.
  std::string certificateFile = "certificate.pem";
  int timeoutMs = 5000;
  // Source address; empty: 127.0.0.2 for TLS, any for plain.
  std::string source;
};

// Result of ReadStatus besides 0: the service closed without an answer, or nothing came.
constexpr uint32_t kClosedWithoutAnswer = 32;
constexpr uint32_t kNoAnswerYet = 11;

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // 0 or an errno-style code. TLS connections are bound to 127.0.0.2 unless told otherwise.
  uint32_t Connect(const ClientOptions& options);
  bool Connected() const { return channel_ != nullptr; }

  // One frame: varint length and the serialized request.
  uint32_t Send(const PrimaryProtocol::Request& request);
  // Any bytes, written in pieces of `chunk` bytes with `pauseMs` between them.
  uint32_t SendRaw(const std::string& bytes, size_t chunk = 0, int pauseMs = 0);
  // Waits up to the client's timeout for one status: 0, kClosedWithoutAnswer,
  // kNoAnswerYet, or another framing code.
  uint32_t ReadStatus(PrimaryProtocol::Status* status);
  // True when the service closes the connection within the timeout without sending anything.
  bool ClosedWithoutAnswer();
  void Close();

 private:
  ClientOptions options_;
  DataChannel* channel_ = nullptr;
  std::unique_ptr<MessageReader> reader_;
};

// Frame bytes of a request (Partial serialization: incomplete requests go out as they are).
std::string Frame(const PrimaryProtocol::Request& request);
// A frame around arbitrary body bytes, or only a length prefix announcing `length`.
std::string FrameBody(const std::string& body);
std::string LengthPrefix(uint32_t length);
// Wire bytes of one string/bytes field (for duplicate-field requests).
std::string FieldBytes(uint32_t field, const std::string& value);
std::string VarintFieldBytes(uint32_t field, uint64_t value);

// Token of a request under the install key: by id and type, or over the whole request
// (token cleared) for types 2 and 14. SignRequest stores it in field 4.
std::string RequestToken(const KeyBind& key, const PrimaryProtocol::Request& request);
void SignRequest(const KeyBind& key, PrimaryProtocol::Request* request);
// Request with id, type and (when key is given) its token.
PrimaryProtocol::Request MakeRequest(const std::string& id, uint32_t type,
                                     const KeyBind* key = nullptr);

// A disk backup job (type 16) of one image to another, signed when a key is given.
struct DiskJobOptions {
  std::string id;
  std::string source;
  std::string target;
  uint32_t diskId = 1;
  uint32_t flags = 0x10;     // plain copy, every block sent (zeros too)
  uint64_t rateLimit = 0;    // bytes per second read from the source; 0: none
  uint32_t connections = 0;  // data connections of the block channel; 0: default
  // Run the target side as a second job of the same service ("-proxy"),
  // reached through it as a proxy on this port; 0: one worker copies.
  uint16_t selfProxyPort = 0;
  uint32_t firstDataPort = 0;  // listening data ports of the target side; 0: any
  uint32_t lastDataPort = 0;
};
PrimaryProtocol::Request MakeDiskJob(const DiskJobOptions& options, const KeyBind* key = nullptr);

// Opens n plain connections that send nothing; the sockets (close them yourself).
std::vector<int> OpenIdleConnections(uint16_t port, size_t n, bool tls = false);
// The same from a chosen source address in 127.0.0.0/8 (any address but 127.0.0.1 is a
// TLS peer to the service), each connect waiting at most connectMs; stops at the first failure.
std::vector<int> OpenIdleConnectionsFrom(uint16_t port, size_t n, const std::string& source,
                                         int connectMs = 5000);
void CloseAll(std::vector<int>* sockets);

// One request, one status: connects, sends, reads. 0 or the failing code.
uint32_t RoundTrip(const ClientOptions& options, const PrimaryProtocol::Request& request,
                   PrimaryProtocol::Status* status);

// Reads the install key from an IDs file (empty when the file holds none).
std::unique_ptr<KeyBind> KeyFromIdsFile(const std::string& path);

}  // namespace mgmt

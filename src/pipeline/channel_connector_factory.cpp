/*
 * Turns one disk or folder pair of a request into a connector that the caller owns. Both entry
 * points check the index and reduce their message to a common view, and a shared builder then
 * picks the connector from the role and the request flags. The token is set last, from a place
 * that depends on the side. A null result has been logged, and nothing is left to free.
 */
#include "pipeline/channel_connector_factory.h"

#include <new>

#include "PrimaryProtocol.pb.h"
#include "common/logger.h"
#include "pipeline/channel_client_connector.h"
#include "pipeline/channel_proxy_connector.h"
#include "pipeline/channel_server_connector.h"
#include "primary_constants.h"

namespace {

// Where a relayed connection goes when the request names no target of its own.
constexpr char kLocalTarget[] = "127.0.0.1";

// Holds what disks and folders have in common, so that the builder needs no knowledge of either
// message. The default buffer mode leaves sockets alone, which is what folder pairs rely on.
struct PairView {
  uint32_t port = 0;
  bool has_relay = false;
  std::string name;
  std::string relay;
  uint32_t buffer_mode = kBufferModeLeave;
  int count = 0;
};

ChannelConnector* MakeConnector(const std::shared_ptr<IOContext>& context,
                                const std::shared_ptr<BandLimitProvider>& band,
                                const PrimaryProtocol::Request& request, int index,
                                const PairView& pair, const std::string& certificate_path,
                                int role) {
  Logger* logger = context->logger;
  const uint32_t flags = request.flags();
  // Without the reversed flag role 0 listens, with it role 1 does. Two sides that see the same
  // flag with opposite roles therefore never both listen or both connect.
  const bool listens = static_cast<uint32_t>(role) == ((flags & kFlagReversed) ? 1u : 0u);
  const bool tls = (flags & kFlagDataTls) != 0;
  ChannelConnector* connector = nullptr;
  if (listens) {
    uint32_t first = 0, last = 0, step = 1;
    if (request.has_data_ports()) {
      // Each pair starts at its own offset and strides by the pair count, so that pairs do not
      // compete for a port. With first port 5000 and 3 pairs, index 1 gets 5001 and step 3, a
      // sequence that misses those starting at 5000 and 5002. Without a range, first and last stay
      // 0.
      first = request.data_ports().first_port() + static_cast<uint32_t>(index);
      last = request.data_ports().last_port();
      step = static_cast<uint32_t>(pair.count);
    }
    connector = new (std::nothrow) ServerConnector(context, tls ? certificate_path : std::string(),
                                                   first, last, step, pair.buffer_mode);
  } else {
    if (request.proxies_size() == 0) {
      LOGGER_ERROR(logger, LogSource::Channel, "Request has no peer endpoint for channel %d...",
                   index);
      return nullptr;
    }
    const PrimaryProtocol::Request_ProxyEndpoint& peer = request.proxies(0);
    // Checked before the casts to 16 bits below, where 65536 would silently become port 0.
    if (peer.port() > 0xFFFF || pair.port > 0xFFFF) {
      LOGGER_ERROR(logger, LogSource::Channel, "Invalid peer port for channel %d...", index);
      return nullptr;
    }
    // With a relay token the connection goes to the peer's own port, and the pair's port is the
    // one to reach behind it. Without one, the pair's port is dialled directly on the peer's host
    // and peer.port() plays no part beyond the range check.
    if (pair.has_relay) {
      std::string target_host = kLocalTarget, target_pin;
      // A second endpoint names the target behind the first; otherwise the target is the local
      // address with an empty pin.
      if (request.proxies_size() > 1) {
        target_host = request.proxies(1).host();
        target_pin = request.proxies(1).pin();
      }
      connector = new (std::nothrow) ClientProxyConnector(
          context, band, pair.buffer_mode, peer.host(), static_cast<uint16_t>(peer.port()),
          peer.pin(), pair.name, pair.relay, target_host, static_cast<uint16_t>(pair.port), tls,
          target_pin, (flags & kFlagDebugWorkers) != 0);
    } else {
      connector =
          new (std::nothrow) ClientConnector(context, band, pair.buffer_mode, peer.host(),
                                             static_cast<uint16_t>(pair.port), tls, peer.pin());
    }
  }
  if (!connector) {
    LOGGER_ERROR(logger, LogSource::Channel, "Memory allocation failure...");
    return nullptr;
  }
  if (listens) {
    if (request.has_token()) connector->SetToken(request.token().data(), request.token().size());
  } else {
    // The last endpoint is the far end of the path: the target when two are given, the peer itself
    // when there is one. At least one exists here, since an empty list returned earlier. An absent
    // token leaves the connector's token empty.
    const auto& last_peer = request.proxies(request.proxies_size() - 1);
    if (last_peer.has_token())
      connector->SetToken(last_peer.token().data(), last_peer.token().size());
  }
  return connector;
}

}  // namespace

ChannelConnector* CreateDiskConnector(const std::shared_ptr<IOContext>& context,
                                      const std::shared_ptr<BandLimitProvider>& band,
                                      const PrimaryProtocol::Request& request, int index,
                                      const std::string& certificate_path, int role) {
  if (index < 0 || index >= request.disks_size()) {
    LOGGER_ERROR(context->logger, LogSource::Channel, "Invalid disk pair index %d...", index);
    return nullptr;
  }
  const auto& disk = request.disks(index);
  PairView pair;
  pair.port = disk.flags() & kPairPortMask;
  pair.has_relay = disk.has_relay_token();
  pair.name = disk.name();
  pair.relay = disk.relay_token();
  pair.count = request.disks_size();
  // A count outside the accepted range is no error here; the pair merely loses the automatic
  // buffer growth.
  const bool multi = !disk.has_relay_token() && disk.connections() >= kMinConnections &&
                     disk.connections() <= kMaxConnections;
  if (multi || (request.flags() & kFlagGrowSocketBuffers))
    pair.buffer_mode = static_cast<uint32_t>(role) + 1;
  return MakeConnector(context, band, request, index, pair, certificate_path, role);
}

ChannelConnector* CreateFolderConnector(const std::shared_ptr<IOContext>& context,
                                        const std::shared_ptr<BandLimitProvider>& band,
                                        const PrimaryProtocol::Request& request, int index,
                                        const std::string& certificate_path, int role) {
  if (index < 0 || index >= request.folders_size()) {
    LOGGER_ERROR(context->logger, LogSource::Channel, "Invalid folder pair index %d...", index);
    return nullptr;
  }
  const auto& folder = request.folders(index);
  PairView pair;
  pair.port = folder.flags() & kPairPortMask;
  pair.has_relay = folder.has_relay_token();
  // A folder's id takes the place that the name has for a disk.
  pair.name = folder.id();
  pair.relay = folder.relay_token();
  pair.count = request.folders_size();
  return MakeConnector(context, band, request, index, pair, certificate_path, role);
}

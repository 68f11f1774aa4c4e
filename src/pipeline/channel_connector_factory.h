// The connector of one disk or folder pair of a request: which side listens, which connects
// (directly or through a proxy), with which token and socket-buffer mode.
#pragma once

#include <memory>
#include <string>

#include "pipeline/band_limit.h"
#include "pipeline/channel_connector.h"
#include "pipeline/io_context.h"

namespace PrimaryProtocol {
class Request;
}

// Role of a chain side for the factories.
constexpr int kRoleReceive = 0;
constexpr int kRoleSend = 1;

// The connector of disk pair `index`: this side listens when `role` equals request flag bit 2.
// Null (logged) when the pair does not exist or the connecting side has no peer endpoint.
ChannelConnector* CreateDiskConnector(const std::shared_ptr<IOContext>& context,
                                      const std::shared_ptr<BandLimitProvider>& band,
                                      const PrimaryProtocol::Request& request, int index,
                                      const std::string& certificate_path, int role);
// The same for folder pair `index` (one connection, buffers left alone).
ChannelConnector* CreateFolderConnector(const std::shared_ptr<IOContext>& context,
                                        const std::shared_ptr<BandLimitProvider>& band,
                                        const PrimaryProtocol::Request& request, int index,
                                        const std::string& certificate_path, int role);

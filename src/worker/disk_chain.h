// Building the block chains of one disk pair of a direct job: the front chain of a source disk
// (reader, the middle stages of the backup mode, then a RawWriter for a local copy or a
// ChannelWriter towards the other worker) and the back chain of a target disk.
#pragma once

#include <memory>
#include <string>

#include "pipeline/band_limit.h"
#include "pipeline/io_context.h"
#include "pipeline/io_worker.h"

namespace PrimaryProtocol {
class Request;
}

// What the builders need of the engine.
struct DiskChainEnv {
  std::string base_folder = "qm-base/";  // digest caches and changed-block bases
  std::string certificate_file = "certificate.pem";
  std::string sysfs_root = "/sys";  // where ResolveDiskPath looks up SCSI addresses
};

// The front chain of disk pair `index` of `request`: returns its head (owning every stage), or
// null with the reason logged (and, where the reason is the disk's, its first status set).
// A request with a target endpoint is a local copy: the chain ends in a RawWriter.
IOWorker* BuildFrontendChain(const DiskChainEnv& engine, const std::shared_ptr<IOContext>& context,
                             const std::shared_ptr<BandLimitProvider>& source_share,
                             const std::shared_ptr<BandLimitProvider>& target_share,
                             const std::shared_ptr<BandLimitProvider>& proxy_share,
                             const PrimaryProtocol::Request& request, int index);

// The back chain of disk pair `index`: a ChannelReader from the other worker, then a RawWriter
// onto the target device. Null (logged) when the chain cannot be built.
IOWorker* BuildBackendChain(const DiskChainEnv& engine, const std::shared_ptr<IOContext>& context,
                            const std::shared_ptr<BandLimitProvider>& target_share,
                            const std::shared_ptr<BandLimitProvider>& proxy_share,
                            const PrimaryProtocol::Request& request, int index);

// "scsi:[host:channel:target:lun]" -> the block device at that SCSI address when one is
// present; any other path, or an address without a disk, comes back unchanged.
std::string ResolveDiskPath(const std::string& path, const std::string& sysfs_root = "/sys");

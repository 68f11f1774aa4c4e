// Building the block chains of one folder pair of a direct job: the front chain of a folder
// or named-pipe source (reader, digests and the differential filter, optional compression
// and encryption, the block channel) and the back chain that restores into a folder.
#pragma once

#include <memory>
#include <string>

#include "fbb/source_storage.h"
#include "fbb/stream/fifo_stream_in.h"
#include "pipeline/band_limit.h"
#include "pipeline/io_context.h"
#include "pipeline/io_worker.h"

namespace PrimaryProtocol {
class Request;
}

struct FolderChainEnv {
  std::string certificate_file = "certificate.pem";
  std::string pipe_folder = fbb::kPipeFolder;  // where named-pipe sources get their FIFO
  std::string report_folder = "qm-fbb";        // skipped-item reports, one per folder pair id
  std::string base_root;                       // folder of "qm-base"; empty: the program's folder
  fbb::StorageList* storages = nullptr;        // the engine's; every storage opened goes there
};

IOWorker* BuildFolderFrontendChain(const FolderChainEnv& env,
                                   const std::shared_ptr<IOContext>& context,
                                   const std::shared_ptr<BandLimitProvider>& source_share,
                                   const std::shared_ptr<BandLimitProvider>& proxy_share,
                                   const PrimaryProtocol::Request& request, int index);

IOWorker* BuildFolderBackendChain(const FolderChainEnv& env,
                                  const std::shared_ptr<IOContext>& context,
                                  const std::shared_ptr<BandLimitProvider>& target_share,
                                  const std::shared_ptr<BandLimitProvider>& proxy_share,
                                  const PrimaryProtocol::Request& request, int index);

IOWorker* BuildFifoFrontendChain(const FolderChainEnv& env,
                                 const std::shared_ptr<IOContext>& context,
                                 const std::shared_ptr<BandLimitProvider>& source_share,
                                 const std::shared_ptr<BandLimitProvider>& proxy_share,
                                 const PrimaryProtocol::Request& request, int index);

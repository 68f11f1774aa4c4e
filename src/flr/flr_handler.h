#pragma once
// One recovery request per connection: mount, list, search, download or unmount, served
// on the handler's own thread; the handler then waits for its next connection.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FlrProtocol.pb.h"
#include "PrimaryProtocol.pb.h"
#include "common/request_handler.h"
#include "flr/flr_context.h"

class DataChannel;

// Request types served.
namespace FlrRequest {
constexpr uint32_t kMount = 88;
constexpr uint32_t kList = 89;
constexpr uint32_t kSearch = 90;
constexpr uint32_t kDownload = 94;
constexpr uint32_t kUnmount = 95;
}  // namespace FlrRequest

// Codes of the answers.
namespace FlrAnswer {
constexpr uint32_t kFailed = 1;
constexpr uint32_t kNoMemory = 2;
constexpr uint32_t kRefused = 4;
constexpr uint32_t kCannotOpen = 11;
constexpr uint32_t kNotFound = 12;
constexpr uint32_t kAccessDenied = 13;
constexpr uint32_t kNotMounted = 100;
}  // namespace FlrAnswer

// Listing sends its files in statuses of this many.
constexpr size_t kListBatch = 200;

class FlrHandler : public RequestHandler {
 public:
  static constexpr uint64_t kWorkBufferSize = 4096;
  explicit FlrHandler(std::shared_ptr<FlrContext> context);
  ~FlrHandler() override;
  // Hands over a connection; false while the handler still holds one.
  bool Assign(std::shared_ptr<DataChannel> channel);
  void Stop() override;

  // The commands (public for the tests that drive them on a connection of their own).
  void ListFolder(const FlrProtocol::ListRequest& request, PrimaryProtocol::Status* status,
                  bool sort, DataChannel* channel);
  void Search(const FlrProtocol::SearchRequest& request, PrimaryProtocol::Status* status, bool sort,
              DataChannel* channel);
  void Download(const PrimaryProtocol::Request& request, PrimaryProtocol::Status* status,
                DataChannel* channel);

 protected:
  uint32_t Run() override;
  void OnFinished() override;

 private:
  struct Item {
    std::string path;  // on this host
    std::string name;  // in the archive or the raw stream
    bool partition = false;
    bool ntfs = false;                    // the item lies on an NTFS volume
    bool hiddenName = false;              // names a root entry that is no file or folder
    std::vector<std::string> rootHidden;  // of a whole partition: root names that are no entries
  };
  void Serve(DataChannel* channel);
  void Dispatch(const PrimaryProtocol::Request& request, PrimaryProtocol::Status* status,
                DataChannel* channel);
  bool Active() const { return active_.load(); }
  // Items of the download's locations; a status code on failure (0 success).
  uint32_t BuildItems(const FlrProtocol::DownloadRequest& request, bool raw,
                      std::vector<Item>* items);
  void Recover(const PrimaryProtocol::Request& request, PrimaryProtocol::Status* status,
               DataChannel* channel);

  std::shared_ptr<FlrContext> context_;
  std::shared_ptr<DataChannel> channel_;
  std::atomic<bool> active_{true};
};

// Folders first; then names (after the last "/") compared without regard to ASCII case.
bool CompareFsObjects(const FlrProtocol::FsObject& a, const FlrProtocol::FsObject& b);

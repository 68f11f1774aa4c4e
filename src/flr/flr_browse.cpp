// Listing one folder and searching folders of mounted volumes.
#include <strings.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <deque>

#include "common/data_channel.h"
#include "common/logger.h"
#include "common/message_framing.h"
#include "flr/flr_handler.h"
#include "flr/flr_volume_walk.h"
#include "flr_rules.h"
#include "platform/env.h"

namespace {

constexpr uint32_t kFsObjectLink = 2;
constexpr uint32_t kFsObjectOther = 15;

// The result points into `path`, so it is valid only while that string lives unchanged. Without a
// slash it is the whole text.
const char* LeafOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

// Folders and links go out without a size. A plain file gets no explicit type and keeps the
// message's default.
void MakeFsObject(const std::string& name, const VolumeEntry& entry, FlrProtocol::FsObject* out) {
  out->set_path(name);
  if (entry.kind == 1) {
    out->set_type(kFsObjectFolder);
  } else if (entry.kind == 2) {
    out->set_type(kFsObjectLink);  // shown, never followed
  } else {
    if (entry.kind == 15) out->set_type(kFsObjectOther);
    out->set_size(entry.size);
  }
  out->set_mtime(entry.mtime);
}

std::string Lower(const std::string& text) {
  std::string out = text;
  // tolower is undefined for negative values, hence the cast. The text is changed byte by byte,
  // not by multi-byte character.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void SortObjects(std::vector<FlrProtocol::FsObject>* list) {
  // Names that differ only in case compare as equal; the stable sort keeps them in listing order.
  std::stable_sort(list->begin(), list->end(), CompareFsObjects);
}

}  // namespace

// An object with the lowest type bit set goes before one without it. Otherwise only the last path
// part counts, without case: "/b/alpha" goes before "/a/Zed".
bool CompareFsObjects(const FlrProtocol::FsObject& a, const FlrProtocol::FsObject& b) {
  const bool fa = (a.type() & 1) != 0;
  const bool fb = (b.type() & 1) != 0;
  if (fa != fb) return fa;
  return strcasecmp(LeafOf(a.path()), LeafOf(b.path())) < 0;
}

// Files are sent in batches as they fill up, while folders are held back for the last status. That
// one is not written here but left in `status` for the caller. Sorting covers one batch at a time,
// not the listing as a whole.
void FlrHandler::ListFolder(const FlrProtocol::ListRequest& request,
                            PrimaryProtocol::Status* status, bool sort, DataChannel* channel) {
  std::vector<std::string> rootHidden;
  const std::string root =
      context_->mounter->BuildPath(request.iqn(), request.device(), &active_, nullptr, &rootHidden);
  if (root.empty()) {
    status->set_code(FlrAnswer::kNotMounted);
    return;
  }
  std::vector<FlrProtocol::FsObject> files;
  std::vector<FlrProtocol::FsObject> folders;
  std::string folder;
  std::vector<VolumeEntry> entries;
  // A folder that cannot be reached inside the volume lists as empty.
  if (ResolveInside(root, request.path(), &folder) == 0) ListEntries(folder, &entries);
  // Hidden names belong to the volume's root only. The resolved folder is compared, not the
  // request's text, so any spelling of the root is caught.
  if (folder == root) DropEntries(rootHidden, &entries);
  for (const VolumeEntry& entry : entries) {
    if (!Active()) break;
    FlrProtocol::FsObject object;
    MakeFsObject(entry.name, entry, &object);
    (entry.kind == 1 ? folders : files).push_back(std::move(object));
    // Only files count towards a batch; folders pile up in their own list.
    if (files.size() < kListBatch) continue;
    if (sort) SortObjects(&files);
    auto* results = status->mutable_flr_results();
    for (auto& f : files) *results->add_objects() = std::move(f);
    files.clear();
    status->set_state(PrimaryProtocol::STATE_IN_PROGRESS);
    uint32_t rc =
        WriteDelimitedStatus(channel, *status, buffer_, static_cast<size_t>(buffer_size_));
    // The same status object is used again, so without this the next message would repeat the
    // objects already sent.
    status->mutable_flr_results()->clear_objects();
    // After a failed write the channel is closed and the state never becomes done.
    if (rc != 0) {
      channel->Close();
      return;
    }
  }
  if (sort) {
    SortObjects(&files);
    SortObjects(&folders);
  }
  auto* results = status->mutable_flr_results();
  for (auto& f : files) *results->add_objects() = std::move(f);
  for (auto& f : folders) *results->add_objects() = std::move(f);
  status->set_state(PrimaryProtocol::STATE_DONE);
}

// Walks breadth first from each requested partition that is mounted, with a queue of folders still
// to list. Matches are collected until max_results is reached and placed in `status` only at the
// end.
void FlrHandler::Search(const FlrProtocol::SearchRequest& request, PrimaryProtocol::Status* status,
                        bool sort, DataChannel* channel) {
  struct Node {
    std::string folder;
    std::string display;
    std::vector<std::string> hidden;  // of a volume's root only
  };
  std::deque<Node> queue;
  for (const auto& location : request.locations()) {
    for (const auto& partition : location.partitions()) {
      if (!Active()) break;
      std::vector<std::string> rootHidden;
      const std::string root = context_->mounter->BuildPath(
          location.labeled_item().id(), partition.id(), &active_, nullptr, &rootHidden);
      if (root.empty()) continue;
      // Each node carries two paths in parallel: `folder` is the real one to list, `display` is
      // built from labels for the answer. Item "pc", partition "C" and path "docs" show as
      // "/pc/C/docs".
      Node node;
      node.display = "/" + location.labeled_item().label() + "/" + partition.label();
      if (!location.path().empty()) {
        if (ResolveInside(root, location.path(), &node.folder) != 0) continue;
        node.display += "/" + location.path();
      } else {
        node.folder = root;
      }
      if (node.folder == root) node.hidden = rootHidden;
      queue.push_back(node);
    }
  }
  const std::string pattern = Lower(request.query());
  // With a limit of 0 the loop below is never entered and the answer is done without results.
  const uint32_t limit = request.max_results();
  Env* env = Env::Current();
  uint64_t lastSend = env->MonotonicMillis();
  std::vector<FlrProtocol::FsObject> results;
  while (Active() && !queue.empty() && results.size() < limit) {
    // Copied, because pop_front destroys the element that the rest of the round still reads.
    const Node node = queue.front();
    queue.pop_front();
    std::vector<VolumeEntry> entries;
    ListEntries(node.folder, &entries);
    DropEntries(node.hidden, &entries);
    for (const VolumeEntry& entry : entries) {
      if (!Active() || results.size() >= limit) break;
      // A name never holds "/": a pattern with one matches nothing.
      const bool matched = Lower(entry.name).find(pattern) != std::string::npos;
      // A folder whose name does not match still goes on, as its contents may match.
      if (entry.kind != 1 && !matched) continue;
      const std::string path = node.display + "/" + entry.name;
      if (matched) {
        results.emplace_back();
        MakeFsObject(path, entry, &results.back());
      }
      // Links are never descended, so no walk leaves the volume or loops.
      if (entry.kind == 1) queue.push_back(Node{node.folder + "/" + entry.name, path, {}});
    }
    const uint64_t now = env->MonotonicMillis();
    // Checked between folders, not within one. The message carries no results; it only shows
    // progress. With 60 seconds the gap must exceed 60000 ms, and it is counted from the last
    // message.
    if (Active() && !queue.empty() &&
        now - lastSend > context_->timings.searchKeepAliveSeconds * 1000ull) {
      status->set_state(PrimaryProtocol::STATE_IN_PROGRESS);
      if (WriteDelimitedStatus(channel, *status, buffer_, static_cast<size_t>(buffer_size_)) != 0) {
        channel->Close();
        // Nothing is to be added to the status once the channel is closed.
        results.clear();
        break;
      }
      lastSend = now;
    }
  }
  if (!results.empty()) {
    if (sort) SortObjects(&results);
    auto* out = status->mutable_flr_results();
    for (auto& r : results) *out->add_objects() = std::move(r);
  }
  status->set_state(PrimaryProtocol::STATE_DONE);
}

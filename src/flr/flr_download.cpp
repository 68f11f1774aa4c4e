// Download of files, folders and whole volumes: one zip stream, or raw file streams.

#include <cerrno>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "common/data_channel.h"
#include "common/file_ops.h"
#include "common/logger.h"
#include "common/message_framing.h"
#include "common/zip_streamer.h"
#include "flr/flr_handler.h"
#include "flr/flr_ntfs_extra.h"
#include "flr/flr_volume_walk.h"
#include "flr_rules.h"
#include "platform/env.h"

namespace {

constexpr uint32_t kSrc = LogSource::Flr;
constexpr size_t kReadPiece = 65536;
constexpr size_t kRawSendBuffer = 69632;
constexpr uint32_t kRawStreamKind = 34;
// Windows attributes the entries carry: folder, or archive for a file.
constexpr uint32_t kAttrFolder = 0x10;
constexpr uint32_t kAttrFile = 0x20;

// Kind 1 is a folder; a file gets the archive attribute. Both outputs use this value, the zip
// entry and the raw file hint.
uint32_t WindowsAttributes(const VolumeEntry& entry) {
  return entry.kind == 1 ? kAttrFolder : kAttrFile;
}

// Opens a file of the volume for reading, never through a link; retried while busy.
int OpenItem(Logger* logger, const std::string& path, uint32_t* code) {
  // Callers pass the code on as their own result, so a file that cannot be opened ends the whole
  // download, unlike a link met in a walk, which is merely left out.
  int fd = OpenRetry(path.c_str(), kOpenReadNoFollow, false, kFileRetryAttempts);
  if (fd >= 0) return fd;
  const int err = Env::Current()->LastErrno();
  LOGGER_ERROR(logger, kSrc, "Failed to open object \"%s\" (%d)...", path.c_str(), err);
  *code = err == EACCES ? FlrAnswer::kAccessDenied : FlrAnswer::kCannotOpen;
  return -1;
}

// What a lookup error becomes in the answer.
uint32_t LookupCode(int err) {
  // A missing name and a path that runs through something other than a folder both count as not
  // found. Another error, EACCES for example, becomes kCannotOpen.
  return err == ENOENT || err == ENOTDIR ? FlrAnswer::kNotFound : FlrAnswer::kCannotOpen;
}

// "/mnt/vol" gives "vol"; "/" or a path ending in a slash has an empty last part and gives "root",
// so the result is never empty.
std::string LeafOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  return leaf.empty() ? "root" : leaf;
}

// An empty prefix stands for a volume taken without a name of its own: its entries then start at
// the top as "docs", not "/docs".
std::string ChildName(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "/" + name;
}

// Entries a folder walk cannot take: links and devices (never followed) and names that no
// archive or raw stream may carry. The walk goes on without them; the final status then
// fails with kCannotOpen and names them (the first kLeftOutListed, within kLeftOutBytes).
constexpr size_t kLeftOutListed = 1000;
// Bounds the names carried by the final status, which is one message however many entries were
// left out.
constexpr size_t kLeftOutBytes = 65536;

struct LeftOut {
  std::vector<std::string> names;
  size_t count = 0;
  size_t bytes = 0;
  void Add(const std::string& name) {
    // Counting goes on after the lists are full, because EndStatus decides from count, not from
    // names, whether the download failed.
    ++count;
    if (names.size() >= kLeftOutListed || bytes + name.size() > kLeftOutBytes) return;
    bytes += name.size();
    names.push_back(name);
  }
};

// One entry; 0, 1 (zip failure), or the open codes.
uint32_t AddZipEntry(Logger* logger, const std::string& path, const std::string& name,
                     const VolumeEntry& entry, bool ntfs, ZipStreamer* zip,
                     std::vector<uint8_t>* buffer) {
  // The options hold plain pointers into the vectors of `extra`, so `extra` has to live until
  // BeginEntryEx has returned.
  ZipEntryOptions options;
  // For the two values in use, the high part is zero: a folder gives 0x10 and a file 0x20.
  options.externalAttributes =
      (WindowsAttributes(entry) >> 8) << 24 | (WindowsAttributes(entry) & 0xFF);
  // An NTFS volume's entries carry its times and security descriptor.
  NtfsExtraFields extra;
  if (ntfs) {
    ReadNtfsExtraFields(path, &extra);
    options.hostKind = 1;
    options.centralExtra = extra.central.data();
    options.centralExtraLength = static_cast<uint16_t>(extra.central.size());
    options.localExtra = extra.local.empty() ? nullptr : extra.local.data();
    options.localExtraLength = static_cast<uint16_t>(extra.local.size());
  }
  const int64_t time = static_cast<int64_t>(entry.mtime);
  if (entry.kind == 1 || entry.size == 0) {
    // A folder or an empty file is a stored entry of size 0: nothing follows its header.
    const std::string entryName = entry.kind == 1 ? name + "/" : name;
    // Neither Write nor EndEntry follows for such an entry.
    return zip->BeginEntryEx(entryName.c_str(), 0, time, &options) != 0 ? FlrAnswer::kFailed : 0;
  }
  uint32_t code = 0;
  // The file is opened before the entry is begun, so a file that cannot be opened leaves no
  // started entry in the stream.
  int fd = OpenItem(logger, path, &code);
  if (fd < 0) return code;
  Env* env = Env::Current();
  uint32_t result = 0;
  uint64_t total = 0;
  // The size here was taken when the folder was listed or the item looked up. The file may have
  // changed since, which is why EndEntry below gets the bytes really read.
  if (zip->BeginEntryEx(name.c_str(), static_cast<int64_t>(entry.size), time, &options) != 0) {
    result = FlrAnswer::kFailed;
  } else {
    for (;;) {
      ssize_t got = env->Read(fd, buffer->data(), buffer->size());
      // A read broken off by a signal has delivered nothing and is repeated; it must not end the
      // entry.
      if (got < 0 && env->LastErrno() == EINTR) continue;
      if (got < 0) {
        result = FlrAnswer::kFailed;
        break;
      }
      if (got == 0) break;
      if (zip->Write(buffer->data(), static_cast<size_t>(got)) != 0) {
        result = FlrAnswer::kFailed;
        break;
      }
      total += static_cast<uint64_t>(got);
    }
    // The entry is closed only when every read and write went through; after a failure it stays
    // unfinished and the error stops the download.
    if (result == 0 && (zip->Write(nullptr, 0) != 0 ||
                        zip->EndEntry(name.c_str(), static_cast<int64_t>(total)) != 0))
      result = FlrAnswer::kFailed;
  }
  env->Close(fd);
  return result;
}

}  // namespace

// Turns the request into a flat list: one item for a location without paths (the whole volume),
// else one per path. It mounts as it goes through BuildPath. A cancel ends the loop with 0 and a
// partial list, so callers must test Active() themselves.
uint32_t FlrHandler::BuildItems(const FlrProtocol::DownloadRequest& request, bool raw,
                                std::vector<Item>* items) {
  for (const auto& location : request.locations()) {
    if (!Active()) break;
    const std::string& target = location.labeled_item().id();
    std::vector<std::string> rootHidden;
    bool ntfs = false;
    const std::string root = context_->mounter->BuildPath(target, location.partition().id(),
                                                          &active_, &ntfs, &rootHidden);
    if (root.empty()) return FlrAnswer::kNotMounted;
    const std::string& targetLabel = location.labeled_item().label();
    const std::string& partitionLabel = location.partition().label();
    const uint32_t mode = location.strip_levels();
    // The whole volume is its own item and needs no lookup inside the root. In a zip its name may
    // stay empty, and WalkFolder then adds no entry for the volume itself.
    if (location.paths_size() == 0) {
      Item item;
      item.path = root;
      item.partition = true;
      item.ntfs = ntfs;
      item.rootHidden = rootHidden;
      if (!DownloadItemName(targetLabel, partitionLabel, std::string(), mode, &item.name))
        return FlrAnswer::kRefused;
      // A raw stream announces the volume's root by name, so an empty name is replaced by the last
      // part of the mount path.
      if (raw && item.name.empty()) item.name = LeafOf(root);
      if (!item.name.empty() && !ZipEntryNameAllowed(item.name)) return FlrAnswer::kRefused;
      items->push_back(item);
      continue;
    }
    for (const std::string& p : location.paths()) {
      Item item;
      // ResolveItem cuts at the first newline, so the root must not contain one, while the
      // requested path may: "/mnt/v" and "a\nb" come apart correctly.
      item.path = root + "\n" + p;  // resolved when its turn comes
      item.ntfs = ntfs;
      // A name at the root that is no file or folder (a FAT label) is not there to take.
      std::string bare = p;
      while (!bare.empty() && bare.front() == '/') bare.erase(0, 1);
      while (!bare.empty() && bare.back() == '/') bare.pop_back();
      // Slashes at both ends are stripped first, so "/LABEL/" matches the hidden name "LABEL"
      // while "docs/LABEL" does not. A match is later reported as ENOENT without touching the
      // volume.
      for (const std::string& hidden : rootHidden) item.hiddenName |= bare == hidden;
      if (!DownloadItemName(targetLabel, partitionLabel, p, mode, &item.name) ||
          !ZipEntryNameAllowed(item.name))
        return FlrAnswer::kRefused;
      items->push_back(item);
    }
  }
  return 0;
}

namespace {

// root "\n" relative path -> the path on the volume, never through a link.
int ResolveItem(const std::string& item, std::string* out) {
  // The root and the path are handed over separately so that ResolveInside can check the path
  // against the root.
  size_t cut = item.find('\n');
  if (cut == std::string::npos) {
    *out = item;
    return 0;
  }
  return ResolveInside(item.substr(0, cut), item.substr(cut + 1), out);
}

// The breadth-first walk of one folder item; `add` gets every entry, the folder first.
template <typename Add>
uint32_t WalkFolder(Logger* logger, const std::string& path, const std::string& name,
                    const std::atomic<bool>& active, LeftOut* leftOut, Add add,
                    const std::vector<std::string>* rootHidden = nullptr) {
  // Each pair is the path on the volume and the name in the output. Files are handed out while
  // their folder is listed and subfolders wait: for folder a with file f and folder b, the order
  // is a/, a/f, a/b/, then what b holds.
  std::deque<std::pair<std::string, std::string>> queue;
  queue.emplace_back(path, name);
  while (!queue.empty() && active.load()) {
    const auto front = queue.front();
    queue.pop_front();
    VolumeEntry self;
    std::vector<VolumeEntry> entries;
    // The queue keeps no attributes, so the folder is looked up when its turn comes. If it has
    // vanished by then, it is left out like an unreadable one.
    int err = StatEntry(front.first, &self);
    if (err == 0 && !front.second.empty()) {
      // An error from `add` means the output or a file failed and ends the walk, whereas lookup
      // and listing errors only leave the folder out.
      if (uint32_t rc = add(front.first, front.second, self)) return rc;
    }
    // The folder's own entry is already out at this point, so a folder whose listing fails appears
    // in the output, empty, and among the left-out names.
    if (err == 0) err = ListEntries(front.first, &entries);
    // Hidden names count only directly in the root. Queued paths are longer than `path`, so a file
    // of the same name deeper down is kept.
    if (err == 0 && rootHidden != nullptr && front.first == path)
      DropEntries(*rootHidden, &entries);
    if (err != 0) {
      // A folder that cannot be read is left out with whatever it holds.
      LOGGER_WARN(logger, kSrc, "Leaving out folder \"%s\" (%d)...", front.second.c_str(), err);
      leftOut->Add(front.second + "/");
      continue;
    }
    for (const VolumeEntry& entry : entries) {
      if (!active.load()) break;
      const std::string child = ChildName(front.second, entry.name);
      if (entry.kind == 2 || entry.kind == 15) {
        // Links and devices are never followed or read.
        LOGGER_WARN(logger, kSrc, "Leaving out \"%s\": a link or device...", child.c_str());
        leftOut->Add(child);
        continue;
      }
      // The test covers the full name with its prefix, not just the last part, since the full name
      // is what the archive or stream carries.
      if (!ZipEntryNameAllowed(child)) {
        LOGGER_WARN(logger, kSrc, "Leaving out an entry whose name cannot be archived in \"%s\"...",
                    front.first.c_str());
        leftOut->Add(child);
        continue;
      }
      if (entry.kind == 1) {
        // No entry is added here; the folder gets it when it leaves the queue, so adding one here
        // would produce it twice.
        queue.emplace_back(front.first + "/" + entry.name, child);
        continue;
      }
      if (uint32_t rc = add(front.first + "/" + entry.name, child, entry)) return rc;
    }
  }
  return 0;
}

// One looked-up item: a folder is walked, a file taken; anything else (a link) is refused.
template <typename Add>
uint32_t TakeEntry(Logger* logger, const std::string& path, const std::string& name,
                   const VolumeEntry& entry, const std::atomic<bool>& active, LeftOut* leftOut,
                   Add add, const char* verb,
                   const std::vector<std::string>* rootHidden = nullptr) {
  // A link requested by name fails the download here, while a link found inside a folder is only
  // noted in leftOut.
  if (entry.kind == 1) {
    const uint32_t error = WalkFolder(logger, path, name, active, leftOut, add, rootHidden);
    if (error) LOGGER_ERROR(logger, kSrc, "Failed to %s folder \"%s\"...", verb, name.c_str());
    return error;
  }
  if (entry.kind == 0) {
    const uint32_t error = add(path, name, entry);
    if (error) LOGGER_ERROR(logger, kSrc, "Failed to %s file \"%s\"...", verb, name.c_str());
    return error;
  }
  return FlrAnswer::kCannotOpen;  // a link is never followed
}

// The last status of a download: canceled, failed with its code, failed because entries
// were left out (named in its file hints), or done.
void EndStatus(Logger* logger, PrimaryProtocol::Status* status, bool canceled, uint32_t error,
               const LeftOut& leftOut) {
  // The same status object carried the parts of the stream, so the payload, progress and file
  // hints of the last one must not go out with the final state.
  status->clear_payload();
  status->clear_progress();
  status->clear_files();
  // Cancel is tested first because stopping can itself make a step fail, for example the mounting;
  // that error must not turn a cancel into a failure.
  if (canceled) {
    status->set_state(PrimaryProtocol::STATE_CANCELED);
  } else if (error != 0) {
    status->set_state(PrimaryProtocol::STATE_FAILED);
    status->set_code(error);
  } else if (leftOut.count != 0) {
    LOGGER_ERROR(logger, kSrc, "Download left %llu entries out...",
                 static_cast<unsigned long long>(leftOut.count));
    status->set_state(PrimaryProtocol::STATE_FAILED);
    status->set_code(FlrAnswer::kCannotOpen);
    for (const std::string& name : leftOut.names) status->add_files()->set_path(name);
  } else {
    status->set_state(PrimaryProtocol::STATE_DONE);
  }
}

}  // namespace

void FlrHandler::Download(const PrimaryProtocol::Request& request, PrimaryProtocol::Status* status,
                          DataChannel* channel) {
  const FlrProtocol::DownloadRequest& download = request.flr_request().download();
  if (download.raw()) {
    Recover(request, status, channel);
    return;
  }
  std::vector<Item> items;
  // An error here skips the streamer and the loop, and goes straight to EndStatus.
  uint32_t error = BuildItems(download, false, &items);
  std::vector<uint8_t> buffer(kReadPiece);
  std::unique_ptr<ZipStreamer> zip;
  if (error == 0) {
    // The parts and the keep-alives are copies of this status: in progress.
    status->set_state(PrimaryProtocol::STATE_IN_PROGRESS);
    zip.reset(new (std::nothrow) ZipStreamer(logger_, channel, status));
    if (!zip) error = FlrAnswer::kNoMemory;
  }
  if (zip) zip->Start();
  LeftOut leftOut;
  bool ntfs = false;  // of the item being taken
  // `ntfs` is captured by reference: the loop sets it for each item before taking it, and every
  // entry below that item then follows it.
  auto add = [&](const std::string& path, const std::string& name, const VolumeEntry& entry) {
    return AddZipEntry(logger_, path, name, entry, ntfs, zip.get(), &buffer);
  };
  for (size_t i = 0; error == 0 && i < items.size() && Active(); ++i) {
    const Item& item = items[i];
    ntfs = item.ntfs;
    if (item.partition) {
      // The root came from the mounter, so it is walked directly, without ResolveItem or a lookup
      // of its kind.
      error = WalkFolder(logger_, item.path, item.name, active_, &leftOut, add, &item.rootHidden);
      if (error)
        LOGGER_ERROR(logger_, kSrc, "Failed to archive folder \"%s\"...", item.name.c_str());
      continue;
    }
    std::string path;
    VolumeEntry entry;
    int err = item.hiddenName ? ENOENT : ResolveItem(item.path, &path);
    if (err == 0) err = StatEntry(path, &entry);
    if (err != 0) {
      error = LookupCode(err);
      break;
    }
    error = TakeEntry(logger_, path, item.name, entry, active_, &leftOut, add, "archive");
  }
  // Read once, so that the decision to finish the archive and the final status agree even if a
  // cancel arrives in between.
  const bool stopped = !Active();
  // Entries left out do not prevent this: the archive is completed with what could be taken,
  // although the status then reports a failure.
  if (!stopped && error == 0 && zip && zip->Finish(download.comment().c_str()) != 0)
    error = FlrAnswer::kFailed;
  // The streamer is stopped and freed before EndStatus, because it was given this status and its
  // messages are copies of it.
  if (zip) zip->Stop(true);
  zip.reset();
  EndStatus(logger_, status, stopped, error, leftOut);
}

// Sends an accepting status with the stream kind, then for each entry a file hint followed by its
// data in payload messages. There are no end markers: the next hint or the final status ends a
// file.
void FlrHandler::Recover(const PrimaryProtocol::Request& request, PrimaryProtocol::Status* status,
                         DataChannel* channel) {
  std::unique_ptr<uint8_t[]> send(new (std::nothrow) uint8_t[kRawSendBuffer]);
  std::unique_ptr<uint8_t[]> read(new (std::nothrow) uint8_t[kReadPiece]);
  if (!send || !read) {
    status->set_code(FlrAnswer::kNoMemory);
    return;
  }
  status->set_state(PrimaryProtocol::STATE_ACCEPTED);
  status->add_kinds(static_cast<PrimaryProtocol::StatusKind>(kRawStreamKind));
  uint32_t rc = WriteDelimitedStatus(channel, *status, send.get(), kRawSendBuffer);
  // The kind belongs to the first message only. The state becomes failed at once so that the early
  // return below leaves a proper final status.
  status->clear_kinds();
  status->set_state(PrimaryProtocol::STATE_FAILED);
  if (rc != 0) {
    status->set_code(FlrAnswer::kRefused);
    return;
  }
  std::vector<Item> items;
  uint32_t error = BuildItems(request.flr_request().download(), true, &items);
  LeftOut leftOut;
  auto hint = [&](const std::string& path, const std::string& name,
                  const VolumeEntry& entry) -> uint32_t {
    const uint32_t attributes = WindowsAttributes(entry);
    status->set_state(PrimaryProtocol::STATE_IN_PROGRESS);
    status->clear_payload();
    status->clear_files();
    PrimaryProtocol::FileHint* file = status->add_files();
    file->set_path(entry.kind == 1 ? name + "/" : name);
    file->set_mtime(entry.mtime);
    file->set_size(entry.kind == 1 ? 0 : entry.size);
    // A folder's 0x10 becomes 0x101 and a file's 0x20 becomes 0x200: the value moves up four bits,
    // and bit 0 is set for a folder.
    file->set_attributes(((attributes >> 4) & 1) | (attributes << 4));
    uint32_t sent = WriteDelimitedStatus(channel, *status, send.get(), kRawSendBuffer);
    status->clear_files();
    if (sent != 0) {
      LOGGER_ERROR(logger_, kSrc, "Failed to send raw FileHint for \"%s\"...", name.c_str());
      return FlrAnswer::kFailed;
    }
    // Folders and empty files have no data messages. This return also keeps entry.size from being
    // zero in the percentage below.
    if (entry.kind == 1 || entry.size == 0) return 0;
    uint32_t code = 0;
    int fd = OpenItem(logger_, path, &code);
    if (fd < 0) return code;
    Env* env = Env::Current();
    uint64_t total = 0;
    uint32_t result = 0;
    for (;;) {
      ssize_t got = env->Read(fd, read.get(), kReadPiece);
      if (got < 0 && env->LastErrno() == EINTR) continue;
      if (got <= 0) {
        if (got < 0) result = FlrAnswer::kFailed;
        break;
      }
      total += static_cast<uint64_t>(got);
      status->set_state(PrimaryProtocol::STATE_IN_PROGRESS);
      status->set_payload(read.get(), static_cast<size_t>(got));
      // A file of 200000 bytes reports 32, 65, 98 and then 99 instead of 100. The cap also holds
      // when the file has grown past the size in its hint.
      const uint64_t percent = total * 100 / entry.size;
      status->set_progress(static_cast<uint32_t>(percent < 99 ? percent : 99));
      sent = WriteDelimitedStatus(channel, *status, send.get(), kRawSendBuffer);
      status->clear_payload();
      status->clear_progress();
      if (sent != 0) {
        result = FlrAnswer::kFailed;
        break;
      }
    }
    env->Close(fd);
    return result;
  };
  for (size_t i = 0; error == 0 && i < items.size() && Active(); ++i) {
    const Item& item = items[i];
    // A volume item keeps this path as it is; for the others ResolveItem replaces the joined root
    // and path.
    std::string path = item.path;
    VolumeEntry entry;
    int err = item.partition ? 0 : item.hiddenName ? ENOENT : ResolveItem(item.path, &path);
    if (err == 0) err = StatEntry(path, &entry);
    if (err != 0) {
      error = LookupCode(err);
      break;
    }
    // Volumes take the same way as folders here, and only they bring hidden root names.
    error = TakeEntry(logger_, path, item.name, entry, active_, &leftOut, hint, "recover",
                      item.partition ? &item.rootHidden : nullptr);
  }
  EndStatus(logger_, status, !Active(), error, leftOut);
}

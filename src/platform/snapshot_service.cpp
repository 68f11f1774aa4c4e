/*
 * Emulates volume snapshots with ordinary files. A fixture maps volumes to image files; creating a
 * set copies each image under a random id and writes a text record beside it. DeviceName and
 * Delete work from that record, so they also find snapshots made by another instance using the
 * same working folder. Init creates the folder that the copies go into and sets the writers flag,
 * so it comes before CreateSet. The fixture can also script failures, and ListVolumeExtents reads
 * disk extents from a file the caller names.
 */
#include "platform/snapshot_service.h"

#include <fcntl.h>

#include <cerrno>
#include <sstream>

#include "platform/env.h"

namespace platform {

namespace {

constexpr size_t kCopyChunk = 1 << 20;

// Makes spellings of one volume compare equal: "/data//" becomes "/data", while "/" stays as it
// is.
std::string NormalVolume(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool ReadWhole(Env* env, const std::string& path, std::string* out) {
  int fd = env->Open(path.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  out->clear();
  char buf[4096];
  ssize_t n;
  while ((n = env->Read(fd, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
  env->Close(fd);
  // Zero means the end of the file was reached; after a read error the result is false, though out
  // may hold the part read so far.
  return n == 0;
}

bool WriteWhole(Env* env, const std::string& path, const std::string& data) {
  int fd = env->Open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = env->Write(fd, data.data() + done, data.size() - done);
    // A write that makes no progress counts as a failure, so the loop cannot spin forever.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == data.size() && env->Fsync(fd) == 0;
  // Closes the file even after a failure, and reports success only if writing, flushing and
  // closing all succeeded.
  return env->Close(fd) == 0 && ok;
}

bool CopyFile(Env* env, const std::string& from, const std::string& to) {
  int in = env->Open(from.c_str(), O_RDONLY, 0);
  if (in < 0) return false;
  // O_EXCL keeps an existing snapshot from being overwritten. Failing here returns before the
  // cleanup below, so that file is not removed either.
  int out = env->Open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (out < 0) {
    env->Close(in);
    return false;
  }
  std::string buf(kCopyChunk, '\0');
  bool ok = true;
  for (;;) {
    ssize_t n = env->Read(in, &buf[0], buf.size());
    if (n == 0) break;
    if (n < 0) {
      ok = false;
      break;
    }
    ssize_t done = 0;
    // A write may take fewer bytes than asked, so the rest of the chunk is sent again from where
    // it stopped.
    while (ok && done < n) {
      ssize_t w = env->Write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w <= 0)
        ok = false;
      else
        done += w;
    }
    if (!ok) break;
  }
  env->Close(in);
  if (env->Close(out) != 0) ok = false;
  if (!ok) env->Unlink(to.c_str());
  return ok;
}

class FileSnapshotService : public SnapshotService {
 public:
  FileSnapshotService() { LoadFixture(); }

  int Init(bool with_writers) override {
    writers_ = with_writers;
    if (fail_init_) return EIO;
    Env* env = Env::Current();
    // A folder left from an earlier run is fine; other errors are returned.
    if (env->Mkdir(kSnapshotFolder, 0700) != 0 && env->LastErrno() != EEXIST)
      return env->LastErrno();
    return 0;
  }

  int CreateSet(const std::vector<std::string>& volumes,
                std::map<std::string, SnapshotId>* ids) override {
    if (fail_create_) return EIO;
    Env* env = Env::Current();
    std::string cwd;
    // The device path is recorded as absolute, so it still names the image if a reader has another
    // working folder.
    if (env->GetCwd(&cwd) != 0) return env->LastErrno();
    std::vector<SnapshotId> made;
    int err = 0;
    for (const std::string& volume : volumes) {
      auto image = images_.find(NormalVolume(volume));
      if (image == images_.end()) {
        err = ENOENT;
        break;
      }
      SnapshotId id;
      if (env->RandomBytes(id.data(), id.size()) != 0) {
        err = EIO;
        break;
      }
      const std::string stem = std::string(kSnapshotFolder) + "/" + SnapshotIdHex(id);
      const std::string device = cwd + "/" + stem + kSnapshotImageSuffix;
      if (!CopyFile(env, image->second, stem + kSnapshotImageSuffix)) {
        err = env->LastErrno() ? env->LastErrno() : EIO;
        break;
      }
      // Noted before the record is written, so that a failed record also gets its image removed. A
      // failed CopyFile needs no entry because it removes its own partial file.
      made.push_back(id);
      std::string record = "volume=" + NormalVolume(volume) + "\ndevice=" + device +
                           "\nwriters=" + (writers_ ? "1" : "0") + "\n";
      if (!WriteWhole(env, stem + kSnapshotRecordSuffix, record)) {
        err = EIO;
        break;
      }
      (*ids)[volume] = id;
    }
    // The set is all or nothing: if the third of three volumes is unknown, the first two snapshots
    // are deleted, ids is emptied and ENOENT is returned.
    if (err != 0) {
      for (const SnapshotId& id : made) Remove(env, id);
      ids->clear();
    }
    return err;
  }

  int DeviceName(const SnapshotId& id, std::string* device) override {
    std::string volume;
    int err = ReadRecord(id, &volume, device);
    if (err != 0) return err;
    // Both sides went through NormalVolume, the fixture's name on loading and the record's on
    // creation, so they compare directly.
    if (fail_identify_.count(volume)) return ENOENT;
    return 0;
  }

  int Delete(const SnapshotId& id) override {
    // The fixture has to give the id as SnapshotIdHex prints it, in lower-case digits.
    if (fail_delete_all_ || fail_delete_.count(SnapshotIdHex(id))) return EBUSY;
    std::string volume, device;
    int err = ReadRecord(id, &volume, &device);
    if (err != 0) return err;
    Remove(Env::Current(), id);
    return 0;
  }

 private:
  void LoadFixture() {
    std::string text;
    // Without a readable fixture no volumes are known, so CreateSet answers ENOENT for any volume.
    // Words are split at blanks, so names and paths cannot contain them, and a later line for the
    // same volume replaces the earlier one.
    if (!ReadWhole(Env::Current(), kSnapshotFixturePath, &text)) return;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string a, b, c;
      words >> a >> b >> c;
      if (a == "volume" && !b.empty() && !c.empty())
        images_[NormalVolume(b)] = c;
      else if (a == "fail" && b == "init")
        fail_init_ = true;
      else if (a == "fail" && b == "create")
        fail_create_ = true;
      else if (a == "fail" && b == "identify" && !c.empty())
        fail_identify_[NormalVolume(c)] = true;
      else if (a == "fail" && b == "delete" && c == "*")
        fail_delete_all_ = true;
      else if (a == "fail" && b == "delete" && !c.empty())
        fail_delete_[c] = true;
    }
  }

  int ReadRecord(const SnapshotId& id, std::string* volume, std::string* device) {
    std::string text;
    Env* env = Env::Current();
    const std::string path =
        std::string(kSnapshotFolder) + "/" + SnapshotIdHex(id) + kSnapshotRecordSuffix;
    if (!ReadWhole(env, path, &text)) return env->LastErrno() ? env->LastErrno() : EIO;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.compare(0, 7, "volume=") == 0) *volume = line.substr(7);
      if (line.compare(0, 7, "device=") == 0) *device = line.substr(7);
    }
    // A record without a device line is recognised by device still being empty, so callers must
    // pass it in empty.
    return device->empty() ? EIO : 0;
  }

  // Results are ignored because rollback may call this when the record file was never created.
  static void Remove(Env* env, const SnapshotId& id) {
    const std::string stem = std::string(kSnapshotFolder) + "/" + SnapshotIdHex(id);
    env->Unlink((stem + kSnapshotImageSuffix).c_str());
    env->Unlink((stem + kSnapshotRecordSuffix).c_str());
  }

  std::map<std::string, std::string> images_;
  std::map<std::string, bool> fail_identify_;
  std::map<std::string, bool> fail_delete_;
  bool fail_init_ = false;
  bool fail_create_ = false;
  bool fail_delete_all_ = false;
  // Set by Init and only written into the records; it does not change how an image is copied.
  bool writers_ = false;
};

}  // namespace

std::string SnapshotIdHex(const SnapshotId& id) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : id) {
    // High half first, so the byte 0x3f gives "3f". File names are built from this text, so
    // changing it would lose existing snapshots.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

int ListVolumeExtents(const std::string& fixture, std::vector<VolumeExtent>* extents) {
  std::string text;
  if (!ReadWhole(Env::Current(), fixture, &text)) return ENOENT;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind;
    VolumeExtent e;
    if (!(words >> kind) || kind != "extent") continue;
    // Lines with missing or malformed fields, a negative start or a length of zero or less are
    // skipped without an error. Results are appended to what extents already holds.
    if (!(words >> e.guid >> e.disk >> e.start >> e.length) || e.start < 0 || e.length <= 0)
      continue;
    extents->push_back(e);
  }
  return 0;
}

std::unique_ptr<SnapshotService> SnapshotService::OpenDefault() {
  // Each call builds a new service, which reads the fixture again; the caller owns it.
  return std::unique_ptr<SnapshotService>(new FileSnapshotService());
}

}  // namespace platform

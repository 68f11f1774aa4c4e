// Recovery test fixtures: the disk image made by the fixture script, a tgtd serving it as
// an iSCSI target on 127.0.0.1 (killed by pid at the end), and the checks of loop devices.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/spawned_tool.h"
#include "flr/flr_mounter.h"
#include "flr_rules.h"
#include "platform/iscsi_host.h"
#include "platform/net.h"
#include "support/test_util.h"

namespace flr_test {

using namespace testutil;

// Mounting needs root and the loop device driver.
inline bool CanMount() {
  return geteuid() == 0 && access("/dev/loop-control", R_OK | W_OK) == 0 &&
         access("/dev/fuse", R_OK | W_OK) == 0;
}

// The NTFS tools the NTFS disk script and the mounter need: mkntfs from the unpacked package,
// ntfs-3g from there or from the system.
inline bool NtfsToolsInstalled() {
  return access("/opt/ferro-ntfs/sbin/mkntfs", X_OK) == 0 &&
         (access("/opt/ferro-ntfs/bin/ntfs-3g", X_OK) == 0 ||
          access("/usr/bin/ntfs-3g", X_OK) == 0);
}
#define FLR_REQUIRE_MOUNTS()                                      \
  do {                                                            \
    if (!flr_test::CanMount()) {                                  \
      GTEST_SKIP() << "needs root, /dev/loop-control, /dev/fuse"; \
    }                                                             \
    if (access("/usr/sbin/tgtd", X_OK) != 0) {                    \
      GTEST_SKIP() << "needs tgtd (tgt)";                         \
    }                                                             \
  } while (0)

inline int RunTool(const std::vector<std::string>& argv, std::string* out = nullptr,
                   int ms = 60000) {
  SpawnedTool tool(argv, true);
  if (!tool.Started()) return -1;
  int rc = tool.Finish(ms);
  if (out) *out = tool.Output();
  return rc;
}

// Makes a fixture disk at `image` with the script of that name (work files go beside it).
inline bool MakeDisk(const std::string& image, const std::string& work,
                     const char* script = "make_flr_disk.sh") {
  std::string out;
  int rc = RunTool(
      {"/bin/bash", std::string(FERRO_SOURCE_DIR) + "/tests/flr/fixtures/" + script, image, work},
      &out, 120000);
  if (rc != 0) fprintf(stderr, "fixture script: %s\n", out.c_str());
  return rc == 0;
}

// Loop devices whose backing file lies below `folder` (or is that file).
inline int LoopsBackedBy(const std::string& folder) {
  int count = 0;
  DIR* d = opendir("/sys/block");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.compare(0, 4, "loop") != 0) continue;
    std::ifstream in("/sys/block/" + name + "/loop/backing_file");
    std::string backing;
    if (std::getline(in, backing) &&
        (backing == folder || backing.compare(0, folder.size() + 1, folder + "/") == 0))
      ++count;
  }
  closedir(d);
  return count;
}

// Mount points below `root` in /proc/self/mountinfo.
inline int MountsBelow(const std::string& root) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string a, b, c, d, point;
    f >> a >> b >> c >> d >> point;
    if (point.compare(0, root.size() + 1, root + "/") == 0) ++count;
  }
  return count;
}

// tgtd on 127.0.0.1:port serving `image` as LUN 1 of `target`, with its own control port.
class Tgtd {
 public:
  Tgtd(const std::string& image, const std::string& target) : target_(target) {
    // A port or control number taken by a parallel test: stop and try other ones.
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
      if (attempt > 0) Stop();
      ready_ = Start(image, 2000 + static_cast<int>((getpid() * 31 + attempt * 7919) % 30000));
    }
  }
  ~Tgtd() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  bool Ready() const { return ready_; }
  bool Start(const std::string& image, int control) {
    control_ = control;
    port_ = FreePort();
    SpawnOptions opts;
    opts.argv = {"/usr/sbin/tgtd",         "-f",      "-C",
                 std::to_string(control_), "--iscsi", "portal=127.0.0.1:" + std::to_string(port_)};
    pid_ = Env::Default()->Spawn(opts, nullptr, nullptr);
    if (pid_ <= 0) return false;
    // A fresh daemon has no target yet: one that has is another test's.
    bool up = WaitFor([&] { return Adm({"--op", "show", "--mode", "system"}); }, 15000);
    return up && AddTarget(1, image, target_) && WaitFor([this] { return PortAnswers(); }, 5000);
  }
  // One more target (tid 2, 3, ...) serving `image` as its LUN 1.
  bool AddTarget(int tid, const std::string& image, const std::string& target) {
    const std::string t = std::to_string(tid);
    return Adm({"--lld", "iscsi", "--op", "new", "--mode", "target", "--tid", t, "-T", target}) &&
           Adm({"--lld", "iscsi", "--op", "new", "--mode", "logicalunit", "--tid", t, "--lun", "1",
                "-b", image}) &&
           Adm({"--lld", "iscsi", "--op", "bind", "--mode", "target", "--tid", t, "-I", "ALL"});
  }
  bool Adm(std::vector<std::string> args) const {
    args.insert(args.begin(), {"/usr/sbin/tgtadm", "-C", std::to_string(control_)});
    return RunTool(args) == 0;
  }
  // Our tgtd listens on the portal (and not some other program).
  bool PortAnswers() const {
    int fd = -1;
    if (net::ConnectTcp("127.0.0.1", port_, 1000, &fd) != 0) return false;
    net::CloseSocket(fd);
    return true;
  }
  // Sessions (I_T nexus) the target has now; -1 when tgtadm cannot tell.
  int Sessions() const {
    std::string out;
    if (RunTool({"/usr/sbin/tgtadm", "-C", std::to_string(control_), "--lld", "iscsi", "--op",
                 "show", "--mode", "target"},
                &out) != 0)
      return -1;
    int count = 0;
    for (size_t at = out.find("I_T nexus:"); at != std::string::npos;
         at = out.find("I_T nexus:", at + 1))
      ++count;
    return count;
  }
  uint16_t Port() const { return port_; }
  std::string Portal() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string target_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  int control_ = 0;
  bool ready_ = false;
};

// Where the host of a test serves the disks of its sessions.
inline std::string DiskRoot(const std::string& dir) { return dir + "/qm-disks"; }

// Mounts of the disks the host serves, of the volumes on them, and loop devices on them.
inline int DiskMounts(const std::string& dir) { return MountsBelow(DiskRoot(dir)); }

// tgtd serves the disk; the image is gone from the file system once tgtd has it open, so
// the host can read the disk over its iSCSI session only.
inline bool HideImage(const std::string& image) { return unlink(image.c_str()) == 0; }

// A fresh folder (from the mkdtemp template) where tgtd serves the test disk as `target`
// (the image itself removed), and the mounter's folders. Call it under ASSERT_NO_FATAL_FAILURE.
inline void ServeTestDisk(std::string folderTemplate, const std::string& target, std::string* dir,
                          std::string* image, FlrMounterConfig* config, std::unique_ptr<Tgtd>* tgtd,
                          const char* script = "make_flr_disk.sh") {
  ASSERT_NE(mkdtemp(&folderTemplate[0]), nullptr);
  *dir = folderTemplate;
  *image = *dir + "/disk.img";
  ASSERT_TRUE(MakeDisk(*image, *dir, script));
  config->journalRoot = *dir + "/qm-base";
  config->mountRoot = *dir + "/qm-flr";
  config->logoutRetryMs = 10;
  tgtd->reset(new Tgtd(*image, target));
  ASSERT_TRUE((*tgtd)->Ready());
  ASSERT_TRUE(HideImage(*image));
}

// Unmounts what a failed test left below the test folder, checks that no mount or loop
// device stayed, and removes the folder.
inline void RemoveTestFolder(const std::string& dir) {
  for (const char* folder : {"/qm-flr/", "/qm-disks/"})
    RunTool({"/bin/sh", "-c",
             "grep -o ' " + dir + folder + "[^ ]*' /proc/self/mountinfo | xargs -r -n1 umount"});
  EXPECT_EQ(MountsBelow(dir), 0);
  EXPECT_EQ(LoopsBackedBy(dir), 0);
  RunTool({"/bin/rm", "-rf", dir});
}

// Runs `worker` in a forked child given the write end of a pipe, waits for the one byte the
// child writes there once it is where the test wants it, then kills and reaps the child.
// `got` is that byte (0 when none came). Call it under ASSERT_NO_FATAL_FAILURE.
inline void KillWorkerOnSignal(const std::function<void(int fd)>& worker, char* got) {
  *got = 0;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    worker(ready[1]);
    _exit(3);
  }
  close(ready[1]);
  EXPECT_EQ(ReadWithin(ready[0], got, 1, 60000), 1);
  close(ready[0]);
  kill(child, SIGKILL);
  int st = 0;
  waitpid(child, &st, 0);
}

// The worker's side: mounts the hinted targets under `request`, writes 'y' (or 'n' when the
// mount failed) to `fd` and waits to be killed. A host that pauses inside the mount writes
// its own byte first.
[[noreturn]] inline void MountAndHold(IscsiHost* host, const FlrMounterConfig& config,
                                      const FlrProtocol::IscsiHint& hint, const char* request,
                                      int fd) {
  FlrIscsiMounter* m = new FlrIscsiMounter(nullptr, host, config);
  std::atomic<bool> running{true};
  FlrProtocol::IscsiMount mount;
  char ok = m->MountTargets(request, hint, &mount, &running) == 0 ? 'y' : 'n';
  if (write(fd, &ok, 1) != 1) _exit(2);
  for (;;) pause();
}

// Nothing is left of a mount below `dir`: no mount, no loop device, and (in time) no session.
inline void ExpectReleased(const std::string& dir, const Tgtd& tgtd) {
  EXPECT_EQ(MountsBelow(dir), 0);
  EXPECT_EQ(LoopsBackedBy(dir), 0);
  EXPECT_TRUE(WaitFor([&tgtd] { return tgtd.Sessions() == 0; }, 10000));
}

}  // namespace flr_test

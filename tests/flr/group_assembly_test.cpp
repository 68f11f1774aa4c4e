// Group discovery over disk files: LVM2 groups made by the real LVM tools (one disk with two
// physical volumes holding ext4 volumes, and a group over two disks), and a dynamic disk group
// over two disks written by the database builder of the disk tests. A group is assembled only
// when every disk its volumes lie on is given.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>

#include "disk/disk_test_util.h"
#include "disk/ldm_image.h"
#include "disk/volume_test_util.h"
#include "flr/flr_group_assembly.h"
#include "flr/flr_test_util.h"
#include "flr/ldm_group_disks.h"
#include "flr_rules.h"

namespace {

constexpr uint64_t kLdmStripe = ldm_group::kStripe;

std::string Numbers(int last) {
  std::string out;
  for (int i = 1; i <= last; ++i) out += std::to_string(i) + "\n";
  return out;
}

class GroupAssemblyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(disk_test::MakeTempDir());
    files_ = new std::map<std::string, std::string>();
    lvm_status_ = flr_test::RunTool(
        {"/bin/bash", std::string(FERRO_SOURCE_DIR) + "/tests/flr/fixtures/make_flr_lvm_disk.sh",
         *dir_ + "/parts.img", *dir_},
        nullptr, 120000);
    (*files_)["parts"] = *dir_ + "/parts.img";
    if (lvm_status_ == 0) {
      int status = -1;
      disk_test::Capture(std::string(FERRO_SOURCE_DIR) + "/tests/disk/fixtures/make_lvm.sh pair " +
                             *dir_ + "/pair.img >/dev/null 2>&1",
                         &status);
      lvm_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    (*files_)["pair1"] = *dir_ + "/pair.img";
    (*files_)["pair2"] = *dir_ + "/pair.img.2";
    for (int d = 0; d < 2; ++d) {
      const std::string file = *dir_ + "/ldm" + std::to_string(d + 1) + ".img";
      ASSERT_NO_FATAL_FAILURE(ldm_group::WritePatternedDisk(d, file));
      (*files_)["ldm" + std::to_string(d + 1)] = file;
    }
  }
  static void TearDownTestSuite() {
    disk_test::RemoveTree(*dir_);
    delete dir_;
    delete files_;
  }

  std::vector<FlrGroup> Find(const std::vector<std::string>& names) {
    std::vector<std::string> disks;
    for (const std::string& n : names) disks.push_back(files_->at(n));
    std::vector<FlrGroup> groups;
    FlrGroupAssembly(nullptr).FindGroups(disks, &groups);
    return groups;
  }

  // What debugfs (the ext4 tools) reads from `path` of the volume, copied out to a file.
  std::string CatFromVolume(const FlrGroupVolume& volume, const std::string& path) {
    const std::string copy = *dir_ + "/volume.img";
    FILE* f = fopen(copy.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    std::vector<uint8_t> buffer(1 << 20);
    for (uint64_t at = 0; f != nullptr && at < volume.size; at += buffer.size()) {
      const uint64_t n = std::min<uint64_t>(buffer.size(), volume.size - at);
      EXPECT_EQ(volume.Read(at, buffer.data(), n), 0) << at;
      fwrite(buffer.data(), 1, n, f);
    }
    if (f != nullptr) fclose(f);
    std::string out;
    EXPECT_EQ(flr_test::RunTool({"/usr/sbin/debugfs", "-R", "cat " + path, copy}, &out), 0);
    unlink(copy.c_str());
    // debugfs names its version on the first line.
    const size_t line = out.find('\n');
    return line == std::string::npos ? out : out.substr(line + 1);
  }

  static std::string* dir_;
  static std::map<std::string, std::string>* files_;
  static int lvm_status_;
};

std::string* GroupAssemblyTest::dir_ = nullptr;
std::map<std::string, std::string>* GroupAssemblyTest::files_ = nullptr;
int GroupAssemblyTest::lvm_status_ = -1;

// Which disks make which group, and which are left out for a missing member.
TEST_F(GroupAssemblyTest, CompleteGroupsOnly) {
  if (lvm_status_ == 77) GTEST_SKIP() << "no loop devices or LVM tools";
  ASSERT_EQ(lvm_status_, 0);
  const std::string lvm = std::string(kTargetNamePrefix) + "devmapper:";
  const std::string ldm = DynamicGroupTargetName("99999999-8888-7777-6666-000000000000");
  struct Case {
    std::vector<std::string> disks;
    std::string group;                        // target name; empty: no group
    std::map<std::string, uint64_t> volumes;  // name -> bytes
  } cases[] = {
      {{"parts"}, lvm + "fvgparts", {{"stripe", 8 << 20}, {"span", 20 << 20}}},
      {{"pair1", "pair2"},
       lvm + "fvgpair",
       {{"stripe", 4 << 20}, {"mirror", 2 << 20}, {"span", 12 << 20}}},
      {{"pair2", "parts", "pair1"},
       lvm + "fvgpair",
       {{"stripe", 4 << 20}, {"mirror", 2 << 20}, {"span", 12 << 20}}},
      {{"pair1"}, "", {}},
      {{"pair2"}, "", {}},
      {{"ldm1", "ldm2"},
       ldm,
       {{"0a0b0c0d-0001-0002-0003-000000000001", 2048 * 512},
        {"0a0b0c0d-0001-0002-0003-000000000002", 2048 * 512},
        {"0a0b0c0d-0001-0002-0003-000000000003", 1024 * 512}}},
      {{"ldm1"}, "", {}},
      {{"ldm2"}, "", {}},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& d : c.disks) trace += d + " ";
    SCOPED_TRACE(trace);
    std::vector<FlrGroup> groups = Find(c.disks);
    // The disk of another group in the third case makes its own group, after the group of
    // the first disk given.
    if (c.disks.size() == 3) {
      ASSERT_EQ(groups.size(), 2u);
      EXPECT_EQ(groups[1].targetName, lvm + "fvgparts");
      EXPECT_EQ(groups[1].disks, std::vector<std::string>{files_->at("parts")});
      EXPECT_EQ(groups[0].disks,
                (std::vector<std::string>{files_->at("pair2"), files_->at("pair1")}));
      groups.pop_back();
    }
    if (c.group.empty()) {
      EXPECT_TRUE(groups.empty());
      continue;
    }
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].targetName, c.group);
    std::map<std::string, uint64_t> volumes;
    for (const FlrGroupVolume& v : groups[0].volumes) volumes[v.name] = v.size;
    EXPECT_EQ(volumes, c.volumes);
    if (c.disks.size() != 3) {
      EXPECT_EQ(groups[0].disks.size(), c.disks.size());
    }
  }
}

// The assembled volumes read what was written through them: the ext4 tools find the files of
// the linear and striped volumes, and a dynamic volume's bytes come from where its database
// puts them.
TEST_F(GroupAssemblyTest, VolumesReadTheirData) {
  if (lvm_status_ == 77) GTEST_SKIP() << "no loop devices or LVM tools";
  ASSERT_EQ(lvm_status_, 0);
  std::vector<FlrGroup> groups = Find({"parts"});
  ASSERT_EQ(groups.size(), 1u);
  std::map<std::string, FlrGroupVolume> byName;
  for (const FlrGroupVolume& v : groups[0].volumes) byName[v.name] = v;
  EXPECT_EQ(CatFromVolume(byName["span"], "/numbers.txt"), Numbers(300000));
  EXPECT_EQ(CatFromVolume(byName["stripe"], "/big/numbers.txt"), Numbers(500000));

  groups = Find({"ldm1", "ldm2"});
  ASSERT_EQ(groups.size(), 1u);
  const ldm_test::Layout layout;
  for (const FlrGroupVolume& v : groups[0].volumes) {
    if (v.name != "0a0b0c0d-0001-0002-0003-000000000002") continue;
    // Stripe k of the volume lies on disk k % 2, row k / 2 of its partition.
    std::vector<uint8_t> data(v.size);
    ASSERT_EQ(v.Read(0, data.data(), v.size), 0);
    for (uint64_t x = 0; x < v.size; x += 509) {
      const uint64_t sector = x / 512, k = sector / kLdmStripe;
      const uint64_t pos =
          (layout.logical_start + 8000 + (k / 2) * kLdmStripe + sector % kLdmStripe) * 512 +
          x % 512;
      ASSERT_EQ(data[x], volume_test::PatternByte(int(k % 2), pos)) << x;
    }
  }
  // Reads past the end fail rather than come back short.
  std::vector<uint8_t> tail(1024);
  EXPECT_NE(groups[0].volumes[0].Read(groups[0].volumes[0].size - 512, tail.data(), tail.size()),
            0);
}

}  // namespace

// The label entries of a FAT root folder, read from volumes made by mkfs.fat and mlabel.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>

#include "flr/flr_fat_root.h"
#include "flr_test_util.h"

namespace {

// A file that cannot be opened yields an empty string, not an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The reader keeps a reference, not a copy, so the string has to outlive it. A read across the end
// is shortened, one starting exactly at the end returns 0, and one starting beyond it returns -1.
FatVolumeReader Over(const std::string& bytes) {
  return [&bytes](uint64_t offset, void* buffer, size_t length) -> int64_t {
    if (offset > bytes.size()) return -1;
    // The check above keeps this subtraction from wrapping around.
    const size_t n = length < bytes.size() - offset ? length : bytes.size() - offset;
    memcpy(buffer, bytes.data() + offset, n);
    return static_cast<int64_t>(n);
  };
}

TEST(FatRoot, LabelEntriesOfEachFatKind) {
  if (access("/sbin/mkfs.fat", X_OK) != 0 && access("/usr/sbin/mkfs.fat", X_OK) != 0)
    GTEST_SKIP() << "needs dosfstools";
  // mkdtemp writes the final name into this buffer, so it has to be a writable array.
  char tmpl[] = "/tmp/flr_fat_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  struct Case {
    const char* bits;
    const char* size;
    const char* label;  // empty: none
    // A label fills the 8+3 bytes of a short name: the nine letters of VAELORFAT split into
    // VAELORFA and T, joined by a dot, while SHORT fits the first part and gets none.
    std::vector<std::string> names;
  } cases[] = {
      {"12", "4M", "VAELORFAT", {"VAELORFA.T"}},
      {"16", "16M", "VAELORFAT", {"VAELORFA.T"}},
      {"32", "40M", "VAELORFAT", {"VAELORFA.T"}},
      {"16", "16M", "SHORT", {"SHORT"}},
      {"16", "16M", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bits) + " " + c.label);
    const std::string image = dir + "/v.img";
    // truncate keeps the contents of an existing file, so without this the previous case's volume
    // would remain under the new one.
    unlink(image.c_str());
    ASSERT_EQ(flr_test::RunTool({"/usr/bin/truncate", "-s", c.size, image}), 0);
    std::vector<std::string> mkfs = {"/sbin/mkfs.fat", "-F", c.bits};
    if (*c.label) mkfs.insert(mkfs.end(), {"-n", c.label});
    mkfs.push_back(image);
    ASSERT_EQ(flr_test::RunTool(mkfs), 0);
    // Files around the label: only the label is named.
    ASSERT_EQ(flr_test::RunTool({"/bin/sh", "-c",
                                 "echo x > " + dir + "/f && MTOOLS_SKIP_CHECK=1 mcopy -i " + image +
                                     " " + dir + "/f ::/A.TXT && MTOOLS_SKIP_CHECK=1 mmd -i " +
                                     image + " ::/SUB"}),
              0);
    // Read only after the file and folder were added, so the root holds entries that must be
    // passed over.
    const std::string bytes = ReadAll(image);
    std::vector<std::string> names;
    ASSERT_TRUE(FatRootLabelNames(Over(bytes), bytes.size(), &names));
    EXPECT_EQ(names, c.names);
    // A volume cut short before its root folder is no volume to read.
    names.clear();
    // The reader can still deliver the whole image; only the stated size of 4096 is short.
    EXPECT_FALSE(FatRootLabelNames(Over(bytes), 4096, &names));
  }
  // Not FAT: zeros, an ext4 volume.
  const std::string zeros(1 << 20, '\0');
  std::vector<std::string> names;
  EXPECT_FALSE(FatRootLabelNames(Over(zeros), zeros.size(), &names));
  const std::string ext = dir + "/e.img";
  ASSERT_EQ(flr_test::RunTool({"/usr/bin/truncate", "-s", "8M", ext}), 0);
  ASSERT_EQ(flr_test::RunTool({"/sbin/mkfs.ext4", "-q", "-F", ext}), 0);
  const std::string extBytes = ReadAll(ext);
  EXPECT_FALSE(FatRootLabelNames(Over(extBytes), extBytes.size(), &names));
  // Neither refused volume may have added a name.
  EXPECT_TRUE(names.empty());
  flr_test::RunTool({"/bin/rm", "-rf", dir});
}

}  // namespace

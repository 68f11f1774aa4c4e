// A data folder is accepted as it stands or made with exactly the mode asked for; anything
// else in its place is refused with its own error number.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/ensure_folder.h"

namespace {

TEST(EnsureFolder, AcceptsMakesOrRefuses) {
  char tmpl[] = "/tmp/ensurefolder.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  const std::string dir = tmpl;
  // A umask that would take the group's bits: the mode asked for is kept whole.
  const mode_t old_umask = umask(077);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;
    int want_err;
    bool want_created;
    mode_t want_mode;  // 0: no folder to look at
  } cases[] = {
      {"missing: made", [](const std::string&) {}, 0, true, 0770},
      {"existing: kept as it is",
       [](const std::string& p) {
         mkdir(p.c_str(), 0700);
         chmod(p.c_str(), 0705);
       },
       0, false, 0705},
      {"link to a folder: accepted",
       [&](const std::string& p) {
         mkdir((dir + "/elsewhere").c_str(), 0700);
         symlink((dir + "/elsewhere").c_str(), p.c_str());
       },
       0, false, 0700},
      {"file in the way", [](const std::string& p) { std::ofstream(p) << "x"; }, EEXIST, false, 0},
      {"dangling link in the way",
       [](const std::string& p) { symlink("/nonexistent/x", p.c_str()); }, EEXIST, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/qm-base";
    std::filesystem::remove_all(path);
    std::filesystem::remove_all(dir + "/elsewhere");
    c.prepare(path);
    bool created = !c.want_created;
    EXPECT_EQ(platform::EnsureFolder(path.c_str(), 0770, &created), c.want_err);
    EXPECT_EQ(created, c.want_created);
    struct stat st;
    if (c.want_mode != 0) {
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, c.want_mode);
    }
  }
  EXPECT_EQ(platform::EnsureFolder((dir + "/none/qm-base").c_str(), 0770), ENOENT)
      << "a missing parent";
  umask(old_umask);
  std::filesystem::remove_all(dir);
}

}  // namespace

/*
 * Checks that the three programs exist under the build folder as regular files the current user
 * may execute, naming the path that fails.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>

// The three programs are built beside the tests.
TEST(Build, ProgramsExist) {
  for (const char* p : {"src/qm", "src/qmsvc", "tools/detacher/detacher"}) {
    struct stat st;
    std::string path = std::string(FERRO_BINARY_DIR) + "/" + p;
    ASSERT_EQ(0, stat(path.c_str(), &st)) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    EXPECT_EQ(0, access(path.c_str(), X_OK)) << path << " is not executable";
  }
}

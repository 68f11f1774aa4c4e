// The process's build flavour: chosen by name or from the settings, and what it
// makes of open mode 5 in the common file layer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "common/file_ops.h"
#include "common/settings.h"
#include "engine_fixture.h"
#include "service/build_flavour.h"

namespace {

using enginetest::TempFolder;

// Every test leaves the process as it found it: the Linux flavour with mode 5 refused.
struct RestoreFlavour {
  ~RestoreFlavour() {
    BuildFlavour::Select(BuildFlavour::Linux());
    SetSyncOpenMode(false);
    ProcessSettings().erase(kServiceSection);
  }
};

TEST(BuildFlavour, SelectedFlavourDecidesWhatOpenModeFiveDoes) {
  TempFolder dir;
  RestoreFlavour restore;
  // Until a flavour is chosen, mode 5 is refused as the worker's file layer refuses it.
  errno = 0;
  EXPECT_EQ(OpenRetry("f", kOpenReadWriteSync, false, kFileRetryAttempts), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_NE(access("f", F_OK), 0);
  struct Case {
    const BuildFlavour* flavour;
    bool opens;
  } cases[] = {{&BuildFlavour::Linux(), true},
               {&BuildFlavour::Windows(), false},
               {&BuildFlavour::Linux(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flavour->name);
    unlink("f");
    BuildFlavour::Select(*c.flavour);
    EXPECT_EQ(&BuildFlavour::Current(), c.flavour);
    errno = 0;
    int fd = OpenRetry("f", kOpenReadWriteSync, false, kFileRetryAttempts);
    EXPECT_EQ(fd >= 0, c.opens);
    if (fd >= 0) {
      EXPECT_EQ(fcntl(fd, F_GETFL) & O_SYNC, O_SYNC);
      EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
      CloseFile(fd);
    } else {
      EXPECT_EQ(errno, EINVAL);
      EXPECT_NE(access("f", F_OK), 0) << "a refused open creates nothing";
    }
  }
}

TEST(BuildFlavour, SettingsNameTheFlavour) {
  RestoreFlavour restore;
  struct Case {
    const char* settings;
    bool ok;
    const BuildFlavour* want;
    const char* bad;
  } cases[] = {
      {"[service]\nflavour=windows\n", true, &BuildFlavour::Windows(), ""},
      {"", true, &BuildFlavour::Linux(), ""},
      {"[service]\nflavour=linux\n", true, &BuildFlavour::Linux(), ""},
      {"[service]\nflavour=Windows\n", false, &BuildFlavour::Linux(), "Windows"},
      {"[service]\nflavour=solaris\n", false, &BuildFlavour::Linux(), "solaris"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    BuildFlavour::Select(BuildFlavour::Linux());
    ProcessSettings().erase(kServiceSection);
    std::istringstream in(c.settings);
    ASSERT_TRUE(ReadSettings(in));
    std::string bad = "unset";
    EXPECT_EQ(BuildFlavour::SelectFromSettings(&bad), c.ok);
    EXPECT_EQ(&BuildFlavour::Current(), c.want);
    if (!c.ok) {
      EXPECT_EQ(bad, c.bad);
    }
  }
  EXPECT_EQ(BuildFlavour::ByName("windows"), &BuildFlavour::Windows());
  EXPECT_EQ(BuildFlavour::ByName("linux"), &BuildFlavour::Linux());
  EXPECT_EQ(BuildFlavour::ByName("win"), nullptr);
}

}  // namespace

// Logging real local accounts on (made with useradd and chpasswd, removed after):
// account forms, passwords, accounts that may not log on, and a process that may
// not log others on.
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/account_logon.h"
#include "support/test_account.h"
#include "support/test_util.h"

namespace {

using platform::AccountIdentity;
using testutil::TestAccount;

// Every account but the one without a password gets this. The wrong password in the cases below
// has the same length, so a mismatch can't be told from the length alone.
const char kPassword[] = "Right-pw1";

// The zeroed buffer and the size less one keep the result terminated even when the name is cut; if
// the call fails, the result is empty.
std::string HostName() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

// A backslash is taken before an @, so "a\b@c" gives domain "a" and user "b@c". With nothing after
// the separator, the whole text stays the user name.
TEST(AccountLogon, SplitsAccountTexts) {
  struct Case {
    const char* account;
    const char* domain;
    const char* user;
  };
  const Case cases[] = {
      {"DOMAIN\\user", "DOMAIN", "user"},
      {"user@domain", "domain", "user"},
      {"user@", "", "user@"},
      {"user\\", "", "user\\"},
      {"a\\b@c", "a", "b@c"},
      {"plain", "", "plain"},
  };
  for (const Case& c : cases) {
    // The domain starts non-empty, so the cases that expect "" also prove that the split clears
    // what was there.
    std::string domain = "x", user;
    platform::SplitAccount(c.account, &domain, &user);
    EXPECT_EQ(domain, c.domain) << c.account;
    EXPECT_EQ(user, c.user) << c.account;
  }
}

TEST(AccountLogon, PasswordsAndAccountStates) {
  TestAccount user("lg", kPassword, {"-G", "users"});
  TestAccount locked("lk", kPassword);
  // This date is day 1 of the epoch; day 0 in the shadow file is ambiguous, as it can also be read
  // as no expiry.
  TestAccount expired("ex", kPassword, {"-e", "1970-01-02"});
  TestAccount must_change("mc", kPassword);
  TestAccount no_password("np", "");
  ASSERT_TRUE(user.ok() && locked.ok() && expired.ok() && must_change.ok() && no_password.ok());
  // Locking keeps the hash behind a "!", so the right password can still be told from a wrong one.
  ASSERT_EQ(locked.Apply({"/usr/sbin/usermod", "-L"}), 0);
  // A last change on day 0 forces a new password at the next logon.
  ASSERT_EQ(must_change.Apply({"/usr/bin/chage", "-d", "0"}), 0);
  ASSERT_EQ(no_password.Apply({"/usr/bin/passwd", "-d"}), 0);
  const group* users = getgrnam("users");
  ASSERT_NE(users, nullptr);
  // Copied out because getgrnam returns static storage that a later group lookup may overwrite.
  const gid_t users_gid = users->gr_gid;

  struct Case {
    const char* name;
    std::string account;
    std::string password;
    uint32_t code;
  };
  const std::string u = user.name();
  // The state of an account shows only with its right password: locked gives "disabled" with it,
  // but a plain failure with a wrong one. The zero-byte case is 11 bytes long, and a C string
  // comparison would see only the 9 that match.
  const std::vector<Case> cases = {
      {"right password", u, kPassword, 0},
      {"this host as domain", HostName() + "\\" + u, kPassword, 0},
      {"this host after @", u + "@" + HostName(), kPassword, 0},
      {"local domain", ".\\" + u, kPassword, 0},
      {"another domain", "ELSEWHERE\\" + u, kPassword, platform::kLogonFailure},
      {"wrong password", u, "Wrong-pw1", platform::kLogonFailure},
      {"empty password", u, "", platform::kLogonFailure},
      {"password cut by a zero byte", u, std::string(kPassword) + std::string("\0x", 2),
       platform::kLogonFailure},
      {"unknown account", "fvnosuchuser", kPassword, platform::kLogonFailure},
      {"account without a password hash", "nobody", "", platform::kLogonFailure},
      {"locked, right password", locked.name(), kPassword, platform::kLogonAccountDisabled},
      {"locked, wrong password", locked.name(), "Wrong-pw1", platform::kLogonFailure},
      {"expired account", expired.name(), kPassword, platform::kLogonAccountExpired},
      {"password must change", must_change.name(), kPassword, platform::kLogonPasswordExpired},
      {"empty password set", no_password.name(), "", platform::kLogonAccountRestricted},
  };
  platform::LinuxAccountLogon logon;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountIdentity id;
    EXPECT_EQ(logon.LogOn(c.account, c.password, &id), c.code);
    // Each case with code 0 names the same account, so the checks below can compare with that one.
    if (c.code != 0) continue;
    EXPECT_EQ(id.name, u);
    EXPECT_EQ(id.uid, user.uid());
    EXPECT_EQ(id.gid, user.gid());
    EXPECT_NE(std::find(id.groups.begin(), id.groups.end(), user.gid()), id.groups.end());
    EXPECT_NE(std::find(id.groups.begin(), id.groups.end(), users_gid), id.groups.end());
  }

  AccountIdentity found;
  // Lookup takes no password and finds even a locked account, but still refuses a foreign domain.
  EXPECT_TRUE(logon.Lookup(locked.name(), &found));
  EXPECT_EQ(found.uid, locked.uid());
  EXPECT_FALSE(logon.Lookup("fvnosuchuser", &found));
  EXPECT_FALSE(logon.Lookup("ELSEWHERE\\" + u, &found));

  // A process without root's effective id logs nobody on, not even with the right password.
  pid_t child = fork();
  if (child == 0) {
    // The group ids go first, since the process may no longer change them once its user id is
    // dropped. Exit code 2 means the drop failed, 1 an unexpected logon result.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    AccountIdentity id;
    _exit(logon.LogOn(u, kPassword, &id) == platform::kLogonPrivilegeNotHeld ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_TRUE(testutil::WaitChild(child, &status, 30000));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace

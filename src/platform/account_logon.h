// Logging another account of this host on, so that a program can be started as
// that user. The Linux form looks the account up in the user database, checks the
// password against the shadow database with crypt(3) and gives the ids the child
// switches to before it executes anything.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// System error codes of a logon, as the requester knows them.
constexpr uint32_t kLogonPrivilegeNotHeld = 1314;  // this process may not start programs as others
constexpr uint32_t kLogonFailure = 1326;  // unknown account or wrong password (never told apart)
constexpr uint32_t kLogonAccountRestricted = 1327;  // an account without a password
constexpr uint32_t kLogonPasswordExpired = 1330;
constexpr uint32_t kLogonAccountDisabled = 1331;  // a locked account
constexpr uint32_t kLogonAccountExpired = 1793;

// A user account as a program runs under it.
struct AccountIdentity {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // every group of the account, its primary group among them
};

// Splits an account text: "DOMAIN\user" at its first '\', else "user@domain" at its
// first '@'; a separator that is the text's last character belongs to the user name.
void SplitAccount(const std::string& account, std::string* domain, std::string* user);

class AccountLogon {
 public:
  virtual ~AccountLogon() = default;
  // Finds a local user account ("user", "HOST\user", "user@HOST" with this host's
  // name, or "." as the domain); false when there is none.
  virtual bool Lookup(const std::string& account, AccountIdentity* out) = 0;
  // Logs the account on with its password: 0 with its identity, or one of the codes
  // above. The password is neither kept nor logged; copies made of it are wiped.
  virtual uint32_t LogOn(const std::string& account, const std::string& password,
                         AccountIdentity* out) = 0;

  // The logon of this process (the Linux one unless a test set another).
  static AccountLogon* Current();
  // Returns the previous one; null restores the Linux one.
  static AccountLogon* SetCurrent(AccountLogon* logon);
};

// The Linux form: user database, shadow database and crypt(3). Logging on needs an
// effective user id of 0 (the shadow database and the id switch need it).
class LinuxAccountLogon : public AccountLogon {
 public:
  bool Lookup(const std::string& account, AccountIdentity* out) override;
  uint32_t LogOn(const std::string& account, const std::string& password,
                 AccountIdentity* out) override;
};

}  // namespace platform

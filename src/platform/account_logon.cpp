#include "platform/account_logon.h"

#include <crypt.h>
#include <grp.h>
#include <openssl/crypto.h>
#include <pwd.h>
#include <shadow.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/env.h"

namespace platform {

namespace {

constexpr size_t kEntryBuffer = 16384;
constexpr size_t kEntryBufferMax = 1 << 20;
constexpr char kLocalDomain[] = ".";
constexpr int64_t kMicrosPerDay = 86400LL * 1000000LL;

std::atomic<AccountLogon*> g_logon{nullptr};

LinuxAccountLogon& LinuxLogon() {
  static LinuxAccountLogon logon;
  return logon;
}

// A buffer that holds database entries; wiped when it goes, since a shadow entry
// holds a password hash.
struct EntryBuffer {
  std::vector<char> bytes = std::vector<char>(kEntryBuffer);
  ~EntryBuffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  bool Grow() {
    if (bytes.size() >= kEntryBufferMax) return false;
    OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.assign(bytes.size() * 2, '\0');
    return true;
  }
};

// Only accounts of this host: no domain, ".", or this host's name.
bool IsLocalDomain(const std::string& domain) {
  if (domain.empty() || domain == kLocalDomain) return true;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return false;
  if (strcasecmp(domain.c_str(), host) == 0) return true;
  const char* dot = strchr(host, '.');
  return dot != nullptr && domain.size() == static_cast<size_t>(dot - host) &&
         strncasecmp(domain.c_str(), host, domain.size()) == 0;
}

bool FindUser(const std::string& name, AccountIdentity* out) {
  EntryBuffer buf;
  passwd pw;
  passwd* found = nullptr;
  int rc;
  while ((rc = getpwnam_r(name.c_str(), &pw, buf.bytes.data(), buf.bytes.size(), &found)) ==
             ERANGE &&
         buf.Grow()) {
  }
  if (rc != 0 || found == nullptr) return false;
  out->name = found->pw_name;
  out->uid = found->pw_uid;
  out->gid = found->pw_gid;
  int count = 32;
  for (;;) {
    out->groups.assign(static_cast<size_t>(count), 0);
    int n = count;
    if (getgrouplist(out->name.c_str(), out->gid, out->groups.data(), &n) >= 0) {
      out->groups.resize(static_cast<size_t>(n));
      return true;
    }
    if (n <= count) return false;
    count = n;
  }
}

// How a shadow entry's hash field reads: the hash to compare with and whether the
// account was locked ('!' before the hash).
struct StoredHash {
  std::string hash;
  bool locked = false;
};

// The stored hash of `name`: from the shadow database, or the user database when
// that holds it itself. False when neither has an entry.
bool ReadHash(const std::string& name, StoredHash* out, spwd* entry, EntryBuffer* buf) {
  spwd* found = nullptr;
  int rc;
  while ((rc = getspnam_r(name.c_str(), entry, buf->bytes.data(), buf->bytes.size(), &found)) ==
             ERANGE &&
         buf->Grow()) {
  }
  const char* field = nullptr;
  if (rc == 0 && found != nullptr) {
    field = found->sp_pwdp;
  } else {
    passwd pw;
    passwd* user = nullptr;
    if (getpwnam_r(name.c_str(), &pw, buf->bytes.data(), buf->bytes.size(), &user) != 0 ||
        user == nullptr || user->pw_passwd == nullptr || strcmp(user->pw_passwd, "x") == 0)
      return false;
    field = user->pw_passwd;
    memset(entry, 0, sizeof *entry);
    entry->sp_lstchg = entry->sp_max = entry->sp_inact = entry->sp_expire = -1;
  }
  if (field == nullptr) field = "";
  while (*field == '!') {
    out->locked = true;
    ++field;
  }
  out->hash = field;
  return true;
}

bool PasswordMatches(const std::string& password, const std::string& hash) {
  // crypt(3) reads a C text: a password holding a zero byte would be cut short.
  if (hash.empty() || hash[0] == '*' || memchr(password.data(), '\0', password.size()) != nullptr)
    return false;
  std::unique_ptr<crypt_data> data(new crypt_data());
  const char* computed = crypt_r(password.c_str(), hash.c_str(), data.get());
  bool same = computed != nullptr && computed[0] != '*' && strlen(computed) == hash.size() &&
              CRYPTO_memcmp(computed, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof *data);
  return same;
}

// Whether the account or its password has run out, by the entry's day counts.
uint32_t AgeCode(const spwd& entry) {
  const int64_t today = Env::Current()->NowMicros() / kMicrosPerDay;
  if (entry.sp_expire > 0 && today >= entry.sp_expire) return kLogonAccountExpired;
  if (entry.sp_lstchg == 0) return kLogonPasswordExpired;  // must be changed first
  if (entry.sp_lstchg > 0 && entry.sp_max >= 0) {
    const int64_t runs_out = static_cast<int64_t>(entry.sp_lstchg) + entry.sp_max;
    if (entry.sp_inact >= 0 && today >= runs_out + entry.sp_inact) return kLogonAccountDisabled;
    if (today >= runs_out) return kLogonPasswordExpired;
  }
  return 0;
}

}  // namespace

void SplitAccount(const std::string& account, std::string* domain, std::string* user) {
  size_t slash = account.find('\\');
  if (slash != std::string::npos && slash + 1 < account.size()) {
    *domain = account.substr(0, slash);
    *user = account.substr(slash + 1);
    return;
  }
  size_t at = account.find('@');
  if (at != std::string::npos && at + 1 < account.size()) {
    *domain = account.substr(at + 1);
    *user = account.substr(0, at);
    return;
  }
  domain->clear();
  *user = account;
}

AccountLogon* AccountLogon::Current() {
  AccountLogon* l = g_logon.load();
  return l != nullptr ? l : &LinuxLogon();
}

AccountLogon* AccountLogon::SetCurrent(AccountLogon* logon) {
  AccountLogon* previous = g_logon.exchange(logon);
  return previous != nullptr ? previous : &LinuxLogon();
}

bool LinuxAccountLogon::Lookup(const std::string& account, AccountIdentity* out) {
  std::string domain, user;
  SplitAccount(account, &domain, &user);
  return !user.empty() && IsLocalDomain(domain) && FindUser(user, out);
}

uint32_t LinuxAccountLogon::LogOn(const std::string& account, const std::string& password,
                                  AccountIdentity* out) {
  if (geteuid() != 0) return kLogonPrivilegeNotHeld;
  AccountIdentity identity;
  if (!Lookup(account, &identity)) return kLogonFailure;
  EntryBuffer buf;
  spwd entry;
  StoredHash stored;
  if (!ReadHash(identity.name, &stored, &entry, &buf)) return kLogonFailure;
  // An account without a password is never logged on by a program, whatever it is given.
  if (stored.hash.empty() && !stored.locked) return kLogonAccountRestricted;
  bool matches = PasswordMatches(password, stored.hash);
  OPENSSL_cleanse(&stored.hash[0], stored.hash.size());
  if (!matches) return kLogonFailure;
  // Only with the right password does the requester learn why the account may not log on.
  if (stored.locked) return kLogonAccountDisabled;
  uint32_t age = AgeCode(entry);
  if (age != 0) return age;
  *out = std::move(identity);
  return 0;
}

}  // namespace platform

// Start-up of the service as a Linux daemon: command line, open-file limit,
// service account, program folder, data folders, VDDK files, certificate,
// hooks, daemonising and dropping to the service account.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

class Logger;

constexpr char kServiceAccountName[] = "qmsvc";
constexpr uint16_t kDefaultServicePort = 9446;
constexpr uint64_t kWantedOpenFiles = 4096;
constexpr int kStartupFailureExit = 255;
constexpr int kKeyBindFailureExit = 1;
constexpr int kUsageExit = 1;
// Data folders, created in this order.
constexpr const char* kServiceDataFolders[] = {"qm-base", "qm-logs", "qm-mount", "qm-meta"};
// VDDK library builds, each optional, and their work folder.
constexpr const char* kVddkBuildFolders[] = {"vddk", "vddk60", "vddk67"};
constexpr char kVddkWorkFolder[] = "qm-vddk";
constexpr char kVddkConfigName[] = "vddk.cfg";
constexpr char kVddkDebugConfigName[] = "debug.cfg";
constexpr char kServiceLogPath[] = "qm-logs/qmsvc.log";
constexpr uint32_t kServiceLogChunkMiB = 1;
constexpr char kUnameProgram[] = "/bin/uname";
// Folders are created for the service account and its group only.
constexpr mode_t kServiceFolderMode = 0770;
// Read piece of the hook and uname outputs.
constexpr size_t kHookReadChunk = 256;
constexpr size_t kUnameReadChunk = 255;

// What the command line asks for.
struct ServiceOptions {
  enum Action { kRun, kVersion, kCheckCertificate, kKeyBind, kUsage };
  Action action = kRun;
  std::string certificate;     // kCheckCertificate: the file to check
  bool serviceAccount = true;  // false with "-r"
  bool daemon = true;          // false with "-d"
  bool hasPassword = false;    // kKeyBind: a password follows "-b"
  std::string password;
  uint16_t port = kDefaultServicePort;
  std::string startHook;  // empty: none
  std::string stopHook;   // empty: none
};

// Reads the command line: "-v" | "-c [CERT]" | [-r] [-d] ("-b" [PASSWORD] |
// [PORT [START_HOOK [STOP_HOOK]]]). A help argument, or one that looks like an
// option and is none of these, anywhere but in the password's place asks for
// the usage (kUsage) instead of starting the service.
ServiceOptions ParseServiceOptions(int argc, const char* const* argv);
// The usage text for the program name.
std::string ServiceUsage(const char* program);
// A port argument: decimal digits only and at most 65535, else 9446.
uint16_t ParsePortArgument(const char* text);

// Raises the soft open-file limit to min(hard, 4096) when it is lower.
void RaiseOpenFileLimit();
// Ids of the service account; 0 and 0 when it does not exist. False only when
// no lookup buffer could be had.
bool LookupServiceAccount(const char* name, uid_t* uid, gid_t* gid);
// Changes into the folder of the program path; prints and returns false when
// the path has no folder part or the change fails.
bool EnterProgramFolder(const char* programPath);
// Accepts an existing folder unchanged; else creates it (0770) and gives it to
// the service account when that is not root. Prints on failure.
bool EnsureFolder(const char* path, uid_t uid, gid_t gid);
// VDDK work folders and configuration files for each VDDK build present.
// Failures are printed and never stop the start.
void PrepareVddkFolders(uid_t uid, gid_t gid);
// Makes sure "certificate.pem" is usable, generating it when missing (country
// from `lang`). 0, or kStartupFailureExit.
int EnsureServiceCertificate(const char* lang, uid_t uid, gid_t gid);
// Runs a hook program (no shell, no arguments) as root, drops its output and
// waits for it.
void RunHookCommand(const std::string& command);
// Runs argv as root and logs each piece of its output as one line.
void LogProgramOutput(Logger* logger, const std::vector<std::string>& argv);
// The install key as 128 lower-case hexadecimal digits.
std::string KeyBindHex(const uint8_t* key, size_t length);

// Double fork into a daemon: returns only in the grandchild (true), which
// reads nothing from and writes nothing to the caller's streams. The first
// process ends with 0 (255 when the fork failed).
bool Daemonize();
// Closes every descriptor, puts /dev/null on 0-2 and resets the signal state that
// the starter left (ignored or blocked signals). False when /dev/null could not be
// put on 0-2: the daemon must not go on, or its files would land on 0-2.
bool DetachStreams();
// Takes the service account's effective ids (real ids stay root). False when
// either change failed.
bool DropPrivileges(uid_t uid, gid_t gid);

// The whole program; the exit code.
int ServiceMain(int argc, char** argv);

// Where the Linux and the Windows builds of the service differ in behaviour.
// Code asks this one object instead of testing the platform itself, so both
// behaviours are built and either can be exercised by tests.
#pragma once

#include <cstdint>
#include <string>

// Settings key that starts the service in another flavour: "flavour=windows" in the
// section "service" of qm-cfg/qmsvc.cfg.
constexpr char kServiceSection[] = "service";
constexpr char kFlavourKey[] = "flavour";

class BuildFlavour {
 public:
  enum Os : uint8_t { kLinux, kWindows };

  // The flavour this process runs (the Linux one unless another was selected).
  static const BuildFlavour& Current();
  static const BuildFlavour& Linux();
  static const BuildFlavour& Windows();
  // The flavour called `name` ("linux", "windows"); null for any other name.
  static const BuildFlavour* ByName(const std::string& name);
  // Makes `flavour` the process's: Current() and what open mode 5 means in the
  // common file layer. Before any thread starts.
  static void Select(const BuildFlavour& flavour);
  // Selects what the process settings name (section "service", key "flavour"; the
  // Linux one when absent). False, with the unknown name in *bad, for any other value.
  static bool SelectFromSettings(std::string* bad);

  Os os;
  const char* name;             // "linux" or "windows"
  char pathSeparator;           // '/' or '\\'
  const char* workerProgram;    // worker executable in its folder
  const char* sanWorkerSuffix;  // appended for SAN transport; empty: none
  const char* javaProgram;      // Java runtime below the java folder
  bool vddkSubfolders;          // kinds 0-2 start in "vddk", "vddk60", "vddk67"
  bool libraryPathOnlyEnv;      // a child's environment is only its library path
  bool repositoryZeroKind;      // the second repository option "-b0" exists
  bool farlink;                 // keeps the outward link named by "activefl.conf"
  bool commandLineSpawn;        // children start from one command line (process creation)
  bool longPaths;               // sets the system's long-paths switch
  bool syncOpenMode;            // open mode 5 opens read-write with O_SYNC (else refused)
  bool iscsiInitiatorCheck;     // keeps the host's iSCSI initiator service running for FLR
};

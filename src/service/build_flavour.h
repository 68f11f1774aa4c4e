// Where the Linux and the Windows builds of the service differ in behaviour.
// Code asks this one object instead of testing the platform itself, so both
// behaviours are built and either can be exercised by tests.
#pragma once

#include <cstdint>

class BuildFlavour {
 public:
  enum Os : uint8_t { kLinux, kWindows };

  // The flavour of this build (Linux).
  static const BuildFlavour& Current();
  static const BuildFlavour& Linux();
  static const BuildFlavour& Windows();

  Os os;
  const char* name;              // "linux" or "windows"
  char pathSeparator;            // '/' or '\\'
  const char* workerProgram;     // worker executable in its folder
  const char* sanWorkerSuffix;   // appended for SAN transport; empty: none
  const char* javaProgram;       // Java runtime below the java folder
  bool vddkSubfolders;           // kinds 0-2 start in "vddk", "vddk60", "vddk67"
  bool libraryPathOnlyEnv;       // a child's environment is only its library path
  bool repositoryZeroKind;       // the second repository option "-b0" exists
  bool farlink;                  // keeps the outward link named by "activefl.conf"
};

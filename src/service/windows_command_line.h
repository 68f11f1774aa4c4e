// The Windows build's process start: one command line per child, as process
// creation takes it. Workers: the quoted worker path, the option of the kind,
// 127.0.0.1, the port and the request id. The Java process: the quoted runtime
// path, each JVM option quoted, the class path when "java\libs" exists, "-jar"
// and the quoted jar, then the same three. The handler token travels in the
// child's environment, never on the command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/build_flavour.h"
#include "service/key_bind.h"

// HandlerKind as the Windows build numbers it.
enum WindowsHandlerKind : uint32_t {
  kWinHandlerVddk = 0,  // 0-2: the three VDDK variants, "-v"
  kWinHandlerVddk60 = 1,
  kWinHandlerVddk67 = 2,
  kWinHandlerDirect = 3,      // "-r"
  kWinHandlerRepository = 4,  // "-b"
  kWinHandlerTape = 5,        // "-t"
  kWinHandlerFlr = 6,         // "-f"
  kWinHandlerFlrReplay = 7,   // "-FX", never lower case
  kWinHandlerProxy = 8,       // "-p"
  kWinHandlerAction = 9,      // "-a"
  kWinHandlerJava = 10,       // only through the Java line
  kWinHandlerActive = 11,     // "-d"
};

// The Windows number of a kind of the service's HandlerKind; false for the second
// repository kind, which the Windows build does not have, and unknown numbers.
bool WindowsKindOf(uint32_t kind, uint32_t* windowsKind);

// Option of a Windows kind; null for the Java kind and unknown numbers.
const char* WindowsHandlerOption(uint32_t kind, bool upperCase);

// One argument quoted so that the child's argument parser gives it back unchanged:
// double quotes around it, a quote inside escaped, backslashes before a quote doubled.
std::string QuoteWindowsArgument(const std::string& argument);

struct WindowsChild {
  std::string commandLine;
  std::string folder;            // working folder of the child; empty: the service's
  std::vector<std::string> env;  // entries added to the service's environment
};

// False for the Java kind, an unknown kind, an id that is not a plain name, or a
// token that could not be made.
bool BuildWindowsWorkerLine(const BuildFlavour& flavour, const std::string& portText,
                            const std::string& id, uint32_t kind, bool upperCase,
                            const KeyBind* key, WindowsChild* out);
// The options must have passed the JVM option check; false for a bad id or jar name.
bool BuildWindowsJvmLine(const BuildFlavour& flavour, const std::string& portText,
                         const std::string& id, const std::string& jar,
                         const std::vector<std::string>& options, bool libsFolder,
                         const KeyBind* key, WindowsChild* out);
// The command line for the log: everything but the token (which is not on it).
inline const std::string& DescribeWindowsChild(const WindowsChild& child) {
  return child.commandLine;
}

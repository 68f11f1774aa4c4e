/*
 * Builds the command lines and environment for worker and JVM children on Windows. Each builder
 * checks its input, puts the line together, adds a token for the id when there is a key, and
 * writes *out last, so a false result leaves *out untouched. The token travels in the environment,
 * not on the command line.
 */
#include "service/windows_command_line.h"

#include "name_rules.h"
#include "primary_constants.h"
#include "primary_rules.h"
#include "service/spawn.h"

namespace {

// Both tables are indexed by the same kind and must keep the same length, since the bound check
// uses kLower alone. The null at index 10 marks a kind without an option.
const char* const kLower[] = {"-v", "-v",  "-v", "-r", "-b",    "-t",
                              "-f", "-FX", "-p", "-a", nullptr, "-d"};
const char* const kUpper[] = {"-V", "-V",  "-V", "-R", "-B",    "-T",
                              "-F", "-FX", "-P", "-A", nullptr, "-D"};

bool AddToken(const KeyBind* key, const std::string& id, std::vector<std::string>* env) {
  if (key == nullptr) return true;
  HandlerToken token;
  if (!ComputeHandlerToken(*key, id, &token)) return false;
  env->push_back(std::string(kHandlerTokenEnvName) + "=" + token);
  return true;
}

std::string Tail(const std::string& portText, const std::string& id) {
  return std::string(" ") + kLoopbackAddress + " " + portText + " " + id;
}

}  // namespace

bool WindowsKindOf(uint32_t kind, uint32_t* windowsKind) {
  // By the service's numbering: everything after "-b0" moves down by one.
  if (kind < kHandlerRepository0) {
    *windowsKind = kind;
    return true;
  }
  // The kind just above kHandlerRepository0 takes the number that one leaves free, so the result
  // has no gap.
  if (kind == kHandlerRepository0 || kind > kHandlerActive) return false;
  *windowsKind = kind - 1;
  return true;
}

const char* WindowsHandlerOption(uint32_t kind, bool upperCase) {
  if (kind >= sizeof(kLower) / sizeof(kLower[0])) return nullptr;
  return upperCase ? kUpper[kind] : kLower[kind];
}

std::string QuoteWindowsArgument(const std::string& argument) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count double only in front of a quote.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(2 * backslashes, '\\');
  out.push_back('"');
  return out;
}

bool BuildWindowsWorkerLine(const BuildFlavour& flavour, const std::string& portText,
                            const std::string& id, uint32_t kind, bool upperCase,
                            const KeyBind* key, WindowsChild* out) {
  const char* option = WindowsHandlerOption(kind, upperCase);
  // The id goes into the line unquoted, so it has to pass IsPlainName first.
  if (option == nullptr || !IsPlainName(id)) return false;
  WindowsChild child;
  child.commandLine = std::string("\".") + flavour.pathSeparator + flavour.workerProgram + "\" " +
                      option + Tail(portText, id);
  if (!AddToken(key, id, &child.env)) return false;
  *out = std::move(child);
  return true;
}

bool BuildWindowsJvmLine(const BuildFlavour& flavour, const std::string& portText,
                         const std::string& id, const std::string& jar,
                         const std::vector<std::string>& options, bool libsFolder,
                         const KeyBind* key, WindowsChild* out) {
  if (!IsPlainName(id) || CheckJarName(jar) != 0 || options.size() > kMaxJvmOptions) return false;
  WindowsChild child;
  child.commandLine =
      std::string("\"") + kJavaFolder + flavour.pathSeparator + flavour.javaProgram + "\"";
  for (const std::string& option : options) child.commandLine += " " + QuoteWindowsArgument(option);
  if (libsFolder) child.commandLine += std::string(" -cp ") + kJavaClassPath;
  // Java hands whatever follows the jar to the program, so the JVM options come before -jar and
  // the address, port and id after it.
  child.commandLine += " -jar " + QuoteWindowsArgument(jar) + Tail(portText, id);
  child.folder = kJavaFolder;
  if (!AddToken(key, id, &child.env)) return false;
  *out = std::move(child);
  return true;
}

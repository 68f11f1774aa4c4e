/*
 * Turns a spawn request into a running child process along one of two paths, chosen by the
 * flavour's commandLineSpawn. Without it, the Plan functions fill a SpawnPlan from flavour and
 * settings, touching the disk only to look for optional files, and the launcher starts it. With
 * it, the same request becomes a single command line for the process creator. Checks come before
 * any start, so a refused request leaves no process behind. Failures are logged here and returned
 * as -1; no spawn retries.
 */
#include "service/spawn.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "common/file_ops.h"
#include "common/logger.h"
#include "name_rules.h"
#include "platform/process_launcher.h"
#include "primary_constants.h"
#include "primary_rules.h"
#include "service/windows_command_line.h"

namespace {

// Lower-case options by kind; null where the kind starts no worker.
const char* const kLowerOptions[] = {"-v", "-v",  "-v", "-r", "-b",    "-b0", "-t",
                                     "-f", "-FX", "-p", "-a", nullptr, "-d"};
// Must stay parallel to kLowerOptions: both are indexed by HandlerKind, and HandlerOption takes
// its bound from the lower-case table alone.
const char* const kUpperOptions[] = {"-V", "-V",  "-V", "-R", "-B",    "-B0", "-T",
                                     "-F", "-FX", "-P", "-A", nullptr, "-D"};
// Indexed directly by kinds 0 to 2, so the three VDDK kinds must remain the first in HandlerKind.
const char* const kVddkFolders[] = {"vddk", "vddk60", "vddk67"};

// A failed stat, whatever its cause, counts as no folder.
bool FolderExists(const std::string& path) {
  struct stat st;
  return StatRetry(path.c_str(), &st, true, false) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return StatRetry(path.c_str(), &st, true, false) == 0;
}

// The token entry of a child's environment; false when a key is held but no
// token could be made (the child could never attach).
bool AddTokenEntry(const SpawnSettings& settings, const std::string& id,
                   std::vector<std::string>* env) {
  // Without a key the child simply gets no entry, which counts as success; only a failed
  // computation stops the spawn.
  if (settings.key == nullptr) return true;
  HandlerToken token;
  if (!ComputeHandlerToken(*settings.key, id, &token)) return false;
  env->push_back(std::string(kHandlerTokenEnvName) + "=" + token);
  return true;
}

std::string Join(const std::string& folder, char separator, const char* name) {
  return folder + separator + name;
}

}  // namespace

const char* HandlerOption(uint32_t kind, bool upperCase) {
  // The tables hold 13 entries, so 12 is the last kind looked up and 13 gives null here. Kind 11
  // passes this bound and gives null from its table entry.
  if (kind >= sizeof(kLowerOptions) / sizeof(kLowerOptions[0])) return nullptr;
  return upperCase ? kUpperOptions[kind] : kLowerOptions[kind];
}

bool PlanHandlerSpawn(const BuildFlavour& flavour, const SpawnSettings& settings,
                      const std::string& id, uint32_t kind, bool san, bool upperCase,
                      SpawnPlan* plan) {
  const char* option = HandlerOption(kind, upperCase);
  if (option == nullptr || !IsPlainName(id)) return false;
  // The option tables know kind 5 in every flavour, so a flavour without it has to be refused
  // separately.
  if (!flavour.repositoryZeroKind && kind == kHandlerRepository0) return false;

  SpawnPlan p;
  p.folder = settings.baseFolder;
  bool vddk = kind <= kHandlerVddk67;
  // Safe as an index because kind is at most 2 here. The folder is settled first, since the
  // program path and the library path below both derive from it.
  if (vddk && flavour.vddkSubfolders)
    p.folder = Join(settings.baseFolder, flavour.pathSeparator, kVddkFolders[kind]);
  p.program = Join(p.folder, flavour.pathSeparator, flavour.workerProgram);
  // The SAN variant is optional: if the suffixed program is not there, the plain worker is started
  // instead. This must precede argv, whose first entry repeats the chosen program.
  if (vddk && san && flavour.sanWorkerSuffix[0] != '\0') {
    std::string sanProgram = p.program + flavour.sanWorkerSuffix;
    if (FileExists(sanProgram)) p.program = sanProgram;
  }
  p.argv = {p.program, option, kLoopbackAddress, settings.portText, id};
  p.inheritEnv = !flavour.libraryPathOnlyEnv;
  if (flavour.libraryPathOnlyEnv)
    p.env.push_back(std::string(kLibraryPathEnvName) + "=" + p.folder);
  if (!AddTokenEntry(settings, id, &p.env)) return false;
  *plan = std::move(p);
  return true;
}

bool PlanJvmSpawn(const BuildFlavour& flavour, const SpawnSettings& settings, const std::string& id,
                  const std::string& jar, const std::vector<std::string>& options,
                  SpawnPlan* plan) {
  // The option count is checked again because the plan can be built without going through Spawner;
  // exactly kMaxJvmOptions is still accepted.
  if (!IsPlainName(id) || CheckJarName(jar) != 0 || options.size() > kMaxJvmOptions) return false;
  SpawnPlan p;
  p.folder = Join(settings.baseFolder, flavour.pathSeparator, kJavaFolder);
  p.program = Join(p.folder, flavour.pathSeparator, flavour.javaProgram);
  p.argv.push_back(p.program);
  // JVM options have to stand before -jar: java hands whatever follows the jar name to the program
  // as its own arguments.
  p.argv.insert(p.argv.end(), options.begin(), options.end());
  // Checked at every spawn: the class path folder may come and go with updates.
  if (FolderExists(Join(p.folder, flavour.pathSeparator, kJavaLibsFolder))) {
    p.argv.push_back("-cp");
    p.argv.push_back(kJavaClassPath);
  }
  // The tail matches a worker's: address, port, id, in that order.
  p.argv.insert(p.argv.end(), {"-jar", jar, kLoopbackAddress, settings.portText, id});
  p.inheritEnv = !flavour.libraryPathOnlyEnv;
  if (flavour.libraryPathOnlyEnv)
    p.env.push_back(std::string(kLibraryPathEnvName) + "=" + p.folder);
  if (!AddTokenEntry(settings, id, &p.env)) return false;
  *plan = std::move(p);
  return true;
}

// Joins with single spaces and adds no quotes, so the line is for reading and cannot be split back
// into arguments.
std::string DescribePlan(const SpawnPlan& plan) {
  std::string line;
  for (const std::string& arg : plan.argv) {
    if (!line.empty()) line += ' ';
    line += arg;
  }
  return line;
}

// The settings are copied, but the flavour is kept by reference and the key by pointer, so both
// must outlive the spawner.
Spawner::Spawner(Logger* logger, const SpawnSettings& settings, const BuildFlavour& flavour)
    : logger_(logger), settings_(settings), flavour_(flavour) {}

pid_t Spawner::CreateFromLine(const std::string& commandLine, const std::string& folder,
                              const std::vector<std::string>& env) {
  platform::ProcessCreation creation;
  creation.commandLine = commandLine;
  creation.folder = folder;
  creation.env = env;
  return platform::ProcessCreator::Current()->Create(creation);
}

// Callers use the Linux numbering, so the kind is translated first; one without a Windows
// counterpart or option is reported as invalid and nothing is built.
pid_t Spawner::SpawnHandlerByLine(const std::string& id, uint32_t kind, bool upperCase) {
  uint32_t windowsKind = 0;
  if (!WindowsKindOf(kind, &windowsKind) ||
      WindowsHandlerOption(windowsKind, upperCase) == nullptr) {
    LOGGER_ERROR(logger_, LogSource::General, "Invalid handler spawn (%u)...", kind);
    return -1;
  }
  WindowsChild child;
  if (!BuildWindowsWorkerLine(flavour_, settings_.portText, id, windowsKind, upperCase,
                              settings_.key, &child)) {
    LOGGER_ERROR(logger_, LogSource::General, "Failed to spawn handler (%d)...", EINVAL);
    return -1;
  }
  pid_t pid = CreateFromLine(child.commandLine, child.folder, child.env);
  if (pid < 0) LOGGER_ERROR(logger_, LogSource::General, "Failed to spawn handler (%d)...", errno);
  return pid;
}

pid_t Spawner::SpawnJvmByLine(const std::string& id, const std::string& jar,
                              const std::vector<std::string>& options) {
  // The folder is looked up here and passed on as a flag, anew for each spawn.
  const bool libs = FolderExists(settings_.baseFolder + "/" + kJavaFolder + "/" + kJavaLibsFolder);
  WindowsChild child;
  if (!BuildWindowsJvmLine(flavour_, settings_.portText, id, jar, options, libs, settings_.key,
                           &child)) {
    LOGGER_ERROR(logger_, LogSource::General, "Failed to spawn java (%s)...", id.c_str());
    errno = EINVAL;
    return -1;
  }
  LOGGER_DEBUG(logger_, LogSource::General, "Spawn JVM: %s", DescribeWindowsChild(child).c_str());
  pid_t pid = CreateFromLine(child.commandLine, child.folder, child.env);
  if (pid < 0)
    LOGGER_ERROR(logger_, LogSource::General, "Failed to spawn java (%s)...", id.c_str());
  return pid;
}

pid_t Spawner::SpawnHandler(const std::string& id, uint32_t kind, bool san, bool upperCase) {
  if (flavour_.commandLineSpawn) return SpawnHandlerByLine(id, kind, upperCase);
  // Tested before planning so that the log tells a bad kind from other refusals: kind 11 gives
  // "Invalid handler spawn (11)", a bad id the EINVAL line.
  if (HandlerOption(kind, upperCase) == nullptr) {
    LOGGER_ERROR(logger_, LogSource::General, "Invalid handler spawn (%u)...", kind);
    return -1;
  }
  SpawnPlan plan;
  if (!PlanHandlerSpawn(flavour_, settings_, id, kind, san, upperCase, &plan)) {
    LOGGER_ERROR(logger_, LogSource::General, "Failed to spawn handler (%d)...", EINVAL);
    return -1;
  }
  pid_t pid = platform::LaunchDetached(plan);
  if (pid < 0) LOGGER_ERROR(logger_, LogSource::General, "Failed to spawn handler (%d)...", errno);
  return pid;
}

bool Spawner::CheckJvmOptions(const PrimaryProtocol::Request_JavaEndpoint& endpoint,
                              uint16_t* code) {
  *code = 0;
  const std::string& jar = endpoint.jar();
  // Both separators are refused in every flavour, because the name is appended to the java folder
  // below and must not lead into another one.
  if (jar.find('/') != std::string::npos || jar.find('\\') != std::string::npos ||
      CheckJarName(jar) != 0) {
    *code = kCodeInvalidJar;
    LOGGER_ERROR(logger_, LogSource::General, "Invalid jar file (%s)...", jar.c_str());
    return false;
  }
  std::string path = settings_.baseFolder + "/" + kJavaFolder + "/" + jar;
  struct stat st;
  int found = StatRetry(path.c_str(), &st, true, false);
  if (found != 0 || !S_ISREG(st.st_mode)) {
    // Something that exists but is no regular file gets EISDIR, which the next step reports as
    // kCodeMissingJar; only EPERM and EACCES become kCodeJarNotAccessible.
    int err = found != 0 ? errno : EISDIR;
    *code = (err == EPERM || err == EACCES) ? kCodeJarNotAccessible : kCodeMissingJar;
    LOGGER_ERROR(logger_, LogSource::General, "Missing jar file \"%s\" (%d)...", path.c_str(), err);
    return false;
  }
  std::string refused;
  // The leading :: is needed, as the member of the same name hides the free function. Its result
  // is already the code to report, with 0 for acceptance.
  uint32_t result = ::CheckJvmOptions(endpoint.jvm_options(), &refused);
  if (result == kCodeTooManyJvmOptions)
    LOGGER_ERROR(logger_, LogSource::General, "Too many JVM options (%u)...",
                 static_cast<unsigned>(endpoint.jvm_options_size()));
  else if (result != 0)
    LOGGER_ERROR(logger_, LogSource::General, "Prohibited JVM option (%s)...", refused.c_str());
  *code = static_cast<uint16_t>(result);
  return result == 0;
}

pid_t Spawner::SpawnJvm(const std::string& id, const std::string& jar,
                        const std::vector<std::string>& options) {
  // Copied only because the shared check takes a protobuf list. It runs before the flavour is
  // looked at, so neither path can start java with refused options.
  google::protobuf::RepeatedPtrField<std::string> list(options.begin(), options.end());
  std::string refused;
  if (::CheckJvmOptions(list, &refused) != 0) {
    LOGGER_ERROR(logger_, LogSource::General, "Prohibited JVM option (%s)...", refused.c_str());
    errno = EINVAL;
    return -1;
  }
  if (flavour_.commandLineSpawn) return SpawnJvmByLine(id, jar, options);
  SpawnPlan plan;
  if (!PlanJvmSpawn(flavour_, settings_, id, jar, options, &plan)) {
    LOGGER_ERROR(logger_, LogSource::General, "Failed to spawn java (%s)...", id.c_str());
    errno = EINVAL;
    return -1;
  }
  LOGGER_DEBUG(logger_, LogSource::General, "Spawn JVM: %s", DescribePlan(plan).c_str());
  pid_t pid = platform::LaunchDetached(plan);
  if (pid < 0)
    LOGGER_ERROR(logger_, LogSource::General, "Failed to spawn java (%s)...", id.c_str());
  return pid;
}

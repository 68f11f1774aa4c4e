#include "service/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/file_ops.h"
#include "common/logger.h"
#include "name_rules.h"
#include "primary_constants.h"
#include "primary_rules.h"

extern char** environ;

namespace {

// Lower-case options by kind; null where the kind starts no worker.
const char* const kLowerOptions[] = {"-v", "-v", "-v", "-r", "-b", "-b0", "-t",
                                     "-f", "-FX", "-p", "-a", nullptr, "-d"};
const char* const kUpperOptions[] = {"-V", "-V", "-V", "-R", "-B", "-B0", "-T",
                                     "-F", "-FX", "-P", "-A", nullptr, "-D"};
const char* const kVddkFolders[] = {"vddk", "vddk60", "vddk67"};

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
bool AddTokenEntry(const SpawnSettings& settings, const std::string& id, std::vector<std::string>* env) {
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
  if (kind >= sizeof(kLowerOptions) / sizeof(kLowerOptions[0])) return nullptr;
  return upperCase ? kUpperOptions[kind] : kLowerOptions[kind];
}

bool PlanHandlerSpawn(const BuildFlavour& flavour, const SpawnSettings& settings,
                      const std::string& id, uint32_t kind, bool san, bool upperCase,
                      SpawnPlan* plan) {
  const char* option = HandlerOption(kind, upperCase);
  if (option == nullptr || !IsPlainName(id)) return false;
  if (!flavour.repositoryZeroKind && kind == kHandlerRepository0) return false;

  SpawnPlan p;
  p.folder = settings.baseFolder;
  bool vddk = kind <= kHandlerVddk67;
  if (vddk && flavour.vddkSubfolders)
    p.folder = Join(settings.baseFolder, flavour.pathSeparator, kVddkFolders[kind]);
  p.program = Join(p.folder, flavour.pathSeparator, flavour.workerProgram);
  if (vddk && san && flavour.sanWorkerSuffix[0] != '\0') {
    std::string sanProgram = p.program + flavour.sanWorkerSuffix;
    if (FileExists(sanProgram)) p.program = sanProgram;
  }
  p.argv = {p.program, option, kLoopbackAddress, settings.portText, id};
  p.inheritEnv = !flavour.libraryPathOnlyEnv;
  if (flavour.libraryPathOnlyEnv) p.env.push_back(std::string(kLibraryPathEnvName) + "=" + p.folder);
  if (!AddTokenEntry(settings, id, &p.env)) return false;
  *plan = std::move(p);
  return true;
}

bool PlanJvmSpawn(const BuildFlavour& flavour, const SpawnSettings& settings, const std::string& id,
                  const std::string& jar, const std::vector<std::string>& options, SpawnPlan* plan) {
  if (!IsPlainName(id) || CheckJarName(jar) != 0 || options.size() > kMaxJvmOptions) return false;
  SpawnPlan p;
  p.folder = Join(settings.baseFolder, flavour.pathSeparator, kJavaFolder);
  p.program = Join(p.folder, flavour.pathSeparator, flavour.javaProgram);
  p.argv.push_back(p.program);
  p.argv.insert(p.argv.end(), options.begin(), options.end());
  // Checked at every spawn: the class path folder may come and go with updates.
  if (FolderExists(Join(p.folder, flavour.pathSeparator, kJavaLibsFolder))) {
    p.argv.push_back("-cp");
    p.argv.push_back(kJavaClassPath);
  }
  p.argv.insert(p.argv.end(), {"-jar", jar, kLoopbackAddress, settings.portText, id});
  p.inheritEnv = !flavour.libraryPathOnlyEnv;
  if (flavour.libraryPathOnlyEnv) p.env.push_back(std::string(kLibraryPathEnvName) + "=" + p.folder);
  if (!AddTokenEntry(settings, id, &p.env)) return false;
  *plan = std::move(p);
  return true;
}

std::string DescribePlan(const SpawnPlan& plan) {
  std::string line;
  for (const std::string& arg : plan.argv) {
    if (!line.empty()) line += ' ';
    line += arg;
  }
  return line;
}

pid_t LaunchDetached(const SpawnPlan& plan) {
  if (plan.argv.empty() || plan.program.empty()) {
    errno = EINVAL;
    return -1;
  }
  // Everything the children touch is prepared here: after fork only
  // async-signal-safe calls are made.
  std::vector<char*> argv;
  for (const std::string& arg : plan.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (plan.inheritEnv)
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) envp.push_back(*e);
  for (const std::string& entry : plan.env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const char* folder = plan.folder.empty() ? nullptr : plan.folder.c_str();
  const char* program = plan.program.c_str();

  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid > 0) {
    // The first child ends as soon as it has forked again.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return pid;
  }

  setsid();
  pid_t grandchild = fork();
  if (grandchild != 0) _exit(grandchild < 0 ? 255 : 0);

  // Nothing of the service's may leak into the child: not its sockets, not its
  // log, not its streams.
  if (close_range(0, ~0u, 0) != 0)
    for (int fd = getdtablesize() - 1; fd >= 0; --fd) close(fd);
  int null = open("/dev/null", O_RDWR);
  if (null != 0 || dup2(0, 1) != 1 || dup2(0, 2) != 2) _exit(255);
  // The service ignores some signals; the child starts with defaults.
  const int defaults[] = {SIGINT, SIGTERM, SIGQUIT, SIGABRT, SIGCHLD, SIGPIPE, SIGHUP};
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig : defaults) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (folder != nullptr && chdir(folder) != 0) _exit(255);
  if (seteuid(0) != 0 || setegid(0) != 0) _exit(255);
  execve(program, argv.data(), envp.data());
  _exit(255);
}

Spawner::Spawner(Logger* logger, const SpawnSettings& settings, const BuildFlavour& flavour)
    : logger_(logger), settings_(settings), flavour_(flavour) {}

pid_t Spawner::SpawnHandler(const std::string& id, uint32_t kind, bool san, bool upperCase) {
  if (HandlerOption(kind, upperCase) == nullptr) {
    LOGGER_ERROR(logger_, LogSource::General, "Invalid handler spawn (%u)...", kind);
    return -1;
  }
  SpawnPlan plan;
  if (!PlanHandlerSpawn(flavour_, settings_, id, kind, san, upperCase, &plan)) {
    LOGGER_ERROR(logger_, LogSource::General, "Failed to spawn handler (%d)...", EINVAL);
    return -1;
  }
  pid_t pid = LaunchDetached(plan);
  if (pid < 0) LOGGER_ERROR(logger_, LogSource::General, "Failed to spawn handler (%d)...", errno);
  return pid;
}

bool Spawner::CheckJvmOptions(const PrimaryProtocol::Request_JavaEndpoint& endpoint, uint16_t* code) {
  *code = 0;
  const std::string& jar = endpoint.jar();
  if (jar.find('/') != std::string::npos || jar.find('\\') != std::string::npos || CheckJarName(jar) != 0) {
    *code = kCodeInvalidJar;
    LOGGER_ERROR(logger_, LogSource::General, "Invalid jar file (%s)...", jar.c_str());
    return false;
  }
  std::string path = settings_.baseFolder + "/" + kJavaFolder + "/" + jar;
  struct stat st;
  int found = StatRetry(path.c_str(), &st, true, false);
  if (found != 0 || !S_ISREG(st.st_mode)) {
    int err = found != 0 ? errno : EISDIR;
    *code = (err == EPERM || err == EACCES) ? kCodeJarNotAccessible : kCodeMissingJar;
    LOGGER_ERROR(logger_, LogSource::General, "Missing jar file \"%s\" (%d)...", path.c_str(), err);
    return false;
  }
  std::string refused;
  uint32_t result = ::CheckJvmOptions(endpoint.jvm_options(), &refused);
  if (result == kCodeTooManyJvmOptions)
    LOGGER_ERROR(logger_, LogSource::General, "Too many JVM options (%u)...",
                 static_cast<unsigned>(endpoint.jvm_options_size()));
  else if (result != 0)
    LOGGER_ERROR(logger_, LogSource::General, "Prohibited JVM option (%s)...", refused.c_str());
  *code = static_cast<uint16_t>(result);
  return result == 0;
}

pid_t Spawner::SpawnJvm(const std::string& id, const std::string& jar, const std::vector<std::string>& options) {
  google::protobuf::RepeatedPtrField<std::string> list(options.begin(), options.end());
  std::string refused;
  if (::CheckJvmOptions(list, &refused) != 0) {
    LOGGER_ERROR(logger_, LogSource::General, "Prohibited JVM option (%s)...", refused.c_str());
    errno = EINVAL;
    return -1;
  }
  SpawnPlan plan;
  if (!PlanJvmSpawn(flavour_, settings_, id, jar, options, &plan)) {
    LOGGER_ERROR(logger_, LogSource::General, "Failed to spawn java (%s)...", id.c_str());
    errno = EINVAL;
    return -1;
  }
  LOGGER_DEBUG(logger_, LogSource::General, "Spawn JVM: %s", DescribePlan(plan).c_str());
  pid_t pid = LaunchDetached(plan);
  if (pid < 0) LOGGER_ERROR(logger_, LogSource::General, "Failed to spawn java (%s)...", id.c_str());
  return pid;
}

// Starting worker processes and the Java process for the service: what each
// kind of child is given (program, arguments, folder, environment), the
// handler token that lets it attach, and the check of JVM options.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "PrimaryProtocol.pb.h"
#include "platform/process_launcher.h"
#include "service/build_flavour.h"
#include "service/key_bind.h"

class Logger;

// What a spawn starts; the numbering of the Linux build.
enum HandlerKind : uint32_t {
  kHandlerVddk = 0,         // "-v", folder vddk
  kHandlerVddk60 = 1,       // "-v", folder vddk60
  kHandlerVddk67 = 2,       // "-v", folder vddk67
  kHandlerDirect = 3,       // "-r"
  kHandlerRepository = 4,   // "-b"
  kHandlerRepository0 = 5,  // "-b0"
  kHandlerTape = 6,         // "-t"
  kHandlerFlr = 7,          // "-f"
  kHandlerFlrReplay = 8,    // "-FX", never lower case
  kHandlerProxy = 9,        // "-p"
  kHandlerAction = 10,      // "-a"
  kHandlerJava = 11,        // the Java process, only through SpawnJvm
  kHandlerActive = 12,      // "-d"
};

// The handler token travels in this environment entry, never on the command
// line, where every user of the host could read it.
constexpr char kHandlerTokenEnvName[] = "QM_HANDLER_TOKEN";
constexpr char kLibraryPathEnvName[] = "LD_LIBRARY_PATH";
constexpr char kLoopbackAddress[] = "127.0.0.1";
constexpr char kJavaFolder[] = "java";
constexpr char kJavaLibsFolder[] = "libs";
constexpr char kJavaClassPath[] = "libs/*";

// Worker option of a kind ("-r", "-R", "-FX"...); null for the Java kind and
// for numbers that name no worker.
const char* HandlerOption(uint32_t kind, bool upperCase);

// Everything a child is started with. The launcher changes into `folder`
// (empty: stays) and executes `program` with exactly `argv` and `env`; the
// service's environment comes first when `inheritEnv`.
using SpawnPlan = platform::DetachedChild;

// What the engine hands the spawner once it listens.
struct SpawnSettings {
  std::string baseFolder;        // absolute program folder
  std::string portText;          // the listening port, decimal
  const KeyBind* key = nullptr;  // key of handler tokens; none: children get no token
};

// Builds the child of a worker kind. False for the Java kind, an unknown kind,
// an id that is not a plain name, or a token that could not be made.
bool PlanHandlerSpawn(const BuildFlavour& flavour, const SpawnSettings& settings,
                      const std::string& id, uint32_t kind, bool san, bool upperCase,
                      SpawnPlan* plan);
// Builds the Java child; the options must have passed CheckJvmOptions.
bool PlanJvmSpawn(const BuildFlavour& flavour, const SpawnSettings& settings, const std::string& id,
                  const std::string& jar, const std::vector<std::string>& options, SpawnPlan* plan);
// The plan as one line for the log, without the environment (and so without
// the token).
std::string DescribePlan(const SpawnPlan& plan);

// Spawns the children of one service: logs as the engine does. The Linux flavour
// starts the plans above; the Windows one its command lines (windows_command_line.h)
// through the process creator of src/platform.
class Spawner {
 public:
  Spawner(Logger* logger, const SpawnSettings& settings,
          const BuildFlavour& flavour = BuildFlavour::Current());

  const SpawnSettings& Settings() const { return settings_; }

  // Starts a worker; the caller holds the spawn lock. Pid or -1.
  pid_t SpawnHandler(const std::string& id, uint32_t kind, bool san, bool upperCase);
  // Checks the jar name and the JVM options of a Java endpoint (the
  // allow-list of primary_rules.h); false with *code set to kCodeInvalidJar,
  // kCodeMissingJar, kCodeJarNotAccessible, kCodeTooManyJvmOptions or
  // kCodeProhibitedJvmOption.
  bool CheckJvmOptions(const PrimaryProtocol::Request_JavaEndpoint& endpoint, uint16_t* code);
  // Starts the Java process; options that fail the same allow-list start
  // nothing. Pid or -1 (errno set).
  pid_t SpawnJvm(const std::string& id, const std::string& jar,
                 const std::vector<std::string>& options);

 private:
  // The Windows flavour's start: one command line through the process creator.
  pid_t SpawnHandlerByLine(const std::string& id, uint32_t kind, bool upperCase);
  pid_t SpawnJvmByLine(const std::string& id, const std::string& jar,
                       const std::vector<std::string>& options);
  static pid_t CreateFromLine(const std::string& commandLine, const std::string& folder,
                              const std::vector<std::string>& env);

  Logger* logger_;
  SpawnSettings settings_;
  const BuildFlavour& flavour_;
};

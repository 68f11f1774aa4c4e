// Entry of the worker program `qm`: command line, stop handlers, log and
// settings, connection back to the service, attach request, then the one
// engine of the mode option.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pipeline/io_context.h"

// The process running flag: cleared by the stop signals and by the engines.
extern RunFlag g_worker_running;

// Exit codes of the worker (an engine's own result otherwise).
constexpr int kWorkerExitUsage = 1;        // too few arguments, unknown option
constexpr int kWorkerExitBadArgument = 2;  // bad address, port or token
constexpr int kWorkerExitStartup = 3;      // no connection, TLS or channel failure
constexpr int kWorkerExitEngineInit = 4;   // the engine could not be initialised
constexpr int kWorkerExitNotAttached = 5;  // mode v or b, or the attach was not sent

// The handler token may come from the environment instead of the command line.
constexpr char kHandlerTokenEnv[] = "QM_HANDLER_TOKEN";
constexpr size_t kMaxTokenBytes = 64;
constexpr char kWorkerLogFolder[] = "qm-logs/";
constexpr char kWorkerVersion[] = "1.0.0";

enum WorkerMode {
  kModeVddk = 0,        // -v: refused
  kModeDirect = 1,      // -r: DirectEngine
  kModeRepository = 2,  // -b: refused
  kModeTape = 3,        // -t
  kModeFlr = 4,         // -f
  kModeFlrCleanup = 5,  // -FX: journal replay
  kModeProxy = 6,       // -p
  kModeAction = 7,      // -a
  kModeActive = 8,      // -d
};

// Parses the option ("-r", "-R", ..., "-FX"); an upper-case letter sets debug.
bool ParseWorkerOption(const char* text, WorkerMode* mode, bool* debug);
// The first character of an address that is not a letter, digit, ':' or '.'; 0 when none.
char BadAddressChar(const char* address);
// The first character of a port that is not a digit; 0 when none.
char BadPortChar(const char* port);
// Decodes hex pairs separated by optional colons into at most 64 bytes.
bool ParseHandlerToken(const char* text, std::string* bytes);
// "qm-logs/" followed by "flr.log", "proxy.log" or the id and ".log".
std::string WorkerLogPath(WorkerMode mode, const std::string& id);

// The whole program; returns the exit code.
int WorkerMain(int argc, char** argv);

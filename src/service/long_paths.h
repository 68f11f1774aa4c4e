// The system's switch for paths longer than 260 characters, which the Windows
// flavour turns on when the engine is set up and before every job of type 17 or
// 19, so that the workers it starts may use long paths.
#pragma once

namespace platform {
class Registry;
}

constexpr char kLongPathsKey[] = "SYSTEM\\CurrentControlSet\\Control\\FileSystem";
constexpr char kLongPathsValue[] = "LongPathsEnabled";

// Sets the DWORD "LongPathsEnabled" = 1 when the key opens for writing; otherwise
// does nothing. Returns what the registry said (0, or why it did nothing).
int WriteLongPathsEnabled(platform::Registry* registry);

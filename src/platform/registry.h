// Stand-in for the machine part of the Windows registry. Linux has none, so the
// keys and their DWORD values live in one text file:
//
//   [SYSTEM\CurrentControlSet\Control\FileSystem]
//   LongPathsEnabled=dword:00000001
//   [SOFTWARE\Locked] read-only
//
// A key exists when its section does; "read-only" after a section makes the key
// open for reading only. Names compare without regard to case, as the registry's do.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace platform {

// The file, relative to the working folder.
constexpr char kRegistryFilePath[] = "qm-cfg/registry.cfg";
constexpr char kRegistryReadOnlyMark[] = "read-only";
constexpr char kRegistryDwordPrefix[] = "dword:";

class Registry {
 public:
  virtual ~Registry() = default;
  // Opens `key` for writing and sets its DWORD value `name`: 0, ENOENT when the key
  // does not exist, EACCES when it cannot be opened for writing, or the store's errno.
  virtual int SetMachineDword(const std::string& key, const std::string& name, uint32_t value) = 0;
  // 0 with *value, or ENOENT when the key or the value does not exist.
  virtual int GetMachineDword(const std::string& key, const std::string& name, uint32_t* value) = 0;

  // The registry of this process (the file-backed one unless a test set another).
  static Registry* Current();
  // Returns the previous one; null restores the file-backed one.
  static Registry* SetCurrent(Registry* registry);
};

class FileRegistry : public Registry {
 public:
  explicit FileRegistry(const std::string& path = kRegistryFilePath) : path_(path) {}
  // A change replaces the file through a temporary file and a rename.
  int SetMachineDword(const std::string& key, const std::string& name, uint32_t value) override;
  int GetMachineDword(const std::string& key, const std::string& name, uint32_t* value) override;

 private:
  std::mutex lock_;
  std::string path_;
};

}  // namespace platform

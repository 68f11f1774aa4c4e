#pragma once
// The storage a folder backup reads its source from. A source path is either
// a plain path to the item (its parent becomes the root), or a device path
// and a path inside it joined by kSourceDeviceMarker; the device is then
// mounted under "qm-mount" first.

#include <memory>
#include <string>
#include <vector>

#include "fbb/storage.h"

namespace fbb {

// A slash, three backslashes and a slash.
constexpr char kSourceDeviceMarker[] = "/\\\\\\/";

using StorageList = std::vector<std::unique_ptr<Storage>>;

// Splits at the last "/": the parent ("/" when that is the first character)
// and the last part. False (logged) when there is no "/".
bool SplitParentPath(const std::string& path, std::string* parent, std::string* last);

// Every storage it creates is appended to `owned` (destroying a volume
// unmounts it). None on failure. `name` must be one plain file name.
Storage* OpenSourceStorage(const std::string& path, const std::string& name, StorageList* owned,
                           std::string* item);

}  // namespace fbb

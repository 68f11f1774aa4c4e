// The virtual tape library that the settings describe, section "tape":
//   library = NAME: the folder "qm-tape/NAME" (under the working folder)
//             holding "library.state" and the cartridges
//   changer = name of the media changer (optional)
//   drive0, drive1, ... = drive names, in element order
//   slots, ports = element counts of the changer
// Only these names are devices; requests can name nothing else.
#pragma once

#include <memory>

#include "common/settings.h"
#include "platform/virtual_tape_library.h"

constexpr char kTapeSection[] = "tape";
constexpr char kTapeLibraryKey[] = "library";
constexpr char kTapeChangerKey[] = "changer";
constexpr char kTapeDriveKeyPrefix[] = "drive";
constexpr char kTapeLibraryRoot[] = "qm-tape/";
constexpr char kTapeSlotsKey[] = "slots";
constexpr char kTapePortsKey[] = "ports";
constexpr char kTapeProductKey[] = "product";
constexpr int64_t kTapeMaxElements = 4096;

// Null with *error 0 when the section names no library; null with *error set
// (EINVAL for a bad key, else the state file's error) when it cannot be built.
std::unique_ptr<tapeos::VirtualTapeLibrary> MakeVirtualLibrary(const SettingsSection& section,
                                                               int* error);

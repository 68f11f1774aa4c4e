// The scripted disk service's fixture, parsed and then walked as the recovery mounter walks it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/disk_service_scripted.h"

namespace {

// Visits items until kNoMore. Any other error skips that turn and asks again, so a planned failure
// on one item does not hide the rest. Each item is owned by the loop and freed after its visit, so
// a visitor must not keep the pointer.
template <class T>
void Drain(platform::DiskServiceEnum<T>* items, void (*visit)(T*)) {
  for (;;) {
    std::unique_ptr<T> item;
    const uint32_t rc = items->Next(&item);
    if (rc == platform::DiskServiceResult::kNoMore) return;
    if (rc == 0) visit(item.get());
  }
}

void VisitDisk(platform::DiskServiceDisk* disk) {
  platform::DiskProperties props;
  // Only offline disks are brought online, so the call depends on the status given in the input.
  if (disk->Properties(&props) == 0 && props.status == platform::DiskStatus::kOffline)
    disk->Online();
}

void VisitVolume(platform::DiskServiceVolume* volume) {
  std::unique_ptr<platform::DiskServiceVolumeNames> folders;
  std::vector<std::string> names;
  if (volume->MountFolders(&folders) == 0) folders->GuidPathNames(&names);
  platform::VolumeProperties props;
  // Deletes the volume while the caller is still walking the enumerator it came from, which the
  // enumerator has to withstand.
  if (volume->Properties(&props) == 0 && props.status == platform::VolumeStatus::kFailed)
    volume->Delete(true);
}

void VisitPack(platform::DiskServicePack* pack) {
  platform::PackProperties props;
  if (pack->Properties(&props) != 0) return;
  std::unique_ptr<platform::DiskServiceEnum<platform::DiskServiceDisk>> disks;
  if (pack->QueryDisks(&disks) == 0) Drain(disks.get(), &VisitDisk);
  std::unique_ptr<platform::DiskServiceEnum<platform::DiskServiceVolume>> volumes;
  if (pack->QueryVolumes(&volumes) == 0) Drain(volumes.get(), &VisitVolume);
  // A migration into the pack itself, and a removal, with the pack's own id as the disk's.
  platform::DiskServiceId disk = props.id;
  uint32_t result = 0;
  bool reboot = false;
  pack->MigrateDisks(&disk, 1, props.id, true, false, &result, &reboot);
  pack->RemoveMissingDisk(disk);
}

void VisitProvider(platform::DiskServiceProvider* provider) {
  std::unique_ptr<platform::DiskServiceEnum<platform::DiskServicePack>> packs;
  if (provider->QueryPacks(&packs) == 0) Drain(packs.get(), &VisitPack);
  std::unique_ptr<platform::DiskServicePack> made;
  // The new pack gets the same visit as the listed ones, including the changes made there.
  if (provider->CreatePack(&made) == 0) VisitPack(made.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::ScriptedDiskService scripted;
  // The size is passed on because the bytes have no terminator and may contain zeros. The service
  // is built anew for each input, so no state carries over between runs.
  if (!scripted.LoadText(std::string(reinterpret_cast<const char*>(data), size))) return 0;
  std::unique_ptr<platform::DiskServiceLoader> loader;
  std::unique_ptr<platform::DiskService> service;
  if (scripted.CreateLoader(&loader) != 0 || loader->LoadService("", &service) != 0) return 0;
  std::unique_ptr<platform::DiskServiceEnum<platform::DiskServiceProvider>> providers;
  if (service->QuerySoftwareProviders(&providers) == 0) Drain(providers.get(), &VisitProvider);
  std::unique_ptr<platform::DiskServiceEnum<platform::DiskServiceDisk>> spare;
  if (service->QueryUnallocatedDisks(&spare) == 0) Drain(spare.get(), &VisitDisk);
  return 0;
}

/*
 * Serves snapshot requests from the service: Execute runs Create or Delete while a
 * BackgroundProgress reports through SendProgress, then stops it and sends one final status.
 * Create is all or nothing: if one volume's snapshot cannot be identified, those found are deleted
 * again and no volume is reported. Delete does what it can in two rounds and lists the leftovers.
 * Both write into a status local to Execute, and the outcome travels in that status, not in the
 * return value.
 */
#include "worker/vss_snapshot_handler.h"

#include <list>
#include <map>
#include <string>
#include <vector>

#include "PrimaryProtocol.pb.h"
#include "common/background_progress.h"
#include "common/control_messages.h"
#include "common/data_channel.h"
#include "common/logger.h"
#include "platform/guid.h"
#include "platform/snapshot_service.h"
#include "primary_constants.h"

using platform::SnapshotId;
using platform::SnapshotService;

namespace {

// Deletes every listed snapshot it can; what remains stays in the list.
void DeleteSnapshots(SnapshotService* service, std::list<std::string>* ids) {
  // Erasing yields the next element, so the iterator moves by hand only when a snapshot is kept.
  // Delete relies on the leftovers to drive its second round.
  for (auto it = ids->begin(); it != ids->end();) {
    SnapshotId id{};
    ParseGuidText(*it, id.data(), true);
    int err = service->Delete(id);
    if (err != 0) {
      LOG_DEBUG(LogSource::Action, "Failed to delete VSS snapshot: %s (%d)...", it->c_str(), err);
      ++it;
    } else {
      it = ids->erase(it);
    }
  }
}

}  // namespace

int32_t VssSnapshotHandler::SendProgress(void* context, PrimaryProtocol::Status* status,
                                         uint32_t value) {
  // Execute passes itself as the context, since a static function has no object of its own.
  auto* self = static_cast<VssSnapshotHandler*>(context);
  if (self->master_ == nullptr || !self->master_->IsOpen()) return -1;
  status->set_state(PrimaryProtocol::STATE_IN_PROGRESS);
  status->set_progress(value);
  // The handler's buffer also serves the final status, sent only after this
  // thread has been joined; progress frames are built on their own.
  uint32_t rc = SendStatus(self->master_, *status);
  // Closing the channel after a failed send lets Execute see that it is no longer open and leave
  // out the final status.
  if (rc != 0) self->master_->Close();
  return static_cast<int32_t>(rc);
}

uint32_t VssSnapshotHandler::Create(const PrimaryProtocol::Request& request,
                                    PrimaryProtocol::Status* status, BackgroundProgress* progress) {
  std::vector<std::string> volumes;
  for (const auto& hint : request.volumes()) {
    const std::string& path = hint.volume_path();
    // The extra 1 leaves room for the slash that may be added below: 32766 characters pass, 32767
    // are refused.
    if (path.size() + 1 > kMaxVolumePath) {
      LOG_ERROR(LogSource::Action, "Failed to transform volume path: %.64s...", path.c_str());
      return kCodeInvalidRequest;
    }
    // Exactly one entry per hint, in request order, so index i means the same volume in both
    // lists. "/mnt/a" becomes "/mnt/a/" and an empty path "/"; the same text is later the key into
    // ids.
    volumes.push_back(path.empty() || path.back() != '/' ? path + "/" : path);
  }
  std::unique_ptr<SnapshotService> service = SnapshotService::OpenDefault();
  int err = service->Init((request.flags() & 1u) != 0);
  if (err != 0) {
    LOG_ERROR(LogSource::Action, "Failed to initialize VSS service (%d)...", err);
    return kCodeSnapshotUnavailable;
  }
  progress->SendFinal(kSnapshotProgressStart);
  std::map<std::string, SnapshotId> ids;
  err = service->CreateSet(volumes, &ids);
  if (err != 0) {
    LOG_ERROR(LogSource::Action, "Failed to create VSS snapshot(s) (%d)...", err);
    return kCodeSnapshotFailed;
  }
  progress->SendFinal(kSnapshotProgressSet);
  uint32_t code = 0;
  std::list<std::string> made;
  for (int i = 0; i < request.volumes_size(); ++i) {
    auto found = ids.find(volumes[static_cast<size_t>(i)]);
    std::string device;
    if (found == ids.end() || service->DeviceName(found->second, &device) != 0) {
      LOG_ERROR(LogSource::Action, "Failed to identify VSS snapshot...");
      code = kCodeSnapshotFailed;
      // What was made of the set is still deleted below.
      if (found != ids.end()) made.push_back(FormatGuidText(found->second.data(), true));
      // The loop goes on after a failure so that the remaining snapshots of the set are also
      // collected for deletion.
      continue;
    }
    PrimaryProtocol::VolumeHint* out = status->add_volumes();
    out->set_volume_id(request.volumes(i).volume_id());
    // The path is returned as the request wrote it, without the added slash.
    out->set_volume_path(request.volumes(i).volume_path());
    out->set_snapshot_id(FormatGuidText(found->second.data(), true));
    out->set_snapshot_device(device);
    made.push_back(out->snapshot_id());
  }
  if (code != 0) {
    // A failed create must not name snapshots that are about to be deleted.
    status->clear_volumes();
    DeleteSnapshots(service.get(), &made);
  }
  return code;
}

void VssSnapshotHandler::Delete(const PrimaryProtocol::Request& request,
                                PrimaryProtocol::Status* status, BackgroundProgress* progress) {
  std::list<std::string> ids;
  // Hints without an id are ignored. If none has one, no service is opened and the request ends as
  // done with an empty list.
  for (const auto& hint : request.volumes())
    if (hint.has_snapshot_id()) ids.push_back(hint.snapshot_id());
  bool init_failed = false;
  const uint32_t values[2] = {kSnapshotProgressStart, kSnapshotProgressRetry};
  // The second round runs only if something is left, with a newly opened service initialised with
  // false instead of true. Progress goes from 1000 to 6000 in that case.
  for (int attempt = 0; attempt < 2 && !ids.empty(); ++attempt) {
    std::unique_ptr<SnapshotService> service = SnapshotService::OpenDefault();
    int err = service->Init(attempt == 0);
    if (err != 0) {
      LOG_ERROR(LogSource::Action, "Failed to initialize VSS service (%d)...", err);
      init_failed = true;
      break;
    }
    progress->SendFinal(values[attempt]);
    DeleteSnapshots(service.get(), &ids);
  }
  // Leftover ids are matched back to their hints so the status carries the volume details as well.
  // If the first Init fails, nothing was removed and every requested id is reported.
  for (const std::string& id : ids) {
    for (const auto& hint : request.volumes()) {
      if (hint.has_snapshot_id() && hint.snapshot_id() == id) {
        status->add_volumes()->CopyFrom(hint);
        break;
      }
    }
  }
  // A failed Init has already been logged, so it is not followed by a second error.
  if (!ids.empty() && !init_failed)
    LOG_ERROR(LogSource::Action, "Failed to delete VSS snapshot(s)...");
}

int VssSnapshotHandler::Execute(const PrimaryProtocol::Request& request,
                                PrimaryProtocol::Status* status, RunFlag*) {
  PrimaryProtocol::Status local;
  local.set_id(request.id());
  // Failure is the preset; only a code of 0 replaces it below.
  local.set_state(PrimaryProtocol::STATE_FAILED);
  local.set_code(kCodeFailed);
  uint32_t code = 0;
  {
    BackgroundProgress progress(local, &VssSnapshotHandler::SendProgress, this, resend_ms);
    if (create_)
      code = Create(request, &local, &progress);
    else
      Delete(request, &local, &progress);
    // The sender has to end before the final status, or a progress frame could follow it.
    progress.Stop(true);
  }
  (void)status;
  if (!master_->IsOpen()) return 0;
  if (code == 0) {
    local.set_state(PrimaryProtocol::STATE_DONE);
    // Removes the preset kCodeFailed, which would otherwise go out with a done state. Delete
    // returns no code, so it ends here even when snapshots remain.
    local.clear_code();
  } else {
    local.set_code(code);
  }
  Send(local);
  return 0;
}

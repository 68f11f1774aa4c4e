#pragma once
// Journal replay: undoes what a recovery worker that ended early left attached.
#include <string>

#include "flr/flr_mounter.h"

class IscsiHost;
class Logger;

// Rebuilds a private mounter from the journal file (in config.journalRoot) and tears it
// down. 0 when everything journalled is gone; 5 for a file without a readable record;
// 22 for a file name that is no plain journal name; else the OR of the failed steps, with
// 22 in it when the file was not read whole (what its readable records name is still torn
// down). The file itself is left for the caller to delete.
int ReplayJournalFile(Logger* logger, IscsiHost* host, const std::string& file_name,
                      const FlrMounterConfig& config = FlrMounterConfig());

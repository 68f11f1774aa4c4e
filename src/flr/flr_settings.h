#pragma once
// What the recovery worker takes from its settings file: shortened time limits. Its disks
// come over the iSCSI sessions it logs in to, never from files the settings name.
#include <string>

#include "flr/flr_context.h"

// [flr]: handler_retire_seconds, idle_notice_seconds, search_keepalive_seconds.
constexpr char kFlrSection[] = "flr";

FlrTimings FlrTimingsFromSettings();
// The initiator name this host logs in with.
std::string FlrInitiatorName();

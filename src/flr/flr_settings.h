#pragma once
// What the recovery worker takes from its settings file: the disk image behind each target
// name, and shortened time limits.
#include <map>
#include <string>

#include "flr/flr_context.h"

// [flr_images]: the part of a target name after the prefix -> image name; the image is the
// file qm-images/NAME.img (relative to the working folder), never a path of the settings.
constexpr char kFlrImagesSection[] = "flr_images";
constexpr char kFlrImageFolder[] = "qm-images";
constexpr char kFlrImageSuffix[] = ".img";
// [flr]: handler_retire_seconds, idle_notice_seconds, search_keepalive_seconds.
constexpr char kFlrSection[] = "flr";

// Full target name -> image path; an entry whose image name is not one plain name
// ([A-Za-z0-9._-], not "." or "..") is left out.
std::map<std::string, std::string> FlrTargetImages();
FlrTimings FlrTimingsFromSettings();
// The initiator name this host logs in with.
std::string FlrInitiatorName();

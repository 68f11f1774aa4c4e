#pragma once
// What the mount table says about a path, and the folders mount points need.
#include <string>

// The visible mount on the absolute path: true with its type and source.
bool MountAt(const std::string& absolute, std::string* type, std::string* source);
// The path made absolute against the working folder; empty when that is unknown.
std::string AbsolutePath(const std::string& path);
// Makes every missing folder of the absolute path (0700); 0 or an error number.
int MakeFolders(const std::string& absolute);

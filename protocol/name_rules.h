#pragma once
// Checks for names and relative paths that arrive in messages and end up on disk or
// in an archive: a name from a peer must never reach outside the folder it is meant for.
#include <cstddef>
#include <string>
#include <string_view>

// Longest plain name accepted (one file-system component).
constexpr std::size_t kMaxPlainNameLength = 255;

// True when `name` is one plain path component: 1 to 255 bytes of [A-Za-z0-9._-],
// and neither "." nor "..". Use it for every message text that becomes (part of) a
// file, folder, pipe, log or archive entry name.
bool IsPlainName(std::string_view name);

// True when `path` is a relative path with "/" or "\" between names that cannot leave
// its root: empty is fine; a leading separator, a ".." name or a NUL byte is not.
bool IsRelativeInsidePath(std::string_view path);

// Joins `root` and a relative path that passes IsRelativeInsidePath; both separators
// count, empty and "." names are dropped, the result uses "/". False (out untouched)
// when the path is refused.
bool JoinUnderRoot(const std::string& root, std::string_view path, std::string* out);

/*
 * Reads one extended attribute, never through a link, in a single call with a buffer of the
 * largest accepted size, and returns 0 or an errno.
 */
#include "platform/extended_attributes.h"

#include <sys/xattr.h>

#include <cerrno>

int ReadExtendedAttribute(const std::string& path, const char* name, std::vector<uint8_t>* out) {
  out->assign(kMaxExtendedAttribute, 0);
  const ssize_t got = lgetxattr(path.c_str(), name, out->data(), out->size());
  if (got < 0) {
    const int err = errno == ERANGE ? E2BIG : errno;
    out->clear();
    return err;
  }
  out->resize(static_cast<size_t>(got));
  return 0;
}

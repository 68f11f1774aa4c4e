#include "fbb/storage.h"

#include <fcntl.h>

#include <cerrno>
#include <new>

#include "platform/env.h"

StorageFile* Storage::OpenRetry(const std::string& path, int mode) {
    Env* env = Env::Current();
    if (mode != kModeRead || path.empty()) {
        env->SetErrno(EINVAL);
        return nullptr;
    }
    int fd = -1;
    for (int attempt = 1;; ++attempt) {
        fd = env->Open(path.c_str(), O_RDONLY, 0);
        if (fd >= 0) break;
        int err = env->LastErrno();
        bool transient = (err == EINTR || err == EACCES || err == EBUSY);
        if (!transient || attempt >= kOpenAttempts) {
            env->SetErrno(err);
            return nullptr;
        }
        if (err != EINTR) env->SleepMillis(retry_delay_ms_);
    }
    StorageFile* file = new (std::nothrow) StorageFile;
    if (file == nullptr) {
        env->Close(fd);
        env->SetErrno(ENOMEM);
        return nullptr;
    }
    file->fd = fd;
    return file;
}

int64_t Storage::Read(StorageFile* file, void* buffer, size_t length) {
    Env* env = Env::Current();
    if (file == nullptr || file->fd < 0) {
        env->SetErrno(EINVAL);
        return -1;
    }
    ssize_t n = env->Read(file->fd, buffer, length);
    return n < 0 ? -1 : static_cast<int64_t>(n);
}

void Storage::Close(StorageFile* file) {
    if (file == nullptr) return;
    if (file->fd >= 0) Env::Current()->Close(file->fd);
    delete file;
}

int Storage::LastErrno() { return Env::Current()->LastErrno(); }

/*
 * Makes sure the iSCSI initiator service runs before the caller goes on. The steps build on each
 * other: manager, service, status, start if needed, then polling until the state is running. The
 * first failing step logs its code and ends the check with false, so true means the last status
 * read was running.
 */
#include "service/iscsi_initiator_check.h"

#include "common/logger.h"
#include "platform/env.h"
#include "platform/service_control.h"

bool CheckIscsiInitiatorService(ServiceControl* scm, Logger* logger, uint32_t waitMs,
                                uint32_t pollMs) {
  constexpr uint32_t kSrc = LogSource::Flr;
  int rc = scm->OpenManager();
  if (rc != 0) {
    LOGGER_ERROR(logger, kSrc, "Failed to open SCM database (%lu)...",
                 static_cast<unsigned long>(rc));
    return false;
  }
  rc = scm->OpenService(kIscsiInitiatorService);
  if (rc != 0) {
    LOGGER_ERROR(logger, kSrc, "Failed to open MS iSCSI service (%lu)...",
                 static_cast<unsigned long>(rc));
    return false;
  }
  ServiceStatusRecord status;
  rc = scm->QueryStatus(kIscsiInitiatorService, &status);
  if (rc != 0) {
    LOGGER_ERROR(logger, kSrc, "Failed to query MS iSCSI service status (%lu)...",
                 static_cast<unsigned long>(rc));
    return false;
  }
  if (status.state != kServiceRunning && status.state != kServiceStartPending) {
    rc = scm->StartService(kIscsiInitiatorService);
    if (rc != 0) {
      LOGGER_ERROR(logger, kSrc, "Failed to start MS iSCSI service (%lu)...",
                   static_cast<unsigned long>(rc));
      return false;
    }
  }
  Env* env = Env::Current();
  const uint64_t deadline = env->MonotonicMillis() + waitMs;
  // After a start, status still holds the state read before it, so the loop sleeps and queries at
  // least once. With 60000 and 1000 that makes about 60 queries; with waitMs 0 a service not yet
  // running fails here at once.
  while (status.state != kServiceRunning) {
    if (env->MonotonicMillis() >= deadline) {
      LOGGER_ERROR(logger, kSrc, "MS iSCSI service failed to start (%lu)...",
                   static_cast<unsigned long>(status.state));
      return false;
    }
    env->SleepMillis(pollMs);
    rc = scm->QueryStatus(kIscsiInitiatorService, &status);
    if (rc != 0) {
      LOGGER_ERROR(logger, kSrc, "Failed to query MS iSCSI service status (%lu)...",
                   static_cast<unsigned long>(rc));
      return false;
    }
  }
  return true;
}

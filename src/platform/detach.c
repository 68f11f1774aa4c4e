#define _GNU_SOURCE
#include "platform/detach.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

/* Moves a descriptor off 0-2 so that putting another there cannot overwrite it. */
static int LiftAboveStreams(int fd) {
  return fd >= 0 && fd <= 2 ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : fd;
}

static void CloseDescriptors(unsigned first, unsigned last) {
  if (first > last || close_range(first, last, 0) == 0) return;
  /* Without close_range: one by one up to the descriptor limit. */
  unsigned limit = (unsigned)getdtablesize();
  for (unsigned fd = first; fd <= last && fd < limit; ++fd) close((int)fd);
}

pid_t DetachFork(void) {
  pid_t child = fork();
  if (child < 0) return -1;
  if (child > 0) {
    /* Only the short-lived middle process is waited for. */
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return child;
  }
  setsid();
  pid_t grandchild = fork();
  if (grandchild != 0) _exit(grandchild < 0 ? kDetachFailureExit : 0);
  return 0;
}

int SetStandardStreams(int in_fd, int out_fd, int err_fd, int* keep) {
  int kept = keep != NULL ? *keep : -1;
  if (kept >= 0 && (kept = LiftAboveStreams(kept)) < 0) return -1;
  if (keep != NULL) *keep = kept;
  int streams[3] = {in_fd, out_fd, err_fd};
  int null_fd = -1;
  for (int i = 0; i < 3; ++i) {
    if (streams[i] < 0) {
      if (null_fd < 0) null_fd = LiftAboveStreams(open("/dev/null", O_RDWR | O_CLOEXEC));
      streams[i] = null_fd;
    } else {
      streams[i] = LiftAboveStreams(streams[i]);
    }
    if (streams[i] < 0) return -1;
  }
  for (int i = 0; i < 3; ++i)
    if (dup2(streams[i], i) != i) return -1;
  if (kept > 3) CloseDescriptors(3, (unsigned)kept - 1);
  CloseDescriptors(kept >= 3 ? (unsigned)kept + 1 : 3, ~0u);
  return 0;
}

void ResetSignalState(void) {
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  /* Numbers the C library keeps for itself refuse the change, which is harmless. */
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, NULL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, NULL);
}

int EnterDetachedState(void) {
  if (SetStandardStreams(-1, -1, -1, NULL) != 0) return -1;
  ResetSignalState();
  return 0;
}

/* How a process is detached and how a child starts: which descriptors it keeps,
 * which signal state it starts with, which session it is in. One set of rules for
 * the service's children, the daemon itself and the detacher program, which links
 * nothing but the C library and so compiles this C source in itself.
 * Every call is async-signal-safe: they run between fork and exec. */
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Exit code of a detached process whose start failed after the first fork. */
enum { kDetachFailureExit = 255 };

/* Forks twice into a new session. Returns 0 in the grandchild, which is no session
 * leader and so can never acquire a controlling terminal. In the caller: the first
 * child's pid once that child has ended, or -1 (errno set) when the first fork
 * failed. A failed second fork ends the first child with kDetachFailureExit. */
pid_t DetachFork(void);

/* Puts `in_fd`, `out_fd` and `err_fd` on 0, 1 and 2 (-1: /dev/null there; each may
 * sit on 0-2 itself) and closes every other descriptor but `*keep` (null or -1: none),
 * which is first moved above 2 when it sits on one of them (*keep then names the new
 * one). 0, or -1 (errno set) when the streams could not be set up. */
int SetStandardStreams(int in_fd, int out_fd, int err_fd, int* keep);

/* Every signal back to its default disposition and none blocked: what a caller
 * ignores or blocks never reaches a child. */
void ResetSignalState(void);

/* The state a detached process runs in: no descriptor of its starter's, /dev/null
 * on 0-2, the signal state of ResetSignalState. 0, or -1 (errno set) when /dev/null
 * could not be put on 0-2, in which case the process must not go on: a file it
 * opened later would land on a standard stream. */
int EnterDetachedState(void);

#ifdef __cplusplus
}
#endif

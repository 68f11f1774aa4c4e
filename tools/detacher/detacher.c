/* Starts a program fully detached from the caller: new session, no
 * controlling terminal, standard streams on /dev/null, default signal state,
 * no waiting parent. The rules are the platform's (platform/detach.h).
 * Usage: detacher PROGRAM [ARGS...]   (PROGRAM is a path; PATH is not searched) */
#include <unistd.h>

#include "platform/detach.h"

int main(int argc, char* argv[]) {
  if (argc < 2) return 1;
  pid_t pid = DetachFork();
  if (pid != 0) _exit(pid < 0 ? kDetachFailureExit : 0);
  if (EnterDetachedState() != 0) _exit(kDetachFailureExit);
  execv(argv[1], argv + 1);
  _exit(kDetachFailureExit);
}

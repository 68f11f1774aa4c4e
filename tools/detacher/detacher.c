/* Starts a program fully detached from the caller: new session, no
 * controlling terminal, standard streams on /dev/null, no waiting parent.
 * Usage: detacher PROGRAM [ARGS...]   (PROGRAM is a path; PATH is not searched) */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char* argv[]) {
  if (argc < 2) return 1;

  pid_t child = fork();
  if (child < 0) _exit(255);
  if (child > 0) {
    /* Only the short-lived middle process is waited for. */
    while (waitpid(child, NULL, 0) < 0 && errno == EINTR) {
    }
    _exit(0);
  }

  setsid();
  pid_t grandchild = fork();
  if (grandchild != 0) _exit(0); /* the middle process, also on a failed fork */

  /* Not a session leader, so it can never acquire a controlling terminal. */
  for (int fd = getdtablesize(); fd >= 0; --fd) close(fd);
  int devnull = open("/dev/null", O_RDWR);
  if (devnull != 0) _exit(255);
  if (dup(devnull) != 1 || dup(devnull) != 2) _exit(255);

  char** args = calloc((size_t)argc, sizeof(char*));
  if (args == NULL) _exit(255);
  for (int i = 1; i < argc; ++i) args[i - 1] = argv[i];
  execv(args[0], args);
  _exit(255);
}

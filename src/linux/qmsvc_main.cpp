#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  std::fprintf(stderr, "Usage: %s [-v] [-c [CERT]] [-r] [-d] [-b [PASSWORD]] [PORT [START [STOP]]]\n", argv[0]);
  return 1;
}

#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  std::fprintf(stderr, "Usage: %s -[%s] ADDRESS PORT UUID [TOKEN]\n", argv[0], "rtafp");
  return 1;
}

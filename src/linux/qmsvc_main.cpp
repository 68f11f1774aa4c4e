/*
 * Hands the command line to ServiceMain and returns its exit code.
 */
#include "linux/linux_service.h"

int main(int argc, char** argv) { return ServiceMain(argc, argv); }

#include "worker/worker_entry.h"

int main(int argc, char** argv) { return WorkerMain(argc, argv); }

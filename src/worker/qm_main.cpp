/*
 * Registers CreateTapeJobHandler before WorkerMain runs, whose result becomes the exit code.
 */
#include "tape/jobs/tape_job_handler.h"
#include "tape/tape_engine.h"
#include "worker/worker_entry.h"

int main(int argc, char** argv) {
  SetTapeJobFactory(&CreateTapeJobHandler);
  return WorkerMain(argc, argv);
}

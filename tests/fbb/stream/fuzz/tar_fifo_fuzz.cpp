// The tar pipe source: another program writes any bytes into the named pipe; the stage reads
// them as a ustar/pax stream and sends one item per entry.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "PrimaryProtocol.pb.h"
#include "fbb/stream/fifo_stream_in.h"
#include "fbb/stream/stream_harness.h"
#include "fuzz/fuzz_input.h"
#include "platform/net.h"
#include "primary_constants.h"
#include "worker/progress_reporter.h"

namespace {

constexpr uint32_t kPairStream = 0x20000, kPairTar = 0x40000;

PrimaryProtocol::Request PipeRequest() {
  PrimaryProtocol::Request r;
  r.mutable_source()->mutable_raw()->set_type(kRawPipe);
  auto* pair = r.add_folders();
  pair->set_folder_id(1);
  pair->set_id("pair");
  pair->set_src_path("stream");
  pair->set_flags(kPairStream | kPairTar);
  return r;
}

// Opens the pipe once the stage reads it (giving up after 10 s), then writes every byte.
void WriteAll(const std::string& path, const uint8_t* data, size_t size) {
  int fd = -1;
  for (int i = 0; i < 2000 && fd < 0; ++i) {
    fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) usleep(5000);
  }
  if (fd < 0) return;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    net::IgnoreSigpipe();  // the stage may stop reading before the writer is done
    return true;
  }();
  (void)ready;
  auto context = streamtest::SmallContext();
  DiskProgress progress;
  context->progress = &progress;
  auto* stage = new fbb::TarFifoStreamIn(context);
  if (stage->CreateChannel(PipeRequest(), 0, fuzz::ScratchFolder() + "/pipes") !=
      fbb::kFifoCreated) {
    delete stage;
    return 0;
  }
  stage->SetNext(new streamtest::CaptureSink(context));
  std::thread writer(WriteAll, stage->FifoPath(), data, size);
  streamtest::RunChain(context, stage);
  writer.join();
  return 0;
}

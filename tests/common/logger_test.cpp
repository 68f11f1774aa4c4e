/*
 * Drives Logger against real files in a temporary folder and checks what it wrote by reading those
 * files back. The fixture installs its FaultEnv as the current Env before a test body builds a
 * logger, so a test can freeze the clock, make "open" or "stat" fail, and count those calls. Time
 * stamps, filtering, rotation, lazy opening, concurrency and configuration are tested on local
 * loggers; the last test works on the process-wide one behind g_logger. Teardown removes the Env
 * and resets the process-wide logger and settings, so that nothing leaks into the next test.
 */
#include "common/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/settings.h"
#include "platform/env.h"
#include "platform/fault_env.h"
#include "support/test_util.h"

namespace {

// Freezes the wall clock of `env` at the given UTC time of 2024.
void SetUtc(FaultEnv& env, int mon, int day, int h, int mi, int sec, int ms) {
  struct tm tm = {};
  // struct tm counts years from 1900 and months from 0, hence the two subtractions; the day of the
  // month needs none.
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, where mktime would apply the local zone. The cast comes before
  // the multiplication to keep it in 64 bits; 7 ms adds 7000 microseconds.
  env.SetWallClockMicros(int64_t(timegm(&tm)) * 1000000 + int64_t(ms) * 1000);
}

// Declared apart from its definition because GCC rejects such an attribute on a function
// definition. Positions 4 and 5 are the format and the first variadic argument.
void WriteRaw(Logger& logger, const char* tag, bool lineEnd, const char* format, ...)
    FERRO_PRINTF(4, 5);
// Hands its arguments to WriteLine as a va_list, so a test can pick the tag and the line end
// itself instead of going through Debug, Log, Warn or Error.
void WriteRaw(Logger& logger, const char* tag, bool lineEnd, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logger.WriteLine(tag, format, args, lineEnd);
  va_end(args);
}

// gtest builds a new fixture object for each test, so the folder, the call counters and the
// injected faults start afresh every time.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/logger_test.XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl has to be a writable array and not a pointer to a
    // literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/test.log";
    Env::SetCurrent(&env_);
  }
  void TearDown() override {
    // Uninstalled first, while env_ is still alive: the current Env must not be left pointing at a
    // member that is destroyed with the fixture.
    Env::SetCurrent(nullptr);
    DestroyProcessLogger();
    ProcessSettings().clear();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  // Returns the raw bytes, line ends included. A file that cannot be opened gives an empty string,
  // so pair it with Exists where that difference matters.
  static std::string ReadAll(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A missing file and an empty one both give no lines, and a last line without a newline still
  // counts as one.
  static std::vector<std::string> Lines(const std::string& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }
  // Asks the system directly and not through Env, so env_ neither counts nor fails this query.
  // Tests that compare "stat" counts can therefore call it in between.
  static bool Exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
  }
  static void WriteFile(const std::string& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary);
    out << data;
  }

  std::string dir_;
  std::string path_;
  // Outlives the loggers that are local to a test body, since those are destroyed before TearDown
  // runs.
  FaultEnv env_;
};

TEST_F(LoggerTest, LinePrefixHasBlankPaddedMillisecondsAndLevelTags) {
  // The milliseconds field is three wide and padded with blanks, not zeros: 7 becomes "  7" and 45
  // becomes " 45". The other fields are padded with zeros.
  struct Case {
    uint16_t mon, day, h, mi, s, ms;
    const char* expectTime;
  };
  const Case cases[] = {
      {3, 2, 8, 5, 3, 7, "[03/02 08:05:03.  7]"},
      {12, 31, 23, 59, 59, 999, "[12/31 23:59:59.999]"},
      {1, 1, 0, 0, 0, 0, "[01/01 00:00:00.  0]"},
      {7, 14, 9, 30, 1, 45, "[07/14 09:30:01. 45]"},
  };
  Logger logger(path_.c_str(), false, 5);
  // Without this the DBG line of each case would be missing and the comparison of the whole file
  // would fail.
  logger.SetDebug(true);
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    // The clock stays frozen for the four calls that follow, so they share one exact time stamp.
    SetUtc(env_, c.mon, c.day, c.h, c.mi, c.s, c.ms);
    logger.Debug(LogSource::General, "d %d...", 1);
    logger.Log(LogSource::Tape, "l %s...", "two");
    logger.Warn(LogSource::Channel, "w %u...", 3u);
    logger.Error(LogSource::Flr, "e 100%%...");
    expected.push_back(std::string(c.expectTime) + " DBG: d 1...");
    expected.push_back(std::string(c.expectTime) + " LOG: l two...");
    expected.push_back(std::string(c.expectTime) + " WRN: w 3...");
    expected.push_back(std::string(c.expectTime) + " ERR: e 100%...");
  }
  EXPECT_EQ(Lines(path_), expected);
  EXPECT_EQ(ReadAll(path_).back(), '\n');
}

TEST_F(LoggerTest, RealClockIsUtc) {
  Logger logger(path_.c_str(), false, 5);
  // The clock is not frozen here. Reading the time on both sides of the call brackets the moment
  // the logger took its stamp.
  time_t before = time(nullptr);
  logger.Log(LogSource::General, "now...");
  time_t after = time(nullptr);
  std::vector<std::string> lines = Lines(path_);
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      lines[0], m,
      std::regex(R"(\[(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d)\.[ \d]{2}\d\] LOG: now\.\.\.)")));
  // Holds each second from before to after in UTC, so the test still passes when the second ticks
  // over during the call. A stamp in local time would miss the set wherever the zone differs from
  // UTC.
  std::set<std::string> allowed;
  for (time_t t = before; t <= after; ++t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof(buf), "%m/%d %H:%M:%S", &tm);
    allowed.insert(buf);
  }
  std::string got =
      m[1].str() + "/" + m[2].str() + " " + m[3].str() + ":" + m[4].str() + ":" + m[5].str();
  EXPECT_EQ(allowed.count(got), 1u) << got;
}

TEST_F(LoggerTest, LevelAndSourceFiltering) {
  // A line is written when its call mask shares at least one bit with the logger's sources; a DBG
  // line also needs debug to be on. Errors get no exemption: mask 0 or sources 0 silences them
  // too.
  struct Case {
    const char* name;
    bool debugOn;
    uint32_t sources;
    uint32_t callMask;
    char level;  // D L W E
    bool written;
  };
  const Case cases[] = {
      {"debug off drops DBG", false, LogSource::Default, LogSource::General, 'D', false},
      {"debug on writes DBG", true, LogSource::Default, LogSource::General, 'D', true},
      {"shared bit passes", false, LogSource::Default, LogSource::DirectJob, 'L', true},
      {"mask 0 never writes", true, LogSource::Default, 0, 'E', false},
      {"trace off by default", true, LogSource::Default, LogSource::ChannelTrace, 'D', false},
      {"trace when configured", true, LogSource::TlsTrace, LogSource::TlsTrace, 'W', true},
      {"sources 0 silences errors", false, 0, LogSource::General, 'E', false},
      {"disjoint mask dropped", false, LogSource::Tape, LogSource::Flr, 'E', false},
      {"combined mask shares one bit", false, LogSource::Tape, LogSource::TapeFile, 'W', true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must start without a file, because the logger appends and the lines of the case
    // before would be counted again.
    unlink(path_.c_str());
    Logger logger(path_.c_str(), false, 5);
    logger.SetDebug(c.debugOn);
    logger.SetSources(c.sources);
    switch (c.level) {
      case 'D':
        logger.Debug(c.callMask, "x...");
        break;
      case 'L':
        logger.Log(c.callMask, "x...");
        break;
      case 'W':
        logger.Warn(c.callMask, "x...");
        break;
      default:
        logger.Error(c.callMask, "x...");
        break;
    }
    EXPECT_EQ(Lines(path_).size(), c.written ? 1u : 0u);
  }
}

TEST_F(LoggerTest, RotatesToDotOneAtMaxSize) {
  const std::string body(100, 'x');
  Logger logger(path_.c_str(), false, 1);
  SetUtc(env_, 1, 1, 0, 0, 0, 0);
  // Each line takes 134 bytes: 26 of prefix, 7 of number and blank, 100 of body and the newline.
  // That makes 2,010,000 bytes in total, above 1 MiB but below 2 MiB. The first 7825 lines fill
  // the older file and the other 7175 fit in the new one.
  const int total = 15000;  // about 1.8 MiB: exactly one rotation
  for (int i = 0; i < total; ++i) logger.Log(LogSource::General, "%06d %s", i, body.c_str());
  std::vector<std::string> older = Lines(path_ + ".1");
  std::vector<std::string> newer = Lines(path_);
  ASSERT_FALSE(older.empty());
  ASSERT_FALSE(newer.empty());
  EXPECT_EQ(older.size() + newer.size(), size_t(total));
  // No line lost or split across the two files, and the order holds.
  int next = 0;
  // The older file comes first, so the counter runs on across the rotation.
  for (const auto* lines : {&older, &newer}) {
    for (const std::string& l : *lines) {
      char want[16];
      snprintf(want, sizeof(want), "%06d ", next++);
      // The text starts at offset 26: 20 characters of time stamp, a blank, and the five of "LOG:
      // ".
      ASSERT_EQ(l.substr(26, 7), want) << l;
    }
  }
  struct stat st;
  ASSERT_EQ(stat((path_ + ".1").c_str(), &st), 0);
  // Rotation comes before the line that would pass the limit, so the older file never exceeds 1
  // MiB. The unused rest is shorter than one 134-byte line, which the margin of 200 covers.
  EXPECT_LE(uint64_t(st.st_size), uint64_t(1) << 20);
  EXPECT_GT(uint64_t(st.st_size), (uint64_t(1) << 20) - 200);
}

TEST_F(LoggerTest, OpeningStartsFromExistingFile) {
  const std::string big((1 << 20) + 10, 'b');
  struct Case {
    const char* name;
    bool startFresh;
    uint32_t maxMiB;
    std::string existing;
    bool rotated;        // existing moved to .1
    bool keepsExisting;  // current file still starts with the existing text
  };
  const Case cases[] = {
      {"small file is appended", false, 1, "old line\n", false, true},
      {"file at limit is rotated", false, 1, big, true, false},
      {"start fresh truncates without rotation", true, 1, "old line\n", false, false},
      {"no limit appends to a big file", false, 0, big, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(path_.c_str());
    // A known text in ".1" exposes an unwanted rotation, which would replace it; a wanted one must
    // overwrite it with the existing log.
    WriteFile(path_ + ".1", "older rotation\n");
    WriteFile(path_, c.existing);
    {
      Logger logger(path_.c_str(), c.startFresh, c.maxMiB);
      // Opens explicitly, so the decision to append, rotate or truncate is made before the first
      // line is written.
      ASSERT_NE(logger.Open(), nullptr);
      logger.Log(LogSource::General, "new...");
    }
    std::string now = ReadAll(path_);
    // Compares only the beginning of the file, since the new line follows the kept text.
    EXPECT_EQ(now.compare(0, c.existing.size(), c.existing) == 0, c.keepsExisting);
    EXPECT_NE(now.find("LOG: new..."), std::string::npos);
    EXPECT_EQ(ReadAll(path_ + ".1"), c.rotated ? c.existing : "older rotation\n");
    if (!c.keepsExisting) {
      EXPECT_EQ(Lines(path_).size(), 1u);
    }
  }
}

TEST_F(LoggerTest, ContinuedFileCountsItsSizeTowardsRotation) {
  // An existing file just under 1 MiB: the first line written rotates it.
  WriteFile(path_, std::string((1 << 20) - 10, 'a'));
  // The file holds 1,048,566 bytes, still under the limit, so opening alone does not rotate it.
  // The 35-byte line would bring it to 1,048,601, past 1,048,576.
  Logger logger(path_.c_str(), false, 1);
  logger.Log(LogSource::General, "first...");
  // The unchanged size shows that the line went to the new file and not onto the end of the old
  // one.
  EXPECT_EQ(ReadAll(path_ + ".1").size(), size_t((1 << 20) - 10));
  EXPECT_EQ(Lines(path_).size(), 1u);
}

TEST_F(LoggerTest, TransientSizeQueryFailuresAreRiddenOut) {
  WriteFile(path_, std::string((1 << 20) + 1, 'a'));
  // The first three size queries fail with EBUSY and the fourth succeeds, which gives the four
  // calls and three sleeps expected below.
  env_.FailNth("stat", 1, EBUSY, 3);
  Logger logger(path_.c_str(), false, 1);
  ASSERT_NE(logger.Open(), nullptr);
  EXPECT_EQ(env_.Calls("stat"), 4);
  EXPECT_EQ(env_.sleeps(), 3);
  EXPECT_TRUE(Exists(path_ + ".1"));  // the size was read in the end

  // A permanent failure ends the queries at once: the file is appended to.
  std::string other = dir_ + "/other.log";
  WriteFile(other, std::string((1 << 20) + 1, 'a'));
  env_.Clear();
  env_.FailAlways("stat", EIO);
  // Taken after the faults are changed and compared as a difference, so the queries of the first
  // logger do not count.
  int statsBefore = env_.Calls("stat");
  Logger second(other.c_str(), false, 1);
  ASSERT_NE(second.Open(), nullptr);
  EXPECT_EQ(env_.Calls("stat") - statsBefore, 1);
  EXPECT_FALSE(Exists(other + ".1"));
}

TEST_F(LoggerTest, FailedOpensDropLinesForGood) {
  // Folder missing: nothing is written, and the open is not retried later.
  std::string missing = dir_ + "/nofolder/x.log";
  int opensBefore = env_.Calls("open");
  Logger logger(missing.c_str(), false, 5);
  EXPECT_EQ(logger.Open(), nullptr);
  // From here on an open would succeed, so the file's absence after the next line proves that none
  // was tried.
  ASSERT_EQ(mkdir((dir_ + "/nofolder").c_str(), 0755), 0);
  logger.Error(LogSource::General, "lost...");
  EXPECT_FALSE(Exists(missing));
  EXPECT_EQ(env_.Calls("open") - opensBefore, 1);

  // The reopen after a rotation fails: that line and all later ones are dropped.
  env_.FailNth("open", 2, ENOENT, FaultEnv::kForever);
  opensBefore = env_.Calls("open");
  Logger rotating(path_.c_str(), false, 1);
  const std::string body(1000, 'z');
  for (int i = 0; i < 1100; ++i) rotating.Log(LogSource::General, "%s", body.c_str());
  EXPECT_TRUE(Exists(path_ + ".1"));
  EXPECT_FALSE(Exists(path_));
  EXPECT_EQ(env_.Calls("open") - opensBefore, 2);
}

TEST_F(LoggerTest, OverlongFormatIsDropped) {
  Logger logger(path_.c_str(), false, 5);
  // The format alone is as long as the line buffer, leaving no room for a prefix or a terminating
  // null. It has to be dropped whole, not cut short, and the shorter line after it must still be
  // written.
  std::string fmt(kLogLineBufferSize, 'f');
  std::string fits(900, 'g');
  // Formats built only to probe the limit: plain letters, no directives.
  WriteRaw(logger, kLogTagLog, true, fmt.c_str());
  WriteRaw(logger, kLogTagLog, true, fits.c_str());
  std::vector<std::string> lines = Lines(path_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(lines[0].size() - 900), fits);
}

TEST_F(LoggerTest, WriteLineWithoutLineEnd) {
  Logger logger(path_.c_str(), false, 5);
  SetUtc(env_, 3, 2, 8, 5, 3, 7);
  // With lineEnd false no newline is added, yet each call still writes its own prefix. The second
  // call brings its newline in the format, so both parts end up on one line.
  WriteRaw(logger, kLogTagDebug, false, "part %d", 1);
  WriteRaw(logger, kLogTagDebug, false, "part %d\n", 2);
  EXPECT_EQ(ReadAll(path_), "[03/02 08:05:03.  7] DBG: part 1[03/02 08:05:03.  7] DBG: part 2\n");
}

TEST_F(LoggerTest, SixteenThreadsNeverTearLinesAcrossRotation) {
  Logger logger(path_.c_str(), false, 1);
  const int threads = 16, perThread = 1000;
  const std::string pad(80, 'p');
  // Serves as a starting gate: each worker counts itself in and spins until all 16 have arrived,
  // so that their writes really overlap.
  std::atomic<int> ready{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      ++ready;
      while (ready.load() < threads) std::this_thread::yield();
      for (int i = 0; i < perThread; ++i)
        logger.Log(LogSource::General, "t%02d n%04d %s end", t, i, pad.c_str());
    });
  }
  for (auto& w : workers) w.join();
  std::vector<std::string> lines = Lines(path_ + ".1");
  std::vector<std::string> more = Lines(path_);
  ASSERT_FALSE(lines.empty());  // about 1.8 MiB were written: one rotation
  // Older lines go first to restore the order of writing, which the counter of each thread relies
  // on below.
  lines.insert(lines.end(), more.begin(), more.end());
  ASSERT_EQ(lines.size(), size_t(threads * perThread));
  // Must match the whole line, so a line that is torn or mixed with another thread's text fails,
  // even if the number of lines happens to be right.
  const std::regex shape(
      R"(\[\d\d/\d\d \d\d:\d\d:\d\d\.[ \d]{2}\d\] LOG: t(\d\d) n(\d{4}) p{80} end)");
  std::vector<int> nextOf(threads, 0);
  for (const std::string& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, shape)) << l;
    int t = std::stoi(m[1].str());
    // Each thread's lines appear in its own order, none lost or doubled.
    ASSERT_EQ(std::stoi(m[2].str()), nextOf[t]++);
  }
}

TEST_F(LoggerTest, LazyOpenHappensOnceUnderConcurrentFirstLines) {
  for (int round = 0; round < 20; ++round) {
    std::string p = dir_ + "/lazy" + std::to_string(round) + ".log";
    int opensBefore = env_.Calls("open");
    // Building the logger opens nothing; the first line does. All 16 threads race to be that first
    // line, and each round uses a new file to repeat the race.
    Logger logger(p.c_str(), true, 5);
    const int threads = 16;
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        ++ready;
        while (ready.load() < threads) std::this_thread::yield();
        logger.Log(LogSource::General, "first from %d...", t);
      });
    }
    for (auto& w : workers) w.join();
    ASSERT_EQ(env_.Calls("open") - opensBefore, 1);
    // startFresh would have truncated lines away had a second open happened.
    ASSERT_EQ(Lines(p).size(), size_t(threads));
  }
}

TEST_F(LoggerTest, LogThatWritesNothingLeavesNoFile) {
  {
    Logger logger(path_.c_str(), false, 5);
    // Debug is off by default, so the line is filtered out before the lazy open and no file is
    // created.
    logger.Debug(LogSource::General, "debug is off...");
  }
  EXPECT_FALSE(Exists(path_));
}

TEST_F(LoggerTest, LogFileIsCloseOnExecAndNotInheritedByChildren) {
  Logger logger(path_.c_str(), false, 5);
  FILE* f = logger.Open();
  ASSERT_NE(f, nullptr);
  int fd = fileno(f);
  // Checks the flag itself; the child process below then checks its effect.
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  // A real child: its descriptor table must not hold the log.
  std::string target = dir_ + "/child_fd";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string arg = "/proc/self/fd/" + std::to_string(fd);
    // fork copies the descriptor and only exec closes it, so the check needs a new program.
    // /proc/self then refers to that program's own descriptor table.
    execl("/usr/bin/test", "test", "-e", arg.c_str(), (char*)nullptr);
    // Reached only if exec fails. _exit skips the exit handlers and stdio buffers copied from the
    // parent, and 127 cannot be mistaken for the 1 expected below.
    _exit(127);
  }
  int status = 0;
  ASSERT_TRUE(testutil::WaitChild(pid, &status, 30000)) << "the child hung";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);  // "test -e" fails: the descriptor is gone
}

TEST_F(LoggerTest, ConfigureAppliesKeysInOrderAndStopsAtBadValue) {
  struct Case {
    const char* name;
    SettingsSection section;
    bool result;
    bool debug;
    // In bytes, while the setting is in MiB: 7 gives 7 << 20, or 7,340,032.
    uint64_t maxSize;
    uint32_t sources;
    bool startFresh;
    const char* errorText;  // nullptr: no error line
  };
  const uint64_t five = uint64_t(5) << 20;
  // Values must be whole numbers within the signed 32-bit range: "x1", "1_" and 2147483648 are
  // refused, 2147483647 is taken. Negative ones are accepted and converted, so sources -1 sets all
  // 32 bits, and chunk size -1 is widened to 64 bits before the shift. In the rows with a bad
  // value, keys before it keep their effect and those after it are not applied.
  const Case cases[] = {
      {"empty", {}, true, false, five, 0xFFFFFF, true, nullptr},
      {"all keys",
       {{"debug", "1"}, {"max_chunk_size", "7"}, {"sources", "3"}},
       true,
       true,
       uint64_t(7) << 20,
       3,
       true,
       nullptr},
      {"debug 0 leaves off", {{"debug", "0"}}, true, false, five, 0xFFFFFF, true, nullptr},
      {"chunk 0 clears start fresh",
       {{"max_chunk_size", "0"}},
       true,
       false,
       0,
       0xFFFFFF,
       false,
       nullptr},
      {"bad debug stops before the rest",
       {{"debug", "x1"}, {"sources", "1"}},
       false,
       false,
       five,
       0xFFFFFF,
       true,
       "Failed to get \"logging->debug\" value (x1)..."},
      {"bad sources keeps earlier keys",
       {{"debug", "2"}, {"max_chunk_size", "9"}, {"sources", "1_"}},
       false,
       true,
       uint64_t(9) << 20,
       0xFFFFFF,
       true,
       "Failed to get \"logging->sources\" value (1_)..."},
      {"overflowing chunk",
       {{"max_chunk_size", "99999999999999999999"}},
       false,
       false,
       five,
       0xFFFFFF,
       true,
       "Failed to get \"logging->max_chunk_size\" value (99999999999999999999)..."},
      {"chunk beyond 32 bits",
       {{"max_chunk_size", "2147483648"}},
       false,
       false,
       five,
       0xFFFFFF,
       true,
       "Failed to get \"logging->max_chunk_size\" value (2147483648)..."},
      {"largest chunk",
       {{"max_chunk_size", "2147483647"}},
       true,
       false,
       uint64_t(2147483647) << 20,
       0xFFFFFF,
       true,
       nullptr},
      {"negative chunk is sign-extended",
       {{"max_chunk_size", "-1"}},
       true,
       false,
       ~uint64_t(0) << 20,
       0xFFFFFF,
       true,
       nullptr},
      {"debug beyond 32 bits",
       {{"debug", "4294967296"}},
       false,
       false,
       five,
       0xFFFFFF,
       true,
       "Failed to get \"logging->debug\" value (4294967296)..."},
      {"sources beyond 32 bits",
       {{"sources", "2147483648"}},
       false,
       false,
       five,
       0xFFFFFF,
       true,
       "Failed to get \"logging->sources\" value (2147483648)..."},
      {"sources -1 selects every source",
       {{"sources", "-1"}},
       true,
       false,
       five,
       0xFFFFFFFFu,
       true,
       nullptr},
      {"high trace bit as a negative number",
       {{"sources", "-2147483648"}},
       true,
       false,
       five,
       0x80000000u,
       true,
       nullptr},
      {"unknown keys ignored",
       {{"colour", "red"}, {"log_files_count_limit", "3"}},
       true,
       false,
       five,
       0xFFFFFF,
       true,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(path_.c_str());
    // Built with start-fresh on and a limit of 5 MiB, so a case that leaves these alone must
    // report them unchanged.
    Logger logger(path_.c_str(), true, 5);
    EXPECT_EQ(logger.Configure(c.section), c.result);
    EXPECT_EQ(logger.DebugEnabled(), c.debug);
    EXPECT_EQ(logger.MaxSize(), c.maxSize);
    EXPECT_EQ(logger.Sources(), c.sources);
    EXPECT_EQ(logger.StartFresh(), c.startFresh);
    std::vector<std::string> lines = Lines(path_);
    if (c.errorText == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      // Skips the 20 characters of the time stamp and the blank after it, as the clock is not
      // frozen here.
      EXPECT_EQ(lines[0].substr(21), std::string("ERR: ") + c.errorText);
    }
  }
}

TEST_F(LoggerTest, ChunkSizeZeroNeverRotates) {
  WriteFile(path_, std::string((1 << 20) + 5, 'a'));
  int statsBefore = env_.Calls("stat");
  Logger logger(path_.c_str(), true, 1);
  // Has to come before the first line: the logger was built to truncate at 1 MiB, and the zero
  // must switch off both before the lazy open acts on them.
  ASSERT_TRUE(logger.Configure({{"max_chunk_size", "0"}}));
  const std::string body(1000, 'q');
  for (int i = 0; i < 1200; ++i) logger.Log(LogSource::General, "%s", body.c_str());
  EXPECT_FALSE(Exists(path_ + ".1"));
  EXPECT_EQ(env_.Calls("stat") - statsBefore, 0);     // no size query without a limit
  // The 1,048,581 bytes already there and 1200 lines of 1027 bytes make 2,280,981, just over 2
  // MiB. The new lines alone would come to only 1,232,400.
  EXPECT_GT(ReadAll(path_).size(), size_t(2) << 20);  // appended, not truncated
}

TEST_F(LoggerTest, ProcessLoggerIsCreatedOnceAndConfiguredFromSettings) {
  std::istringstream cfg("[logging]\ndebug=1\nsources=1\n");
  // Settings are read before the logger is created, because CreateProcessLogger applies the
  // logging section at that point.
  ASSERT_TRUE(ReadSettings(cfg));
  EXPECT_EQ(g_logger, nullptr);
  Logger* first = CreateProcessLogger(path_.c_str(), false, 5, true);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(g_logger, first);
  EXPECT_TRUE(first->DebugEnabled());
  EXPECT_EQ(first->Sources(), 1u);
  EXPECT_FALSE(Exists(path_));  // lazily opened
  std::string other = dir_ + "/other.log";
  // A second call returns the existing logger and ignores the new path. It also leaves a DBG line,
  // visible only because the settings turned debug on.
  EXPECT_EQ(CreateProcessLogger(other.c_str(), false, 5, false), first);
  // Sources is 1, which shares no bit with Tape, so this line is dropped while the General one
  // below passes.
  LOG_LOG(LogSource::Tape, "filtered out...");
  LOG_ERROR(LogSource::General, "kept %d...", 5);
  std::vector<std::string> lines = Lines(path_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(21), "DBG: Attempt to re-create logger...");
  EXPECT_EQ(lines[1].substr(21), "ERR: kept 5...");
  EXPECT_FALSE(Exists(other));
  DestroyProcessLogger();
  EXPECT_EQ(g_logger, nullptr);
  LOG_ERROR(LogSource::General, "no logger...");  // tests the pointer, does nothing

  // Opened at once when not lazy.
  ProcessSettings().clear();
  ASSERT_NE(CreateProcessLogger(other.c_str(), false, 5, false), nullptr);
  EXPECT_TRUE(Exists(other));
}

}  // namespace

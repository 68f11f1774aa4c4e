// The Windows build's command lines of workers and of the Java process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process_launcher.h"
#include "service/spawn.h"
#include "service/windows_command_line.h"

namespace {

// The tests build the command lines of worker and Java processes and compare them with the exact
// expected text, folder and environment. A fixed key makes the handler token repeatable, so a
// token computed in the test can be compared with the one handed to the child. Bad kinds, ids, jar
// names and option lists must make the builders return false. The last test quotes arguments and
// splits the line again to show that they survive.
KeyBind TestKey() {
  uint8_t bytes[kKeyBindLength];
  // The cast keeps the low eight bits, so the values wrap: an i of 51 gives 258, stored as 2.
  for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(i * 5 + 3);
  return KeyBind(bytes, sizeof bytes);
}

// How a Windows program splits its command line into arguments (the C runtime's rules).
using platform::SplitWindowsCommandLine;

TEST(WindowsCommandLine, Workers) {
  const KeyBind key = TestKey();
  HandlerToken token;
  // The token is computed from the key and the id, so this id must be the one the cases below pass
  // to the builder.
  ASSERT_TRUE(ComputeHandlerToken(key, "job-1", &token));
  struct Case {
    uint32_t kind;
    // Selects the upper-case form of the option: the direct worker gets -r without it and -R with
    // it.
    bool upper;
    // A null key means no token, and the child's environment list must then be empty.
    const KeyBind* key;
    const char* want;
  } cases[] = {
      {kWinHandlerDirect, false, &key, "\".\\qm.exe\" -r 127.0.0.1 9446 job-1"},
      {kWinHandlerDirect, true, nullptr, "\".\\qm.exe\" -R 127.0.0.1 9446 job-1"},
      {kWinHandlerVddk67, false, &key, "\".\\qm.exe\" -v 127.0.0.1 9446 job-1"},
      {kWinHandlerRepository, true, &key, "\".\\qm.exe\" -B 127.0.0.1 9446 job-1"},
      {kWinHandlerTape, false, &key, "\".\\qm.exe\" -t 127.0.0.1 9446 job-1"},
      {kWinHandlerFlrReplay, true, &key, "\".\\qm.exe\" -FX 127.0.0.1 9446 job-1"},
      {kWinHandlerActive, false, &key, "\".\\qm.exe\" -d 127.0.0.1 9446 job-1"},
  };
  for (const Case& c : cases) {
    WindowsChild child;
    ASSERT_TRUE(BuildWindowsWorkerLine(BuildFlavour::Windows(), "9446", "job-1", c.kind, c.upper,
                                       c.key, &child))
        << c.kind;
    EXPECT_EQ(child.commandLine, c.want);
    EXPECT_TRUE(child.folder.empty());
    // The token is handed over in the environment: the command line ends with the id.
    std::vector<std::string> env;
    if (c.key) env.push_back("QM_HANDLER_TOKEN=" + token);
    EXPECT_EQ(child.env, env);
  }
  WindowsChild child;
  // The Java kind has a builder of its own and is refused here like an unknown number. The braces
  // turn the enumerator into uint32_t, since the elements of the list must share one type.
  for (uint32_t kind : {uint32_t{kWinHandlerJava}, 12u, 0xFFFFFFFFu})
    EXPECT_FALSE(
        BuildWindowsWorkerLine(BuildFlavour::Windows(), "9446", "job-1", kind, false, &key, &child))
        << kind;
  // The id stands unquoted at the end of the line, so a blank or a quote in it would change how
  // the line is split.
  for (const char* id : {"../x", "a b", "", "x\"y"})
    EXPECT_FALSE(BuildWindowsWorkerLine(BuildFlavour::Windows(), "9446", id, kWinHandlerDirect,
                                        false, &key, &child))
        << id;
}

TEST(WindowsCommandLine, JavaProcess) {
  WindowsChild child;
  ASSERT_TRUE(BuildWindowsJvmLine(BuildFlavour::Windows(), "9446", "m-1", "m365.jar", {}, false,
                                  nullptr, &child));
  EXPECT_EQ(child.commandLine, "\"java\\jre\\bin\\java.exe\" -jar \"m365.jar\" 127.0.0.1 9446 m-1");
  EXPECT_EQ(child.folder, "java");
  EXPECT_TRUE(child.env.empty());

  const KeyBind key = TestKey();
  // The child still holds the first line, so this call must replace its contents. The options have
  // to come before -jar, because java passes whatever follows the jar to the program.
  ASSERT_TRUE(BuildWindowsJvmLine(BuildFlavour::Windows(), "9446", "m-1", "m365.jar",
                                  {"-Xmx2g", "-XX:+HeapDumpOnOutOfMemoryError"}, true, &key,
                                  &child));
  EXPECT_EQ(
      child.commandLine,
      "\"java\\jre\\bin\\java.exe\" \"-Xmx2g\" \"-XX:+HeapDumpOnOutOfMemoryError\" -cp libs/* -jar "
      "\"m365.jar\" 127.0.0.1 9446 m-1");
  EXPECT_EQ(SplitWindowsCommandLine(child.commandLine),
            (std::vector<std::string>{"java\\jre\\bin\\java.exe", "-Xmx2g",
                                      "-XX:+HeapDumpOnOutOfMemoryError", "-cp", "libs/*", "-jar",
                                      "m365.jar", "127.0.0.1", "9446", "m-1"}));
  ASSERT_EQ(child.env.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix; the
  // token's value is not compared here.
  EXPECT_EQ(child.env[0].rfind("QM_HANDLER_TOKEN=", 0), 0u);

  // The jar must be a plain file name without a folder. The next two calls are refused for a blank
  // in the id and for a list of 101 options.
  EXPECT_FALSE(BuildWindowsJvmLine(BuildFlavour::Windows(), "9446", "m-1", "sub/x.jar", {}, false,
                                   nullptr, &child));
  EXPECT_FALSE(BuildWindowsJvmLine(BuildFlavour::Windows(), "9446", "m 1", "x.jar", {}, false,
                                   nullptr, &child));
  EXPECT_FALSE(BuildWindowsJvmLine(BuildFlavour::Windows(), "9446", "m-1", "x.jar",
                                   std::vector<std::string>(101, "-Xmx1g"), false, nullptr,
                                   &child));
}

TEST(WindowsCommandLine, QuotedArgumentsComeBackUnchanged) {
  for (const std::string arg :
       {"plain", "two words", "a\"b", "c:\\path\\", "x\\\\\"y", "\\", "", "\"\""}) {
    // The word after the argument shows whether its quoting ends where it should: an unclosed
    // quote would swallow "next".
    const std::string line = "prog " + QuoteWindowsArgument(arg) + " next";
    EXPECT_EQ(SplitWindowsCommandLine(line), (std::vector<std::string>{"prog", arg, "next"}))
        << line;
  }
}

}  // namespace

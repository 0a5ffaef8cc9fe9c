/*
 * Tests the life of a child process. StartCommand launches the prepared path with its arguments.
 * WaitCommand reaps the child and reports how it ended: exit status, signal, or "" on a clean
 * exit. KillProcess signals a started child. Killing or waiting before start, and starting twice,
 * each give a fixed error.
 */
#include "files/command.h"

#include <gtest/gtest.h>

namespace kestrane::files {
namespace {

// Runs `script` through /bin/sh -c.
Command Shell(const std::string& script) {
  Command command;
  command.prepared.path = "/bin/sh";
  command.prepared.args = {"-c", script};
  return command;
}

TEST(CommandTest, WaitReportsHowTheChildEnded) {
  struct Case {
    std::string script, error;
  };
  // "kill -TERM $$" makes the shell signal itself, so Wait reports the signal instead of an exit
  // status.
  const Case cases[] = {{"exit 0", ""}, {"exit 3", "exit status 3"}, {"kill -TERM $$", "signal: terminated"}};
  for (const Case& c : cases) {
    Command command = Shell(c.script);
    ASSERT_EQ(StartCommand(command).Text(), "") << c.script;
    EXPECT_EQ(WaitCommand(command).Text(), c.error) << c.script;
  }
}

// exec makes sleep the child itself, so the kill reaches it directly and Wait reports "killed".
TEST(CommandTest, KillEndsTheChildItself) {
  Command command = Shell("exec sleep 30");
  ASSERT_EQ(StartCommand(command).Text(), "");
  EXPECT_EQ(KillProcess(command).Text(), "");
  EXPECT_EQ(WaitCommand(command).Text(), "signal: killed");
  // After WaitCommand, KillProcess fails.
  EXPECT_FALSE(KillProcess(command).ok()) << "a reaped child is never signalled";
}

TEST(CommandTest, MisuseAndStartFailures) {
  Command never;
  EXPECT_EQ(KillProcess(never).Text(), "exec: not started");
  EXPECT_EQ(WaitCommand(never).Text(), "exec: not started");

  Command missing;
  missing.prepared.path = "/nonexistent/installer";
  const std::string text = StartCommand(missing).Text();
  EXPECT_TRUE(text.starts_with("start /nonexistent/installer: ")) << text;

  Command twice = Shell("exit 0");
  ASSERT_EQ(StartCommand(twice).Text(), "");
  EXPECT_EQ(StartCommand(twice).Text(), "exec: already started");
  EXPECT_EQ(WaitCommand(twice).Text(), "");
}

}  // namespace
}  // namespace kestrane::files

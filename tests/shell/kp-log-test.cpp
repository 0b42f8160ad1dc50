/*
 * Exercises the kp_log functions by reading back what reached syslog and comparing text, severity,
 * facility, ident and pid. The KpLog tests open the capture, call kp_log_start, log, then look
 * records up with log.matching, passing the result through only() where exactly one may fit. The
 * last two tests turn to the capture itself, which must also collect from child processes and
 * leave the usual device nodes working.
 */
#include "kp-log.h"
#include "kp-test-syslog.h"

#include <glib.h>
#include <syslog.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using kp::test::LogMessage;

// The one message that matches, or nothing when none or several do.
std::optional<LogMessage> only(const std::vector<LogMessage> &found)
{
  // A message logged twice gives nothing too, so ASSERT_TRUE on the result catches duplicates as
  // well as losses.
  if (found.size() != 1)
    return std::nullopt;
  return found[0];
}

TEST(KpLog, StartOpensTheLogWithIdentPidAndUserFacility)
{
  // The capture has to exist before kp_log_start, whose own "Started" record is checked below.
  KP_START_SYSLOG(log);
  kp_log_start();
  kp_log_stop();

  auto started = only(log.matching("Started"));
  ASSERT_TRUE(started) << log.dump();
  EXPECT_EQ(started->ident, "vesk-backup 1.6.9");
  EXPECT_EQ(started->pid, static_cast<long>(getpid()));
  EXPECT_EQ(started->facility, LOG_USER);
  EXPECT_EQ(started->severity, LOG_INFO);
  EXPECT_EQ(started->text, "Started");

  std::vector<LogMessage> all = log.messages();
  // Exactly two records means that neither call logs anything more. The assertion also ends the
  // test before all[1] could be read out of range.
  ASSERT_EQ(all.size(), 2u) << log.dump();
  EXPECT_EQ(all[1].text, "Stopped");
  EXPECT_EQ(all[1].severity, LOG_INFO);
}

TEST(KpLog, EachFunctionLogsAtItsPriority)
{
  KP_START_SYSLOG(log);
  kp_log_start();
  kp_log_critical("critical %d", 1);
  kp_log_error("error %s", "two");
  kp_log_warning("warning %u", 3u);
  kp_log_info("info %.1f", 4.5);
  kp_log_debug("debug %c", '6');
  kp_log_debug_real("debug real %ld", 7L);

  struct Expected {
    const char *text;
    int severity;
  };
  // Each call formats an argument of another type, so 4.5 through "%.1f" must come out as "info
  // 4.5". Both debug functions are expected at LOG_DEBUG.
  for (const Expected &e : {Expected{"critical 1", LOG_CRIT}, Expected{"error two", LOG_ERR},
                            Expected{"warning 3", LOG_WARNING}, Expected{"info 4.5", LOG_INFO},
                            Expected{"debug 6", LOG_DEBUG}, Expected{"debug real 7", LOG_DEBUG}}) {
    auto m = only(log.matching(e.text));
    ASSERT_TRUE(m) << e.text << "\n" << log.dump();
    EXPECT_EQ(m->text, e.text);
    EXPECT_EQ(m->severity, e.severity) << e.text;
    EXPECT_EQ(m->facility, LOG_USER) << e.text;
    EXPECT_EQ(m->ident, "vesk-backup 1.6.9") << e.text;
  }
}

TEST(KpLog, PercentInTheFormattedTextIsWrittenLiterally)
{
  KP_START_SYSLOG(log);
  kp_log_start();
  // Percent signs that arrive through an argument must survive: a second round of formatting would
  // read "%s" and "%n" as conversions with no arguments behind them.
  kp_log_warning("Copied %s of the file", "100% %s %n %d");
  kp_log_error("%d%%", 50);

  EXPECT_TRUE(log.contains("Copied 100% %s %n %d of the file", LOG_WARNING)) << log.dump();
  auto m = only(log.matching("50%", LOG_ERR));
  ASSERT_TRUE(m) << log.dump();
  EXPECT_EQ(m->text, "50%");
}

TEST(KpLog, TrailingNewlineIsPartOfTheText)
{
  KP_START_SYSLOG(log);
  kp_log_start();
  kp_log_error("D-Bus: Could not set filter on monitoring connection: %s\n", "refused");

  auto m = only(log.matching("Could not set filter"));
  ASSERT_TRUE(m) << log.dump();
  EXPECT_EQ(m->text, "D-Bus: Could not set filter on monitoring connection: refused\n");
}

TEST(KpLog, WorkerThreadsLogConcurrently)
{
  KP_START_SYSLOG(log);
  kp_log_start();
  std::vector<std::thread> workers;
  // Four threads of 50 messages give the 200 records counted below. Each lambda copies t, because
  // the loop changes it while the threads run.
  for (int t = 0; t < 4; t++)
    workers.emplace_back([t] {
      for (int i = 0; i < 50; i++)
        kp_log_info("worker %d message %d", t, i);
    });
  // Joining first ensures that every logging call has returned before the records are counted.
  for (auto &w : workers)
    w.join();

  EXPECT_EQ(log.matching("worker ", LOG_INFO).size(), 200u);
  EXPECT_TRUE(only(log.matching("worker 3 message 49")));
}

// The capture sees what child processes log, as an application started by a test does.
TEST(KpTestSyslog, CollectsMessagesOfChildProcesses)
{
  KP_START_SYSLOG(log);
  KP_REQUIRE_TOOL("logger");
  const char *argv[] = {"logger", "-p", "user.err", "-t", "vesk-backup 1.6.9", "from a child",
                        nullptr};
  int status = -1;
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                           nullptr, nullptr, nullptr, nullptr, &status, nullptr));
  ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr));

  // The record comes from another process, so the test waits for it instead of looking once.
  ASSERT_TRUE(log.wait_for("from a child", LOG_ERR)) << log.dump();
  auto m = only(log.matching("from a child"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ident, "vesk-backup 1.6.9");
  EXPECT_EQ(m->facility, LOG_USER);
}

TEST(KpTestSyslog, DeviceNodesStayUsable)
{
  KP_START_SYSLOG(log);
  for (const char *node : {"/dev/null", "/dev/zero", "/dev/urandom", "/dev/random"})
    EXPECT_TRUE(g_file_test(node, G_FILE_TEST_EXISTS)) << node;
  EXPECT_TRUE(g_file_test("/dev/shm", G_FILE_TEST_IS_DIR));
  EXPECT_TRUE(g_file_test("/dev/fd/0", G_FILE_TEST_EXISTS));
  // With && the exit status covers both halves: a failed write to /dev/null skips head and makes
  // the shell fail.
  const char *argv[] = {"sh", "-c", "echo x >/dev/null && head -c 4 /dev/urandom >/dev/null",
                        nullptr};
  int status = -1;
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                           nullptr, nullptr, nullptr, nullptr, &status, nullptr));
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr));
}

}  // namespace

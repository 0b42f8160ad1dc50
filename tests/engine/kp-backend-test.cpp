// The backend with real backups and restores on tmpfs cards: what it refuses
// to start, how its progress reaches the UI thread, conflicts handed over and
// aborted, the flags of a finished restore, and the watchdog of a restore
// cancellation that does not stop.
// test-modules: kp-archiver-zip kp-target-manager kp-backup-locations kp-config kp-user-files
#include "kp-backend.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kp-engine-test-support.h"
#include "kp-error-utils.h"
#include "kp-event.h"
#include "kp-test-dbus.h"
#include "kp-test-syslog.h"

namespace {

using kp::test::BackupWorld;
using kp::test::exists;
using kp::test::iterate_until;

constexpr time_t kBackupTime = 1400000000;

class Backend : public testing::Test {
 protected:
  void SetUp() override
  {
    KP_REQUIRE_PRIVATE_NS();
    kp::test::overlay_system_dir("/etc");
    g_setenv("BACKUP_TMP", kp::test::scratch_dir("backup-tmp").c_str(), TRUE);
    world_ = std::make_unique<BackupWorld>();
  }
  void TearDown() override { world_.reset(); }

  // A one-file e-mail backup "b1"; returns the source file.
  std::string make_backup()
  {
    std::string file = world_->dir(KP_CATEGORY_EMAILS) + "/inbox";
    kp::test::write_file(file, "backup");
    kp::test::set_mtime(file, kBackupTime);
    world_->start();
    EXPECT_TRUE(world_->backup(KP_CATEGORY_EMAILS)) << world_->error_message;
    world_->finished = 0;
    return file;
  }
  KpBackupInfo *backup_info()
  {
    return kp_target_get_backup_by_name(world_->target, "b1");
  }
  bool restore(KpBackupInfo *info)
  {
    return kp_backend_start_restore(world_->backend, info, nullptr, KP_CATEGORY_EMAILS, nullptr);
  }

  std::unique_ptr<BackupWorld> world_;
};

TEST_F(Backend, RefusesToStart)
{
  world_->start();
  kp::Ref<KpTarget> root_target(kp_target_new("file:///"));
  struct Case {
    KpTarget *target;
    const char *name;
    int code;
    const char *message;
  } cases[] = {
      {root_target.get(), "b1", KP_ERROR_BACKUP_NO_CARD, "No memory card found"},
      // The directory of a failed backup is removed: it must be a new one.
      {world_->target, "", KP_ERROR_BACKUP_FAILED, "Backup, invalid name"},
      {world_->target, ".", KP_ERROR_BACKUP_FAILED, "Backup, invalid name"},
      {world_->target, "..", KP_ERROR_BACKUP_FAILED, "Backup, invalid name"},
      {world_->target, "../b1", KP_ERROR_BACKUP_FAILED, "Backup, invalid name"},
  };
  KpUserFiles *files = kp_user_files_new(0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kp::Error error;
    EXPECT_FALSE(kp_backend_start_backup(world_->backend, c.target, files, c.name, nullptr, 1,
                                         KP_CATEGORY_EMAILS, 1, 1, error.out()));
    EXPECT_TRUE(error.matches(KP_ERROR, c.code));
    EXPECT_STREQ(error.message(), c.message);
    EXPECT_EQ(kp_backend_get_state(world_->backend), KP_BACKEND_STATE_IDLE);
  }
  kp_user_files_free(files);

  ASSERT_TRUE(world_->start_backup(KP_CATEGORY_EMAILS));
  kp::Error busy;
  EXPECT_FALSE(kp_backend_start_backup(world_->backend, world_->target, world_->user_files, "b2",
                                       nullptr, 1, KP_CATEGORY_EMAILS, 1, 1, busy.out()));
  EXPECT_TRUE(busy.matches(KP_ERROR, KP_ERROR_BACKUP_FAILED));
  EXPECT_STREQ(busy.message(), "Backup, backend is busy");
  EXPECT_TRUE(kp_backend_cancel(world_->backend));
  EXPECT_EQ(kp::test::dir_entries(world_->card + "/backups"), std::vector<std::string>{});
}

// Over a backup of many files: a few progress signals a second, all in the UI
// thread, and 100 only with every file done.
TEST_F(Backend, ProgressOfABackupOfManyFiles)
{
  std::string docs = world_->dir(KP_CATEGORY_OTHER);
  for (int i = 0; i < 3000; i++)
    kp::test::write_file(docs + "/d" + std::to_string(i / 100) + "/f" + std::to_string(i),
                         std::string(static_cast<size_t>(i % 7000), 'x'));
  world_->start();
  gint64 start = g_get_monotonic_time();
  ASSERT_TRUE(world_->backup(KP_CATEGORY_OTHER)) << world_->error_message;
  double seconds = static_cast<double>(g_get_monotonic_time() - start) / G_USEC_PER_SEC;

  EXPECT_FALSE(world_->foreign_thread);
  EXPECT_EQ(kp_backend_get_processed_files(world_->backend), 3000);
  ASSERT_FALSE(world_->progress.empty());
  // About four a second; the bound is generous and no measure of speed.
  EXPECT_LE(static_cast<double>(world_->progress.size()), 6 * (seconds + 1)) << seconds;
  for (const auto &p : world_->progress) {
    EXPECT_EQ(p.total, world_->total_files);
    EXPECT_EQ(p.category, KP_CATEGORY_OTHER);
    EXPECT_TRUE(p.percent < 100 || p.files == p.total) << p.files << " " << p.percent;
  }
}

// A finished restore leaves the restored flag and takes the first-boot flags
// away; a cancelled one touches neither.
TEST_F(Backend, RestoreFlagsOnlyAfterAFinishedRestore)
{
  make_backup();
  std::string flag = kp::test::home() + "/.vesk-backup/startup-restored-flag";
  std::string first_boot = kp::test::home() + "/first-boot-flag";
  std::string first_run = kp::test::home() + "/.suw_first_run";
  kp::test::write_file(first_boot, "");
  kp::test::write_file(first_run, "");

  KpBackupInfo *info = backup_info();
  ASSERT_NE(info, nullptr);
  ASSERT_TRUE(restore(info));
  EXPECT_TRUE(kp_backend_cancel(world_->backend));
  EXPECT_EQ(world_->cancelled, 1);
  EXPECT_FALSE(exists(flag));
  EXPECT_TRUE(exists(first_boot));

  world_->cancelled = 0;
  ASSERT_TRUE(restore(info));
  ASSERT_TRUE(world_->wait_end());
  EXPECT_EQ(world_->finished, 1) << world_->error_message;
  EXPECT_TRUE(exists(flag));
  EXPECT_FALSE(exists(first_boot));
  EXPECT_FALSE(exists(first_run));
  kp_backup_info_unref(info);
}

// A restore meets a newer device file; what the "conflict" handler answers
// reaches the worker, and no answer (or none that exists) keeps the file.
TEST_F(Backend, ConflictAnswersReachTheWorker)
{
  struct Case {
    const char *what;
    bool connect;
    int answer;
    const char *content;
  } cases[] = {
      {"yes", true, KP_CONFLICT_RESPONSE_YES, "backup"},
      {"no", true, KP_CONFLICT_RESPONSE_NO, "device"},
      {"no handler", false, 0, "device"},
      {"zero", true, 0, "device"},
      {"out of range", true, 9, "device"},
  };
  std::string file = make_backup();
  KpBackupInfo *info = backup_info();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    kp::test::write_file(file, "device");
    kp::test::set_mtime(file, kBackupTime + 1000);
    int asked = 0, state = -1, answer = c.answer;
    auto handler = [&](KpEventConflictType type) {
      asked++;
      state = kp_backend_get_state(world_->backend);
      EXPECT_EQ(type, KP_EVENT_CONFLICT_FILE_FILE);
      return answer;
    };
    using Handler = decltype(handler);
    gulong id = 0;
    if (c.connect)
      id = g_signal_connect(world_->backend, "conflict",
                            G_CALLBACK(+[](KpBackend *, KpEventConflictType type, GFile *, glong,
                                           glong, Handler *h) { return (*h)(type); }),
                            &handler);
    world_->finished = 0;
    ASSERT_TRUE(restore(info));
    ASSERT_TRUE(world_->wait_end());
    if (id != 0)
      g_signal_handler_disconnect(world_->backend, id);
    EXPECT_EQ(world_->finished, 1);
    EXPECT_EQ(asked, c.connect ? 1 : 0);
    if (c.connect) {
      EXPECT_EQ(state, KP_BACKEND_STATE_CONFLICT);
    }
    EXPECT_EQ(kp::test::read_file(file), c.content);
  }
  kp_backup_info_unref(info);
}

// Cancelling while a question is open only tells the flow, which answers
// cancel; progress arriving meanwhile is dropped.
TEST_F(Backend, CancelWhileAQuestionIsOpenAbortsTheQuestion)
{
  std::string file = make_backup();
  kp::test::write_file(file, "device");
  kp::test::set_mtime(file, kBackupTime + 1000);
  struct Seen {
    KpBackend *backend;
    gboolean cancel_result = TRUE;
    int aborted = 0, state = -1;
    size_t progress_before = 0, progress_after = 0;
    BackupWorld *world;
  } seen{world_->backend, TRUE, 0, -1, 0, 0, world_.get()};
  g_signal_connect(world_->backend, "conflict",
                   G_CALLBACK(+[](KpBackend *backend, KpEventConflictType, GFile *, glong, glong,
                                  Seen *s) {
                     s->cancel_result = kp_backend_cancel(backend);
                     s->aborted = s->world->conflict_aborted;
                     s->state = kp_backend_get_state(backend);
                     s->progress_before = s->world->progress.size();
                     kp_backend_push_event(backend, kp_event_new_progress(FALSE, 1, 1, 50, 1));
                     kp::test::iterate_until([] { return false; }, 1);
                     s->progress_after = s->world->progress.size();
                     return static_cast<int>(KP_CONFLICT_RESPONSE_CANCEL);
                   }),
                   &seen);
  KpBackupInfo *info = backup_info();
  ASSERT_TRUE(restore(info));
  ASSERT_TRUE(world_->wait_end());
  EXPECT_FALSE(seen.cancel_result);
  EXPECT_EQ(seen.aborted, 1);
  EXPECT_EQ(seen.state, KP_BACKEND_STATE_CONFLICT);
  EXPECT_EQ(seen.progress_after, seen.progress_before);
  EXPECT_EQ(kp::test::read_file(file), "device");
  EXPECT_EQ(kp_backend_get_state(world_->backend), KP_BACKEND_STATE_IDLE);
  kp_backup_info_unref(info);
}

// A restore of contacts whose worker hangs in the address book's stop script,
// cancelled: runs in a child process, which the watchdog is to end. Returns
// an exit status when it did not.
int run_hanging_restore(const std::string &pid_file)
{
  kp::test::overlay_system_dir("/etc");
  g_setenv("BACKUP_TMP", kp::test::scratch_dir("backup-tmp").c_str(), TRUE);
  kp::test::write_file("/etc/vesk/vesk-addressbook-stop.sh",
                       "#!/bin/sh\necho $$ > " + pid_file +
                           "\nexec sleep 150 </dev/null >/dev/null 2>&1\n",
                       0755);
  BackupWorld world;
  g_unsetenv("VESK_BACKUP_DONT_SEND_REBOOT");
  kp::test::write_file(world.dir(KP_CATEGORY_CONTACTS) + "/card.vcf", "BEGIN:VCARD\n");
  world.start();
  if (!world.backup(KP_CATEGORY_CONTACTS))
    return 11;
  KpBackupInfo *info = kp_target_get_backup_by_name(world.target, "b1");
  if (info == nullptr ||
      !kp_backend_start_restore(world.backend, info, nullptr, KP_CATEGORY_CONTACTS, nullptr))
    return 12;
  if (!iterate_until([&] { return exists(pid_file); }))
    return 13;
  kp_backend_cancel(world.backend);
  return 14;
}

// The device side of a watchdog test: the private buses with a listener for
// the reboot request, and the system log.
class WatchdogTest : public testing::Test {
 protected:
  void SetUp() override
  {
    KP_REQUIRE_PRIVATE_NS();
    KP_REQUIRE_TOOL("dbus-daemon");
    pid_file_ = kp::test::scratch_dir("script") + "/pid";
  }
  void start_device()
  {
    syslog_ = std::make_unique<kp::test::SyslogCapture>();
    ASSERT_TRUE(syslog_->active()) << syslog_->failure();
    buses_ = std::make_unique<kp::test::PrivateBuses>();
    ASSERT_TRUE(buses_->active()) << buses_->failure();
    device_ = std::make_unique<kp::test::BusListener>(buses_->system_address());
    ASSERT_TRUE(device_->own_name("com.fenra.dvs")) << device_->failure();
  }
  // Waits for the reboot request and the child's end; the status it ended with.
  int wait_for_reboot(pid_t child)
  {
    EXPECT_TRUE(device_->wait_for_member("com.fenra.dvs.request", "req_reboot", 120000));
    int status = 0;
    for (int i = 0; i < 600 && waitpid(child, &status, WNOHANG) == 0; i++)
      g_usleep(G_USEC_PER_SEC / 10);
    if (waitpid(child, &status, WNOHANG) == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
    if (exists(pid_file_))
      kill(std::stoi(kp::test::read_file(pid_file_)), SIGKILL);
    EXPECT_TRUE(syslog_->contains("Setting up cancellation watchdog")) << syslog_->dump();
    EXPECT_TRUE(syslog_->contains("Watchdog, rebooting")) << syslog_->dump();
    return status;
  }

  std::string pid_file_;
  std::unique_ptr<kp::test::SyslogCapture> syslog_;
  std::unique_ptr<kp::test::PrivateBuses> buses_;
  std::unique_ptr<kp::test::BusListener> device_;
};

// The watchdog asks the device to reboot and ends the process. The child is
// forked before the buses exist and learns their addresses through a pipe.
TEST_F(WatchdogTest, RestoreThatDoesNotStopRebootsTheDevice)
{
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[1]);
    char buffer[1024] = {};
    if (read(pipe_fds[0], buffer, sizeof buffer - 1) <= 0)
      _exit(10);
    kp::Strv addresses(g_strsplit(buffer, "\n", 2));
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", addresses.get()[0], TRUE);
    g_setenv("DBUS_SESSION_BUS_ADDRESS", addresses.get()[1], TRUE);
    _exit(run_hanging_restore(pid_file_));
  }
  close(pipe_fds[0]);
  start_device();
  std::string addresses = buses_->system_address() + "\n" + buses_->session_address();
  ASSERT_EQ(write(pipe_fds[1], addresses.c_str(), addresses.size()),
            static_cast<ssize_t>(addresses.size()));
  close(pipe_fds[1]);

  int status = wait_for_reboot(child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_FALSE(syslog_->contains("try again"));
}

constexpr const char *kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// The child of the next test, started anew with libfaketime preloaded. It is
// disabled so that only that test runs it.
TEST(WatchdogChild, DISABLED_HangingRestore)
{
  const char *pid_file = g_getenv("KP_WATCHDOG_PID_FILE");
  ASSERT_NE(pid_file, nullptr)
      << "runs only as the child of WatchdogTest.WallClockSetBackBuysOneMorePeriod";
  // The harness clears the bus addresses of every test process.
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", g_getenv("KP_WATCHDOG_SYSTEM_BUS"), TRUE);
  g_setenv("DBUS_SESSION_BUS_ADDRESS", g_getenv("KP_WATCHDOG_SESSION_BUS"), TRUE);
  _exit(run_hanging_restore(pid_file));
}

// The wall clock set back an hour after the cancel: the watchdog's first
// period ends in a retry, the second in the reboot.
TEST_F(WatchdogTest, WallClockSetBackBuysOneMorePeriod)
{
  if (!exists(kFaketime))
    GTEST_SKIP() << "needs libfaketime (Debian package faketime) to move a child's wall clock";
  start_device();
  std::string clock_file = kp::test::scratch_dir("clock") + "/offset";
  kp::test::write_file(clock_file, "+0\n");
  kp::CharPtr self(g_file_read_link("/proc/self/exe", nullptr));
  const char *argv[] = {self.get(), "--gtest_also_run_disabled_tests",
                        "--gtest_filter=WatchdogChild.DISABLED_HangingRestore", nullptr};
  kp::Strv env(g_get_environ());
  std::string asan = std::string(g_getenv("ASAN_OPTIONS") ? g_getenv("ASAN_OPTIONS") : "") +
                     ":verify_asan_link_order=0";
  for (const auto &[name, value] :
       std::vector<std::pair<const char *, std::string>>{
           {"LD_PRELOAD", kFaketime},
           {"FAKETIME_TIMESTAMP_FILE", clock_file},
           {"FAKETIME_NO_CACHE", "1"},
           {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
           {"ASAN_OPTIONS", asan},
           {"KP_WATCHDOG_PID_FILE", pid_file_},
           {"KP_WATCHDOG_SYSTEM_BUS", buses_->system_address()},
           {"KP_WATCHDOG_SESSION_BUS", buses_->session_address()}})
    env.reset(g_environ_setenv(env.release(), name, value.c_str(), TRUE));
  GPid child = 0;
  kp::Error error;
  ASSERT_TRUE(g_spawn_async(nullptr, const_cast<char **>(argv), env.get(),
                            G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &child, error.out()))
      << error.message();
  // The child cancels as soon as its script runs, which writes the pid file.
  ASSERT_TRUE(iterate_until([&] { return exists(pid_file_); }, 60));
  ASSERT_TRUE(syslog_->wait_for("Setting up cancellation watchdog", -1, 20000)) << syslog_->dump();
  kp::test::write_file(clock_file, "-3600\n");

  int status = wait_for_reboot(child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(syslog_->contains("Watchdog, time set back, try again")) << syslog_->dump();
}

}  // namespace

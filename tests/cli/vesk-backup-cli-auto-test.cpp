// The automatic backup through the built command line, days passing under
// faketime: a memory card (a tmpfs) at MMC_MOUNTPOINT, a location file in
// /etc/vesk-backup (an overlay of this namespace), the settings in the
// test's home. The user's timer with a real systemd user manager where one
// can run.
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kp-holders.h"
#include "kp-test-open-gate.h"
#include "kp-test.h"

namespace {

using Result = kp::test::Ran;

// An empty part is found in every text, so a check with "" would pass on its own.
bool contains(const std::string &text, const std::string &part)
{
  return text.find(part) != std::string::npos;
}

Result spawn(std::vector<std::string> args) { return kp::test::run_program(std::move(args)); }

// Settings reach the command through this process's environment, which the programs it starts
// inherit. A test therefore changes the command's surroundings with g_setenv, or with files under
// home_ and card_, before it calls cli().
class AutoBackup : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The overlay, the card and the other mounts of these tests need a mount namespace of their
    // own, so this check stands before all of them.
    KP_REQUIRE_PRIVATE_NS();
    KP_REQUIRE_TOOL("faketime");
    home_ = kp::test::home();
    // The overlay has to be in place before the rm -rf below, which would otherwise delete the
    // machine's own /etc/vesk-backup.
    kp::test::overlay_system_dir("/etc");
    spawn({"rm", "-rf", "/etc/vesk-backup"});
    kp::test::write_file("/etc/vesk-backup/vesk-backup.conf", "<backup-configuration/>\n");
    // $HOME stays literal here and is left to the program to expand. The inbox written further
    // down fills this emails location, while MyDocs supplies the documents category.
    kp::test::write_file("/etc/vesk-backup/applications/test.conf",
                         "<backup-configuration><locations>\n"
                         "  <location type=\"dir\" category=\"emails\">$HOME/mail</location>\n"
                         "</locations></backup-configuration>\n");
    // Small on purpose: the full card case fills whatever is left of it with a single file held in
    // memory.
    card_ = kp::test::mount_card("mmc", "16M");
    g_setenv("MMC_MOUNTPOINT", card_.c_str(), TRUE);
    g_setenv("MYDOCSDIR", (home_ + "/MyDocs").c_str(), TRUE);
    // Automatic names carry the date, hour and minute, so a fixed zone keeps the times handed to
    // faketime and the names expected here in step.
    g_setenv("TZ", "UTC", TRUE);
    g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // No user manager unless a test starts one.
    g_setenv("XDG_RUNTIME_DIR", kp::test::scratch_dir("runtime").c_str(), TRUE);
    // libfaketime comes first into the sanitizer build's programs.
    std::string asan = g_getenv("ASAN_OPTIONS") != nullptr ? g_getenv("ASAN_OPTIONS") : "";
    // Appending keeps options that are already set. With none set the value starts with a colon,
    // which the sanitizer's option parser takes as a mere separator.
    g_setenv("ASAN_OPTIONS", (asan + ":verify_asan_link_order=0").c_str(), TRUE);
    kp::test::write_file(home_ + "/mail/inbox", "a letter\n");
    kp::test::write_file(home_ + "/MyDocs/notes.txt", "some notes\n");
  }

  // The command at that time of the clock (faketime's form), or now.
  Result cli(std::vector<std::string> args, const std::string &at = "")
  {
    // The program goes in front first and faketime in front of that, so {"auto"} with a time ends
    // as faketime, time, program, auto. Swapping the two steps would hand faketime to the program
    // as an argument.
    args.insert(args.begin(), kp::test::built_program("vesk-backup-cli"));
    if (!at.empty())
      args.insert(args.begin(), {"faketime", at});
    return spawn(args);
  }

  std::string backup_dir(const std::string &name) const { return card_ + "/backups/" + name; }

  // name -> automatic, from `list --json`.
  std::map<std::string, bool> listed()
  {
    // The output is cut up as text, not parsed as JSON: every non-empty line must hold one backup,
    // written with exactly this spacing after the colons.
    std::map<std::string, bool> found;
    Result r = cli({"list", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    kp::Strv lines(g_strsplit(r.out.c_str(), "\n", -1));
    for (char **line = lines.get(); *line != nullptr; line++) {
      std::string text = *line;
      if (text.empty())
        continue;
      // The 9 is the length of the searched key with its colon, space and opening quote, so start
      // lands on the first letter of the name. The name ends at the next quote, which means names
      // with quotes in them cannot be read this way.
      size_t start = text.find("\"name\": \"") + 9;
      std::string name = text.substr(start, text.find('"', start) - start);
      found[name] = contains(text, "\"automatic\": true");
    }
    return found;
  }

  // Every path below the card with its size and time: what "nothing
  // changes" compares.
  std::vector<std::string> card_tree() const
  {
    // Without a backups directory the tree is empty, whatever else lies on the card. Otherwise the
    // whole card is walked, files outside backups included.
    std::vector<std::string> tree;
    if (!std::filesystem::exists(card_ + "/backups"))
      return tree;
    for (const auto &e : std::filesystem::recursive_directory_iterator(card_)) {
      struct stat st;
      // lstat describes a symbolic link itself, and the nanoseconds in the entry show a rewrite
      // that left the size alone.
      lstat(e.path().c_str(), &st);
      tree.push_back(e.path().string() + " " + std::to_string(st.st_size) + " " +
                     std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
    }
    // Directory iteration has no defined order, so two trees compare equal only once sorted.
    std::sort(tree.begin(), tree.end());
    return tree;
  }

  std::string home_, card_;
};

TEST_F(AutoBackup, DailyKeepsTheNewestAutomaticOnesAndNeverAPersonsBackup)
{
  // Status 1 reports the timer alone; the settings are saved all the same, and the auto runs below
  // depend on them.
  ASSERT_EQ(cli({"schedule", "daily", "--keep", "2"}).status, 1) << "no user manager here";
  // A person's backups, one of them named as the first automatic one will be.
  Result made = cli({"backup", "mine"}, "2027-02-20 10:00:00");
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(cli({"backup", "auto-2027-03-01-0900"}, "2027-02-21 10:00:00").status, 0);
  // Both metadata files are read before the first automatic run, so the comparison at the end
  // shows that neither was rewritten or replaced.
  std::string mine = kp::test::read_file(backup_dir("mine") + "/backup.metadata");
  std::string lookalike = kp::test::read_file(backup_dir("auto-2027-03-01-0900") + "/backup.metadata");

  struct Day {
    const char *at;
    const char *made;  // "" when none is due
  };
  // The first name is taken by the manual backup, hence the -2. The same date brings no second
  // backup, but 08:15 the next day does, although only 23 hours and 15 minutes have passed: dates
  // count, not hours.
  const Day days[] = {
      {"2027-03-01 09:00:00", "auto-2027-03-01-0900-2"},
      {"2027-03-01 18:30:00", ""},
      {"2027-03-02 08:15:00", "auto-2027-03-02-0815"},
      {"2027-03-03 23:59:00", "auto-2027-03-03-2359"},
  };
  for (const Day &day : days) {
    SCOPED_TRACE(day.at);
    Result r = cli({"auto"}, day.at);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    if (day.made[0] != '\0') {
      EXPECT_TRUE(contains(r.out, std::string("Making the automatic backup \"") + day.made))
          << r.out;
      EXPECT_TRUE(contains(r.out, "Backup completed.")) << r.out;
    } else {
      EXPECT_TRUE(contains(r.out, "No automatic backup is due")) << r.out;
    }
  }

  // Three automatic backups were made with keep at 2, so the third pushed out
  // auto-2027-03-01-0900-2. The manual ones neither count towards the 2 nor get removed.
  const std::map<std::string, bool> expected = {
      {"mine", false},
      {"auto-2027-03-01-0900", false},
      {"auto-2027-03-02-0815", true},
      {"auto-2027-03-03-2359", true},
  };
  EXPECT_EQ(listed(), expected);
  EXPECT_EQ(kp::test::read_file(backup_dir("mine") + "/backup.metadata"), mine);
  EXPECT_EQ(kp::test::read_file(backup_dir("auto-2027-03-01-0900") + "/backup.metadata"),
            lookalike);
  Result text = cli({"list"});
  EXPECT_TRUE(contains(text.out, "\tauto-2027-03-03-2359\t")) << text.out;
  EXPECT_TRUE(contains(text.out, "\temails,documents\tautomatic\n")) << text.out;
  EXPECT_TRUE(contains(text.out, "\tmine\t")) << text.out;
  EXPECT_TRUE(contains(text.out, "\temails,documents\tmanual\n")) << text.out;
  // An automatic backup restores as any other.
  EXPECT_EQ(cli({"verify", "auto-2027-03-03-2359"}).status, 0);
}

TEST_F(AutoBackup, WeeklyWaitsSevenDates)
{
  ASSERT_EQ(cli({"schedule", "weekly", "--categories", "emails"}).status, 1);
  // Seven dates after 3 May is 10 May, so 00:30 that day is due after only six and a half days,
  // while 23:00 on 9 May is not. The run on 12 May counts from the backup of the 10th.
  const std::pair<const char *, bool> runs[] = {
      {"2027-05-03 12:00:00", true},
      {"2027-05-09 23:00:00", false},
      {"2027-05-10 00:30:00", true},
      {"2027-05-12 12:00:00", false},
  };
  size_t made = 0;
  for (const auto &[at, due] : runs) {
    Result r = cli({"auto"}, at);
    EXPECT_EQ(r.status, 0) << at << r.err;
    EXPECT_EQ(contains(r.out, "Backup completed."), due) << at << r.out;
    // A bool adds 0 or 1, so made ends at 2. That is below the default keep of 3, so nothing has
    // been removed when the list is counted.
    made += due;
  }
  EXPECT_EQ(listed().size(), made);
  EXPECT_EQ(kp::test::dir_entries(backup_dir("auto-2027-05-10-0030")),
            (std::vector<std::string>{"backup.metadata", "emails.zip"}));
}

// No card, a card without room, a backup in use: the reason, exit 0, and
// not a byte of the card changed.
TEST_F(AutoBackup, WhenItCannotItSaysWhyAndChangesNothing)
{
  ASSERT_EQ(cli({"schedule", "daily"}).status, 1);
  ASSERT_EQ(cli({"backup", "mine"}, "2027-01-10 10:00:00").status, 0);
  // Written after "mine" so that only the automatic backup has to find room for it: 2 MiB, against
  // the 1 MiB the full card case leaves free.
  kp::test::write_file(home_ + "/MyDocs/big.bin", std::string(2 << 20, 'x'));

  // before() brings the obstacle about and after() takes it away again, so each case starts from a
  // working card.
  struct Case {
    const char *what;
    std::function<void()> before;
    const char *reason;
    std::function<void()> after;
  };
  std::string filler = card_ + "/filler";
  // The gate and the pid live outside the table because one lambda sets them and another uses them
  // later.
  std::unique_ptr<kp::test::OpenGate> gate;
  pid_t verify = -1;
  const Case cases[] = {
      {"no card", [] { g_unsetenv("MMC_MOUNTPOINT"); }, "no memory card found",
       [this] { g_setenv("MMC_MOUNTPOINT", card_.c_str(), TRUE); }},
      {"a full card",
       [&] {
         // Measured when the case runs, not when the table is built, so it reflects the card as it
         // is then.
         auto space = std::filesystem::space(card_).available;
         kp::test::write_file(filler, std::string(space - (1 << 20), '\0'));
       },
       "Not enough space", [&] { g_unlink(filler.c_str()); }},
      {"a backup in use",
       [&] {
         // A verify of "mine" held where it opens the archive, the backup locked.
         gate = std::make_unique<kp::test::OpenGate>(backup_dir("mine") + "/emails.zip");
         ASSERT_TRUE(gate->active()) << "no fanotify here";
         verify = fork();
         if (verify == 0) {
           int null = open("/dev/null", O_WRONLY);
           dup2(null, 1);
           dup2(null, 2);
           const std::string program = kp::test::built_program("vesk-backup-cli");
           execl(program.c_str(), program.c_str(), "verify", "mine", nullptr);
           // _exit leaves without running the test program's own cleanup in the forked copy,
           // should execl fail.
           _exit(127);
         }
         // Returning from here means verify has reached the archive and holds its lock; starting
         // auto sooner would race with it.
         ASSERT_TRUE(gate->wait_for(verify));
       },
       "is in use",
       [&] {
         // The gate has to open before the wait: verify is blocked in its open until then, and
         // waitpid would never return.
         gate->allow();
         int status = 0;
         waitpid(verify, &status, 0);
         EXPECT_EQ(WEXITSTATUS(status), 0);
         gate.reset();
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    // Taken after before(), since the full card case itself adds a file.
    std::vector<std::string> tree = card_tree();
    Result r = cli({"auto"}, "2027-01-12 09:00:00");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "No automatic backup made: ")) << r.err;
    EXPECT_TRUE(contains(r.err, c.reason)) << r.err;
    EXPECT_EQ(card_tree(), tree);
    c.after();
  }
  // And once all is well again, it is made.
  Result made = cli({"auto"}, "2027-01-12 09:00:00");
  EXPECT_EQ(made.status, 0) << made.err;
  // This is the same time as the refused runs, so none of them was counted as the day's backup. A
  // missing name makes at() throw, which fails the test.
  EXPECT_TRUE(listed().at("auto-2027-01-12-0900"));
}

// A failure of the backup itself is one, as for `backup`.
TEST_F(AutoBackup, AFailedBackupExitsAsBackupDoes)
{
  ASSERT_EQ(cli({"schedule", "daily"}).status, 1);
  // Only the card turns read-only; the schedule was saved in the home before.
  kp::test::remount_read_only(card_);
  Result made = cli({"auto"});
  Result manual = cli({"backup", "mine"});
  EXPECT_EQ(made.status, 1) << made.out << made.err;
  EXPECT_EQ(made.status, manual.status);
  // The two backups have different names, so equal texts also require that the message does not
  // mention the name.
  EXPECT_EQ(made.err, manual.err);
}

TEST_F(AutoBackup, NowMakesOneAtOnceAndOffMakesNone)
{
  // Nothing has been scheduled in this home yet, and off is the default. That is a normal outcome,
  // told on standard output with status 0.
  Result off = cli({"auto"});
  EXPECT_EQ(off.status, 0);
  EXPECT_TRUE(contains(off.out, "Automatic backups are off")) << off.out;
  EXPECT_TRUE(listed().empty());

  // Setting only keep leaves the schedule off, so no timer is needed and the status is 0. The runs
  // below show that --now works regardless.
  ASSERT_EQ(cli({"schedule", "--keep", "1"}).status, 0);
  for (const char *at : {"2027-06-01 10:00:00", "2027-06-01 10:00:30"}) {
    Result now = cli({"auto", "--now"}, at);
    EXPECT_EQ(now.status, 0) << now.err;
    EXPECT_TRUE(contains(now.out, "Backup completed.")) << now.out;
  }
  // The second of the same minute got a name of its own and, keeping one,
  // the first went.
  const std::map<std::string, bool> expected = {{"auto-2027-06-01-1000-2", true}};
  EXPECT_EQ(listed(), expected);
}

TEST_F(AutoBackup, ScheduleSetsWhatItIsGivenAndRefusesWhatItCannotTake)
{
  Result shown = cli({"schedule"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out,
            "schedule: off\ncard: any\ncategories: all\nkeep: 3\nremind: 7\n"
            "Automatic backups are not protected by a password.\n");
  Result set = cli({"schedule", "--card", "internal", "--categories", "emails,media", "--remind",
                    "0"});
  EXPECT_EQ(set.status, 0) << set.err;
  // Only keep is given, so the card, categories and remind values of the previous call must come
  // back unchanged.
  set = cli({"schedule", "--keep", "10"});
  EXPECT_EQ(set.out,
            "schedule: off\ncard: internal\ncategories: emails,media\nkeep: 10\nremind: 0\n"
            "Automatic backups are not protected by a password.\n");

  // The limits are tried from outside: keep takes 10 but not 0 or 11, and remind takes 0 but not
  // -1 or 366. The rest are unknown words, a second schedule, and options that belong to another
  // command.
  const std::vector<std::vector<std::string>> refused = {
      {"schedule", "hourly"},     {"schedule", "--keep", "0"},     {"schedule", "--keep", "11"},
      {"schedule", "--remind", "-1"}, {"schedule", "--remind", "366"},
      {"schedule", "--card", "usb"},  {"schedule", "daily", "weekly"}, {"schedule", "--now"},
      {"auto", "--keep", "2"},     {"auto", "now"},               {"backup", "x", "--card", "any"},
      {"list", "--remind", "3"},
  };
  for (const auto &args : refused) {
    Result r = cli(args);
    // Status 2 marks a wrong command line, apart from the 1 of a command that was understood but
    // failed.
    EXPECT_EQ(r.status, 2) << args[0] << " " << args[1];
    EXPECT_TRUE(contains(r.err, "--help")) << r.err;
  }
  // A refused command must save nothing, so keep is still the 10 set before the loop.
  EXPECT_TRUE(contains(cli({"schedule"}).out, "keep: 10\n"));
}

TEST_F(AutoBackup, WithoutAUserManagerScheduleSaysSoAndStillSaves)
{
  Result on = cli({"schedule", "daily"});
  EXPECT_EQ(on.status, 1);
  // The settings are printed as saved even though the status is 1; the other tests rely on this to
  // set a schedule without a manager.
  EXPECT_TRUE(contains(on.out, "schedule: daily\n")) << on.out;
  EXPECT_TRUE(contains(on.err, "vesk-backup-auto.timer could not be enabled")) << on.err;
  EXPECT_TRUE(contains(on.err, "No systemd user manager runs for this user")) << on.err;
  // Nothing would run it, so turning it off is no failure.
  Result off = cli({"schedule", "off"});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.err, "");
  EXPECT_TRUE(contains(cli({"schedule"}).out, "schedule: off\n"));
}

// A real user manager in this namespace (it runs where the system looks
// booted with systemd), with the units in the user's data directory: the
// timer enabled and started, then stopped and disabled, and its service run
// by the manager makes an automatic backup.
TEST_F(AutoBackup, ScheduleEnablesAndDisablesTheTimerOfTheUserManager)
{
  const char *manager = "/lib/systemd/systemd";
  if (!g_file_test(manager, G_FILE_TEST_IS_EXECUTABLE) || !kp::test::have_tool("systemctl"))
    GTEST_SKIP() << "needs systemd (" << manager << " and systemctl), which is not installed";
  g_mkdir_with_parents("/run/systemd", 0755);
  // The tmpfs hides the machine's own /run/systemd, so the directory made next exists in this
  // namespace only. It is the one by which systemd's libraries tell a system booted with systemd.
  kp::test::mount_tmpfs("/run/systemd", "1M");
  g_mkdir("/run/systemd/system", 0755);
  std::string runtime = g_getenv("XDG_RUNTIME_DIR");
  // The XDG base directory specification wants the runtime directory open to its owner alone.
  g_chmod(runtime.c_str(), 0700);
  std::string units = home_ + "/.local/share/systemd/user";
  // Set before the fork so that the manager inherits it and finds the units written below.
  g_setenv("XDG_DATA_HOME", (home_ + "/.local/share").c_str(), TRUE);
  kp::test::write_file(units + "/vesk-backup-auto.timer",
                       kp::test::read_file(kp::test::source_path("data/systemd/vesk-backup-auto.timer")));
  // The service of this build, its program where the installed one would be.
  std::string service = kp::test::read_file(std::string(KP_BINARY_DIR) +
                                            "/data/systemd/vesk-backup-auto.service");
  size_t exec = service.find("ExecStart=");
  ASSERT_NE(exec, std::string::npos);
  // "ExecStart=" is 10 characters long and the program reaches to the next space: "ExecStart=/a/b
  // auto" gives "/a/b".
  size_t program = exec + 10, end = service.find(' ', program);
  std::string installed = service.substr(program, end - program);
  // The copy below goes into this overlay, so a program installed on the machine is not
  // overwritten.
  kp::test::overlay_system_dir(std::filesystem::path(installed).parent_path().string());
  ASSERT_TRUE(std::filesystem::copy_file(kp::test::built_program("vesk-backup-cli"), installed,
                                         std::filesystem::copy_options::overwrite_existing));
  kp::test::write_file(units + "/vesk-backup-auto.service", service);

  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    // Removed in the child only; the commands this test runs itself still find the card through
    // their environment.
    unsetenv("MMC_MOUNTPOINT");
    unsetenv("MYDOCSDIR");
    execl(manager, manager, "--user", nullptr);
    _exit(127);
  }
  // Every way out from here on has to call this, or the manager would outlive the test. The later
  // checks are EXPECTs for that reason: a failed one still reaches the end.
  auto stop = [pid] {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  };
  // systemctl --user talks to the manager through this socket, so its appearance shows that
  // commands can be sent. The loop gives it 100 times 100 ms, about 10 seconds.
  std::string socket = runtime + "/systemd/private";
  for (int i = 0; i < 100 && !g_file_test(socket.c_str(), G_FILE_TEST_EXISTS); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!g_file_test(socket.c_str(), G_FILE_TEST_EXISTS)) {
    stop();
    GTEST_SKIP() << "the systemd user manager does not start here";
  }

  // Only the printed word is used, because systemctl also exits non-zero for plain answers such as
  // "disabled" or "inactive". Without a newline, substr takes the whole text.
  auto state = [](const char *what) {
    Result r = spawn({"systemctl", "--user", what, "vesk-backup-auto.timer"});
    return r.out.substr(0, r.out.find('\n'));
  };
  Result on = cli({"schedule", "daily"});
  EXPECT_EQ(on.status, 0) << on.out << on.err;
  EXPECT_TRUE(contains(on.out, "vesk-backup-auto.timer of this user is enabled")) << on.out;
  EXPECT_EQ(state("is-enabled"), "enabled");
  EXPECT_EQ(state("is-active"), "active");

  // The manager knows nothing of the card: the service learns it from what
  // schedule saved of its own environment.
  Result ran = spawn({"systemctl", "--user", "start", "vesk-backup-auto.service"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  std::map<std::string, bool> made = listed();
  EXPECT_EQ(made.size(), 1u);
  // An empty map has already failed the line above; the test for it here keeps begin() from being
  // dereferenced.
  EXPECT_TRUE(made.empty() || made.begin()->second);

  Result off = cli({"schedule", "off"});
  EXPECT_EQ(off.status, 0) << off.out << off.err;
  // Both are asked because they are separate things: disabling keeps the timer from later starts
  // of the manager, stopping ends the one running now.
  EXPECT_EQ(state("is-enabled"), "disabled");
  EXPECT_EQ(state("is-active"), "inactive");
  stop();
}

}  // namespace

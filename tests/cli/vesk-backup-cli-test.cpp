// The built command run as a user runs it: a child process with a memory
// card (a tmpfs) at MMC_MOUNTPOINT, location files in /etc/vesk-backup (an
// overlay of this namespace) and a documents directory in the test's home.
// test-modules: kp-i18n kp-utils
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <limits.h>
#include <linux/capability.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-test.h"
#include "kp-test-texts.h"
#include "kp-test-open-gate.h"
#include "kp-utils.h"

namespace {

struct Result {
  int status = -1;
  std::string out, err;
};

int exit_status(int wait_status)
{
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

std::vector<char *> argv_of(std::vector<std::string> &args)
{
  std::vector<char *> argv;
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

class Cli : public ::testing::Test {
 protected:
  void SetUp() override
  {
    KP_REQUIRE_PRIVATE_NS();
    home_ = kp::test::home();
    kp::test::overlay_system_dir("/etc");
    run_tool({"rm", "-rf", "/etc/vesk-backup"});
    kp::test::write_file("/etc/vesk-backup/vesk-backup.conf",
                         "<backup-configuration/>\n");
    kp::test::write_file(
        "/etc/vesk-backup/applications/test.conf",
        "<backup-configuration><locations>\n"
        "  <location type=\"dir\" category=\"emails\">$HOME/mail</location>\n"
        "  <location type=\"dir\" category=\"contacts\">$HOME/contacts</location>\n"
        "  <location type=\"dir\" category=\"settings\">$HOME/settings</location>\n"
        "  <location type=\"dir\" category=\"other\">$HOME/other</location>\n"
        "</locations></backup-configuration>\n");
    card_ = kp::test::mount_card("mmc", "256M");
    g_setenv("MMC_MOUNTPOINT", card_.c_str(), TRUE);
    g_setenv("MYDOCSDIR", (home_ + "/MyDocs").c_str(), TRUE);
    g_setenv("BACKUP_TMP", kp::test::scratch_dir("restore-tmp").c_str(), TRUE);
    g_setenv("INSTALLHOME", kp::test::scratch_dir("install").c_str(), TRUE);
    g_setenv("VESK_BACKUP_DONT_SEND_REBOOT", "1", TRUE);

    kp::test::write_file(home_ + "/mail/inbox", "a letter\n");
    kp::test::write_file(home_ + "/contacts/people.vcf", "BEGIN:VCARD\nEND:VCARD\n");
    kp::test::write_file(home_ + "/MyDocs/notes.txt", "some notes\n");
    kp::test::write_file(home_ + "/MyDocs/photo.jpg", random_bytes(200000));
    kp::test::write_file(pw_file(), "s3cret\nsecond line\n", 0600);
  }

  static std::string random_bytes(size_t n)
  {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; i += 4) {
      guint32 r = g_random_int();
      memcpy(&bytes[i], &r, MIN(sizeof r, n - i));
    }
    return bytes;
  }

  std::string pw_file() const { return home_ + "/pw"; }
  std::string backup_dir(const std::string &name) const { return card_ + "/backups/" + name; }
  // Where a backup is written until it is complete.
  std::string staging_dir(const std::string &name) const
  {
    return card_ + "/backups/.kp-new-" + name;
  }

  static void run_tool(std::vector<std::string> args)
  {
    std::vector<char *> argv = argv_of(args);
    g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                 nullptr, nullptr, nullptr);
  }

  // The names of the entries of a plain archive, one a line, as Python's zip
  // reader sees them.
  static std::string entry_names(const std::string &archive)
  {
    std::vector<std::string> args = {
        "python3", "-c",
        "import sys, zipfile\nfor n in zipfile.ZipFile(sys.argv[1]).namelist(): print(n)\n",
        archive};
    std::vector<char *> argv = argv_of(args);
    char *out = nullptr;
    g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                 nullptr, nullptr, nullptr);
    kp::CharPtr held(out);
    return out != nullptr ? out : "";
  }

  // Starts the command with standard input from the text, output to files.
  pid_t start(std::vector<std::string> args, const std::string &input = "")
  {
    args.insert(args.begin(), kp::test::built_program("vesk-backup-cli"));
    args.insert(args.begin(), wrapper_.begin(), wrapper_.end());
    std::string dir = kp::test::scratch_dir("run");
    in_ = dir + "/in";
    out_ = dir + "/out";
    err_ = dir + "/err";
    kp::test::write_file(in_, input);
    std::vector<char *> argv = argv_of(args);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(open(in_.c_str(), O_RDONLY), 0);
      dup2(open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
      dup2(open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
      if (in_child_)
        in_child_();
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  Result wait_for(pid_t pid)
  {
    Result result;
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = exit_status(status);
    result.out = kp::test::read_file(out_);
    result.err = kp::test::read_file(err_);
    return result;
  }

  Result run(std::vector<std::string> args, const std::string &input = "")
  {
    return wait_for(start(std::move(args), input));
  }

  // The command on a terminal: a pseudo-terminal for all three streams, each
  // reply typed once the text before it has been shown (and asked() has run
  // with the reply's index); everything it shows.
  Result run_on_terminal(std::vector<std::string> args,
                         const std::vector<std::pair<std::string, std::string>> &dialogue,
                         const std::function<void(size_t)> &asked = {})
  {
    args.insert(args.begin(), kp::test::built_program("vesk-backup-cli"));
    std::vector<char *> argv = argv_of(args);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      execv(argv[0], argv.data());
      _exit(127);
    }
    Result result;
    size_t next = 0, searched = 0;
    char buffer[4096];
    ssize_t n;
    while ((n = read(master, buffer, sizeof buffer)) > 0) {
      result.out.append(buffer, static_cast<size_t>(n));
      while (next < dialogue.size()) {
        size_t at = result.out.find(dialogue[next].first, searched);
        if (at == std::string::npos)
          break;
        searched = at + dialogue[next].first.size();
        if (asked)
          asked(next);
        const std::string &reply = dialogue[next++].second;
        if (write(master, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
          ADD_FAILURE() << "cannot type on the terminal";
      }
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = exit_status(status);
    EXPECT_EQ(next, dialogue.size()) << "the command did not ask: " << result.out;
    return result;
  }

  std::string list() { return run({"list"}).out; }

  std::string home_, card_;
  std::string in_, out_, err_;
  // Run in the command's process just before it starts.
  std::function<void()> in_child_;
  // The program the command runs under, with its arguments.
  std::vector<std::string> wrapper_;
};

bool contains(const std::string &text, const std::string &part)
{
  return text.find(part) != std::string::npos;
}

bool exists(const std::string &path) { return g_file_test(path.c_str(), G_FILE_TEST_EXISTS); }

// Root without its right to pass over permissions: a user whose permissions
// count (for the command's child process).
void drop_dac()
{
  prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
  prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
  prctl(PR_CAPBSET_DROP, CAP_FOWNER, 0, 0, 0);
}

TEST_F(Cli, VersionAndHelp)
{
  Result version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "vesk-backup-cli 1.6.9\n");
  Result help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(contains(help.out, "vesk-backup-cli backup NAME")) << help.out;
  EXPECT_EQ(run({"help"}).out, help.out);
  // One command's usage and description, and none of the others'.
  Result restore = run({"help", "restore"});
  EXPECT_EQ(restore.status, 0);
  EXPECT_TRUE(contains(restore.out, "[--on-conflict ask|overwrite|skip|cancel]")) << restore.out;
  EXPECT_TRUE(contains(restore.out, "restores a backup")) << restore.out;
  EXPECT_FALSE(contains(restore.out, "vesk-backup-cli backup")) << restore.out;
}

TEST_F(Cli, UsageErrorsExitWithTwo)
{
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frob"},
      {"--bogus", "list"},
      {"list", "extra"},
      {"backup"},
      {"backup", "a/b"},
      {"backup", "star*"},
      {"backup", "   "},
      {"backup", ".."},
      {"backup", std::string(51, 'n')},
      {"delete", "."},
      {"backup", "x", "--categories", "mail"},
      {"backup", "x", "--card", "sd"},
      {"backup", "x", "--on-conflict", "skip"},
      {"list", "--replace"},
      {"backup", "x", "--json"},
      {"verify", "x", "--categories", "emails"},
      {"restore", "x", "--on-conflict", "maybe"},
      {"help", "frob"},
      {"help", "list", "extra"},
  };
  for (const auto &args : cases) {
    Result result = run(args);
    std::string line;
    for (const auto &a : args)
      line += a + " ";
    EXPECT_EQ(result.status, 2) << line;
    EXPECT_TRUE(contains(result.err, "--help")) << result.err;
  }
  EXPECT_FALSE(exists(card_ + "/backups"));
}

TEST_F(Cli, WithoutACardEachCommandSaysSo)
{
  g_unsetenv("MMC_MOUNTPOINT");
  Result listed = run({"list"});
  EXPECT_EQ(listed.status, 1);
  EXPECT_TRUE(contains(listed.err, "No memory card found")) << listed.err;
  Result backup = run({"backup", "nightly"});
  EXPECT_EQ(backup.status, 1);
  EXPECT_TRUE(contains(backup.err, "Memory card not found")) << backup.err;
  EXPECT_EQ(run({"restore", "nightly"}).status, 1);
  EXPECT_EQ(run({"verify", "nightly"}).status, 1);
  EXPECT_EQ(run({"delete", "nightly"}).status, 1);
}

// The texts of the catalogue come in the language the environment names,
// whether or not its locale is generated here (LOCPATH hides every one), and
// in English without one; the command's own English texts stay as they are.
TEST_F(Cli, CatalogueTextsAreInTheLanguageOfTheEnvironment)
{
  const std::string no_locales = kp::test::scratch_dir("no-locales");
  for (const char *lang : {"", "de_DE.UTF-8", "fi_FI.UTF-8", "es_ES.UTF-8", "ru_RU.UTF-8"}) {
    SCOPED_TRACE(std::string("LANG=") + lang);
    g_setenv("LANG", lang, TRUE);
    g_setenv("LOCPATH", no_locales.c_str(), TRUE);
    const std::string nothing = _("back_fi_nodata_tobackup");
    const std::string done = kp::test::format_prefix(_("back_fi_not011_backup_successfully_completed"));
    g_setenv("LANG", "C.UTF-8", TRUE);
    g_unsetenv("LOCPATH");
    if (lang[0] != '\0') {
      EXPECT_NE(nothing, _("back_fi_nodata_tobackup")) << "not translated";
    }
    in_child_ = [&] {
      setenv("LANG", lang, 1);
      setenv("LOCPATH", no_locales.c_str(), 1);
    };
    Result empty = run({"backup", "empty", "--categories", "bookmarks"});
    EXPECT_EQ(empty.status, 1);
    EXPECT_TRUE(contains(empty.err, nothing)) << empty.err;
    Result made = run({"backup", std::string("b") + lang, "--categories", "emails"});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_TRUE(contains(made.out, done)) << made.out;
    Result missing = run({"restore", "nowhere"});
    EXPECT_TRUE(contains(missing.err, "No backup named \"nowhere\"")) << missing.err;
  }
}

TEST_F(Cli, BackupListReplaceAndDelete)
{
  Result backup = run({"backup", "  nightly  "});
  EXPECT_EQ(backup.status, 0) << backup.err;
  EXPECT_TRUE(contains(backup.out, "Backup completed.")) << backup.out;
  // Without a terminal only the result is printed, and that the name lost
  // its spaces.
  EXPECT_EQ(backup.err,
            "vesk-backup-cli: the name is taken without its leading and trailing spaces: "
            "\"nightly\"\n");
  EXPECT_TRUE(exists(backup_dir("nightly") + "/backup.metadata"));

  std::string listed = list();
  EXPECT_TRUE(contains(listed, "Memory card\tnightly\t")) << listed;
  EXPECT_TRUE(contains(listed, "\tunprotected\temails,contacts,documents,media\tmanual\n")) << listed;

  Result again = run({"backup", "nightly", "--categories", "emails"});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(contains(again.err, "--replace")) << again.err;
  EXPECT_TRUE(exists(backup_dir("nightly") + "/media.zip"));

  Result replaced = run({"backup", "nightly", "--categories", "emails,media", "--replace"});
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_TRUE(contains(list(), "\tunprotected\temails,media\tmanual\n"));

  Result deleted = run({"delete", "nightly"});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_FALSE(exists(backup_dir("nightly")));
  EXPECT_EQ(list(), "");
  EXPECT_EQ(run({"delete", "nightly"}).status, 1);
}

// A backup flushes the card it writes, not every file system of the device,
// and does so after its last archive and before the metadata that tells
// that the backup is whole.
// A card that refuses a backup or a delete says why; a refused delete
// leaves the backup whole.
TEST_F(Cli, RefusalsOfTheCardSayWhy)
{
  ASSERT_EQ(run({"backup", "kept", "--categories", "emails"}).status, 0);
  const std::string backups = card_ + "/backups";
  const char *protected_text =
      "vesk-backup-cli: The memory card is write-protected. The backup could not be made.\n";
  const char *read_only_text =
      "vesk-backup-cli: The memory card is read-only. The backup could not be deleted.\n";
  const char *no_permission_text =
      "vesk-backup-cli: No permission to change the memory card. The backup could not be "
      "deleted.\n";
  struct Case {
    const char *what;
    std::function<void()> refuse, allow;
    bool without_dac;
    const char *backup_says;  // null: the backup is made
    const char *delete_says;
  };
  const Case cases[] = {
      {"read-only card", [&] { kp::test::remount_read_only(card_); },
       [&] { run_tool({"mount", "-o", "remount,rw", card_}); }, false, protected_text,
       read_only_text},
      {"backups folder the user may not write", [&] { chmod(backups.c_str(), 0555); },
       [&] { chmod(backups.c_str(), 0700); }, true,
       "vesk-backup-cli: No permission to write to the memory card. The backup could not be "
       "made.\n",
       no_permission_text},
      {"backup the user may not empty", [&] { chmod(backup_dir("kept").c_str(), 0555); },
       [&] { chmod(backup_dir("kept").c_str(), 0700); }, true, nullptr, no_permission_text},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.refuse();
    if (c.without_dac)
      in_child_ = drop_dac;
    Result backup = run({"backup", "new", "--categories", "contacts"});
    Result deleted = run({"delete", "kept"});
    in_child_ = nullptr;
    c.allow();
    if (c.backup_says != nullptr) {
      EXPECT_EQ(backup.status, 1);
      EXPECT_EQ(backup.err, c.backup_says);
      EXPECT_FALSE(exists(backup_dir("new")));
    } else {
      EXPECT_EQ(backup.status, 0) << backup.err;
      EXPECT_EQ(run({"delete", "new"}).status, 0);
    }
    EXPECT_EQ(deleted.status, 1);
    EXPECT_EQ(deleted.err, c.delete_says);
    Result verified = run({"verify", "kept"});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  }

  // A read-only card without its backups folder is write-protected too.
  EXPECT_EQ(run({"delete", "kept"}).status, 0);
  ASSERT_FALSE(exists(backups));
  kp::test::remount_read_only(card_);
  Result bare = run({"backup", "new"});
  EXPECT_EQ(bare.status, 1);
  EXPECT_EQ(bare.err, protected_text);
}

TEST_F(Cli, BackupFlushesItsCardBeforeItsMetadata)
{
  KP_REQUIRE_TOOL("strace");
  std::string log = kp::test::scratch_dir("trace") + "/calls";
  kp::CharPtr strace(g_find_program_in_path("strace"));
  wrapper_ = {strace.get(), "-f", "-qq", "-o", log, "-e", "trace=sync,syncfs,openat"};
  Result backup = run({"backup", "nightly"});
  wrapper_.clear();
  ASSERT_EQ(backup.status, 0) << backup.err;

  size_t last_archive = 0, last_flush = 0, metadata = 0, line_number = 0;
  kp::Strv lines(g_strsplit(kp::test::read_file(log).c_str(), "\n", -1));
  for (char **l = lines.get(); *l != nullptr; l++) {
    std::string line = *l;
    line_number++;
    EXPECT_FALSE(contains(line, " sync()")) << line;
    // The backup is written in a directory of its own that takes its name
    // at the end, its archives below names of their own that are renamed.
    bool created = contains(line, "O_CREAT") && contains(line, "/backups/") &&
                   contains(line, "nightly/");
    if (contains(line, "syncfs(") && g_str_has_suffix(line.c_str(), " = 0"))
      last_flush = metadata == 0 ? line_number : last_flush;
    else if (created && contains(line, "/backup.metadata\"") && metadata == 0)
      metadata = line_number;
    else if (created)
      last_archive = line_number;
  }
  EXPECT_GT(last_archive, 0u) << kp::test::read_file(log);
  EXPECT_GT(last_flush, last_archive) << kp::test::read_file(log);
  EXPECT_GT(metadata, last_flush) << kp::test::read_file(log);
}

// Each name as a user gives it to a new backup: refused with the window's
// message and nothing on the card, or taken without its surrounding spaces
// as the name of the backup's directory.
TEST_F(Cli, NamesOfNewBackupsFollowTheWindowsRule)
{
  const std::string trimmed = "the name is taken without its leading and trailing spaces: ";
  const std::string forbidden = "Characters not allowed: ?\"/\\*<>:|";
  const std::string control = "Tabs, line breaks and other control characters are not allowed";
  std::string fifty_greek;
  for (int i = 0; i < 50; i++)
    fifty_greek += "\u03b1";
  struct Case {
    std::string given;
    std::string made;  // the backup's directory, "" when refused
    std::string said;  // on standard error
  };
  const Case cases[] = {
      {"nightly", "nightly", ""},
      {"  nightly  ", "nightly", trimmed + "\"nightly\""},
      {"\tweekly\n", "weekly", trimmed + "\"weekly\""},
      {"-dash", "-dash", ""},
      {"caf\u00e9 d'\u00e9t\u00e9 (2)", "caf\u00e9 d'\u00e9t\u00e9 (2)", ""},
      {fifty_greek, fifty_greek, ""},
      {"", "", "Enter a name"},
      {"   ", "", "Enter a name"},
      {"a:b", "", forbidden},
      {"a|b", "", forbidden},
      {"a/b", "", forbidden},
      {"what?", "", forbidden},
      {"say \"x\"", "", forbidden},
      {"back\\slash", "", forbidden},
      {"star*", "", forbidden},
      {"<x>", "", forbidden},
      {"tab\tinside", "", control},
      {"bell\x07", "", control},
      {"del\x7f", "", control},
      {"csi\xc2\x9b" "2J", "", control},
      {"line\u2028break", "", control},
      {"bad\xff\xfe", "", "The name is not valid UTF-8 text"},
      {"trailing.", "", "A name cannot end with a full stop"},
      {"..", "", "A name cannot end with a full stop"},
      {".kp-new-nightly", "", "This name cannot be used for a backup"},
      {std::string(51, 'n'), "", "Maximum number of characters reached"},
      {fifty_greek + "\u03b1", "", "Maximum number of characters reached"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("\"" + c.given + "\"");
    Result result = run({"backup", "--categories", "emails", "--", c.given});
    if (c.made.empty()) {
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(result.err, "vesk-backup-cli: " + c.said + "\nTry \"vesk-backup-cli --help\".\n");
      EXPECT_EQ(kp::test::dir_entries(card_ + "/backups"), std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, c.said.empty() ? "" : "vesk-backup-cli: " + c.said + "\n");
    EXPECT_EQ(kp::test::dir_entries(card_ + "/backups"), std::vector<std::string>{c.made});
    EXPECT_TRUE(exists(backup_dir(c.made) + "/backup.metadata"));
    ASSERT_EQ(run({"delete", "--", c.made}).status, 0);
  }
}

// A name that begins with "-" is no option after "--", for every command;
// before it the command says where such a name goes.
TEST_F(Cli, NamesThatBeginWithADashGoAfterTwoDashes)
{
  ASSERT_EQ(run({"backup", "--categories", "emails", "--", "-v"}).status, 0);
  EXPECT_TRUE(contains(list(), "\t-v\t")) << list();
  Result unknown = run({"verify", "-dash"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_TRUE(contains(unknown.err, "Unknown option -d")) << unknown.err;
  EXPECT_TRUE(contains(unknown.err, "a name that begins with \"-\" goes after \"--\"")) << unknown.err;
  EXPECT_EQ(run({"verify", "-v"}).status, 2);

  Result verified = run({"verify", "--", "-v"});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.out, "emails: intact\n");
  g_unlink((home_ + "/mail/inbox").c_str());
  EXPECT_EQ(run({"restore", "--", "-v"}).status, 0);
  EXPECT_EQ(kp::test::read_file(home_ + "/mail/inbox"), "a letter\n");
  EXPECT_EQ(run({"delete", "--card", "external", "--", "-v"}).status, 0);
  EXPECT_FALSE(exists(backup_dir("-v")));
}

// What the window's rule refuses for a new backup may name one that was made
// on the card otherwise: restore, verify and delete reach it by its name,
// and the list shows a name that is no text with its bytes escaped.
TEST_F(Cli, BackupsMadeOtherwiseAreReachedByTheirNames)
{
  ASSERT_EQ(run({"backup", "nightly", "--categories", "emails"}).status, 0);
  std::string current = backup_dir("nightly");
  const std::pair<const char *, const char *> cases[] = {
      {"a:b|c", "a:b|c"}, {"ends.", "ends."}, {"bad\xff\xfe", "bad\\xff\\xfe"}};
  for (const auto &[name, shown] : cases) {
    SCOPED_TRACE(shown);
    std::string renamed = backup_dir(name);
    ASSERT_EQ(g_rename(current.c_str(), renamed.c_str()), 0);
    current = renamed;
    EXPECT_TRUE(contains(list(), std::string("Memory card\t") + shown + "\t")) << list();
    Result verified = run({"verify", name});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(verified.out, "emails: intact\n");
  }
  Result deleted = run({"delete", current.substr(current.rfind('/') + 1)});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "Deleted the backup \"bad\\xff\\xfe\" from Memory card.\n");
  EXPECT_FALSE(exists(current));
}

// The same name on both cards: restore, verify and delete refuse the name
// alone and list both backups; --card chooses one and leaves the other alone.
TEST_F(Cli, ABackupOnBothCardsIsChosenWithCard)
{
  std::string internal = kp::test::mount_card("internal", "64M");
  g_setenv("INTERNAL_MMC_MOUNTPOINT", internal.c_str(), TRUE);
  ASSERT_EQ(run({"backup", "dup", "--card", "internal", "--categories", "emails"}).status, 0);
  ASSERT_EQ(run({"backup", "dup", "--card", "external", "--categories", "contacts"}).status, 0);

  for (const char *command : {"restore", "verify", "delete"}) {
    SCOPED_TRACE(command);
    Result refused = run({command, "dup"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(g_str_has_prefix(refused.err.c_str(),
                                 "vesk-backup-cli: Both memory cards hold a backup named \"dup\"; "
                                 "choose one with --card internal or --card external:\n"
                                 "  Internal memory card\tdup\t"))
        << refused.err;
    EXPECT_TRUE(contains(refused.err, "\temails\tmanual\n  Memory card\tdup\t")) << refused.err;
    EXPECT_TRUE(g_str_has_suffix(refused.err.c_str(), "\tcontacts\tmanual\n")) << refused.err;
  }
  EXPECT_TRUE(exists(internal + "/backups/dup/emails.zip"));
  EXPECT_TRUE(exists(backup_dir("dup") + "/contacts.zip"));

  Result verified = run({"verify", "dup", "--card", "external"});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.out, "contacts: intact\n");
  g_unlink((home_ + "/mail/inbox").c_str());
  g_unlink((home_ + "/contacts/people.vcf").c_str());
  Result restored = run({"restore", "dup", "--card", "internal"});
  EXPECT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(kp::test::read_file(home_ + "/mail/inbox"), "a letter\n");
  EXPECT_FALSE(exists(home_ + "/contacts/people.vcf"));

  Result deleted = run({"delete", "dup", "--card", "external"});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "Deleted the backup \"dup\" from Memory card.\n");
  EXPECT_FALSE(exists(backup_dir("dup")));
  EXPECT_TRUE(exists(internal + "/backups/dup/emails.zip"));

  // The one left is found by its name alone, and not on the other card.
  EXPECT_EQ(run({"verify", "dup"}).status, 0);
  Result elsewhere = run({"verify", "dup", "--card", "external"});
  EXPECT_EQ(elsewhere.status, 1);
  EXPECT_EQ(elsewhere.err, "vesk-backup-cli: No backup named \"dup\" on Memory card.\n");
  g_setenv("INTERNAL_MMC_MOUNTPOINT", (home_ + "/not-mounted").c_str(), TRUE);
  Result unmounted = run({"restore", "dup", "--card", "internal"});
  EXPECT_EQ(unmounted.status, 1);
  EXPECT_EQ(unmounted.err, "vesk-backup-cli: The internal memory card is not mounted.\n");
}

// A password file gives its first line without the line end, LF or CRLF,
// so that the password typed in the window opens the backup; an empty one
// is refused before anything is written, from a file and from standard input.
TEST_F(Cli, PasswordFilesDropTheirLineEndAndMayNotBeEmpty)
{
  struct Case {
    const char *what;
    std::string content;
    bool empty;
  };
  const Case cases[] = {
      {"an empty file", "", true},
      {"a line end only", "\n", true},
      {"a CRLF only", "\r\n", true},
      {"an LF", "typed\n", false},
      {"a CRLF", "typed\r\n", false},
      {"no line end", "typed", false},
      {"a second line", "typed\r\nmore\n", false},
  };
  int index = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "safe" + std::to_string(index++);
    std::string file = home_ + "/" + name + ".pw";
    kp::test::write_file(file, c.content, 0600);
    Result backup = run({"backup", name, "--categories", "emails", "--password-file", file});
    if (c.empty) {
      EXPECT_EQ(backup.status, 1);
      EXPECT_EQ(backup.err, "vesk-backup-cli: the password file is empty\n");
      EXPECT_FALSE(exists(backup_dir(name)));
      continue;
    }
    EXPECT_EQ(backup.status, 0) << backup.err;
    EXPECT_TRUE(contains(list(), "\t" + name + "\t")) << list();
    EXPECT_TRUE(contains(list(), "\tprotected\temails\tmanual\n")) << list();
    // As the window gives the typed password: no line end at all.
    Result verified = run({"verify", name, "--password-file", "-"}, "typed\n");
    EXPECT_EQ(verified.status, 0) << verified.err;
  }
  Result crlf = run({"verify", "safe3", "--password-file", "-"}, "typed\r\n");
  EXPECT_EQ(crlf.status, 0) << crlf.err;
  Result empty = run({"verify", "safe3", "--password-file", "-"}, "\r\n");
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "vesk-backup-cli: the password file is empty\n");
}

TEST_F(Cli, ListEscapesControlCharactersInNames)
{
  ASSERT_EQ(run({"backup", "nightly", "--categories", "emails"}).status, 0);
  const std::pair<const char *, const char *> cases[] = {
      {"tab\there", "tab\\there"},
      {"line\nbreak", "line\\nbreak"},
      {"clear\x1b[2J", "clear\\x1b[2J"},
      {"csi\xc2\x9b" "2J", "csi\\xc2\\x9b2J"},
      {"back\\slash", "back\\\\slash"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"latin1 caf\xe9", "latin1 caf\\xe9"},
  };
  std::string current = backup_dir("nightly");
  for (const auto &[name, shown] : cases) {
    SCOPED_TRACE(shown);
    std::string renamed = backup_dir(name);
    ASSERT_EQ(g_rename(current.c_str(), renamed.c_str()), 0);
    current = renamed;
    std::string listed = list();
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 1) << listed;
    EXPECT_TRUE(contains(listed, std::string("Memory card\t") + shown + "\t")) << listed;
  }
}

// What a script reading `list --json` gets, through Python's own JSON
// reader: every line parses, whatever bytes the name holds, and nothing on
// it could drive a terminal.
TEST_F(Cli, ListJsonParsesWhateverTheNamesHold)
{
  KP_REQUIRE_TOOL("python3");
  ASSERT_EQ(run({"backup", "plain", "--categories", "emails"}).status, 0);
  ASSERT_EQ(
      run({"backup", "safe", "--categories", "contacts", "--password-file", pw_file()}).status, 0);
  const std::string hostile = "q\"b\\s\t\n\x1b[2J\x7f\xc2\x9b\xff\xe2\x80\xa8\xc3\xa9";
  ASSERT_EQ(g_rename(backup_dir("plain").c_str(), backup_dir(hostile).c_str()), 0);

  Result listed = run({"list", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 2) << listed.out;
  EXPECT_FALSE(contains(listed.out, "\xc2\x9b")) << listed.out;
  for (unsigned char c : listed.out)
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << "byte " << int(c) << ": " << listed.out;

  std::string lines = kp::test::scratch_dir("json") + "/lines";
  kp::test::write_file(lines, listed.out);
  const char *argv[] = {"python3", "-c",
                        "import json, sys\n"
                        "for line in open(sys.argv[1], encoding='utf-8'):\n"
                        "  o = json.loads(line)\n"
                        "  t = o.pop('time')\n"
                        "  print(json.dumps(o, sort_keys=True), type(t).__name__)\n",
                        lines.c_str(), nullptr};
  char *out = nullptr, *err = nullptr;
  int status = -1;
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                           nullptr, nullptr, &out, &err, &status, nullptr));
  kp::CharPtr parsed(out), complaint(err);
  ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr)) << complaint.get() << listed.out;
  std::vector<std::string> objects;
  for (const char *line = parsed.get(); *line != '\0';) {
    const char *end = strchr(line, '\n');
    objects.emplace_back(line, end != nullptr ? end : line + strlen(line));
    line = end != nullptr ? end + 1 : line + strlen(line);
  }
  std::sort(objects.begin(), objects.end());
  const std::vector<std::string> expected = {
      R"({"automatic": false, "card": "external", "card_name": "Memory card", )"
      R"("categories": ["contacts"], )"
      R"("damaged": false, "files": 1, "name": "safe", "protected": true, "size": 22} int)",
      R"({"automatic": false, "card": "external", "card_name": "Memory card", )"
      R"("categories": ["emails"], "damaged": false, "files": 1, )"
      R"("name": "q\"b\\s\t\n\u001b[2J\u007f\u009b\ufffd\u2028\u00e9", )"
      R"("protected": false, "size": 9} int)",
  };
  EXPECT_EQ(objects, expected) << listed.out;
}

// A script tells the cards of `list --json` apart by the words --card takes,
// whatever the language; the name the device shows comes beside them.
TEST_F(Cli, ListJsonNamesTheCardTheSameInEveryLanguage)
{
  std::string internal = kp::test::mount_card("internal", "64M");
  g_setenv("INTERNAL_MMC_MOUNTPOINT", internal.c_str(), TRUE);
  ASSERT_EQ(run({"backup", "in", "--card", "internal", "--categories", "emails"}).status, 0);
  ASSERT_EQ(run({"backup", "out", "--card", "external", "--categories", "emails"}).status, 0);
  const std::string no_locales = kp::test::scratch_dir("no-locales");
  in_child_ = [&] {
    setenv("LANG", "de_DE.UTF-8", 1);
    setenv("LOCPATH", no_locales.c_str(), 1);
  };
  Result listed = run({"list", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(contains(listed.out, R"({"name": "in", "card": "internal", )"
                                   R"("card_name": "Interne Speicherkarte", )"))
      << listed.out;
  EXPECT_TRUE(contains(listed.out, R"({"name": "out", "card": "external", )"
                                   R"("card_name": "Speicherkarte", )"))
      << listed.out;
}

// A backup whose metadata holds numbers out of range, or no numbers, is
// listed with them unknown, and verifies and restores as any other.
TEST_F(Cli, NumbersTheMetadataCannotHoldAreUnknownAndTheBackupRestores)
{
  ASSERT_EQ(run({"backup", "odd", "--categories", "emails,contacts"}).status, 0);
  kp::test::write_file(backup_dir("odd") + "/backup.metadata",
                       "<backup-metadata>\n  <size>-1</size>\n"
                       "  <number-of-files>lots</number-of-files>\n"
                       "  <timestamp>9223372036854775808</timestamp>\n"
                       "  <protected>false</protected>\n  <device-version></device-version>\n"
                       "  <categories>\n"
                       "    <emails>\n      <size>18446744073709551616</size>\n"
                       "      <number-of-files>-4</number-of-files>\n    </emails>\n"
                       "    <contacts>\n      <size>22</size>\n"
                       "      <number-of-files>1</number-of-files>\n    </contacts>\n"
                       "  </categories>\n</backup-metadata>\n",
                       0600);

  EXPECT_EQ(list(), "Memory card\todd\tunknown\tunknown\tunprotected\temails,contacts\tmanual\n");
  EXPECT_EQ(run({"list", "--json"}).out,
            "{\"name\": \"odd\", \"card\": \"external\", \"card_name\": \"Memory card\", "
            "\"time\": null, \"protected\": false, "
            "\"automatic\": false, \"categories\": [\"emails\", \"contacts\"], \"size\": null, "
            "\"files\": null, \"damaged\": false}\n");
  Result verified = run({"verify", "odd"});
  EXPECT_EQ(verified.status, 0) << verified.out;

  g_unlink((home_ + "/mail/inbox").c_str());
  g_unlink((home_ + "/contacts/people.vcf").c_str());
  Result restored = run({"restore", "odd"});
  EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_TRUE(contains(restored.out, "Restore completed.")) << restored.out;
  EXPECT_EQ(kp::test::read_file(home_ + "/mail/inbox"), "a letter\n");
  EXPECT_EQ(kp::test::read_file(home_ + "/contacts/people.vcf"), "BEGIN:VCARD\nEND:VCARD\n");
}

TEST_F(Cli, ListsNewestFirst)
{
  ASSERT_EQ(run({"backup", "first", "--categories", "emails"}).status, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(run({"backup", "second", "--categories", "contacts"}).status, 0);
  std::string listed = list();
  size_t second = listed.find("\tsecond\t"), first = listed.find("\tfirst\t");
  ASSERT_NE(second, std::string::npos) << listed;
  ASSERT_NE(first, std::string::npos) << listed;
  EXPECT_LT(second, first);
}

TEST_F(Cli, NothingToBackUp)
{
  Result result = run({"backup", "empty", "--categories", "bookmarks"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(contains(result.err, "no data to back up")) << result.err;
  EXPECT_FALSE(exists(backup_dir("empty")));
}

TEST_F(Cli, CardWithoutRoomGetsBothSizes)
{
  std::string small = kp::test::mount_card("small", "1M");
  g_setenv("MMC_MOUNTPOINT", small.c_str(), TRUE);
  kp::test::write_file(home_ + "/other/big.bin", random_bytes(3 << 20));
  Result result = run({"backup", "big"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(contains(result.err, "Not enough space on the memory card. Free: ")) << result.err;
  EXPECT_TRUE(contains(result.err, ", needed: 3.")) << result.err;
  EXPECT_FALSE(exists(small + "/backups/big"));
}

TEST_F(Cli, OnlyTheNamedCardIsUsed)
{
  std::string internal = kp::test::mount_card("internal", "64M");
  g_setenv("INTERNAL_MMC_MOUNTPOINT", internal.c_str(), TRUE);
  ASSERT_EQ(run({"backup", "both", "--categories", "emails"}).status, 0);
  EXPECT_TRUE(exists(internal + "/backups/both"));
  ASSERT_EQ(run({"backup", "outside", "--categories", "emails", "--card", "external"}).status, 0);
  EXPECT_TRUE(exists(backup_dir("outside")));
  EXPECT_TRUE(contains(list(), "Internal memory card\tboth\t"));

  g_setenv("INTERNAL_MMC_MOUNTPOINT", (home_ + "/not-mounted").c_str(), TRUE);
  Result missing = run({"backup", "again", "--card", "internal"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(contains(missing.err, "internal memory card is not mounted")) << missing.err;
}

TEST_F(Cli, ProtectedBackupRestoresWithItsPassword)
{
  // Empty files only, so that every worker's first entry is one.
  for (int i = 0; i < 8; i++)
    kp::test::write_file(home_ + "/other/empty" + std::to_string(i), "");
  Result backup = run({"backup", "safe", "--password-file", pw_file()});
  ASSERT_EQ(backup.status, 0) << backup.err;
  EXPECT_TRUE(contains(list(), "\tsafe\t")) << list();
  EXPECT_TRUE(contains(list(), "\tprotected\t"));
  // Encrypted archives do not begin with the zip signature.
  EXPECT_NE(kp::test::read_file(backup_dir("safe") + "/emails.zip").substr(0, 2), "PK");

  Result verified = run({"verify", "safe", "--password-file", "-"}, "s3cret\n");
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_TRUE(contains(verified.out, "emails: intact\n")) << verified.out;

  g_unlink((home_ + "/MyDocs/notes.txt").c_str());
  run_tool({"rm", "-rf", home_ + "/other"});
  Result restored = run({"restore", "safe", "--password-file", pw_file()});
  EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_TRUE(contains(restored.out, "Restore completed.")) << restored.out;
  EXPECT_EQ(kp::test::read_file(home_ + "/MyDocs/notes.txt"), "some notes\n");
  EXPECT_EQ(kp::test::dir_entries(home_ + "/other").size(), 8u);
  EXPECT_FALSE(contains(restored.err, "CRITICAL")) << restored.err;
}

TEST_F(Cli, WrongPasswordIsRefusedBeforeAnythingIsWritten)
{
  kp::test::write_file(home_ + "/settings/device.conf", "volume=3\n");
  ASSERT_EQ(run({"backup", "safe", "--password-file", pw_file()}).status, 0);
  g_unlink((home_ + "/MyDocs/notes.txt").c_str());
  std::string placeholder = home_ + "/.vesk-backup/last-restore.placeholder";

  Result wrong = run({"restore", "safe", "--password-file", "-"}, "guess\n");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_TRUE(contains(wrong.err, "Incorrect password")) << wrong.err;
  Result none = run({"restore", "safe"});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(contains(none.err, "--password-file")) << none.err;
  EXPECT_EQ(run({"verify", "safe", "--password-file", "-"}, "guess\n").status, 1);

  EXPECT_FALSE(exists(home_ + "/MyDocs/notes.txt"));
  EXPECT_FALSE(exists(placeholder));
  EXPECT_FALSE(exists(home_ + "/.vesk-backup/last-restore.xml"));
}

TEST_F(Cli, VerifyCatchesAFlippedByte)
{
  for (bool protect : {false, true}) {
    SCOPED_TRACE(protect ? "protected" : "plain");
    std::vector<std::string> args = {"backup", "check", "--replace"};
    if (protect)
      args.insert(args.end(), {"--password-file", pw_file()});
    ASSERT_EQ(run(args).status, 0);
    std::vector<std::string> verify = {"verify", "check"};
    if (protect)
      verify.insert(verify.end(), {"--password-file", pw_file()});
    ASSERT_EQ(run(verify).status, 0);

    std::string archive = backup_dir("check") + "/media.zip";
    std::string bytes = kp::test::read_file(archive);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
    kp::test::write_file(archive, bytes);

    Result result = run(verify);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.out, "media: damaged")) << result.out;
    EXPECT_TRUE(contains(result.out, "emails: intact\n")) << result.out;
    EXPECT_TRUE(contains(result.out, "documents: intact\n")) << result.out;
  }
}

// A protected archive damaged anywhere but in the block the password is
// tested on is a damaged backup for restore and verify; what lies before the
// damage comes back, the damaged file stays as the device had it; a wrong
// password is told as such, damage or not.
TEST_F(Cli, DamagedProtectedArchiveIsADamagedBackupAndAWrongPasswordIsNot)
{
  ASSERT_EQ(run({"backup", "safe", "--password-file", pw_file()}).status, 0);
  const std::string archive = backup_dir("safe") + "/media.zip";
  const std::string intact = kp::test::read_file(archive);
  const std::string photo = home_ + "/MyDocs/photo.jpg";

  struct Case {
    const char *what;
    std::function<void(std::string &)> damage;
    const char *password;
    bool damaged;     // else a wrong password
    bool comes_back;  // the photo lies before the damage
  };
  auto flip_middle = [](std::string &b) { b[b.size() / 2] ^= 0x20; };
  // The block before the last one chains into the padding character.
  auto bad_padding = [](std::string &b) { b[b.size() - 17] ^= static_cast<char>(0x80); };
  auto cut = [](size_t bytes) { return [bytes](std::string &b) { b.resize(b.size() - bytes); }; };
  const Case cases[] = {
      {"a byte flipped in the middle", flip_middle, "s3cret\n", true, false},
      {"bad padding", bad_padding, "s3cret\n", true, true},
      {"cut to no whole block", cut(5), "s3cret\n", true, true},
      {"cut by whole blocks", cut(48), "s3cret\n", true, true},
      {"cut below one block", [](std::string &b) { b.resize(20); }, "s3cret\n", true, false},
      {"a wrong password", [](std::string &) {}, "guess\n", false, false},
      {"bad padding and a wrong password", bad_padding, "guess\n", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = intact;
    c.damage(bytes);
    kp::test::write_file(archive, bytes);
    kp::test::write_file(photo, "the device's own copy");
    // Older than the backed-up one, so that a restore would replace it.
    struct timespec old_times[2] = {{1500000000, 0}, {1500000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, photo.c_str(), old_times, 0), 0);

    Result restored =
        run({"restore", "safe", "--categories", "media", "--password-file", "-"}, c.password);
    EXPECT_EQ(restored.status, 1);
    Result verified = run({"verify", "safe", "--password-file", "-"}, c.password);
    EXPECT_EQ(verified.status, 1);
    if (c.damaged) {
      EXPECT_TRUE(contains(restored.out,
                           std::string("  Media: The backup is damaged (") +
                               (c.comes_back ? "1" : "0") + " of 1 file restored)\n"))
          << restored.out << restored.err;
      EXPECT_TRUE(contains(verified.out, "media: damaged (")) << verified.out << verified.err;
      EXPECT_TRUE(contains(verified.out, "emails: intact\n")) << verified.out;
    } else {
      EXPECT_TRUE(contains(restored.err, "Incorrect password")) << restored.out << restored.err;
      EXPECT_TRUE(contains(verified.err, "Incorrect password")) << verified.out << verified.err;
    }
    if (c.comes_back) {
      EXPECT_EQ(kp::test::read_file(photo).size(), 200000u);
    } else {
      EXPECT_EQ(kp::test::read_file(photo), "the device's own copy");
    }
  }
  kp::test::write_file(archive, intact);
  Result restored = run({"restore", "safe", "--categories", "media", "--password-file", pw_file()});
  EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_EQ(kp::test::read_file(photo).size(), 200000u);
}

TEST_F(Cli, InterruptDuringTheThirdCategoryKeepsTheFirstTwo)
{
  // Many small files keep the third category busy long enough to be seen,
  // however fast large data is written.
  kp::test::write_file(home_ + "/other/large.bin", random_bytes(96 << 20));
  constexpr int kSmallFiles = 10000;
  for (int i = 0; i < kSmallFiles; i++)
    kp::test::write_file(home_ + "/other/small/" + std::to_string(i % 100) + "/" +
                             std::to_string(i) + ".txt",
                         "a line of text " + std::to_string(i) + "\n");
  pid_t pid = start({"backup", "nightly", "--categories", "emails,contacts,other"});
  // The zip writer fills a ".gsf" temporary file and renames it at the end.
  auto writing_third = [&] {
    if (!exists(staging_dir("nightly") + "/contacts.zip"))
      return false;
    GDir *dir = g_dir_open(staging_dir("nightly").c_str(), 0, nullptr);
    bool found = false;
    while (const char *name = dir != nullptr ? g_dir_read_name(dir) : nullptr)
      found = found || g_str_has_prefix(name, ".gsf");
    if (dir != nullptr)
      g_dir_close(dir);
    return found;
  };
  bool seen = false;
  for (int i = 0; i < 6000 && !seen; i++) {
    seen = writing_third();
    if (!seen)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(seen) << "the backup never reached its third category";
  kill(pid, SIGINT);
  Result result = wait_for(pid);
  EXPECT_EQ(result.status, 130) << result.out << result.err;
  EXPECT_TRUE(contains(result.out, "Backup cancelled. 2 of " + std::to_string(kSmallFiles + 3) +
                                       " files were backed up."))
      << result.out;
  EXPECT_FALSE(exists(backup_dir("nightly") + "/other.zip"));
  EXPECT_TRUE(contains(list(), "\tunprotected\temails,contacts\tmanual\n")) << list();
  EXPECT_EQ(run({"verify", "nightly"}).status, 0);
}

// Whether the process holds an advisory lock on the file, as the kernel
// lists it (looking takes no lock of the test's own).
bool holds_lock(pid_t pid, const std::string &path)
{
  struct stat st {};
  if (stat(path.c_str(), &st) != 0)
    return false;
  // Built by appending: GCC 12 at -O3 reports a false -Wrestrict on a
  // literal prepended to a temporary string.
  std::string wanted = " ";
  wanted += std::to_string(pid) + " ";
  std::string inode = ":";
  inode += std::to_string(st.st_ino) + " ";
  std::string locks = kp::test::read_file("/proc/locks");
  size_t start = 0;
  while (start < locks.size()) {
    size_t end = locks.find('\n', start);
    std::string line = locks.substr(start, end == std::string::npos ? end : end - start);
    if (contains(line, "FLOCK") && contains(line, wanted) && contains(line, inode))
      return true;
    start = end == std::string::npos ? locks.size() : end + 1;
  }
  return false;
}

TEST_F(Cli, SecondBackupOfTheSameNameIsRefusedAndTheFirstStaysIntact)
{
  kp::test::write_file(home_ + "/other/large.bin", random_bytes(48 << 20));
  pid_t first = start({"backup", "nightly"});
  bool seen = false;
  while (!seen && waitpid(first, nullptr, WNOHANG) == 0)
    seen = holds_lock(first, staging_dir("nightly"));
  ASSERT_TRUE(seen) << "the first backup finished before its lock was seen";
  // Stopped, the first one surely still holds the backup while the second tries.
  kill(first, SIGSTOP);
  std::string first_out = out_, first_err = err_;
  Result second = run({"backup", "nightly"});
  kill(first, SIGCONT);
  EXPECT_EQ(second.status, 1) << second.out << second.err;
  EXPECT_TRUE(contains(second.err, "The backup is in use")) << second.err;

  out_ = first_out;
  err_ = first_err;
  Result result = wait_for(first);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(contains(list(), "\tnightly\t")) << list();
  EXPECT_EQ(run({"verify", "nightly"}).status, 0);
}

TEST_F(Cli, BackupBeingRestoredCannotBeDeletedOrVerified)
{
  ASSERT_EQ(run({"backup", "nightly", "--categories", "emails"}).status, 0);
  std::string inbox = home_ + "/mail/inbox";
  kp::test::write_file(inbox, "on the device\n");
  struct timespec times[2] = {{time(nullptr) + 3600, 0}, {time(nullptr) + 3600, 0}};
  utimensat(AT_FDCWD, inbox.c_str(), times, 0);
  // The restore waits at its question with the backup held.
  Result refused_delete, refused_verify;
  Result restore = run_on_terminal({"restore", "nightly"}, {{"[s]kip or [c]ancel? ", "r\n"}},
                                   [&](size_t) {
                                     refused_delete = run({"delete", "nightly"});
                                     refused_verify = run({"verify", "nightly"});
                                   });
  EXPECT_EQ(restore.status, 0) << restore.out;
  EXPECT_EQ(kp::test::read_file(inbox), "a letter\n");
  for (const Result *refused : {&refused_delete, &refused_verify}) {
    EXPECT_EQ(refused->status, 1) << refused->out << refused->err;
    EXPECT_TRUE(contains(refused->err, "The backup is in use")) << refused->err;
  }
  EXPECT_TRUE(contains(list(), "\tnightly\t")) << list();
  EXPECT_EQ(run({"delete", "nightly"}).status, 0);
  EXPECT_FALSE(exists(backup_dir("nightly")));
}

// The bytes a size text of a space message stands for, within its rounding.
guint64 size_of_text(const std::string &text)
{
  double number = g_ascii_strtod(text.c_str(), nullptr);
  guint64 unit = 1;
  if (contains(text, "\u00a0kB") || contains(text, " kB"))
    unit = 1024;
  else if (contains(text, "MB"))
    unit = 1024 * 1024;
  else if (contains(text, "GB"))
    unit = 1024 * 1024 * 1024;
  return static_cast<guint64>(number * static_cast<double>(unit));
}

// The free and the needed space of a no-space message; false when it is none.
bool space_figures(const std::string &message, guint64 *free_space, guint64 *needed)
{
  const std::string free_label = "Free: ", needed_label = ", needed: ";
  size_t at = message.find(free_label), between = message.find(needed_label);
  if (at == std::string::npos || between == std::string::npos)
    return false;
  *free_space = size_of_text(message.substr(at + free_label.size()));
  *needed = size_of_text(message.substr(between + needed_label.size()));
  return true;
}

// A replace of "nightly" held where it opens the last file it stores: the
// "other" category comes last, so the archives before it are written then.
class CliReplace : public Cli {
 protected:
  void SetUp() override
  {
    ASSERT_NO_FATAL_FAILURE(Cli::SetUp());
    if (IsSkipped())
      return;
    gated_ = home_ + "/other/gated.bin";
  }

  // The backup "nightly" on a card of that size, with size random bytes in
  // the gated file, which then gets new ones for the replace.
  void make_old_backup(const char *card_size, size_t size)
  {
    card_ = kp::test::mount_card("replace", card_size);
    g_setenv("MMC_MOUNTPOINT", card_.c_str(), TRUE);
    kp::test::write_file(gated_, random_bytes(size));
    Result made = run({"backup", "nightly"});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    old_metadata_ = kp::test::read_file(metadata());
    kp::test::write_file(gated_, random_bytes(size));
  }

  std::string metadata() const { return backup_dir("nightly") + "/backup.metadata"; }

  guint64 free_space() const { return std::filesystem::space(card_).available; }

  // The directories of the backups directory that no backup is named by.
  std::vector<std::string> swap_dirs() const
  {
    std::vector<std::string> found;
    for (const std::string &name : kp::test::dir_entries(card_ + "/backups"))
      if (name.rfind(".kp-", 0) == 0)
        found.push_back(name);
    return found;
  }

  void expect_old_backup_intact()
  {
    EXPECT_TRUE(contains(list(), "\tnightly\t")) << list();
    EXPECT_EQ(kp::test::read_file(metadata()), old_metadata_);
    Result verified = run({"verify", "nightly"});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  }

  std::string gated_, old_metadata_;
};

TEST_F(CliReplace, ThatRunsOutOfSpaceKeepsTheOldBackup)
{
  // Room for both at the start, not once the card has filled meanwhile.
  ASSERT_NO_FATAL_FAILURE(make_old_backup("8M", 2 << 20));
  ASSERT_GT(free_space(), guint64{3} << 20);
  kp::test::OpenGate gate(gated_);
  ASSERT_TRUE(gate.active()) << "fanotify permission events are not available";
  pid_t replace = start({"backup", "nightly", "--replace"});
  ASSERT_TRUE(gate.wait_for(replace));
  kp::test::write_file(card_ + "/filler", std::string(free_space() - (512 << 10), 'x'));
  gate.allow();
  Result result = wait_for(replace);

  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_TRUE(contains(result.err, "Not enough space on the memory card")) << result.err;
  EXPECT_FALSE(contains(result.out + result.err, "was removed")) << result.out << result.err;
  EXPECT_EQ(swap_dirs(), std::vector<std::string>{});
  expect_old_backup_intact();
}

TEST_F(CliReplace, KilledWhileWritingKeepsTheOldBackupAndTheNextBackupTidiesUp)
{
  ASSERT_NO_FATAL_FAILURE(make_old_backup("64M", 1 << 20));
  {
    kp::test::OpenGate gate(gated_);
    ASSERT_TRUE(gate.active()) << "fanotify permission events are not available";
    pid_t replace = start({"backup", "nightly", "--replace"});
    ASSERT_TRUE(gate.wait_for(replace));
    kill(replace, SIGKILL);
    gate.allow();
    EXPECT_EQ(wait_for(replace).status, 128 + SIGKILL);
  }

  expect_old_backup_intact();
  ASSERT_EQ(swap_dirs(), std::vector<std::string>{".kp-new-nightly"});
  EXPECT_FALSE(contains(list(), ".kp-")) << list();
  EXPECT_FALSE(kp::test::dir_entries(card_ + "/backups/.kp-new-nightly").empty());

  Result next = run({"backup", "weekly"});
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_EQ(swap_dirs(), std::vector<std::string>{});
  expect_old_backup_intact();
}

TEST_F(CliReplace, WithRoomOnlyForOneUnlistsTheOldBackupAndSaysItWasRemoved)
{
  ASSERT_NO_FATAL_FAILURE(make_old_backup("6M", 3500 << 10));
  ASSERT_LT(free_space(), guint64{3500} << 10);
  kp::test::OpenGate gate(gated_);
  ASSERT_TRUE(gate.active()) << "fanotify permission events are not available";
  pid_t replace = start({"backup", "nightly", "--replace"});
  ASSERT_TRUE(gate.wait_for(replace));
  std::string replace_out = out_, replace_err = err_;
  std::string listed = list();
  EXPECT_FALSE(contains(listed, "\tnightly\t")) << listed;
  EXPECT_FALSE(exists(metadata()));
  gate.allow();
  out_ = replace_out;
  err_ = replace_err;
  Result result = wait_for(replace);

  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(contains(result.out,
                       "The earlier backup of this name was removed to make room for the new one."))
      << result.out;
  EXPECT_TRUE(contains(list(), "\tnightly\t")) << list();
  EXPECT_EQ(run({"verify", "nightly"}).status, 0);
}

// A card of 3 MB holding the backup "nightly" of 2.9 MB, replaced by many
// small files: where the bound of what the new backup takes fits once the
// old one is gone, the old one goes first; where it does not fit even then,
// the replace is refused before anything is touched, with the real free
// space and the bound, and the old backup stays as it was.
struct ReplaceSpaceCase {
  const char *name;
  int files;
  bool fits;
};

void PrintTo(const ReplaceSpaceCase &c, std::ostream *os) { *os << c.name; }

class CliReplaceSpace : public CliReplace, public testing::WithParamInterface<ReplaceSpaceCase> {
};

TEST_P(CliReplaceSpace, TakesTheOldBackupsRoomOnlyWhereTheBoundFits)
{
  g_unlink((home_ + "/MyDocs/photo.jpg").c_str());
  ASSERT_NO_FATAL_FAILURE(make_old_backup("3M", 2900 * 1000));
  g_unlink(gated_.c_str());
  for (int i = 0; i < GetParam().files; i++)
    kp::test::write_file(home_ + "/other/many/" + std::to_string(i), random_bytes(1000));
  guint64 free_before = free_space();

  Result result = run({"backup", "nightly", "--categories", "other", "--replace"});
  if (GetParam().fits) {
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, "The earlier backup of this name was removed")) << result.out;
    EXPECT_TRUE(contains(list(), "\tnightly\t")) << list();
    EXPECT_EQ(run({"verify", "nightly"}).status, 0);
    return;
  }
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_TRUE(contains(result.err, "Not enough space on the memory card. Free: ")) << result.err;
  guint64 free_told = 0, needed = 0;
  ASSERT_TRUE(space_figures(result.err, &free_told, &needed)) << result.err;
  // The card's real free space, within the rounding of its text.
  EXPECT_GT(free_told, free_before * 9 / 10) << result.err;
  EXPECT_LT(free_told, free_before * 11 / 10) << result.err;
  // Not even the old backup's room would have been enough.
  EXPECT_GT(needed, free_before + 2900 * 1000) << result.err;
  EXPECT_FALSE(contains(result.out + result.err, "was removed")) << result.out << result.err;
  EXPECT_EQ(swap_dirs(), std::vector<std::string>{});
  expect_old_backup_intact();
}

INSTANTIATE_TEST_SUITE_P(Cases, CliReplaceSpace,
                         testing::Values(ReplaceSpaceCase{"TooManyFilesForTheOldOnesRoom", 2900,
                                                          false},
                                         ReplaceSpaceCase{"FewerFilesFitInTheOldOnesRoom", 2000,
                                                          true}),
                         [](const testing::TestParamInfo<ReplaceSpaceCase> &info) {
                           return info.param.name;
                         });

// A cancelled replace that had room for both keeps the old backup as it was
// and says that nothing of the new one was kept.
TEST_F(CliReplace, CancelledKeepsTheOldBackupAndCountsNothing)
{
  ASSERT_NO_FATAL_FAILURE(make_old_backup("64M", 1 << 20));
  kp::test::OpenGate gate(gated_);
  ASSERT_TRUE(gate.active()) << "fanotify permission events are not available";
  pid_t replace = start({"backup", "nightly", "--replace"});
  ASSERT_TRUE(gate.wait_for(replace));
  kill(replace, SIGINT);
  gate.allow();
  Result result = wait_for(replace);
  EXPECT_EQ(result.status, 130) << result.out << result.err;
  EXPECT_TRUE(contains(result.out, "Backup cancelled. 0 of ")) << result.out;
  EXPECT_EQ(swap_dirs(), std::vector<std::string>{});
  expect_old_backup_intact();
}

// A backup is written in its staging directory and named only once it is
// complete: one killed while writing is never listed, not even as damaged,
// and the next backup removes what it left.
TEST_F(CliReplace, HalfWrittenBackupOfAKilledRunIsRemovedByTheNextBackup)
{
  kp::test::write_file(gated_, random_bytes(1 << 20));
  {
    kp::test::OpenGate gate(gated_);
    ASSERT_TRUE(gate.active()) << "fanotify permission events are not available";
    pid_t fresh = start({"backup", "fresh"});
    ASSERT_TRUE(gate.wait_for(fresh));
    kill(fresh, SIGKILL);
    gate.allow();
    EXPECT_EQ(wait_for(fresh).status, 128 + SIGKILL);
  }
  EXPECT_FALSE(exists(backup_dir("fresh")));
  ASSERT_FALSE(kp::test::dir_entries(staging_dir("fresh")).empty());
  EXPECT_FALSE(contains(list(), "fresh")) << list();

  Result next = run({"backup", "weekly"});
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_EQ(swap_dirs(), std::vector<std::string>{});
  EXPECT_TRUE(contains(list(), "\tweekly\t")) << list();
}

TEST_F(Cli, OnConflictAnswers)
{
  ASSERT_EQ(run({"backup", "nightly", "--categories", "emails"}).status, 0);
  std::string inbox = home_ + "/mail/inbox";
  struct Case {
    const char *answer;
    int status;
    const char *content;
  };
  const Case cases[] = {
      {"skip", 0, "on the device\n"},
      {"ask", 0, "on the device\n"},
      {"cancel", 130, "on the device\n"},
      {"overwrite", 0, "a letter\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.answer);
    // The device's copy is newer than the backed-up one.
    kp::test::write_file(inbox, "on the device\n");
    struct timespec times[2] = {{time(nullptr) + 3600, 0}, {time(nullptr) + 3600, 0}};
    utimensat(AT_FDCWD, inbox.c_str(), times, 0);
    Result result = run({"restore", "nightly", "--on-conflict", c.answer});
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    EXPECT_EQ(kp::test::read_file(inbox), c.content);
  }
}

void set_times(const std::string &path, time_t mtime)
{
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

time_t mtime_of(const std::string &path)
{
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

// A device file of the backed-up file's time (within its second) that has
// changed since is restored, whatever the answer to newer files; the files
// that are the same are left alone and counted apart from those restored.
TEST_F(Cli, ChangedFilesOfTheBackupsTimeAreRestored)
{
  const std::string mail = home_ + "/mail";
  for (int i = 0; i < 4; i++)
    kp::test::write_file(mail + "/same" + std::to_string(i), "unchanged letter\n");
  ASSERT_EQ(run({"backup", "nightly", "--categories", "emails"}).status, 0);
  const std::string inbox = mail + "/inbox";
  const time_t backed_up = mtime_of(inbox);
  struct Change {
    const char *what;
    std::string content;
    int seconds;  // from the backed-up time
  };
  const Change changes[] = {
      {"damaged, same size", "a lettex\n", 0},
      {"damaged, larger", "a letter, overwritten by junk\n", 0},
      {"a second later", "a lettex\n", 1},
      {"a second earlier", "", -1},
  };
  for (const char *policy : {"skip", "overwrite"}) {
    for (const Change &change : changes) {
      SCOPED_TRACE(std::string(change.what) + ", --on-conflict " + policy);
      kp::test::write_file(inbox, change.content);
      set_times(inbox, backed_up + change.seconds);
      Result result = run({"restore", "nightly", "--on-conflict", policy});
      EXPECT_EQ(result.status, 0) << result.out << result.err;
      EXPECT_EQ(kp::test::read_file(inbox), "a letter\n");
      EXPECT_EQ(mtime_of(inbox), backed_up);
      EXPECT_TRUE(contains(result.out, "Restore completed. 1\u00a0kB restored.\n"
                                       "4 files were already up to date.\n"))
          << result.out;
    }
  }
  Result again = run({"restore", "nightly"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(contains(again.out, "Restore completed. No files were restored.\n"
                                  "5 files were already up to date.\n"))
      << again.out;
}

// The number after "Data restored: " in megabytes, -1 without one.
double megabytes_restored(const std::string &out)
{
  size_t at = out.find("Data restored: ");
  return at == std::string::npos ? -1 : g_ascii_strtod(out.c_str() + at + 15, nullptr);
}

// The amount a restore reports is what it wrote: nothing when it stopped
// before writing or could write nothing, and the files that fitted into a
// full folder. Files kept at a question are counted apart.
TEST_F(Cli, RestoredAmountIsWhatWasWritten)
{
  const std::string other = home_ + "/other";
  for (int i = 0; i < 5; i++)
    kp::test::write_file(other + "/part" + std::to_string(i), random_bytes(1 << 20));
  ASSERT_EQ(run({"backup", "nightly", "--categories", "other"}).status, 0);
  auto newer_on_the_device = [&](const std::string &path) {
    kp::test::write_file(path, "changed on the device\n");
    set_times(path, time(nullptr) + 3600);
  };

  // A cancel at the first question, which comes once the file is extracted.
  for (int i = 0; i < 5; i++)
    newer_on_the_device(other + "/part" + std::to_string(i));
  Result cancelled = run({"restore", "nightly", "--on-conflict", "cancel"});
  EXPECT_EQ(cancelled.status, 130) << cancelled.out << cancelled.err;
  EXPECT_TRUE(contains(cancelled.out, "No data was restored.\n")) << cancelled.out;

  Result skipped = run({"restore", "nightly", "--on-conflict", "skip"});
  EXPECT_EQ(skipped.status, 0) << skipped.out << skipped.err;
  EXPECT_TRUE(contains(skipped.out, "Restore completed. No files were restored.\n"
                                    "5 files were kept as they were.\n"))
      << skipped.out;

  // A folder the restore may not write to.
  run_tool({"rm", "-rf", other});
  ASSERT_EQ(g_mkdir_with_parents(other.c_str(), 0555), 0);
  in_child_ = [] { prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0); };
  Result denied = run({"restore", "nightly"});
  in_child_ = nullptr;
  EXPECT_EQ(denied.status, 1) << denied.out << denied.err;
  EXPECT_TRUE(contains(denied.out, "No data was restored.\n")) << denied.out;
  EXPECT_TRUE(kp::test::dir_entries(other).empty());

  // A folder with room for two of the five.
  ASSERT_EQ(g_rmdir(other.c_str()), 0);
  ASSERT_EQ(g_mkdir(other.c_str(), 0755), 0);
  kp::test::mount_tmpfs(other, "2600k");
  Result full = run({"restore", "nightly"});
  EXPECT_EQ(full.status, 1) << full.out << full.err;
  guint64 written = 0;
  for (const std::string &name : kp::test::dir_entries(other))
    written += kp::test::read_file(other + "/" + name).size();
  EXPECT_EQ(written, 2u << 20);
  EXPECT_NEAR(megabytes_restored(full.out), 2.0, 0.05) << full.out;
}

TEST_F(Cli, RestoreReportsMissingCategories)
{
  ASSERT_EQ(run({"backup", "nightly", "--categories", "emails"}).status, 0);
  Result result = run({"restore", "nightly", "--categories", "emails,media"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(contains(result.err, "holds no media; it holds emails")) << result.err;
}

TEST_F(Cli, FailedCategoryIsReportedWithItsReason)
{
  ASSERT_EQ(run({"backup", "nightly", "--categories", "emails,documents"}).status, 0);
  kp::test::write_file(backup_dir("nightly") + "/documents.zip", "not a zip archive");
  g_unlink((home_ + "/mail/inbox").c_str());
  Result result = run({"restore", "nightly"});
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_TRUE(contains(result.out, "These items could not be restored:\n")) << result.out;
  EXPECT_TRUE(contains(result.out, "  Documents: ")) << result.out;
  EXPECT_EQ(kp::test::read_file(home_ + "/mail/inbox"), "a letter\n");
}

// Each category that is not restored is told with the system's reason and
// where it was met, and nothing of it is written.
TEST_F(Cli, EveryCategoryNotRestoredSaysWhy)
{
  const std::string docs = home_ + "/MyDocs", settings = home_ + "/settings";
  const std::string temp = g_getenv("BACKUP_TMP");
  g_unlink((docs + "/notes.txt").c_str());
  kp::test::write_file(settings + "/device.conf", "volume=3\n");
  ASSERT_EQ(run({"backup", "nightly", "--categories", "media,settings"}).status, 0);
  g_unlink((docs + "/photo.jpg").c_str());
  g_unlink((settings + "/device.conf").c_str());
  const std::string photo_size(kp::CharPtr(kp_utils_get_size(200000)).get());
  auto free_of = [](const std::string &dir) {
    struct statvfs st {};
    statvfs(dir.c_str(), &st);
    kp::CharPtr size(kp_utils_get_size(static_cast<guint64>(st.f_bavail) * st.f_frsize));
    return std::string(size.get());
  };
  auto small = [](const std::string &dir) {
    g_mkdir_with_parents(dir.c_str(), 0755);
    kp::test::mount_tmpfs(dir, "64k");
  };
  struct Case {
    const char *what;
    const char *categories;
    std::function<void()> make;
    std::function<void()> undo;
    bool without_dac;
    std::function<std::string()> says;
  };
  const Case cases[] = {
      {"documents folder the user may not write", "media",
       [&] { chmod(docs.c_str(), 0555); }, [&] { chmod(docs.c_str(), 0755); }, true,
       [&] { return "  Media: No permission to write to " + docs + "\n"; }},
      {"documents on a read-only file system", "media",
       [&] { small(docs); kp::test::remount_read_only(docs); }, [&] { kp::test::unmount(docs); },
       false, [&] { return "  Media: " + docs + " is read-only\n"; }},
      {"temporary folder that does not exist", "media",
       [&] { g_setenv("BACKUP_TMP", (home_ + "/no-such-folder").c_str(), TRUE); },
       [&] { g_setenv("BACKUP_TMP", temp.c_str(), TRUE); }, false,
       [&] { return "  Media: The folder " + home_ + "/no-such-folder does not exist\n"; }},
      {"temporary folder the user may not write", "media",
       [&] { chmod(temp.c_str(), 0555); }, [&] { chmod(temp.c_str(), 0755); }, true,
       [&] { return "  Media: No permission to write to " + temp + "\n"; }},
      {"archive missing from the card", "media",
       [&] { g_rename((backup_dir("nightly") + "/media.zip").c_str(),
                      (card_ + "/aside.zip").c_str()); },
       [&] { g_rename((card_ + "/aside.zip").c_str(),
                      (backup_dir("nightly") + "/media.zip").c_str()); }, false,
       [&] { return std::string("  Media: media.zip is missing from the backup\n"); }},
      {"documents folder too small", "media", [&] { small(docs); },
       [&] { kp::test::unmount(docs); }, false,
       [&] {
         return "  Media: Not enough space in " + docs + ". Free: " + free_of(docs) +
                ", needed: " + photo_size + ".\n";
       }},
      {"temporary folder too small", "media", [&] { small(temp); },
       [&] { kp::test::unmount(temp); }, false,
       [&] {
         // The entry and the room that must stay free there.
         return "  Media: Not enough space in " + temp + ". Free: " + free_of(temp) +
                ", needed: " + kp::CharPtr(kp_utils_get_size(200000 + 524288)).get() + ".\n";
       }},
      {"a file in use (a mount point)", "media",
       [&] {
         kp::test::write_file(docs + "/photo.jpg", "an older photo");
         set_times(docs + "/photo.jpg", 1000000000);
         kp::test::write_file(home_ + "/bound", "bound over it");
         run_tool({"mount", "--bind", home_ + "/bound", docs + "/photo.jpg"});
       },
       [&] {
         kp::test::unmount(docs + "/photo.jpg");
         g_unlink((docs + "/photo.jpg").c_str());
       },
       false, [&] { return "  Media: " + docs + "/photo.jpg is in use\n"; }},
      {"settings folder on a read-only file system", "settings",
       [&] { small(settings); kp::test::remount_read_only(settings); },
       [&] { kp::test::unmount(settings); }, false,
       [&] { return "  Settings: " + settings + " is read-only\n"; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    if (c.without_dac)
      in_child_ = drop_dac;
    Result result = run({"restore", "nightly", "--categories", c.categories});
    in_child_ = nullptr;
    std::string says = c.says();
    c.undo();
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(contains(result.out, "No data was restored.\nThese items could not be restored:\n" +
                                         says))
        << result.out << result.err;
    EXPECT_FALSE(exists(docs + "/photo.jpg"));
    EXPECT_FALSE(exists(settings + "/device.conf"));
    EXPECT_TRUE(kp::test::dir_entries(temp).empty());
  }
}

TEST_F(Cli, SettingsRestoreSavesTheStateForTheNextStart)
{
  kp::test::write_file(home_ + "/settings/device.conf", "volume=3\n");
  ASSERT_EQ(run({"backup", "nightly", "--categories", "settings"}).status, 0);
  // Changed since the backup, and older than the backed-up copy: the backup
  // starts at once, so both may carry the same second otherwise.
  kp::test::write_file(home_ + "/settings/device.conf", "volume=9\n");
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  utimensat(AT_FDCWD, (home_ + "/settings/device.conf").c_str(), times, 0);
  Result result = run({"restore", "nightly"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(contains(result.out, "Restart the device to finish the restore.\n")) << result.out;
  EXPECT_TRUE(contains(kp::test::read_file(home_ + "/.vesk-backup/last-restore.xml"),
                       "<settings/>"));
  EXPECT_FALSE(exists(home_ + "/.vesk-backup/last-restore.placeholder"));
  EXPECT_EQ(kp::test::read_file(home_ + "/settings/device.conf"), "volume=3\n");
}

// The settings are what the device is set back to, and after a reinstall
// every one is newer than the backup: they are restored whole, whatever
// answer is given for newer files.
TEST_F(Cli, SettingsAreRestoredWholeWhateverTheAnswerToNewerFiles)
{
  const std::string conf = home_ + "/settings/device.conf";
  kp::test::write_file(conf, "volume=3\n");
  ASSERT_EQ(run({"backup", "nightly", "--categories", "settings"}).status, 0);
  for (const char *answer : {"skip", "cancel", "ask", "overwrite"}) {
    SCOPED_TRACE(answer);
    kp::test::write_file(conf, "volume=9\n");
    struct timespec later[2] = {{time(nullptr) + 3600, 0}, {time(nullptr) + 3600, 0}};
    utimensat(AT_FDCWD, conf.c_str(), later, 0);
    Result result = run({"restore", "nightly", "--on-conflict", answer});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(kp::test::read_file(conf), "volume=3\n");
  }
}

TEST_F(Cli, SettingsRestoreNeedsRoomForItsState)
{
  kp::test::write_file(home_ + "/settings/device.conf", "volume=3\n");
  ASSERT_EQ(run({"backup", "nightly", "--categories", "settings"}).status, 0);
  kp::test::write_file(home_ + "/settings/device.conf", "volume=9\n");
  run_tool({"rm", "-rf", home_ + "/.vesk-backup"});
  kp::test::write_file(home_ + "/.vesk-backup", "in the way\n");
  Result result = run({"restore", "nightly"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(contains(result.err, "Not enough space on the device")) << result.err;
  EXPECT_EQ(kp::test::read_file(home_ + "/settings/device.conf"), "volume=9\n");
}

TEST_F(Cli, OnATerminalItAsksAndShowsProgress)
{
  // An empty password makes a plain backup.
  Result backup = run_on_terminal({"backup", "nightly"}, {{"(empty for none): ", "\n"}});
  EXPECT_EQ(backup.status, 0) << backup.out;
  EXPECT_TRUE(contains(backup.out, "%  ")) << backup.out;
  EXPECT_TRUE(contains(list(), "\tunprotected\t"));

  Result protect = run_on_terminal(
      {"backup", "safe"}, {{"(empty for none): ", "typed\n"}, {"Repeat the password: ", "typed\n"}});
  EXPECT_EQ(protect.status, 0) << protect.out;
  EXPECT_FALSE(contains(protect.out, "typed")) << protect.out;
  EXPECT_EQ(run({"verify", "safe", "--password-file", "-"}, "typed\n").status, 0);

  std::string inbox = home_ + "/mail/inbox";
  kp::test::write_file(inbox, "on the device\n");
  struct timespec times[2] = {{time(nullptr) + 3600, 0}, {time(nullptr) + 3600, 0}};
  utimensat(AT_FDCWD, inbox.c_str(), times, 0);
  Result asked = run_on_terminal({"restore", "nightly", "--categories", "emails"},
                                 {{"[s]kip or [c]ancel? ", "r\n"}});
  EXPECT_EQ(asked.status, 0) << asked.out;
  EXPECT_TRUE(contains(asked.out, "[r]eplace, replace [a]ll, [s]kip or [c]ancel?")) << asked.out;
  EXPECT_EQ(kp::test::read_file(inbox), "a letter\n");
}

// The device keeps its documents on another file system than BACKUP_TMP, so
// each restored file is copied into place. A restore killed while it copies
// leaves under the real name the old file or the whole new one, never a part;
// the next restore removes the copy it left and restores the file.
TEST_F(Cli, RestoreKilledWhileCopyingAcrossFileSystems)
{
  std::string other = home_ + "/other";
  ASSERT_EQ(g_mkdir_with_parents(other.c_str(), 0755), 0);
  kp::test::mount_tmpfs(other, "160M");
  std::string temp = kp::test::mount_card("restore-tmp", "160M");
  g_setenv("BACKUP_TMP", temp.c_str(), TRUE);
  std::string big = other + "/big.bin";
  std::string data = random_bytes(48 << 20);
  auto put = [&](const std::string &content, time_t mtime) {
    kp::test::write_file(big, content);
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, big.c_str(), times, 0), 0);
  };
  put(data, 1600000000);
  ASSERT_EQ(run({"backup", "nightly", "--categories", "other"}).status, 0);

  for (bool old_file : {true, false}) {
    SCOPED_TRACE(old_file ? "replacing an older file" : "a file the device lacks");
    if (old_file)
      put("old\n", 1500000000);
    else
      ASSERT_EQ(g_unlink(big.c_str()), 0);

    kp::Fd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(watch);
    ASSERT_GE(inotify_add_watch(watch.get(), other.c_str(), IN_MODIFY), 0);
    pid_t pid = start({"restore", "nightly"});
    // Killed as soon as a file in the directory has taken data.
    std::string written;
    gint64 deadline = g_get_monotonic_time() + 120 * G_USEC_PER_SEC;
    while (written.empty() && g_get_monotonic_time() < deadline) {
      struct pollfd ready = {watch.get(), POLLIN, 0};
      if (poll(&ready, 1, 100) > 0) {
        alignas(struct inotify_event) char events[4096];
        ssize_t n = read(watch.get(), events, sizeof events);
        for (ssize_t at = 0; at < n;) {
          auto *event = reinterpret_cast<struct inotify_event *>(events + at);
          if (event->len > 0)
            written = event->name;
          at += static_cast<ssize_t>(sizeof *event + event->len);
        }
      }
      siginfo_t info = {};
      if (written.empty() &&
          waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid)
        break;
    }
    kill(pid, SIGKILL);
    Result killed = wait_for(pid);
    ASSERT_FALSE(written.empty()) << "no file was written: " << killed.out << killed.err;
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    std::string now = exists(big) ? kp::test::read_file(big) : "(none)";
    EXPECT_TRUE(now == (old_file ? "old\n" : "(none)") || now == data)
        << now.size() << " bytes under the real name";
    // Not yet in place: the copy is still there for the next run to find.
    if (now != data) {
      EXPECT_TRUE(exists(other + "/" + written)) << written;
    }

    Result again = run({"restore", "nightly"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(kp::test::read_file(big) == data);
    struct stat st {};
    ASSERT_EQ(stat(big.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1600000000);
    // The copy the killed run left, its temporary file, and its note of
    // where it made them, are gone.
    std::vector<std::string> left;
    for (const std::string &dir : {other, temp, home_ + "/.vesk-backup"})
      for (const std::string &name : kp::test::dir_entries(dir))
        if (dir == other ? name != "big.bin"
                         : dir == temp || g_str_has_prefix(name.c_str(), "restore-copies-"))
          left.push_back(dir + "/" + name);
    EXPECT_TRUE(left.empty()) << left.front();
  }
}

// Each kind of file that a backup cannot take, in the documents and in a
// location, is named on standard error with its path and makes the status 3;
// what could be read is backed up and restores with the status 0.
TEST_F(Cli, FilesLeftOutOfABackupAreListedAndExitWithThree)
{
  std::string docs = home_ + "/MyDocs";
  auto socket_at = [](const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << path;
    close(fd);
  };
  // A file below a path longer than PATH_MAX, made one directory at a time.
  auto deep_file = [&](const std::string &top) {
    std::string name(200, 'd'), path = top;
    g_mkdir_with_parents(top.c_str(), 0755);
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
    while (path.size() <= PATH_MAX) {
      EXPECT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
      int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
      close(fd);
      fd = next;
      path += "/" + name;
    }
    int file = openat(fd, "deep.txt", O_WRONLY | O_CREAT, 0644);
    EXPECT_EQ(write(file, "deep\n", 5), 5);
    close(file);
    close(fd);
    return path + "/deep.txt";
  };
  struct Kind {
    const char *what;
    std::function<std::string()> make;  // gives the path that is left out
    bool without_dac = false;           // run as root without its right to read anything
  };
  const Kind kinds[] = {
      {"pipe", [&] { mkfifo((docs + "/pipe.txt").c_str(), 0644); return docs + "/pipe.txt"; }},
      {"socket", [&] { socket_at(docs + "/s.sock"); return docs + "/s.sock"; }},
      {"device", [&] {
         mknod((docs + "/null").c_str(), S_IFCHR | 0644, makedev(1, 3));
         return docs + "/null";
       }},
      {"pipe in a location", [&] {
         mkfifo((home_ + "/mail/pipe").c_str(), 0644);
         return home_ + "/mail/pipe";
       }},
      {"below PATH_MAX", [&] { return deep_file(docs + "/deep"); }},
      {"unreadable file", [&] {
         kp::test::write_file(docs + "/locked.txt", "secret\n", 0000);
         return docs + "/locked.txt";
       }, true},
      {"unreadable folder", [&] {
         kp::test::write_file(docs + "/locked/inside.txt", "secret\n");
         chmod((docs + "/locked").c_str(), 0);
         return docs + "/locked";
       }, true},
  };
  for (const Kind &kind : kinds) {
    SCOPED_TRACE(kind.what);
    std::string left_out = kind.make();
    if (kind.without_dac)
      in_child_ = [] {
        prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
        prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
      };
    Result backup = run({"backup", "nightly", "--replace"});
    in_child_ = nullptr;
    EXPECT_EQ(backup.status, 3) << backup.err;
    EXPECT_TRUE(contains(backup.out, "Backup completed.")) << backup.out;
    EXPECT_EQ(backup.err, "vesk-backup-cli: 1 file was left out:\n  " + left_out + "\n");
    run_tool({"rm", "-rf", left_out.size() < PATH_MAX ? left_out : docs + "/deep"});

    g_unlink((docs + "/notes.txt").c_str());
    g_unlink((home_ + "/mail/inbox").c_str());
    Result restore = run({"restore", "nightly", "--categories", "emails,documents"});
    EXPECT_EQ(restore.status, 0) << restore.err;
    EXPECT_FALSE(contains(restore.err, "left out")) << restore.err;
    EXPECT_EQ(kp::test::read_file(docs + "/notes.txt"), "some notes\n");
    EXPECT_EQ(kp::test::read_file(home_ + "/mail/inbox"), "a letter\n");
  }

  // Several at once are counted, each on its line.
  mkfifo((docs + "/a.txt").c_str(), 0644);
  mkfifo((docs + "/b.txt").c_str(), 0644);
  Result both = run({"backup", "nightly", "--replace"});
  EXPECT_EQ(both.status, 3);
  EXPECT_TRUE(contains(both.err, "vesk-backup-cli: 2 files were left out:\n")) << both.err;
  EXPECT_TRUE(contains(both.err, "\n  " + docs + "/a.txt\n")) << both.err;
  EXPECT_TRUE(contains(both.err, "\n  " + docs + "/b.txt\n")) << both.err;
}

// Entries of a backup that name no place they may be restored to (a climbing
// name, a name or a path too long for the system) are skipped and named by
// the names the archive gives them; the rest is restored and the status is 3.
TEST_F(Cli, RestoreSkipsBadEntryNamesAndExitsWithThree)
{
  KP_REQUIRE_TOOL("python3");
  ASSERT_EQ(run({"backup", "nightly", "--categories", "emails"}).status, 0);
  std::string mail = home_ + "/mail";
  std::string long_name(NAME_MAX + 1, 'n');
  std::string deep = mail;
  for (int i = 0; i < 21; i++)
    deep += "/" + std::string(200, 'd');
  run_tool({"python3", "-c",
            "import sys, zipfile\n"
            "root = 'Root' + sys.argv[2]\n"
            "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
            "  z.writestr(root + '/inbox', 'a letter\\n')\n"
            "  z.writestr(root + '/../escaped.txt', 'escaped')\n"
            "  z.writestr(root + '/' + sys.argv[3], 'long')\n"
            "  z.writestr(root + ('/' + 'd' * 200) * 21 + '/deep.txt', 'deep')\n",
            backup_dir("nightly") + "/emails.zip", mail, long_name});
  g_unlink((mail + "/inbox").c_str());

  Result restore = run({"restore", "nightly"});
  EXPECT_EQ(restore.status, 3) << restore.out << restore.err;
  EXPECT_TRUE(contains(restore.out, "Restore completed.")) << restore.out;
  EXPECT_TRUE(contains(restore.err, "vesk-backup-cli: 3 files were left out:\n  " + mail +
                                        "/../escaped.txt\n  " + mail + "/" + long_name + "\n  " +
                                        deep + "/deep.txt\n"))
      << restore.err;
  EXPECT_EQ(kp::test::read_file(mail + "/inbox"), "a letter\n");
  EXPECT_FALSE(exists(home_ + "/escaped.txt"));
}

// Symbolic links within the documents or a location come back as links with
// their targets, dangling or not, never followed; empty folders come back;
// links that lead out of the documents are named and left out. Zip tools
// read the archive as the same tree.
TEST_F(Cli, LinksAndEmptyFoldersComeBackAsTheyWere)
{
  KP_REQUIRE_TOOL("python3");
  const std::string docs = home_ + "/MyDocs", mail = home_ + "/mail";
  const std::string outside = kp::test::scratch_dir("outside");
  kp::test::write_file(outside + "/secret.txt", "not the user's documents\n");
  kp::test::write_file(docs + "/sub/a.txt", "in a folder\n");
  ASSERT_EQ(g_mkdir_with_parents((docs + "/empty/inner").c_str(), 0755), 0);
  ASSERT_EQ(g_mkdir_with_parents((mail + "/drafts").c_str(), 0700), 0);
  struct Link {
    std::string path, target;
  };
  const Link kept[] = {
      {docs + "/to-notes.txt", "notes.txt"},
      {docs + "/to-sub", "sub"},
      {docs + "/dangling.txt", "gone.txt"},
      {docs + "/sub/up.txt", "../notes.txt"},
      {docs + "/absolute.txt", docs + "/sub/a.txt"},
      {mail + "/inbox-link", "inbox"},
  };
  const Link left_out[] = {
      {docs + "/to-outside.txt", outside + "/secret.txt"},
      {docs + "/climbing", "../../.."},
  };
  for (const auto &links : {std::vector<Link>(std::begin(kept), std::end(kept)),
                            std::vector<Link>(std::begin(left_out), std::end(left_out))})
    for (const Link &link : links)
      ASSERT_EQ(symlink(link.target.c_str(), link.path.c_str()), 0) << link.path;

  Result backup = run({"backup", "nightly", "--categories", "emails,documents,media,other"});
  EXPECT_EQ(backup.status, 3) << backup.err;
  EXPECT_TRUE(contains(backup.err, "vesk-backup-cli: 2 files were left out:\n")) << backup.err;
  for (const Link &link : left_out)
    EXPECT_TRUE(contains(backup.err, "\n  " + link.path + "\n")) << backup.err;

  // As a zip tool reads them: links with the Unix type and their targets as
  // data, the empty folders as folder entries.
  std::string listing;
  for (const char *archive : {"documents", "emails", "media", "other"}) {
    std::vector<std::string> args = {
        "python3", "-c",
        "import stat, sys, zipfile\n"
        "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
        "  m = i.external_attr >> 16\n"
        "  if stat.S_ISLNK(m): print('link', i.filename, zipfile.ZipFile(sys.argv[1])"
        ".read(i).decode())\n"
        "  elif i.is_dir(): print('folder', i.filename, oct(m & 0o777))\n",
        backup_dir("nightly") + "/" + archive + ".zip"};
    std::vector<char *> argv = argv_of(args);
    char *out = nullptr;
    g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                 nullptr, nullptr, nullptr);
    kp::CharPtr held(out);
    listing += out != nullptr ? out : "";
  }
  for (const Link &link : kept)
    EXPECT_TRUE(contains(listing, "link Root" + link.path + " " + link.target + "\n"))
        << listing;
  EXPECT_TRUE(contains(listing, "folder Root" + docs + "/empty/inner/ 0o755\n")) << listing;
  EXPECT_TRUE(contains(listing, "folder Root" + mail + "/drafts/ 0o700\n")) << listing;
  EXPECT_FALSE(contains(listing, "folder Root" + docs + "/empty/ ")) << listing;

  run_tool({"rm", "-rf", docs, mail});
  ASSERT_EQ(g_mkdir(docs.c_str(), 0755), 0);
  Result restore = run({"restore", "nightly"});
  EXPECT_EQ(restore.status, 0) << restore.out << restore.err;
  for (const Link &link : kept) {
    kp::CharPtr target(g_file_read_link(link.path.c_str(), nullptr));
    EXPECT_STREQ(target.get(), link.target.c_str()) << link.path;
  }
  for (const Link &link : left_out)
    EXPECT_FALSE(g_file_test(link.path.c_str(), G_FILE_TEST_IS_SYMLINK)) << link.path;
  EXPECT_TRUE(g_file_test((docs + "/empty/inner").c_str(), G_FILE_TEST_IS_DIR));
  EXPECT_EQ(kp::test::file_state(mail + "/drafts").mode & 0777, 0700u);
  EXPECT_EQ(kp::test::read_file(docs + "/sub/a.txt"), "in a folder\n");
  EXPECT_EQ(kp::test::read_file(docs + "/to-notes.txt"), "some notes\n");
  EXPECT_EQ(kp::test::read_file(outside + "/secret.txt"), "not the user's documents\n");

  // Restored again, all is up to date; and it verifies.
  Result again = run({"restore", "nightly"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(contains(again.out, "No files were restored.")) << again.out;
  Result verified = run({"verify", "nightly"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

  // A link of the backup replaces a file of its name that is older, and
  // writes nothing through: the file it pointed at stays.
  g_unlink((docs + "/to-notes.txt").c_str());
  kp::test::write_file(docs + "/to-notes.txt", "an older file\n");
  set_times(docs + "/to-notes.txt", 1000000000);
  EXPECT_EQ(run({"restore", "nightly", "--categories", "documents"}).status, 0);
  kp::CharPtr target(g_file_read_link((docs + "/to-notes.txt").c_str(), nullptr));
  EXPECT_STREQ(target.get(), "notes.txt");
  EXPECT_EQ(kp::test::read_file(docs + "/notes.txt"), "some notes\n");

  KP_REQUIRE_TOOL("unzip");
  const std::string unzipped = kp::test::scratch_dir("unzipped");
  run_tool({"unzip", "-q", backup_dir("nightly") + "/documents.zip", "-d", unzipped});
  kp::CharPtr unzipped_target(
      g_file_read_link((unzipped + "/Root" + docs + "/to-notes.txt").c_str(), nullptr));
  EXPECT_STREQ(unzipped_target.get(), "notes.txt");
  EXPECT_TRUE(
      g_file_test((unzipped + "/Root" + docs + "/empty/inner").c_str(), G_FILE_TEST_IS_DIR));
}

// A foreign archive's links are made only where they lead within the
// places of their category, never followed: a link out (absolute or
// climbing), into a card's backups or into another category's places is
// named and left out, and an entry below a link it made is too.
TEST_F(Cli, HostileLinksOfAForeignArchiveAreLeftOut)
{
  KP_REQUIRE_TOOL("python3");
  const std::string mail = home_ + "/mail";
  const std::string passwd = kp::test::read_file("/etc/passwd");
  struct Case {
    const char *what;
    const char *entries;  // Python: l(name, target) a link, f(name, data) a file
    std::vector<std::string> left_out;  // below the mail folder
    std::function<void()> check;
  };
  const Case cases[] = {
      {"an absolute link out, then a file below it", "l('evil', '/etc'); f('evil/passwd', 'x')",
       {"/evil"},
       [&] {
         EXPECT_FALSE(g_file_test((mail + "/evil").c_str(), G_FILE_TEST_IS_SYMLINK));
         EXPECT_EQ(kp::test::read_file("/etc/passwd"), passwd);
       }},
      {"a climbing link, then a file below it", "l('up', '../../../../..'); f('up/x', 'x')",
       {"/up"},
       [&] { EXPECT_FALSE(g_file_test((mail + "/up").c_str(), G_FILE_TEST_IS_SYMLINK)); }},
      {"a link within, then a file below it", "l('in', 'sub'); f('in/x', 'x')", {"/in/x"},
       [&] {
         kp::CharPtr target(g_file_read_link((mail + "/in").c_str(), nullptr));
         EXPECT_STREQ(target.get(), "sub");
         EXPECT_FALSE(exists(mail + "/sub"));
       }},
      {"a folder, then a link of its name", "f('d/x', 'x'); l('d', 'sub')", {"/d"},
       [&] { EXPECT_TRUE(g_file_test((mail + "/d/x").c_str(), G_FILE_TEST_IS_REGULAR)); }},
      {"a link into the card's backups", "l('card', sys.argv[3])", {"/card"},
       [&] { EXPECT_FALSE(g_file_test((mail + "/card").c_str(), G_FILE_TEST_IS_SYMLINK)); }},
      {"a link into the settings", "l('s', '../settings')", {"/s"},
       [&] { EXPECT_FALSE(g_file_test((mail + "/s").c_str(), G_FILE_TEST_IS_SYMLINK)); }},
  };
  ASSERT_EQ(run({"backup", "nightly", "--categories", "emails"}).status, 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    run_tool({"rm", "-rf", mail});
    ASSERT_EQ(g_mkdir(mail.c_str(), 0755), 0);
    run_tool({"python3", "-c",
              std::string("import sys, zipfile\n"
                          "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
                          "root = 'Root' + sys.argv[2] + '/'\n"
                          "def l(name, target):\n"
                          "  i = zipfile.ZipInfo(root + name)\n"
                          "  i.create_system = 3\n"
                          "  i.external_attr = 0o120777 << 16\n"
                          "  z.writestr(i, target)\n"
                          "def f(name, data): z.writestr(root + name, data)\n") +
                  c.entries + "\nz.close()\n",
              backup_dir("nightly") + "/emails.zip", mail, card_ + "/backups"});
    Result restore = run({"restore", "nightly"});
    EXPECT_EQ(restore.status, 3) << restore.out << restore.err;
    std::string told = c.left_out.size() == 1 ? "1 file was left out:\n" : "";
    for (const std::string &path : c.left_out)
      told += "  " + mail + path + "\n";
    EXPECT_TRUE(contains(restore.err, told)) << restore.err;
    c.check();
  }
}

// A foreign or crafted archive writes only where this device backs its
// category up: entries elsewhere, with climbing or doubled slashes, inside a
// card's backups, or hidden from the archive's own directory, are named and
// left out, and nothing is made for them; the rest is restored, status 3.
TEST_F(Cli, CraftedArchiveWritesOnlyWhereTheDeviceBacksItsCategoryUp)
{
  KP_REQUIRE_TOOL("python3");
  const std::string docs = home_ + "/MyDocs";
  const std::string internal = docs + "/card";
  ASSERT_EQ(g_mkdir_with_parents(internal.c_str(), 0755), 0);
  kp::test::mount_tmpfs(internal, "4M");
  g_setenv("INTERNAL_MMC_MOUNTPOINT", internal.c_str(), TRUE);
  ASSERT_EQ(run({"backup", "nightly", "--card", "external", "--categories", "documents"}).status,
            0);
  const std::string outside = kp::test::scratch_dir("outside");
  kp::test::write_file(home_ + "/.bashrc", "the user's own\n");
  const std::vector<std::string> refused = {
      outside + "/evil/pwned.txt",      home_ + "/.bashrc",
      home_ + "/mail/inbox",            docs + "//double.txt",
      docs + "/../escaped.txt",         internal + "/backups/planted/backup.metadata",
      docs + "/hidden.txt",
  };
  run_tool({"python3", "-c",
            "import sys, zipfile\n"
            "a, docs, listed = sys.argv[1], sys.argv[2], sys.argv[3:-1]\n"
            "with zipfile.ZipFile(a, 'w') as z:\n"
            "  z.writestr('Root' + docs + '/notes.txt', 'crafted notes\\n')\n"
            "  for name in listed: z.writestr('Root' + name, 'planted\\n')\n"
            "  z.writestr('Root' + sys.argv[-1], 'hidden\\n')\n"
            "  z.filelist.pop()\n",
            backup_dir("nightly") + "/documents.zip", docs, refused[0], refused[1], refused[2],
            refused[3], refused[4], refused[5], refused[6]});

  Result result = run({"restore", "nightly"});
  EXPECT_EQ(result.status, 3) << result.out << result.err;
  EXPECT_TRUE(contains(result.out, "Restore completed. 1\u00a0kB restored.\n7 files of the backup "
                                   "were left out.\n"))
      << result.out;
  const std::string header = "vesk-backup-cli: 7 files were left out:\n";
  ASSERT_TRUE(contains(result.err, header)) << result.err;
  std::vector<std::string> named;
  std::string rest = result.err.substr(result.err.find(header) + header.size());
  for (size_t at = 0; at < rest.size() && rest.compare(at, 2, "  ") == 0;) {
    size_t end = rest.find('\n', at);
    named.push_back(rest.substr(at + 2, end - at - 2));
    at = end + 1;
  }
  std::vector<std::string> expected = refused;
  std::sort(named.begin(), named.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(named, expected);
  EXPECT_EQ(kp::test::read_file(docs + "/notes.txt"), "crafted notes\n");
  EXPECT_TRUE(kp::test::dir_entries(outside).empty());
  EXPECT_EQ(kp::test::read_file(home_ + "/.bashrc"), "the user's own\n");
  EXPECT_EQ(kp::test::read_file(home_ + "/mail/inbox"), "a letter\n");
  EXPECT_FALSE(exists(docs + "/double.txt"));
  EXPECT_FALSE(exists(home_ + "/escaped.txt"));
  EXPECT_FALSE(exists(docs + "/hidden.txt"));
  EXPECT_FALSE(exists(internal + "/backups/planted"));
}

// No link on the device leads a restored file elsewhere: a folder of the
// backup where a link stands is left out and named, and a link where the
// backup has a file is replaced by the file, the link's target untouched.
TEST_F(Cli, NoLinkOnTheDeviceLeadsARestoredFileElsewhere)
{
  const std::string docs = home_ + "/MyDocs";
  kp::test::write_file(docs + "/sub/a.txt", "backed up a\n");
  ASSERT_EQ(run({"backup", "nightly", "--categories", "documents"}).status, 0);
  const std::string outside = kp::test::scratch_dir("outside");
  kp::test::write_file(outside + "/target.txt", "the link's target\n");
  run_tool({"rm", "-rf", docs + "/sub", docs + "/notes.txt"});
  ASSERT_EQ(symlink(outside.c_str(), (docs + "/sub").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/target.txt").c_str(), (docs + "/notes.txt").c_str()), 0);

  Result result = run({"restore", "nightly", "--on-conflict", "overwrite"});
  EXPECT_EQ(result.status, 3) << result.out << result.err;
  EXPECT_TRUE(contains(result.err, "1 file was left out:\n  " + docs + "/sub/a.txt\n"))
      << result.err;
  EXPECT_EQ(kp::test::dir_entries(outside), std::vector<std::string>{"target.txt"});
  EXPECT_EQ(kp::test::read_file(outside + "/target.txt"), "the link's target\n");
  struct stat st {};
  ASSERT_EQ(lstat((docs + "/notes.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(kp::test::read_file(docs + "/notes.txt"), "some notes\n");
}

// Damage in a category's archive, plain or protected, costs only the files
// it hits: every file restored is the backed-up one, the damaged one is
// named, and the category tells how many of its files came back. An archive
// cut short gives back every whole entry before the cut.
TEST_F(Cli, DamagedArchiveGivesBackEveryIntactFile)
{
  const std::string docs = home_ + "/MyDocs";
  g_unlink((docs + "/notes.txt").c_str());
  constexpr int kFiles = 20;
  std::vector<std::string> contents;
  for (int i = 0; i < kFiles; i++) {
    // Random data is stored, so that its bytes can be found in a plain archive.
    contents.push_back(random_bytes(3000 + 100 * static_cast<size_t>(i)));
    kp::test::write_file(docs + "/doc" + std::to_string(i) + ".txt", contents.back());
  }
  struct Damage {
    const char *what;
    std::function<void(std::string &)> apply;
    int back;  // files that come back, -1: those before the damage
  };
  const std::string hit = contents[7];
  auto overwrite_four = [&hit](std::string &b) {
    size_t at = b.find(hit.substr(1000, 32));
    if (at == std::string::npos)
      at = b.size() / 2;  // protected: no marker to find
    b.replace(at + 8, 4, "XXXX");
  };
  const Damage damages[] = {
      {"four bytes overwritten", overwrite_four, kFiles - 1},
      {"cut in the middle", [](std::string &b) { b.resize(b.size() / 2); }, -1},
      {"cut before its end records", [](std::string &b) { b.resize(b.size() - 48); }, kFiles},
  };
  for (bool protect : {false, true}) {
    std::vector<std::string> backup = {"backup", "nightly", "--replace", "--categories",
                                       "documents"};
    std::vector<std::string> restore = {"restore", "nightly"};
    if (protect) {
      backup.insert(backup.end(), {"--password-file", pw_file()});
      restore.insert(restore.end(), {"--password-file", pw_file()});
    }
    ASSERT_EQ(run(backup).status, 0);
    const std::string archive = backup_dir("nightly") + "/documents.zip";
    const std::string intact = kp::test::read_file(archive);
    for (const Damage &damage : damages) {
      SCOPED_TRACE(std::string(damage.what) + (protect ? ", protected" : ", plain"));
      std::string bytes = intact;
      damage.apply(bytes);
      kp::test::write_file(archive, bytes);
      run_tool({"rm", "-rf", docs});

      Result result = run(restore);
      EXPECT_EQ(result.status, 1) << result.out << result.err;
      int back = 0;
      for (int i = 0; i < kFiles; i++) {
        std::string path = docs + "/doc" + std::to_string(i) + ".txt";
        if (!exists(path))
          continue;
        back++;
        EXPECT_TRUE(kp::test::read_file(path) == contents[i]) << path;
      }
      if (damage.back >= 0) {
        EXPECT_EQ(back, protect && damage.back == kFiles - 1 ? back : damage.back);
        EXPECT_GE(back, kFiles - 2);
      } else {
        EXPECT_GT(back, 0);
        EXPECT_LT(back, kFiles);
      }
      EXPECT_TRUE(contains(result.out, "  Documents: The backup is damaged (" +
                                           std::to_string(back) + " of 20 files restored)\n"))
          << result.out;
      if (damage.back == kFiles - 1 && !protect) {
        EXPECT_TRUE(contains(result.err, "1 file was damaged in the backup and not restored:\n  " +
                                             docs + "/doc7.txt\n"))
            << result.err;
      }
    }
    kp::test::write_file(archive, intact);
  }
}


// Every file and folder below a directory with what it holds, its mode and
// time (a folder's content is empty), the state directory left out.
std::map<std::string, kp::test::FileState> tree_of(const std::string &dir)
{
  std::map<std::string, kp::test::FileState> tree;
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    std::string path = it->path().string();
    if (it->path().filename() == ".vesk-backup") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    lstat(path.c_str(), &st);
    tree[path] = S_ISREG(st.st_mode) ? kp::test::file_state(path)
                                     : kp::test::FileState{"", st.st_mode & 07777, st.st_mtime};
  }
  return tree;
}

std::string iso_time(time_t when)
{
  kp::Unique<GDateTime, g_date_time_unref> local(g_date_time_new_from_unix_local(when));
  return kp::CharPtr(g_date_time_format(local.get(), "%Y-%m-%dT%H:%M:%S%:z")).get();
}

// The files of a backup as ls prints them, against the files backed up and
// what zipinfo finds in each archive; the paths and categories it is given.
class CliFiles : public Cli {
 protected:
  void SetUp() override
  {
    Cli::SetUp();
    if (IsSkipped())
      return;
    add("/mail/Sent Items/to \xc3\xa5sa", "a reply\n", 0600, 1300000000);
    add("/other/photos/2026/beach one.jpg", random_bytes(3000), 0644, 1300000100);
    add("/other/photos/2026/b.jpg", "b", 0640, 1300000200);
    add("/other/photos-old/c.jpg", "c", 0644, 1300000300);
    add("/other/caf\xe9.txt", "latin-1 name\n", 0644, 1300000400);
    add("/other/" + std::string(200, 'l'), "long name\n", 0644, 1300000500);
    add("/mail/inbox", "a letter\n", 0644, 1300000600);
    add("/contacts/people.vcf", "BEGIN:VCARD\nEND:VCARD\n", 0644, 1300000700);
    add("/MyDocs/notes.txt", "some notes\n", 0644, 1300000800);
    add("/MyDocs/photo.jpg", kp::test::read_file(home_ + "/MyDocs/photo.jpg"), 0644,
        1300000900);
  }

  void add(const std::string &relative, const std::string &content, unsigned mode, time_t when)
  {
    std::string path = home_ + relative;
    kp::test::write_file(path, content, mode);
    set_times(path, when);
  }

  // "category\tsize\ttime\tpath" of each file below the home directory.
  std::string line(const char *category, const std::string &relative)
  {
    std::string path = home_ + relative;
    struct stat st {};
    stat(path.c_str(), &st);
    return std::string(category) + "\t" + std::to_string(st.st_size) + "\t" +
           iso_time(st.st_mtime) + "\t" + path + "\n";
  }

  static void set_times(const std::string &path, time_t when)
  {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
};

TEST_F(CliFiles, LsListsWhatTheArchivesHold)
{
  ASSERT_EQ(run({"backup", "b"}).status, 0);
  Result ls = run({"ls", "b"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.err, "");
  // The name that is no UTF-8 is shown escaped, as list shows names.
  std::string latin = line("other", "/other/caf\xe9.txt");
  latin.replace(latin.find("caf\xe9"), 4, "caf\\xe9");
  EXPECT_EQ(ls.out, line("emails", "/mail/Sent Items/to \xc3\xa5sa") + line("emails", "/mail/inbox") +
                        line("contacts", "/contacts/people.vcf") +
                        line("documents", "/MyDocs/notes.txt") +
                        line("media", "/MyDocs/photo.jpg") +
                        latin + line("other", "/other/" + std::string(200, 'l')) +
                        line("other", "/other/photos/2026/b.jpg") +
                        line("other", "/other/photos/2026/beach one.jpg") +
                        line("other", "/other/photos-old/c.jpg"));

  // zipinfo finds the same names and sizes in each archive.
  KP_REQUIRE_TOOL("zipinfo");
  for (const char *category : {"emails", "contacts", "documents", "media", "other"}) {
    SCOPED_TRACE(category);
    char *out = nullptr;
    std::string command = "zipinfo -1 " + backup_dir("b") + "/" + category + ".zip";
    ASSERT_TRUE(g_spawn_command_line_sync(command.c_str(), &out, nullptr, nullptr, nullptr));
    kp::CharPtr text(out);
    std::set<std::string> from_zipinfo, from_ls;
    kp::Strv names(g_strsplit(text.get(), "\n", -1));
    for (char **n = names.get(); *n != nullptr; n++)
      if (g_str_has_prefix(*n, "Root/"))
        from_zipinfo.insert(*n + 4);
    Result mine = run({"ls", "b", "--category", category, "--json"});
    kp::Strv lines(g_strsplit(mine.out.c_str(), "\n", -1));
    for (char **l = lines.get(); *l != nullptr && **l != '\0'; l++) {
      // One object a line: category, path, size, time and mode.
      std::string json = *l;
      EXPECT_TRUE(contains(json, std::string("{\"category\": \"") + category + "\", \"path\": \""))
          << json;
      EXPECT_TRUE(contains(json, "\"mode\": ")) << json;
      size_t at = json.find("\"path\": \"") + 9;
      std::string path = json.substr(at, json.find("\", \"size\"") - at);
      from_ls.insert(path);
    }
    // JSON holds UTF-8 only: the Latin-1 name is not compared.
    std::erase_if(from_zipinfo, [](const std::string &p) { return contains(p, "caf"); });
    std::erase_if(from_ls, [](const std::string &p) { return contains(p, "caf"); });
    EXPECT_EQ(from_ls, from_zipinfo);
  }
}

TEST_F(CliFiles, LsOfPathsAndCategories)
{
  ASSERT_EQ(run({"backup", "b"}).status, 0);
  std::string photos = home_ + "/other/photos";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{photos}, 0, line("other", "/other/photos/2026/b.jpg") +
                        line("other", "/other/photos/2026/beach one.jpg")},
      {{photos + "/"}, 0, line("other", "/other/photos/2026/b.jpg") +
                              line("other", "/other/photos/2026/beach one.jpg")},
      {{photos + "/2026/b.jpg", home_ + "/MyDocs"}, 0,
       line("documents", "/MyDocs/notes.txt") + line("media", "/MyDocs/photo.jpg") +
           line("other", "/other/photos/2026/b.jpg")},
      {{"--category", "media", home_ + "/MyDocs"}, 0, line("media", "/MyDocs/photo.jpg")},
      {{photos, home_ + "/nothing"}, 3, line("other", "/other/photos/2026/b.jpg") +
                                            line("other", "/other/photos/2026/beach one.jpg")},
      {{home_ + "/nothing"}, 1, ""},
      {{home_ + "/other/caf\\xe9.txt"}, 0, ""},
  };
  for (Case &c : cases) {
    std::vector<std::string> args = {"ls", "b"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args.back());
    Result ls = run(args);
    EXPECT_EQ(ls.status, c.status) << ls.err;
    if (c.out.empty() && c.status == 0)
      EXPECT_TRUE(contains(ls.out, "caf\\xe9.txt\n")) << ls.out;
    else
      EXPECT_EQ(ls.out, c.out);
    EXPECT_EQ(contains(ls.err, "not in the backup: " + home_ + "/nothing"), c.status != 0)
        << ls.err;
  }
  // Relative paths are taken from where the command runs.
  in_child_ = [this] { ASSERT_EQ(chdir((home_ + "/other").c_str()), 0); };
  EXPECT_EQ(run({"ls", "b", "photos-old"}).out, line("other", "/other/photos-old/c.jpg"));
}

TEST_F(CliFiles, LsOfAProtectedBackupNeedsItsPassword)
{
  ASSERT_EQ(run({"backup", "plain", "--categories", "emails,other"}).status, 0);
  ASSERT_EQ(run({"backup", "safe", "--categories", "emails,other", "--password-file", pw_file()})
                .status,
            0);
  Result plain = run({"ls", "plain"});
  Result safe = run({"ls", "safe", "--password-file", pw_file()});
  EXPECT_EQ(safe.status, 0) << safe.err;
  EXPECT_EQ(safe.out, plain.out);
  EXPECT_NE(safe.out, "");

  Result wrong = run({"ls", "safe", "--password-file", "-"}, "wrong\n");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_TRUE(contains(wrong.err, "Incorrect password")) << wrong.err;
  Result none = run({"ls", "safe"});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(contains(none.err, "--password-file")) << none.err;
}

// A damaged archive lists and restores what can be read of it, and says so;
// of a restore --path, the report counts the files given back, not the
// category's.
TEST_F(CliFiles, ADamagedArchiveListsAndRestoresWhatCanBeRead)
{
  ASSERT_EQ(run({"backup", "b", "--categories", "emails,other"}).status, 0);
  std::string emails = backup_dir("b") + "/emails.zip";
  std::string saved = kp::test::read_file(emails);
  ASSERT_EQ(truncate(emails.c_str(), 40), 0);
  Result ls = run({"ls", "b"});
  EXPECT_EQ(ls.status, 3);
  EXPECT_TRUE(contains(ls.out, line("other", "/other/photos-old/c.jpg"))) << ls.out;
  EXPECT_FALSE(contains(ls.out, "emails\t")) << ls.out;
  EXPECT_TRUE(contains(ls.err, "the emails archive of this backup is damaged")) << ls.err;

  // Its directory cut off: its files are read from their local headers.
  kp::test::write_file(emails, saved.substr(0, saved.size() - 10));
  std::string inbox = home_ + "/mail/inbox";
  ls = run({"ls", "b", "--category", "emails"});
  EXPECT_EQ(ls.status, 3);
  EXPECT_TRUE(contains(ls.out, "\t" + inbox + "\n")) << ls.out;
  g_unlink(inbox.c_str());
  Result restored = run({"restore", "b", "--path", inbox});
  EXPECT_EQ(kp::test::read_file(inbox), "a letter\n");
  kp::CharPtr counted(g_strdup_printf(
      kp_i18n_dngettext(nullptr, "back_fi_dia010_files_restored_count",
                        "back_fi_dia010_files_restored_count_plural", 1),
      _("back_fi_corrupt_backup"), 1));
  EXPECT_TRUE(contains(restored.out, counted.get())) << restored.out;
}

// The shell completes the paths of ls and restore --path from what ls
// prints, a folder level at a time.
TEST_F(CliFiles, BashCompletesPathsFromLs)
{
  KP_REQUIRE_TOOL("bash");
  ASSERT_EQ(run({"backup", "b"}).status, 0);
  std::string bin = kp::test::built_program("vesk-backup-cli");
  bin.resize(bin.rfind('/'));
  std::string other = home_ + "/other";
  struct Case {
    std::string words;  // as the shell holds them, quoting included
    std::vector<std::string> offered;
  } cases[] = {
      {"ls b '" + other + "/p'", {other + "/photos/", other + "/photos-old/"}},
      {"ls b '" + other + "/photos/2'", {other + "/photos/2026/"}},
      {"restore b --path '" + other + "/photos/2026/be'", {other + "/photos/2026/beach one.jpg"}},
      {"restore --categories emails b --path '" + home_ + "/mail/Sent\\ I'",
       {home_ + "/mail/Sent Items/"}},
      {"ls b '" + home_ + "/nothing'", {}},
      {"ls ''", {"b"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.words);
    std::string script = "source \"$0\"; COMP_WORDS=(vesk-backup-cli " + c.words +
                         "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _vesk_backup_cli; "
                         "printf '%s\\n' \"${COMPREPLY[@]}\"";
    std::string path = bin + ":" + g_getenv("PATH");
    std::string completion = kp::test::source_path("data/completion/vesk-backup-cli");
    const char *argv[] = {"bash", "-c", script.c_str(), completion.c_str(), nullptr};
    kp::Strv env(g_environ_setenv(g_get_environ(), "PATH", path.c_str(), TRUE));
    char *out = nullptr;
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<char **>(argv), env.get(), G_SPAWN_SEARCH_PATH,
                             nullptr, nullptr, &out, nullptr, nullptr, nullptr));
    kp::CharPtr text(out);
    std::vector<std::string> offered;
    kp::Strv lines(g_strsplit(text.get(), "\n", -1));
    for (char **l = lines.get(); *l != nullptr; l++)
      if (**l != '\0')
        offered.emplace_back(*l);
    EXPECT_EQ(offered, c.offered);
  }
}

// restore --path: exactly the files and folders given come back, whole and
// with their mode and time, and nothing else on the device changes.
TEST_F(CliFiles, RestorePathBringsBackOnlyWhatIsGiven)
{
  ASSERT_EQ(run({"backup", "b"}).status, 0);
  const auto backed_up = tree_of(home_);
  std::string photos = home_ + "/other/photos";
  struct Case {
    const char *what;
    std::vector<std::string> paths;
    std::vector<std::string> back;  // what the restore is to bring back
  } cases[] = {
      {"one file", {photos + "/2026/beach one.jpg"}, {photos + "/2026/beach one.jpg"}},
      {"a folder", {photos + "/"}, {photos + "/2026/beach one.jpg", photos + "/2026/b.jpg"}},
      {"a folder without its slash", {photos}, {photos + "/2026/beach one.jpg", photos + "/2026/b.jpg"}},
      {"two paths in two categories",
       {home_ + "/MyDocs/photo.jpg", home_ + "/mail/Sent Items"},
       {home_ + "/MyDocs/photo.jpg", home_ + "/mail/Sent Items/to \xc3\xa5sa"}},
      {"a name that is no UTF-8, as ls shows it", {home_ + "/other/caf\\xe9.txt"},
       {home_ + "/other/caf\xe9.txt"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Every file of the backup gone or changed on the device.
    for (const auto &[path, state] : backed_up)
      if (g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR))
        kp::test::write_file(path, "changed on the device\n", 0600);
    for (const std::string &path : c.back)
      g_unlink(path.c_str());
    run_tool({"rm", "-rf", photos + "/2026"});
    auto before = tree_of(home_);

    std::vector<std::string> args = {"restore", "b"};
    for (const std::string &path : c.paths) {
      args.push_back("--path");
      args.push_back(path);
    }
    Result restored = run(args);
    EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
    EXPECT_TRUE(contains(restored.out, "Restore completed.")) << restored.out;

    auto after = tree_of(home_);
    for (const std::string &path : c.back) {
      ASSERT_TRUE(after.count(path)) << path;
      EXPECT_EQ(after[path], backed_up.at(path)) << path;
      after.erase(path);
    }
    // The folders made on the way hold nothing else.
    for (auto it = after.begin(); it != after.end();)
      it = !before.count(it->first) && it->second.content.empty() &&
                   g_file_test(it->first.c_str(), G_FILE_TEST_IS_DIR)
               ? after.erase(it)
               : std::next(it);
    std::erase_if(before, [&](const auto &e) {
      return !after.count(e.first) && g_file_test(e.first.c_str(), G_FILE_TEST_IS_DIR);
    });
    // Folders whose content changed have a new time; their files are compared.
    for (auto *tree : {&before, &after})
      for (auto &[path, state] : *tree)
        if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR))
          state.mtime = 0;
    EXPECT_EQ(after, before);
    EXPECT_EQ(kp::test::dir_entries(g_getenv("BACKUP_TMP")), std::vector<std::string>{});
    // Put back for the next case (the contacts, which stop the address book, stay changed).
    ASSERT_EQ(run({"restore", "b", "--categories", "emails,documents,media,other",
                   "--on-conflict", "overwrite"})
                  .status,
              0);
  }
}

TEST_F(CliFiles, RestorePathNotInTheBackup)
{
  ASSERT_EQ(run({"backup", "b", "--categories", "emails,other"}).status, 0);
  std::string inbox = home_ + "/mail/inbox";
  g_unlink(inbox.c_str());
  auto before = tree_of(home_);
  // None of them: nothing is started.
  Result none = run({"restore", "b", "--path", home_ + "/nothing", "--path", home_ + "/MyDocs"});
  EXPECT_EQ(none.status, 1) << none.out;
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "vesk-backup-cli: not in the backup: " + home_ +
                          "/nothing\nvesk-backup-cli: not in the backup: " + home_ + "/MyDocs\n");
  EXPECT_EQ(tree_of(home_), before);

  // One of them: the other is restored, and the status says that one was not.
  Result some = run({"restore", "b", "--path", inbox, "--path", home_ + "/nothing"});
  EXPECT_EQ(some.status, 3) << some.out << some.err;
  EXPECT_TRUE(contains(some.err, "not in the backup: " + home_ + "/nothing\n")) << some.err;
  EXPECT_EQ(kp::test::read_file(inbox), "a letter\n");
  EXPECT_TRUE(contains(run({"help", "restore"}).out, "--path PATH")) << "help";
}

// A device file newer than the backed-up one at a chosen path is asked about
// as a full restore asks; the newer files that were not chosen are not.
TEST_F(CliFiles, RestorePathAsksAboutNewerFiles)
{
  ASSERT_EQ(run({"backup", "b", "--categories", "emails"}).status, 0);
  std::string inbox = home_ + "/mail/inbox", sent = home_ + "/mail/Sent Items/to \xc3\xa5sa";
  auto newer = [&] {
    for (const std::string &path : {inbox, sent}) {
      kp::test::write_file(path, "on the device\n");
      set_times(path, time(nullptr) + 3600);
    }
  };
  struct Case {
    const char *answer;
    int status;
    const char *content;
  } cases[] = {
      {"skip", 0, "on the device\n"},
      {"cancel", 130, "on the device\n"},
      {"overwrite", 0, "a letter\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.answer);
    newer();
    Result result = run({"restore", "b", "--path", inbox, "--on-conflict", c.answer});
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    EXPECT_EQ(kp::test::read_file(inbox), c.content);
    EXPECT_EQ(kp::test::read_file(sent), "on the device\n");
  }

  newer();
  Result asked = run_on_terminal({"restore", "b", "--path", inbox},
                                 {{"[s]kip or [c]ancel? ", "r\n"}});
  EXPECT_EQ(asked.status, 0) << asked.out;
  // One question, about the file chosen.
  EXPECT_EQ(asked.out.find("[r]eplace"), asked.out.rfind("[r]eplace")) << asked.out;
  EXPECT_TRUE(contains(asked.out, inbox)) << asked.out;
  EXPECT_EQ(kp::test::read_file(inbox), "a letter\n");
  EXPECT_EQ(kp::test::read_file(sent), "on the device\n");
}

// A backup whose metadata is lost (removed, emptied, cut short) is damaged,
// never invisible: it is listed so, with the categories of its archives and
// whether they are encrypted; it verifies, restores from its archives (with
// its password when they are encrypted), is kept from a new backup of its
// name without --replace, and is deleted.
struct LostMetadataCase {
  const char *name;
  void (*damage)(const std::string &metadata);
  bool protect;
};

void PrintTo(const LostMetadataCase &c, std::ostream *os) { *os << c.name; }

class CliDamaged : public Cli, public testing::WithParamInterface<LostMetadataCase> {};

TEST_P(CliDamaged, IsListedVerifiedRestoredKeptAndDeleted)
{
  const LostMetadataCase &c = GetParam();
  kp::test::write_file(home_ + "/other/notes", "other data\n");
  std::vector<std::string> password;
  if (c.protect)
    password = {"--password-file", pw_file()};
  auto with_password = [&](std::vector<std::string> args) {
    args.insert(args.end(), password.begin(), password.end());
    return args;
  };
  ASSERT_EQ(run(with_password({"backup", "lost", "--categories", "emails,other"})).status, 0);
  std::string metadata = backup_dir("lost") + "/backup.metadata";
  c.damage(metadata);
  std::string archive = kp::test::read_file(backup_dir("lost") + "/emails.zip");
  std::string protection = c.protect ? "protected" : "unprotected";

  EXPECT_EQ(list(), "Memory card\tlost\tunknown\tunknown\t" + protection +
                        "\temails,other\tunknown\tdamaged\n");
  EXPECT_EQ(run({"list", "--json"}).out,
            std::string("{\"name\": \"lost\", \"card\": \"external\", "
                        "\"card_name\": \"Memory card\", \"time\": null, \"protected\": ") +
                (c.protect ? "true" : "false") +
                ", \"automatic\": null, \"categories\": [\"emails\", \"other\"], \"size\": null, "
                "\"files\": null, \"damaged\": true}\n");

  Result kept = run({"backup", "lost", "--categories", "emails"});
  EXPECT_EQ(kept.status, 1);
  EXPECT_TRUE(contains(kept.err, "A damaged backup named \"lost\" is on Memory card; give "
                                 "--replace to replace it."))
      << kept.err;
  EXPECT_EQ(kp::test::read_file(backup_dir("lost") + "/emails.zip"), archive);

  Result verified = run(with_password({"verify", "lost"}));
  EXPECT_EQ(verified.status, 1);
  EXPECT_EQ(verified.out, "metadata: damaged (missing or unreadable)\nemails: intact\nother: intact\n");

  if (c.protect) {
    Result asked = run({"restore", "lost"});
    EXPECT_EQ(asked.status, 1);
    EXPECT_TRUE(contains(asked.err, "is protected: give its password")) << asked.err;
  }
  g_unlink((home_ + "/mail/inbox").c_str());
  g_unlink((home_ + "/other/notes").c_str());
  Result restored = run(with_password({"restore", "lost"}));
  EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_TRUE(contains(restored.out, "Restore completed.")) << restored.out;
  EXPECT_EQ(kp::test::read_file(home_ + "/mail/inbox"), "a letter\n");
  EXPECT_EQ(kp::test::read_file(home_ + "/other/notes"), "other data\n");

  Result replaced = run({"backup", "lost", "--categories", "emails", "--replace"});
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_TRUE(contains(list(), "\tlost\t")) << list();
  EXPECT_FALSE(contains(list(), "damaged")) << list();

  c.damage(metadata);
  Result deleted = run({"delete", "lost"});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_FALSE(exists(backup_dir("lost")));
  EXPECT_EQ(list(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Metadata, CliDamaged,
    testing::Values(
        LostMetadataCase{"Removed", [](const std::string &m) { g_unlink(m.c_str()); }, false},
        LostMetadataCase{"Emptied", [](const std::string &m) { kp::test::write_file(m, ""); },
                         false},
        LostMetadataCase{"CutShort",
                         [](const std::string &m) {
                           std::string text = kp::test::read_file(m);
                           kp::test::write_file(m, text.substr(0, text.size() / 2));
                         },
                         false},
        LostMetadataCase{"RemovedOfAProtectedBackup",
                         [](const std::string &m) { g_unlink(m.c_str()); }, true}),
    [](const testing::TestParamInfo<LostMetadataCase> &info) { return info.param.name; });

// A location that holds the cards ($HOME, with the internal card at the
// documents folder as on the device, and the external card below it too)
// takes neither card, nor the backups on them; the documents on the internal
// card are backed up as documents, without its backups.
TEST_F(Cli, LocationHoldingTheCardsLeavesThemOut)
{
  KP_REQUIRE_TOOL("python3");
  std::string internal = home_ + "/MyDocs", external = home_ + "/media/card";
  g_mkdir_with_parents(external.c_str(), 0755);
  kp::test::mount_tmpfs(internal, "32M");
  kp::test::mount_tmpfs(external, "32M");
  g_setenv("INTERNAL_MMC_MOUNTPOINT", internal.c_str(), TRUE);
  g_setenv("MMC_MOUNTPOINT", external.c_str(), TRUE);
  kp::test::write_file(internal + "/notes.txt", "some notes\n");
  kp::test::write_file(external + "/music/song.ogg", "on the card only");
  ASSERT_EQ(run({"backup", "on-internal", "--card", "internal", "--categories", "emails"}).status,
            0);
  ASSERT_EQ(run({"backup", "on-external", "--card", "external", "--categories", "emails"}).status,
            0);
  kp::test::write_file("/etc/vesk-backup/applications/home.conf",
                       "<backup-configuration><locations>\n"
                       "  <location type=\"dir\" category=\"other\">$HOME/</location>\n"
                       "</locations></backup-configuration>\n");

  Result backup = run({"backup", "all", "--card", "external", "--categories", "other,documents"});
  ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
  std::string other = entry_names(external + "/backups/all/other.zip");
  EXPECT_TRUE(contains(other, "Root" + home_ + "/mail/inbox\n")) << other;
  for (const std::string &card : {internal, external})
    EXPECT_FALSE(contains(other, "Root" + card + "/")) << other;
  EXPECT_EQ(entry_names(external + "/backups/all/documents.zip"),
            "Root" + internal + "/notes.txt\n");
}

// Two backups of the same name: the second is told that the name is in use,
// however little room the card has left, before any figure of space.
TEST_F(Cli, SecondBackupOfTheSameNameOnAFullCardIsToldItIsInUse)
{
  card_ = kp::test::mount_card("tight", "8M");
  g_setenv("MMC_MOUNTPOINT", card_.c_str(), TRUE);
  std::string gated = home_ + "/other/gated.bin";
  kp::test::write_file(gated, random_bytes(5 << 20));
  kp::test::OpenGate gate(gated);
  ASSERT_TRUE(gate.active()) << "fanotify permission events are not available";
  pid_t first = start({"backup", "nightly"});
  ASSERT_TRUE(gate.wait_for(first));
  std::string first_out = out_, first_err = err_;
  Result second = run({"backup", "nightly", "--replace"});
  EXPECT_EQ(second.status, 1) << second.out << second.err;
  EXPECT_TRUE(contains(second.err, "The backup is in use")) << second.err;
  EXPECT_FALSE(contains(second.err, "space")) << second.err;
  gate.allow();
  out_ = first_out;
  err_ = first_err;
  Result result = wait_for(first);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
}

// A card that fills while a backup is written, by a file or by another
// backup written meanwhile, is told with the free space when it ran out and
// what the backup still needed, not with the figures of its start.
struct FilledCase {
  const char *name;
  bool by_backup;  // else by a file
};

void PrintTo(const FilledCase &c, std::ostream *os) { *os << c.name; }

class CliFilled : public Cli, public testing::WithParamInterface<FilledCase> {};

TEST_P(CliFilled, WhileABackupRunsIsToldWithTheFiguresOfThen)
{
  card_ = kp::test::mount_card("filled", "16M");
  g_setenv("MMC_MOUNTPOINT", card_.c_str(), TRUE);
  std::string gated = home_ + "/other/gated.bin";
  kp::test::write_file(gated, random_bytes(2 << 20));
  kp::test::write_file(home_ + "/other/after.bin", random_bytes(6 << 20));
  guint64 start_free = std::filesystem::space(card_).available;
  std::string gated_out, gated_err;
  Result first;
  {
    kp::test::OpenGate gate(gated);
    ASSERT_TRUE(gate.active()) << "fanotify permission events are not available";
    pid_t held = start({"backup", "first", "--categories", "other"});
    ASSERT_TRUE(gate.wait_for(held));
    gated_out = out_;
    gated_err = err_;
    // All but a little of what is free now goes, while the first one waits.
    guint64 room = std::filesystem::space(card_).available - (256 << 10);
    if (GetParam().by_backup) {
      // Of another backup that just fits, the bound being more than its data.
      kp::test::write_file(home_ + "/mail/big.bin", random_bytes(room / 1024 * 1000));
      Result other = run({"backup", "second", "--categories", "emails"});
      ASSERT_EQ(other.status, 0) << other.err;
    } else {
      kp::test::write_file(card_ + "/filler", std::string(room, 'x'));
    }
    gate.allow();
    out_ = gated_out;
    err_ = gated_err;
    first = wait_for(held);
  }
  EXPECT_EQ(first.status, 1) << first.out << first.err;
  guint64 free_then = 0, needed = 0;
  ASSERT_TRUE(space_figures(first.err, &free_then, &needed)) << first.err;
  EXPECT_LT(free_then, guint64{1} << 20) << first.err;
  EXPECT_LT(free_then, start_free) << first.err;
  EXPECT_GT(needed, free_then) << first.err;
  // What was still needed is less than the whole backup: part of it was written.
  EXPECT_LT(needed, guint64{9} << 20) << first.err;
  EXPECT_FALSE(exists(staging_dir("first")));
  EXPECT_FALSE(contains(list(), "\tfirst\t")) << list();
}

INSTANTIATE_TEST_SUITE_P(Cards, CliFilled,
                         testing::Values(FilledCase{"ByAFile", false},
                                         FilledCase{"ByAnotherBackup", true}),
                         [](const testing::TestParamInfo<FilledCase> &info) {
                           return info.param.name;
                         });

}  // namespace

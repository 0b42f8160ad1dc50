// The tree installed with `cmake --install` into a staging directory, as a
// packager installs it, and the installed files checked with the tools that
// read them on a system: visudo, desktop-file-validate, man. Then the Debian
// package (built by scripts/package.sh, named by $VESK_BACKUP_DEB) installed
// with dpkg below overlays of /usr, /etc and /var, used, removed and purged.
#include <glib.h>
#include <sys/stat.h>

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kp-test.h"

namespace {

using Result = kp::test::Ran;

// Runs a program with the environment given on top of this process's.
Result run(std::vector<std::string> args, const std::vector<std::string> &env = {})
{
  // args is taken by value so that it can be moved on: callers pass a braced list, and nothing of
  // it is used after the call.
  return kp::test::run_program(std::move(args), env);
}

// The languages of the catalogues: one for each po file of the tree.
std::vector<std::string> languages()
{
  std::vector<std::string> found;
  // A directory that does not open gives a null dir. EXPECT is used rather than ASSERT because
  // ASSERT returns without a value and does not compile in a function that returns a vector, so
  // the code below has to cope with null itself.
  GDir *dir = g_dir_open(kp::test::source_path("po/vesk-backup").c_str(), 0, nullptr);
  EXPECT_NE(dir, nullptr);
  // The conditional keeps g_dir_read_name off a null directory, and a null name ends the loop. The
  // suffix test comes first so that cutting three characters is valid: "de.po" has length 5 and
  // becomes "de". The names come in the directory's own order, so callers must not rely on any.
  while (const char *name = dir != nullptr ? g_dir_read_name(dir) : nullptr)
    if (g_str_has_suffix(name, ".po"))
      found.emplace_back(name, strlen(name) - 3);
  if (dir != nullptr)
    g_dir_close(dir);
  // Callers loop over this list, and an empty one would let their checks pass without checking
  // anything.
  EXPECT_GE(found.size(), 5u) << "English and four more languages";
  return found;
}

// Where gettext finds each language's catalogues of both text domains.
std::vector<std::string> catalogues(const std::string &localedir)
{
  // With five languages this gives ten paths, two for each language, such as localedir +
  // "/de/LC_MESSAGES/vesk-backup.mo". Nothing here looks at the disk; the callers check the paths,
  // one below the staging directory and one on the system itself.
  std::vector<std::string> files;
  for (const std::string &language : languages())
    for (const char *domain : {"vesk-backup", "keltor-common-strings"})
      files.push_back(localedir + "/" + language + "/LC_MESSAGES/" + domain + ".mo");
  return files;
}

// Each test gets an installation of its own, made by SetUp from the build tree. Two kinds of path
// must be kept apart: prefixed() gives the path a file has on a running system, and path() turns
// such a path into its place below the staging directory.
class InstallLayout : public ::testing::Test {
 protected:
  void SetUp() override
  {
    KP_REQUIRE_TOOL("cmake");
    dest_ = kp::test::scratch_dir("dest");
    // CMake puts DESTDIR in front of absolute install paths, so files meant for /etc and /usr/sbin
    // land below dest_ as well and the system is left alone.
    Result r = run({"cmake", "--install", KP_BINARY_DIR}, {"DESTDIR=" + dest_});
    // A fatal failure in SetUp keeps the test body from running, so no test reads a half-made
    // tree.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // A plain joining of strings: installed has to begin with a slash. With a dest_ of "/tmp/d",
  // "/etc/sudoers.d/x" becomes "/tmp/d/etc/sudoers.d/x".
  std::string path(const std::string &installed) const { return dest_ + installed; }
  static std::string prefixed(const std::string &relative)
  {
    // relative is given without a leading slash. The result names the installed place without the
    // staging directory, which is what the installed files themselves must contain.
    return std::string(KP_INSTALL_PREFIX) + "/" + relative;
  }

  std::string dest_;
};

TEST_F(InstallLayout, EveryFileIsInItsPlaceWithItsMode)
{
  // file is the path on a system, before path() is applied; mode is the whole expected mode, not a
  // minimum.
  struct Case {
    std::string file;
    unsigned mode;
  };
  const Case cases[] = {
      {prefixed("bin/vesk-backup"), 0755},
      {prefixed("bin/vesk-backup-cli"), 0755},
      // Loaded, not run: not executable, as Debian installs shared objects.
      {prefixed(KP_INSTALL_LIBDIR "/vesk-backup/vesk-backup.so"), 0644},
      {"/usr/sbin/vesk-backup-restore-locale", 0755},
      {"/etc/vesk-backup/vesk-backup.conf", 0644},
      {"/etc/vesk-backup/applications/vesk-contacts.conf", 0644},
      {"/etc/sudoers.d/vesk-backup", 0440},
      // Where the programs look for them: below the prefix.
      {prefixed("share/vesk-backup/help/features_backup_mainview"), 0644},
      {prefixed("share/icons/hicolor/48x48/apps/qgn_list_backup.png"), 0644},
      {prefixed("share/applications/vesk-backup.desktop"), 0644},
      {prefixed("share/dbus-1/services/com.fenra.backup.service"), 0644},
      {prefixed("share/man/man1/vesk-backup.1"), 0644},
      {prefixed("share/man/man1/vesk-backup-cli.1"), 0644},
      {prefixed("share/man/man8/vesk-backup-restore-locale.8"), 0644},
      {prefixed("lib/systemd/user/vesk-backup-auto.timer"), 0644},
      {prefixed("lib/systemd/user/vesk-backup-auto.service"), 0644},
  };
  // The fixed rows are copied to a vector so that rows which depend on the po files can follow. A
  // new language is then checked without a change here.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const std::string &mo : catalogues(KP_LOCALEDIR))
    all.push_back({mo, 0644});
  // The English help page lies directly in the help directory and is already in the table; the
  // other languages have a subdirectory each, so "en" must be left out.
  for (const std::string &language : languages())
    if (language != "en")
      all.push_back({prefixed("share/vesk-backup/help/" + language + "/features_backup_mainview"),
                     0644});
  for (const auto &c : all) {
    struct stat st;
    // This is an ASSERT because st holds nothing usable when stat fails, and the two checks below
    // read it.
    ASSERT_EQ(stat(path(c.file).c_str(), &st), 0) << c.file << " is not installed";
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.file;
    // The mask keeps the setuid, setgid and sticky bits next to the permissions, so a file that
    // gained one of them fails too.
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.file;
  }
}

TEST_F(InstallLayout, SystemToolsAcceptTheSudoersRuleAndTheDesktopEntry)
{
  KP_REQUIRE_TOOL("visudo");
  KP_REQUIRE_TOOL("desktop-file-validate");
  // With -c visudo only checks, and -f points it at the staged file instead of the system's own
  // sudoers.
  Result sudoers = run({"visudo", "-cf", path("/etc/sudoers.d/vesk-backup")});
  EXPECT_EQ(sudoers.status, 0) << sudoers.out << sudoers.err;
  // The newline is part of the text searched for, so a line that goes on after the helper's path,
  // with a second command for example, does not match.
  EXPECT_NE(kp::test::read_file(path("/etc/sudoers.d/vesk-backup"))
                .find("NOPASSWD: /usr/sbin/vesk-backup-restore-locale\n"),
            std::string::npos);

  std::string entry = path(prefixed("share/applications/vesk-backup.desktop"));
  // The validator gets the staged copy, so the desktop entry need not be installed on the machine
  // that runs the test.
  Result desktop = run({"desktop-file-validate", entry});
  EXPECT_EQ(desktop.status, 0) << desktop.out << desktop.err;
  // Any output is a warning or a hint, which the validator does not count.
  EXPECT_EQ(desktop.out + desktop.err, "");
  // The launcher shows the name and comment in each language of the catalogues.
  std::string text = kp::test::read_file(entry);
  // English is skipped because its texts stand under the plain keys, without a language in
  // brackets.
  for (const std::string &language : languages()) {
    if (language == "en")
      continue;
    for (const char *key : {"Name", "Comment"}) {
      // The leading newline ties the key to the start of a line. Without it, a "GenericName[de]="
      // would pass for "Name[de]=".
      EXPECT_NE(text.find(std::string("\n") + key + "[" + language + "]="), std::string::npos)
          << key << "[" << language << "]";
    }
  }
}

TEST_F(InstallLayout, BusServiceStartsTheInstalledLauncher)
{
  std::string service =
      kp::test::read_file(path(prefixed("share/dbus-1/services/com.fenra.backup.service")));
  // The whole file is compared. Exec must hold the path below the prefix and not the staging
  // directory, or the service would point at a place that is gone after packaging.
  EXPECT_EQ(service, "[D-BUS Service]\nName=com.fenra.backup\nExec=" +
                         prefixed("bin/vesk-backup") + "\n");
}

// The pages are found by man, render without a warning, and the page of the
// command-line front end names every command and option its --help names.
TEST_F(InstallLayout, ManualPagesAreFoundRenderCleanlyAndAgreeWithHelp)
{
  KP_REQUIRE_TOOL("man");
  // MANPATH takes the place of man's usual search path, so a page already installed on the machine
  // cannot stand in for a staged one.
  const std::string manpath = "MANPATH=" + path(prefixed("share/man"));
  const char *pages[][2] = {
      {"1", "vesk-backup"}, {"1", "vesk-backup-cli"}, {"8", "vesk-backup-restore-locale"}};
  for (const auto &page : pages) {
    // With -w man prints where the page is instead of showing it, which tests the lookup by
    // section and name apart from the rendering.
    Result where = run({"man", "-w", page[0], page[1]}, {manpath});
    EXPECT_EQ(where.status, 0) << page[1] << ": " << where.err;
    // For {"1", "vesk-backup"} the expected output is the staged prefix followed by
    // "/share/man/man1/vesk-backup.1" and a newline.
    EXPECT_EQ(where.out, path(prefixed(std::string("share/man/man") + page[0] + "/" + page[1] +
                                       "." + page[0])) +
                             "\n");
    // The path man printed is used again without its final newline. If man printed nothing, size()
    // - 1 wraps to the largest value and substr still returns an empty string, so the test fails
    // in the checks below and does not throw. The width and the locale are fixed so that the
    // rendering does not depend on the terminal or the user.
    Result text = run({"man", "--warnings", "-l", where.out.substr(0, where.out.size() - 1)},
                      {"MANWIDTH=80", "LC_ALL=C.UTF-8"});
    EXPECT_EQ(text.status, 0) << page[1];
    // Rendering warnings go to stderr and need not change the exit status, so stderr must be empty
    // as well.
    EXPECT_EQ(text.err, "") << page[1];
    EXPECT_NE(text.out.find("NAME"), std::string::npos) << page[1];
  }

  Result help = run({kp::test::built_program("vesk-backup-cli"), "--help"});
  ASSERT_EQ(help.status, 0);
  // The wide page makes it less likely that a line break splits an option, since each word is
  // searched for in one piece below.
  Result page = run({"man", "-l", path(prefixed("share/man/man1/vesk-backup-cli.1"))},
                    {"MANWIDTH=200", "LC_ALL=C.UTF-8"});
  ASSERT_EQ(page.status, 0);
  // The options ("--name") and the commands (the word after the program's
  // name on a usage line) that the help names.
  std::set<std::string> words;
  // Brackets and bars separate tokens too, so "[--now]" yields "--now" between empty tokens. Two
  // separators in a row also yield an empty token, which the tests below pass over.
  char **tokens = g_strsplit_set(help.out.c_str(), " \n[]|", -1);
  for (char **t = tokens; *t != nullptr; t++) {
    std::string token = *t;
    // The length test leaves out a bare "--", which names no option.
    if (token.rfind("--", 0) == 0 && token.size() > 2)
      words.insert(token);
    // The next token counts as a command only if it starts with a lower-case letter. That leaves
    // out options and upper-case placeholders, as well as an empty token, whose first character is
    // the terminator. The null test covers the program's name as the last token.
    if (token == "vesk-backup-cli" && t[1] != nullptr && g_ascii_islower(t[1][0]))
      words.insert(t[1]);
  }
  g_strfreev(tokens);
  // If the form of the help changed so that the tokens no longer matched, the loop below would
  // have little or nothing to check; this count shows it.
  EXPECT_GE(words.size(), 12u) << "the help names fewer commands and options than expected";
  for (const auto &w : words)
    EXPECT_NE(page.out.find(w), std::string::npos) << w << " is in --help but not on the page";
  for (const char *status : {"130", "usage", "LIST"})
    EXPECT_NE(page.out.find(status), std::string::npos) << status;
}

// What the installed completion offers after the words typed so far.
TEST_F(InstallLayout, BashCompletesCommandsOptionsAndValues)
{
  KP_REQUIRE_TOOL("bash");
  struct Case {
    std::string words;
    std::string expected;
  };
  // words is pasted into a bash array, so bash interprets its quotes: a final '' is an empty word,
  // as when the cursor stands after a blank. expected is the reply joined by blanks, so the order
  // of the offers counts as well.
  const Case cases[] = {
      {"vesk-backup-cli ''",
       "list ls backup restore delete verify schedule auto help --version --help"},
      {"vesk-backup-cli help v", "verify"},
      {"vesk-backup-cli re", "restore"},
      {"vesk-backup-cli backup Weekly --", "--card --categories --password-file --replace"},
      {"vesk-backup-cli restore Weekly --", "--card --categories --path --password-file --on-conflict"},
      {"vesk-backup-cli ls Weekly --", "--card --category --password-file --json"},
      {"vesk-backup-cli delete Weekly --", "--card"},
      {"vesk-backup-cli verify Weekly --c", "--card"},
      {"vesk-backup-cli backup Weekly --card ''", "internal external"},
      {"vesk-backup-cli restore Weekly --on-conflict s", "skip"},
      {"vesk-backup-cli backup Weekly --categories emails,m", "emails,media"},
      {"vesk-backup-cli schedule ''", "off daily weekly"},
      {"vesk-backup-cli schedule daily --", "--keep --card --categories --remind"},
      {"vesk-backup-cli schedule --card ''", "internal external any"},
      {"vesk-backup-cli auto --", "--now"},
  };
  const std::string script =
      path(prefixed("share/bash-completion/completions/vesk-backup-cli"));
  for (const auto &c : cases) {
    // The first argument after the -c text becomes $0, which passes the script's path without any
    // quoting. Bash would set the COMP_ variables itself on a Tab; here they are set by hand, with
    // COMP_CWORD on the last word. "vesk-backup-cli help v" has three words, so it is 2.
    Result r = run({"bash", "-c",
                    "source \"$0\"; COMP_WORDS=(" + c.words +
                        "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _vesk_backup_cli; "
                        "echo \"${COMPREPLY[*]}\"",
                    script});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.expected + "\n") << c.words;
  }
}

// What systemd says of the user's timer and service, the service's program
// where it is installed (an overlay of this namespace holds it).
TEST_F(InstallLayout, SystemdAcceptsTheTimerAndTheServiceOfTheAutomaticBackup)
{
  // The overlay below covers the directory of installed programs, so it may only be made in a
  // mount namespace of this test's own.
  KP_REQUIRE_PRIVATE_NS();
  KP_REQUIRE_TOOL("systemd-analyze");
  const std::string timer = path(prefixed("lib/systemd/user/vesk-backup-auto.timer"));
  const std::string service = path(prefixed("lib/systemd/user/vesk-backup-auto.service"));
  std::string unit = kp::test::read_file(service);
  // The unit must start the program at its installed path, not at the staged one, and with "auto"
  // as its only argument: the newline closes the match.
  EXPECT_NE(unit.find("ExecStart=" + prefixed("bin/vesk-backup-cli") + " auto\n"),
            std::string::npos) << unit;
  for (const char *low : {"Nice=19\n", "IOSchedulingClass=idle\n", "CPUSchedulingPolicy=idle\n"})
    EXPECT_NE(unit.find(low), std::string::npos) << low;
  std::string timing = kp::test::read_file(timer);
  for (const char *line : {"OnCalendar=daily\n", "Persistent=true\n", "RandomizedDelaySec="})
    EXPECT_NE(timing.find(line), std::string::npos) << line;

  // The overlay comes before the copy, so the copy lands in the overlay and not in the real
  // directory. systemd-analyze checks that the program of ExecStart exists, which needs it at its
  // final path.
  kp::test::overlay_system_dir(prefixed("bin"));
  Result copied = run({"cp", path(prefixed("bin/vesk-backup-cli")), prefixed("bin/")});
  ASSERT_EQ(copied.status, 0) << copied.err;
  const std::string runtime = kp::test::scratch_dir("runtime");
  // The mode is set explicitly because a runtime directory is expected to be open to its owner
  // only.
  chmod(runtime.c_str(), 0700);
  // --man=no is needed because the manual pages are only in the staging directory, where systemd's
  // own lookup does not find them. The package test below leaves the option out.
  Result verified = run({"systemd-analyze", "--user", "verify", "--man=no", timer, service},
                        {"XDG_RUNTIME_DIR=" + runtime});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  // Warnings can come with a status of 0, so the output has to be empty as well.
  EXPECT_EQ(verified.out + verified.err, "");
}

// Here dpkg works on the real paths /usr, /etc and /var, each covered by an overlay. The
// requirements and the package are checked before any overlay is made, so a skipped run changes
// nothing.
class InstalledPackage : public ::testing::Test {
 protected:
  void SetUp() override
  {
    KP_REQUIRE_PRIVATE_NS();
    KP_REQUIRE_TOOL("dpkg");
    const char *deb = g_getenv("VESK_BACKUP_DEB");
    // An unset variable and a path that is no regular file both skip the test; GTEST_SKIP returns
    // from SetUp and the body does not run.
    if (deb == nullptr || !g_file_test(deb, G_FILE_TEST_IS_REGULAR))
      GTEST_SKIP() << "needs the package: set VESK_BACKUP_DEB to the .deb that "
                      "scripts/package.sh printed";
    deb_ = deb;
    // /var is among them because dpkg keeps its database there, which the installation changes
    // together with the files.
    for (const char *dir : {"/usr", "/etc", "/var"})
      kp::test::overlay_system_dir(dir);
  }

  // What the package holds other than directories and its conffiles.
  std::vector<std::string> plain_files() const
  {
    // conffiles in the control archive lists one absolute path on each line. The package's path is
    // again handed over as $0, so the shell does not split it.
    Result conffiles = run({"sh", "-c", "dpkg-deb --ctrl-tarfile \"$0\" | tar -xO ./conffiles",
                            deb_});
    std::vector<std::string> files;
    // The listing has the form of tar's: mode, owner, size, date, time, name. Lines whose mode
    // starts with d are directories; the sixth field is the name, and for a symbolic link it stops
    // before the arrow.
    Result names = run({"sh", "-c", "dpkg-deb -c \"$0\" | awk '$1 !~ /^d/ {print $6}'", deb_});
    char **lines = g_strsplit(names.out.c_str(), "\n", -1);
    for (char **l = lines; *l != nullptr; l++) {
      std::string name = *l;
      // The archive names files as "./usr/bin/x"; without the dot this is the absolute path that
      // the conffiles and the file tests use.
      if (name.size() > 1 && name[0] == '.')
        name.erase(0, 1);
      // The empty string after the last newline is dropped. The newline added to the name makes it
      // match a conffile only up to the end of its line, so a name that merely begins like a
      // conffile is kept.
      if (!name.empty() && conffiles.out.find(name + "\n") == std::string::npos)
        files.push_back(name);
    }
    g_strfreev(lines);
    return files;
  }

  std::string deb_;
};

TEST_F(InstalledPackage, InstallUseRemoveAndPurge)
{
  Result install = run({"dpkg", "-i", deb_}, {"DEBIAN_FRONTEND=noninteractive"});
  ASSERT_EQ(install.status, 0) << install.out << install.err;

  Result version = run({"/usr/bin/vesk-backup", "--version"}, {"DISPLAY="});
  EXPECT_EQ(version.status, 0) << version.err;
  // The version is expected on stderr, so err is compared and not out.
  EXPECT_EQ(version.err, "vesk-backup " KP_VERSION "\n");

  // A backup and a restore of the documents with the installed configuration.
  const std::string card = kp::test::mount_card("mmc", "64M");
  const std::string docs = kp::test::home() + "/MyDocs";
  kp::test::write_file(docs + "/letter.txt", "dear card\n");
  const std::vector<std::string> env = {
      "MMC_MOUNTPOINT=" + card, "MYDOCSDIR=" + docs,
      "BACKUP_TMP=" + kp::test::scratch_dir("restore-tmp"),
      "INSTALLHOME=" + kp::test::scratch_dir("install"), "VESK_BACKUP_DONT_SEND_REBOOT=1",
      "DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR=" + kp::test::scratch_dir("run")};
  Result backup = run({"/usr/bin/vesk-backup-cli", "backup", "Installed", "--categories",
                       "documents"}, env);
  ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
  // The original must be gone before the restore; otherwise the comparison below would pass even
  // if nothing was restored.
  ASSERT_EQ(unlink((docs + "/letter.txt").c_str()), 0);
  Result restore = run({"/usr/bin/vesk-backup-cli", "restore", "Installed"}, env);
  EXPECT_EQ(restore.status, 0) << restore.out << restore.err;
  EXPECT_EQ(kp::test::read_file(docs + "/letter.txt"), "dear card\n");

  // The catalogues where gettext looks for them, and the command line in the
  // language of the environment even where its locale is not generated.
  for (const std::string &mo : catalogues("/usr/share/locale"))
    EXPECT_TRUE(g_file_test(mo.c_str(), G_FILE_TEST_IS_REGULAR)) << mo;
  std::vector<std::string> german = env;
  // The list now holds MMC_MOUNTPOINT twice, the card's from env and the empty directory's after
  // it. The expected error needs the later one to take effect, since the card still holds the
  // backup.
  german.push_back("MMC_MOUNTPOINT=" + kp::test::scratch_dir("no-card"));
  german.push_back("LANG=de_DE.UTF-8");
  german.push_back("LOCPATH=" + kp::test::scratch_dir("no-locales"));
  Result no_card = run({"/usr/bin/vesk-backup-cli", "restore", "Installed"}, german);
  EXPECT_EQ(no_card.status, 1);
  EXPECT_NE(no_card.err.find("Speicherkarte nicht gefunden."), std::string::npos) << no_card.err;

  // The helper through sudo, as the device user, with the installed rule only.
  Result user = run({"useradd", "-M", "-s", "/bin/sh", "user"});
  ASSERT_EQ(user.status, 0) << user.err;
  // useradd wrote the account into the overlay of /etc, so the lookup finds it and the real
  // account file stays as it was.
  const passwd *pw = getpwnam("user");
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(g_mkdir_with_parents("/etc/bluetooth", 0755), 0);
  // A writable array and not a literal, because g_mkdtemp_full replaces the X's in place;
  // afterwards dir_template holds the real name. Mode 0755 lets other users reach the file in it.
  char dir_template[] = "/var/tmp/vesk-backup-src.XXXXXX";
  ASSERT_NE(g_mkdtemp_full(dir_template, 0755), nullptr);
  const std::string source = std::string(dir_template) + "/name";
  kp::test::write_file(source, "restored device\n");
  // The directory and the file are given to the device user, so the helper is tried with a source
  // that an ordinary user owns.
  ASSERT_EQ(chown(dir_template, pw->pw_uid, pw->pw_gid), 0);
  ASSERT_EQ(chown(source.c_str(), pw->pw_uid, pw->pw_gid), 0);
  // runuser takes on the user without a password, and sudo -n fails instead of asking for one, so
  // only a NOPASSWD rule can let this through.
  Result placed = run({"runuser", "-u", "user", "--", "sudo", "-n",
                       "/usr/sbin/vesk-backup-restore-locale", source, "/etc/bluetooth/name"});
  EXPECT_EQ(placed.status, 0) << placed.out << placed.err;
  EXPECT_EQ(kp::test::read_file("/etc/bluetooth/name"), "restored device\n");
  Result refused = run({"runuser", "-u", "user", "--", "sudo", "-n", "/usr/bin/id"});
  EXPECT_NE(refused.status, 0) << "the rule allows more than the helper";

  Result where = run({"man", "-w", "vesk-backup-cli"});
  // No MANPATH is given here, so man has to find the pages by its default search. The package
  // holds them compressed, hence the .gz that the staged tree does not have.
  EXPECT_EQ(where.out, "/usr/share/man/man1/vesk-backup-cli.1.gz\n") << where.err;
  where = run({"man", "-w", "8", "vesk-backup-restore-locale"});
  EXPECT_EQ(where.out, "/usr/share/man/man8/vesk-backup-restore-locale.8.gz\n") << where.err;

  // The user's timer and service of the automatic backup, as systemd reads
  // them from their place (their manual page found too); installing enables
  // neither, the user's "schedule" does.
  if (kp::test::have_tool("systemd-analyze")) {
    const std::string units = "/usr/lib/systemd/user/vesk-backup-auto.";
    Result verified = run({"systemd-analyze", "--user", "verify", units + "timer",
                           units + "service"},
                          {"XDG_RUNTIME_DIR=" + kp::test::scratch_dir("units-run")});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_EQ(verified.out + verified.err, "");
  }
  EXPECT_FALSE(g_file_test("/etc/systemd/user/timers.target.wants/vesk-backup-auto.timer",
                           G_FILE_TEST_EXISTS));

  // Removed, only the conffiles stay; purged, nothing does.
  const std::vector<std::string> files = plain_files();
  // The list was read from the package itself. A listing that came out empty would make the check
  // after removal pass without looking at anything.
  ASSERT_GT(files.size(), 20u);
  // dpkg -r leaves the conffiles and -P deletes them too, so the two steps are checked one after
  // the other. plain_files() leaves conffiles out for the same reason.
  Result removed = run({"dpkg", "-r", "vesk-backup"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  for (const auto &f : files)
    EXPECT_FALSE(g_file_test(f.c_str(), G_FILE_TEST_EXISTS)) << f << " is left after removal";
  EXPECT_TRUE(g_file_test("/etc/vesk-backup/vesk-backup.conf", G_FILE_TEST_EXISTS));
  EXPECT_TRUE(g_file_test("/etc/sudoers.d/vesk-backup", G_FILE_TEST_EXISTS));
  Result purged = run({"dpkg", "-P", "vesk-backup"});
  ASSERT_EQ(purged.status, 0) << purged.err;
  for (const char *gone : {"/etc/vesk-backup", "/etc/sudoers.d/vesk-backup", "/usr/share/vesk-backup"})
    EXPECT_FALSE(g_file_test(gone, G_FILE_TEST_EXISTS)) << gone << " is left after purge";
}

}  // namespace

// The helper runs as a child, as root, in this process's mount namespace with
// overlays over the system directories it writes, so the host stays untouched.
#include <glib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kp-holders.h"
#include "kp-test.h"

namespace {

constexpr uid_t kUser = 4321;

struct Result {
  int status = -1;
  std::string err;
};

void strict_umask(gpointer) { umask(077); }

// Runs the helper with the arguments; SUDO_UID is set unless sudo_uid is null.
Result run_helper(const std::vector<std::string> &args, const char *sudo_uid = "4321")
{
  std::string program = kp::test::built_program("vesk-backup-restore-locale");
  std::vector<char *> argv{const_cast<char *>(program.c_str())};
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  kp::Strv env(g_get_environ());
  env.reset(sudo_uid != nullptr ? g_environ_setenv(env.release(), "SUDO_UID", sudo_uid, TRUE)
                                : g_environ_unsetenv(env.release(), "SUDO_UID"));
  Result result;
  char *err = nullptr;
  int wait_status = 0;
  kp::Error error;
  if (!g_spawn_sync(nullptr, argv.data(), env.get(), G_SPAWN_STDOUT_TO_DEV_NULL, strict_umask,
                    nullptr, nullptr, &err, &wait_status, error.out())) {
    ADD_FAILURE() << "cannot run the helper: " << error.message();
    return result;
  }
  result.err = err != nullptr ? err : "";
  g_free(err);
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return result;
}

bool exists(const std::string &path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class RestoreLocaleHelper : public testing::Test {
 protected:
  void SetUp() override
  {
    KP_REQUIRE_PRIVATE_NS();
    for (const char *dir : {"/etc", "/var/lib", "/usr/share"})
      kp::test::overlay_system_dir(dir);
    // The file-table destinations' directories exist on a device.
    for (const char *dir : {"/etc/vesk-af-init", "/etc/bluetooth"})
      mkdir(dir, 0755);
  }

  // A source file of the invoking user, on the same file system as dest
  // (the helper renames).
  std::string make_source(const std::string &dest, const std::string &content = "restored",
                          uid_t owner = kUser)
  {
    std::string top = dest.rfind("/etc", 0) == 0 ? "/etc" : dest.rfind("/var/lib", 0) == 0 ? "/var/lib" : "/usr/share";
    std::string dir = top + "/.kp-restore-src";
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/file." + std::to_string(++sources_);
    kp::test::write_file(path, content, 0644);
    EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
    return path;
  }

  int sources_ = 0;
};

struct Allowed {
  const char *dest;
  uid_t uid;
  gid_t gid;
};

TEST_F(RestoreLocaleHelper, MovesAllowedDestinationsAndSetsTheirOwner)
{
  const Allowed cases[] = {
      {"/etc/vesk-af-init/locale", 29999, 29999},
      {"/etc/localtime", 0, 29999},
      {"/etc/bluetooth/name", 0, 0},
      {"/var/lib/bluetooth/AA:BB/settings", 0, 0},
      {"/var/lib/bluetooth//CC//linkkeys", 0, 0},
      {"/usr/share/vesk-bookmarks/user/bookmarks.xml", 0, 0},
      {"/var/lib/keltor-application-manager/packages", 0, 0},
  };
  for (const Allowed &c : cases) {
    SCOPED_TRACE(c.dest);
    std::string src = make_source(c.dest, std::string("content for ") + c.dest);
    Result r = run_helper({src, c.dest});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    struct stat st;
    ASSERT_EQ(lstat(c.dest, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
    EXPECT_EQ(kp::test::read_file(c.dest), std::string("content for ") + c.dest);
    EXPECT_FALSE(exists(src));
  }
}

TEST_F(RestoreLocaleHelper, CreatesMissingParentsWith0755)
{
  std::string src = make_source("/var/lib/x");
  ASSERT_FALSE(exists("/var/lib/bluetooth/AA"));
  Result r = run_helper({src, "/var/lib/bluetooth/AA/BB/settings"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *dir : {"/var/lib/bluetooth", "/var/lib/bluetooth/AA", "/var/lib/bluetooth/AA/BB"}) {
    struct stat st;
    ASSERT_EQ(stat(dir, &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
    EXPECT_EQ(st.st_uid, 0u);
  }
}

TEST_F(RestoreLocaleHelper, RefusesDestinationsOutsideTheTable)
{
  for (const char *dest : {"/var/lib/bluetoothx", "/var/lib/bluetoothx/settings", "/etc/localtime.bak",
                           "/etc/passwd", "/etc/vesk-af-init/locale/", "/etc/bluetooth/name2",
                           "etc/localtime", "/usr/share/vesk-bookmarks-other/a", "//etc/localtime",
                           ""}) {
    SCOPED_TRACE(dest);
    std::string src = make_source("/etc/x");
    Result r = run_helper({src, dest});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("Invalid dest path ") + dest + "\n");
    EXPECT_TRUE(exists(src));
  }
  EXPECT_FALSE(exists("/var/lib/bluetoothx"));
}

TEST_F(RestoreLocaleHelper, RefusesDotDotAnywhereBeforeTheTable)
{
  for (const char *dest : {"/usr/share/vesk-bookmarks/../x", "/var/lib/bluetooth/..",
                           "/var/lib/bluetooth/..hidden", "/etc/../etc/localtime", "/.."}) {
    SCOPED_TRACE(dest);
    std::string src = make_source("/usr/share/x");
    Result r = run_helper({src, dest});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "'..' path components are not allowed\n");
    EXPECT_TRUE(exists(src));
  }
}

TEST_F(RestoreLocaleHelper, NeedsExactlyTwoArguments)
{
  std::string usage = "Usage: " + kp::test::built_program("vesk-backup-restore-locale") +
                      " <srcpath> <destpath>\n";
  const std::vector<std::vector<std::string>> counts = {
      {}, {"/tmp/a"}, {"/tmp/a", "/etc/localtime", "extra"}};
  for (const auto &args : counts) {
    SCOPED_TRACE(args.size());
    Result r = run_helper(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, usage);
  }
}

TEST_F(RestoreLocaleHelper, RefusesSourcesThatAreNotTheUsersRegularFiles)
{
  const std::string dest = "/var/lib/bluetooth/NEW/settings";
  std::string target = make_source(dest, "the user's file");
  std::string dir = "/var/lib/.kp-restore-src";
  std::string link = dir + "/link", other = make_source(dest, "another user's", 1234);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  std::string subdir = dir + "/subdir", fifo = dir + "/fifo";
  ASSERT_EQ(mkdir(subdir.c_str(), 0755), 0);
  ASSERT_EQ(chown(subdir.c_str(), kUser, kUser), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(chown(fifo.c_str(), kUser, kUser), 0);
  for (const std::string &src : {dir + "/missing", link, other, subdir, fifo, dir + "/"}) {
    SCOPED_TRACE(src);
    Result r = run_helper({src, dest});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_FALSE(exists("/var/lib/bluetooth/NEW"));
  }
  EXPECT_EQ(kp::test::read_file(target), "the user's file");
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(other.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
}

TEST_F(RestoreLocaleHelper, TheOwnerIsSudoUidOrTheRealUser)
{
  // Without SUDO_UID the invoking user is the real user: root here.
  std::string users = make_source("/etc/localtime", "tz", kUser);
  Result r = run_helper({users, "/etc/localtime"}, nullptr);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(exists(users));
  std::string roots = make_source("/etc/localtime", "tz", 0);
  r = run_helper({roots, "/etc/localtime"}, nullptr);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kp::test::read_file("/etc/localtime"), "tz");

  for (const char *bad : {"", "abc", "-1", "4321x", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    r = run_helper({users, "/etc/localtime"}, bad);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(exists(users));
  }
}

TEST_F(RestoreLocaleHelper, RenameOntoADirectoryFails)
{
  ASSERT_EQ(mkdir("/var/lib/keltor-application-manager", 0755), 0);
  std::string src = make_source("/var/lib/x");
  Result r = run_helper({src, "/var/lib/keltor-application-manager"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Could not restore file: Is a directory\n");
  EXPECT_TRUE(exists(src));
  struct stat st;
  ASSERT_EQ(stat("/var/lib/keltor-application-manager", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(RestoreLocaleHelper, AParentThatCannotBeCreatedIsReported)
{
  // A file where a parent directory should be.
  kp::test::write_file("/var/lib/bluetooth/AA", "not a directory");
  std::string src = make_source("/var/lib/x");
  Result r = run_helper({src, "/var/lib/bluetooth/AA/BB/settings"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Couldn't create necessary directories");
  EXPECT_TRUE(exists(src));
}

TEST_F(RestoreLocaleHelper, AMoveAcrossFileSystemsFails)
{
  std::string src = kp::test::scratch_dir("src") + "/locale";
  kp::test::write_file(src, "x");
  ASSERT_EQ(chown(src.c_str(), kUser, kUser), 0);
  Result r = run_helper({src, "/etc/vesk-af-init/locale"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Could not restore file: Invalid cross-device link\n");
  EXPECT_TRUE(exists(src));
}

TEST(RestoreLocaleHelperProgram, UsesNothingButTheCLibrary)
{
  KP_REQUIRE_TOOL("nm");
  std::string out;
  std::string program = kp::test::built_program("vesk-backup-restore-locale");
  const char *argv[] = {"nm", "-D", "--undefined-only", program.c_str(), nullptr};
  char *captured = nullptr;
  int status = -1;
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                           nullptr, &captured, nullptr, &status, nullptr));
  out = captured;
  g_free(captured);
  for (const char *cxx : {"GLIBCXX", "CXXABI", " _Z", "__gxx_personality"})
    EXPECT_EQ(out.find(cxx), std::string::npos) << cxx << " in\n" << out;
}

TEST(RestoreLocaleHelperSudoers, TheExampleRuleIsValid)
{
  KP_REQUIRE_TOOL("visudo");
  std::string rule = kp::test::source_path("data/sudoers.d/vesk-backup");
  std::string text = kp::test::read_file(rule);
  EXPECT_NE(text.find("user ALL = (root) NOPASSWD: /usr/sbin/vesk-backup-restore-locale\n"),
            std::string::npos);
  EXPECT_NE(text.find("NOPASSWD: /etc/vesk-af-init/gconf-daemon.sh stop\n"), std::string::npos);
  const char *argv[] = {"visudo", "-cf", rule.c_str(), nullptr};
  int status = -1;
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr,
                           GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr,
                           nullptr, nullptr, nullptr, &status, nullptr));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

// The helper runs as a child, as root, in this process's mount namespace with
// overlays over the system directories it writes, so the host stays untouched.
// The race runs it the way the device does: through sudo, as an unprivileged
// user, while that user and a second process swap links under it.
#include <fcntl.h>
#include <glib.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kp-holders.h"
#include "kp-test.h"

namespace {

constexpr uid_t kUser = 4321;
constexpr char kDirMessage[] = "Couldn't create necessary directories";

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

bool is_dir(const std::string &path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const std::string &path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Every path below dir, never through a link; nothing when dir is no directory.
std::vector<std::string> entries_below(const std::string &dir)
{
  std::vector<std::string> entries;
  if (!is_dir(dir))
    return entries;
  for (const std::string &name : kp::test::dir_entries(dir)) {
    std::string path = dir + "/" + name;
    entries.push_back(path);
    for (const std::string &below : entries_below(path))
      entries.push_back(below);
  }
  return entries;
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
    // The user's temporary files, on a file system of their own.
    src_dir_ = kp::test::mount_card("src");
    EXPECT_EQ(chown(src_dir_.c_str(), kUser, kUser), 0);
  }

  std::string make_source(const std::string &content = "restored", uid_t owner = kUser,
                          unsigned mode = 0644)
  {
    std::string path = src_dir_ + "/file." + std::to_string(++sources_);
    kp::test::write_file(path, content, 0600);
    EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
    // After the change of owner, which clears the setuid bits.
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  std::string src_dir_;
  int sources_ = 0;
};

struct Allowed {
  const char *dest;
  uid_t uid;
  gid_t gid;
};

TEST_F(RestoreLocaleHelper, PlacesAllowedDestinationsWithTheirOwner)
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
    std::string src = make_source(std::string("content for ") + c.dest);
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

// The source goes only where its owner could have removed it: a file of the
// user's in a directory of root's stays.
TEST_F(RestoreLocaleHelper, TheSourceIsRemovedWithItsOwnersRights)
{
  std::string dir = kp::test::scratch_dir("roots");
  std::string src = dir + "/locale";
  kp::test::write_file(src, "fi_FI");
  ASSERT_EQ(chown(src.c_str(), kUser, kUser), 0);
  Result r = run_helper({src, "/etc/vesk-af-init/locale"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Could not remove source " + src + ": Permission denied\n");
  EXPECT_EQ(kp::test::read_file("/etc/vesk-af-init/locale"), "fi_FI");
  EXPECT_TRUE(exists(src));
}

TEST_F(RestoreLocaleHelper, CreatesMissingParentsWith0755)
{
  std::string src = make_source();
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

// The placed file keeps the source's times and permission bits, but never
// more than read and write for the owner and read for the rest.
TEST_F(RestoreLocaleHelper, TheModeIsTheSourcesAtMost0644)
{
  struct Mode {
    unsigned source;
    unsigned placed;
  };
  const Mode cases[] = {{0777, 0644}, {0600, 0600}, {04755, 0644}, {02640, 0640}, {0444, 0444}};
  for (const Mode &c : cases) {
    char octal[8];
    snprintf(octal, sizeof octal, "%o", c.source);
    SCOPED_TRACE(octal);
    std::string src = make_source("mode", kUser, c.source);
    struct stat st;
    ASSERT_EQ(lstat(src.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 07777, c.source);
    const struct timespec times[2] = {{1500000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
    std::string dest = std::string("/var/lib/bluetooth/modes/") + octal;
    Result r = run_helper({src, dest});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(lstat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.placed);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mtime, 1600000000);
  }
}

// As /etc/localtime usually is: the link is replaced, its target untouched.
TEST_F(RestoreLocaleHelper, ALinkAtTheDestinationIsReplacedNotFollowed)
{
  const std::string zone = "/usr/share/kp-zoneinfo/Zone";
  kp::test::write_file(zone, "the zone", 0644);
  unlink("/etc/localtime");
  ASSERT_EQ(symlink(zone.c_str(), "/etc/localtime"), 0);
  Result r = run_helper({make_source("restored zone"), "/etc/localtime"});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(lstat("/etc/localtime", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_gid, 29999u);
  EXPECT_EQ(kp::test::read_file("/etc/localtime"), "restored zone");
  EXPECT_EQ(kp::test::read_file(zone), "the zone");
  ASSERT_EQ(lstat(zone.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
}

TEST_F(RestoreLocaleHelper, RefusesDestinationsOutsideTheTable)
{
  for (const char *dest : {"/var/lib/bluetoothx", "/var/lib/bluetoothx/settings", "/etc/localtime.bak",
                           "/etc/passwd", "/etc/vesk-af-init/locale/", "/etc/bluetooth/name2",
                           "etc/localtime", "/usr/share/vesk-bookmarks-other/a", "//etc/localtime",
                           ""}) {
    SCOPED_TRACE(dest);
    std::string src = make_source();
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
    std::string src = make_source();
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
  std::string target = make_source("the user's file");
  std::string link = src_dir_ + "/link", other = make_source("another user's", 1234);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  std::string subdir = src_dir_ + "/subdir", fifo = src_dir_ + "/fifo";
  ASSERT_EQ(mkdir(subdir.c_str(), 0755), 0);
  ASSERT_EQ(chown(subdir.c_str(), kUser, kUser), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(chown(fifo.c_str(), kUser, kUser), 0);
  for (const std::string &src : {src_dir_ + "/missing", link, other, subdir, fifo, src_dir_ + "/"}) {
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
  std::string users = make_source("tz", kUser);
  Result r = run_helper({users, "/etc/localtime"}, nullptr);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(exists(users));
  std::string roots = make_source("tz", 0);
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

// A failure after the new file was begun leaves the destination as it was
// and no trace of the new file beside it.
TEST_F(RestoreLocaleHelper, RenameOntoADirectoryFails)
{
  ASSERT_EQ(mkdir("/var/lib/keltor-application-manager", 0755), 0);
  std::vector<std::string> before = kp::test::dir_entries("/var/lib");
  std::string src = make_source();
  Result r = run_helper({src, "/var/lib/keltor-application-manager"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Could not restore file: Is a directory\n");
  EXPECT_TRUE(exists(src));
  EXPECT_TRUE(is_dir("/var/lib/keltor-application-manager"));
  EXPECT_EQ(kp::test::dir_entries("/var/lib"), before);
}

TEST_F(RestoreLocaleHelper, AFullFileSystemKeepsTheOldFile)
{
  ASSERT_EQ(mkdir("/var/lib/bluetooth", 0755), 0);
  kp::test::mount_tmpfs("/var/lib/bluetooth", "64k");
  kp::test::write_file("/var/lib/bluetooth/settings", "old");
  std::string src = make_source(std::string(1 << 20, 'x'));
  Result r = run_helper({src, "/var/lib/bluetooth/settings"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Could not restore file: No space left on device\n");
  EXPECT_TRUE(exists(src));
  EXPECT_EQ(kp::test::dir_entries("/var/lib/bluetooth"), std::vector<std::string>{"settings"});
  EXPECT_EQ(kp::test::read_file("/var/lib/bluetooth/settings"), "old");
}

TEST_F(RestoreLocaleHelper, AParentThatCannotBeCreatedIsReported)
{
  // A file where a parent directory should be.
  kp::test::write_file("/var/lib/bluetooth/AA", "not a directory");
  std::string src = make_source();
  Result r = run_helper({src, "/var/lib/bluetooth/AA/BB/settings"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kDirMessage);
  EXPECT_TRUE(exists(src));
}

// A directory on the way that is a link, or that someone but root could
// change, would let that someone send the file elsewhere.
constexpr char kOutside[] = "/etc/kp-outside";

struct UntrustedParent {
  const char *name;
  const char *dest;
  void (*make)();
  const char *err;
};

void PrintTo(const UntrustedParent &c, std::ostream *os) { *os << c.name; }

void make_bluetooth_dir(unsigned mode, uid_t owner)
{
  ASSERT_EQ(mkdir("/var/lib/bluetooth", 0755), 0);
  ASSERT_EQ(mkdir("/var/lib/bluetooth/AA", 0755), 0);
  ASSERT_EQ(chown("/var/lib/bluetooth/AA", owner, owner), 0);
  ASSERT_EQ(chmod("/var/lib/bluetooth/AA", mode), 0);
}

const UntrustedParent kUntrustedParents[] = {
    {"ALink", "/var/lib/bluetooth/AA/settings",
     [] {
       ASSERT_EQ(mkdir("/var/lib/bluetooth", 0755), 0);
       ASSERT_EQ(symlink(kOutside, "/var/lib/bluetooth/AA"), 0);
     },
     kDirMessage},
    {"TheTableDirectoryAsALink", "/var/lib/bluetooth/AA/settings",
     [] { ASSERT_EQ(symlink(kOutside, "/var/lib/bluetooth"), 0); }, kDirMessage},
    {"OwnedByTheUser", "/var/lib/bluetooth/AA/settings", [] { make_bluetooth_dir(0755, kUser); },
     kDirMessage},
    {"GroupWritable", "/var/lib/bluetooth/AA/settings", [] { make_bluetooth_dir(0775, 0); },
     kDirMessage},
    {"WorldWritableAndSticky", "/var/lib/bluetooth/AA/settings",
     [] { make_bluetooth_dir(01777, 0); }, kDirMessage},
    {"HigherUp", "/var/lib/bluetooth/AA/settings", [] { ASSERT_EQ(chmod("/var/lib", 0757), 0); },
     kDirMessage},
    {"AFileEntrysParentAsALink", "/etc/bluetooth/name",
     [] {
       ASSERT_EQ(rmdir("/etc/bluetooth"), 0);
       ASSERT_EQ(symlink(kOutside, "/etc/bluetooth"), 0);
     },
     "Could not restore file: Not a directory\n"},
    {"AFileEntrysParentOwnedByTheUser", "/etc/bluetooth/name",
     [] { ASSERT_EQ(chown("/etc/bluetooth", kUser, kUser), 0); },
     "Could not restore file: Operation not permitted\n"},
};

class UntrustedParents : public RestoreLocaleHelper,
                         public testing::WithParamInterface<UntrustedParent> {};

TEST_P(UntrustedParents, AreRefused)
{
  const UntrustedParent &c = GetParam();
  ASSERT_EQ(mkdir(kOutside, 0755), 0);
  c.make();
  ASSERT_FALSE(HasFatalFailure());
  std::string src = make_source();
  Result r = run_helper({src, c.dest});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, c.err);
  EXPECT_TRUE(exists(src));
  EXPECT_EQ(kp::test::dir_entries(kOutside), std::vector<std::string>{});
  for (const std::string &e : entries_below("/var/lib/bluetooth"))
    EXPECT_FALSE(is_regular(e)) << e;
}

INSTANTIATE_TEST_SUITE_P(RestoreLocaleHelper, UntrustedParents, testing::ValuesIn(kUntrustedParents),
                         [](const testing::TestParamInfo<UntrustedParent> &info) {
                           return std::string(info.param.name);
                         });

// The race. Everything lives on one file system (a tmpfs over /var/lib), so
// that a helper that renamed the source could be made to move a link.
constexpr char kRaceOutside[] = "/var/lib/kp-outside";
constexpr char kRaceSecret[] = "/var/lib/kp-secret";
constexpr char kUserDir[] = "/var/lib/bluetooth/user";

struct Swap {
  std::string a, b;
};

// Exchanges the two names of each pair, every millisecond and at once when
// something is opened in their directories. When someone else moves the first
// name away it puts a directory there, so that the name cannot be moved back.
// Stops at the end of stop_fd, or after a minute whatever happens.
[[noreturn]] void swap_names(uid_t uid, gid_t gid, const std::vector<Swap> &swaps, int stop_fd)
{
  if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
    _exit(2);
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0)
    _exit(3);
  struct Watched {
    std::string name;
    int own_moves = 0;
  };
  std::vector<Watched> watched;
  for (const Swap &s : swaps) {
    std::string dir = s.a.substr(0, s.a.rfind('/'));
    if (inotify_add_watch(watch, dir.c_str(), IN_OPEN | IN_ACCESS | IN_MOVED_FROM) < 0)
      _exit(4);
    watched.push_back({s.a.substr(s.a.rfind('/') + 1)});
  }
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    struct pollfd fds[2] = {{stop_fd, POLLIN, 0}, {watch, POLLIN, 0}};
    poll(fds, 2, 1);
    if (fds[0].revents != 0)
      _exit(0);
    alignas(struct inotify_event) char events[4096];
    std::vector<bool> moved(swaps.size());
    for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
      for (char *p = events; p < events + n;) {
        auto *event = reinterpret_cast<struct inotify_event *>(p);
        p += sizeof *event + event->len;
        if ((event->mask & IN_MOVED_FROM) == 0)
          continue;
        for (size_t i = 0; i < watched.size(); i++) {
          if (event->len == 0 || watched[i].name != event->name)
            continue;
          if (watched[i].own_moves > 0)
            watched[i].own_moves--;
          else
            moved[i] = true;
        }
      }
    }
    for (size_t i = 0; i < swaps.size(); i++) {
      const Swap &s = swaps[i];
      if (renameat2(AT_FDCWD, s.a.c_str(), AT_FDCWD, s.b.c_str(), RENAME_EXCHANGE) == 0)
        watched[i].own_moves++;
      else if (moved[i] && errno == ENOENT)
        mkdir(s.a.c_str(), 0755);
    }
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec > 60)
      _exit(0);
  }
}

// The swapping processes, stopped and reaped when this goes out of scope.
class Swappers {
 public:
  Swappers()
  {
    if (pipe2(stop_, O_CLOEXEC) != 0)
      ADD_FAILURE() << "no pipe";
  }
  ~Swappers() { stop(); }
  void start(uid_t uid, gid_t gid, const std::vector<Swap> &swaps)
  {
    pid_t pid = fork();
    if (pid == 0) {
      close(stop_[1]);
      swap_names(uid, gid, swaps, stop_[0]);
    }
    ASSERT_GT(pid, 0);
    pids_.push_back(pid);
  }
  // Whether every one ended by itself and well.
  bool stop()
  {
    if (stop_[1] >= 0)
      close(stop_[1]);
    stop_[1] = -1;
    bool ok = true;
    for (pid_t pid : pids_) {
      int status = 0;
      ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    }
    pids_.clear();
    return ok;
  }

 private:
  int stop_[2] = {-1, -1};
  std::vector<pid_t> pids_;
};

struct Invoker {
  uid_t uid;
  gid_t gid;
};

void become_invoker(gpointer data)
{
  const auto *who = static_cast<const Invoker *>(data);
  if (setgroups(0, nullptr) != 0 || setgid(who->gid) != 0 || setuid(who->uid) != 0)
    _exit(127);
}

Result run_through_sudo(const Invoker &who, const std::string &src, const std::string &dest)
{
  const char *argv[] = {"/usr/bin/sudo", "-n", "/usr/sbin/vesk-backup-restore-locale",
                        src.c_str(), dest.c_str(), nullptr};
  const char *env[] = {"PATH=/usr/bin:/bin", "LC_ALL=C", nullptr};
  Result result;
  char *err = nullptr;
  int wait_status = 0;
  kp::Error error;
  if (!g_spawn_sync("/", const_cast<char **>(argv), const_cast<char **>(env),
                    GSpawnFlags(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDIN_FROM_DEV_NULL),
                    become_invoker, const_cast<Invoker *>(&who), nullptr, &err, &wait_status,
                    error.out())) {
    ADD_FAILURE() << "cannot run sudo: " << error.message();
    return result;
  }
  result.err = err != nullptr ? err : "";
  g_free(err);
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return result;
}

bool run_tool(std::vector<const char *> argv)
{
  argv.push_back(nullptr);
  int status = -1;
  char *err = nullptr;
  bool ran = g_spawn_sync(nullptr, const_cast<char **>(argv.data()), nullptr,
                          GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr,
                          nullptr, nullptr, &err, &status, nullptr);
  bool ok = ran && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok)
    ADD_FAILURE() << argv[0] << " failed: " << (err != nullptr ? err : "");
  g_free(err);
  return ok;
}

// A file the helper placed: regular, root's, 0644, with the content of one
// of the user's sources.
void expect_placed(const std::string &path)
{
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
  EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
  EXPECT_EQ(st.st_uid, 0u) << path;
  EXPECT_EQ(st.st_mode & 07777, 0644u) << path;
  EXPECT_EQ(kp::test::read_file(path).rfind("round ", 0), 0u) << path;
}

TEST_F(RestoreLocaleHelper, RacingLinksThroughSudoNeverPlaceAnythingOutsideTheTable)
{
  KP_REQUIRE_TOOL("useradd");
  if (access("/usr/bin/sudo", X_OK) != 0)
    GTEST_SKIP() << "needs /usr/bin/sudo, which is not installed";
  // The helper where the device has it, allowed by the rule the package
  // installs, for the device user made here.
  g_mkdir_with_parents("/usr/sbin", 0755);
  kp::test::overlay_system_dir("/usr/sbin");
  kp::test::write_file("/usr/sbin/vesk-backup-restore-locale",
                       kp::test::read_file(kp::test::built_program("vesk-backup-restore-locale")),
                       0755);
  if (is_dir("/run/sudo"))
    kp::test::mount_tmpfs("/run/sudo", "1M");
  ASSERT_TRUE(run_tool({"useradd", "-M", "-N", "-l", "-u", "4321", "-s", "/bin/sh", "user"}));
  const struct passwd *pw = getpwnam("user");
  ASSERT_NE(pw, nullptr);
  const Invoker user{pw->pw_uid, pw->pw_gid};
  kp::test::write_file("/etc/sudoers.d/vesk-backup",
                       kp::test::read_file(kp::test::source_path("data/sudoers.d/vesk-backup")),
                       0440);
  kp::test::write_file("/etc/sudoers.d/kp-test", "Defaults:user !syslog\n", 0440);

  kp::test::mount_tmpfs("/var/lib", "64M");
  ASSERT_EQ(mkdir(kRaceOutside, 0755), 0);
  kp::test::write_file(kRaceSecret, "root's own", 0600);
  ASSERT_EQ(mkdir("/var/lib/bluetooth", 0755), 0);
  // A parent that a link is swapped in for, as a root process could.
  ASSERT_EQ(mkdir("/var/lib/bluetooth/R", 0755), 0);
  ASSERT_EQ(symlink(kRaceOutside, "/var/lib/bluetooth/R-link"), 0);
  // The user's own directory, holding the sources and a parent the user swaps.
  const std::string src = std::string(kUserDir) + "/src", alt = std::string(kUserDir) + "/alt";
  const std::string sub = std::string(kUserDir) + "/sub", sub_link = sub + "-link";
  ASSERT_EQ(mkdir(kUserDir, 0755), 0);
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  ASSERT_EQ(symlink(kRaceOutside, sub_link.c_str()), 0);
  for (const std::string &path : {std::string(kUserDir), sub, sub_link})
    ASSERT_EQ(lchown(path.c_str(), user.uid, user.gid), 0);

  // The next source: a regular file of the user at src, and the user's link
  // to something of root's at alt.
  auto prepare = [&](int round) {
    for (const std::string &name : {src, alt})
      if (unlink(name.c_str()) != 0)
        rmdir(name.c_str());
    const std::string file = std::string(kUserDir) + "/new", link = file + "-link";
    kp::test::write_file(file, "round " + std::to_string(round));
    const char *target = round % 2 == 0 ? kRaceOutside : kRaceSecret;
    ASSERT_EQ(symlink(target, link.c_str()), 0);
    ASSERT_EQ(lchown(file.c_str(), user.uid, user.gid), 0);
    ASSERT_EQ(lchown(link.c_str(), user.uid, user.gid), 0);
    ASSERT_EQ(rename(file.c_str(), src.c_str()), 0);
    ASSERT_EQ(rename(link.c_str(), alt.c_str()), 0);
  };
  // Between the rounds: nothing but what the helper placed at the
  // destinations whose parents stand still, and nothing of root's outside the
  // table changed.
  auto expect_nothing_else = [&] {
    const std::vector<std::string> top = {"R", "R-link", "user", "x"};
    for (const std::string &name : kp::test::dir_entries("/var/lib/bluetooth"))
      EXPECT_NE(std::find(top.begin(), top.end(), name), top.end()) << name;
    if (exists("/var/lib/bluetooth/x"))
      expect_placed("/var/lib/bluetooth/x");
    std::vector<std::string> names = kp::test::dir_entries("/etc/bluetooth");
    EXPECT_TRUE(names.empty() || names == std::vector<std::string>{"name"});
    if (!names.empty())
      expect_placed("/etc/bluetooth/name");
    EXPECT_EQ(kp::test::dir_entries(kRaceOutside), std::vector<std::string>{});
    struct stat st;
    ASSERT_EQ(lstat(kRaceSecret, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0600);
    EXPECT_EQ(kp::test::read_file(kRaceSecret), "root's own");
  };

  prepare(0);
  ASSERT_FALSE(HasFatalFailure());
  Result first = run_through_sudo(user, src, "/var/lib/bluetooth/x");
  ASSERT_EQ(first.status, 0) << "sudo or the helper failed: " << first.err;
  expect_placed("/var/lib/bluetooth/x");
  EXPECT_FALSE(exists(src));

  struct Target {
    const char *dest;
    bool always_refused;
  };
  const Target targets[] = {
      {"/var/lib/bluetooth/x", false},
      {"/var/lib/bluetooth/x/y", false},
      {"/var/lib/bluetooth/R/f", false},
      {"/var/lib/bluetooth/user/sub/f", true},
      {"/etc/bluetooth/name", false},
  };
  Swappers swappers;
  swappers.start(user.uid, user.gid, {{src, alt}, {sub, sub_link}});
  swappers.start(0, 0, {{"/var/lib/bluetooth/R", "/var/lib/bluetooth/R-link"}});
  ASSERT_FALSE(HasFatalFailure());
  int placed = 0;
  const gint64 stop_at = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
  for (int round = 1; round <= 300 && g_get_monotonic_time() < stop_at; round++) {
    const Target &t = targets[round % G_N_ELEMENTS(targets)];
    SCOPED_TRACE(std::string("round ") + std::to_string(round) + ", " + t.dest);
    prepare(round);
    ASSERT_FALSE(HasFatalFailure());
    Result r = run_through_sudo(user, src, t.dest);
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.err;
    if (t.always_refused) {
      EXPECT_EQ(r.status, 1);
    }
    if (r.status == 0) {
      placed++;
      // Where the path does not pass the swapped parent, what landed is this
      // round's file.
      if (std::string(t.dest).find("/R/") == std::string::npos) {
        expect_placed(t.dest);
        EXPECT_EQ(kp::test::read_file(t.dest), "round " + std::to_string(round));
      }
    }
    expect_nothing_else();
    ASSERT_FALSE(HasFailure());
  }
  EXPECT_TRUE(swappers.stop()) << "a swapping process failed";
  EXPECT_GT(placed, 0);

  expect_nothing_else();
  // Below the swapped parents: at most the file f in R, and nothing of
  // root's in the user's directory.
  for (const std::string &e : entries_below("/var/lib/bluetooth")) {
    SCOPED_TRACE(e);
    std::string name = e.substr(e.rfind('/') + 1);
    if (e.rfind(std::string(kUserDir) + "/", 0) == 0) {
      struct stat st;
      ASSERT_EQ(lstat(e.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, user.uid);
      EXPECT_TRUE(name == "sub" || name == "sub-link" || name == "src" || name == "alt");
      continue;
    }
    if (e == kUserDir || e == "/var/lib/bluetooth/R" || e == "/var/lib/bluetooth/R-link")
      continue;
    EXPECT_TRUE(e == "/var/lib/bluetooth/x" || name == "f");
    expect_placed(e);
  }
  EXPECT_NE(is_dir("/var/lib/bluetooth/R"), is_dir("/var/lib/bluetooth/R-link"));
  EXPECT_NE(is_dir(sub), is_dir(sub_link));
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

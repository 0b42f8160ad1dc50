/*
 * Provides the main function of the test programs and the helpers their tests share. main()
 * prepares the process before GoogleTest runs: a mount namespace of its own when run as root, a
 * scratch directory and a neutral environment. The directory helpers build on g_scratch, so they
 * work only after that preparation. The mount and file-writing helpers report errors with
 * ADD_FAILURE, which marks the test as failed but lets it go on.
 */
#include "kp-test.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kp::test {
namespace {

// True only when the namespace was created and its mounts were also made private.
bool g_private_ns = false;
std::string g_scratch;
std::string g_home;

void remove_tree(const std::string &path)
{
  // Started without a shell, so the path needs no quoting. The option keeps rm out of other file
  // systems still mounted below the path.
  const char *argv[] = {"rm", "-rf", "--one-file-system", path.c_str(), nullptr};
  g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
               nullptr, nullptr, nullptr, nullptr);
}

void setup_process()
{
  // A new namespace can inherit shared mounts, whose changes spread to the original one; marking
  // the whole tree private stops that.
  if (geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
      mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
    g_private_ns = true;

  // g_mkdtemp replaces the X characters in place, so this has to be a writable array.
  char tmpl[] = "/tmp/kp-test-XXXXXX";
  const char *dir = g_mkdtemp(tmpl);
  if (dir == nullptr)
    std::abort();
  g_scratch = dir;
  // In a private namespace the scratch directory is a tmpfs of its own, so
  // nothing a test leaves there survives the process even if it crashes.
  if (g_private_ns)
    mount("tmpfs", g_scratch.c_str(), "tmpfs", 0, "size=512M,mode=0755");
  // So is /dev/shm: faketime names its semaphore after its process id and
  // leaves it when killed, so on a shared /dev/shm a later faketime of the
  // same id refused to start ("sem_open: File exists").
  if (g_private_ns)
    mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "size=64M,mode=1777");
  // Created after the tmpfs is mounted, which would otherwise hide it.
  g_home = g_scratch + "/home";
  g_mkdir_with_parents(g_home.c_str(), 0755);
  g_setenv("HOME", g_home.c_str(), TRUE);
  g_setenv("XDG_CONFIG_HOME", (g_home + "/.config").c_str(), TRUE);
  g_setenv("XDG_CACHE_HOME", (g_home + "/.cache").c_str(), TRUE);
  g_setenv("XDG_DATA_HOME", (g_home + "/.local/share").c_str(), TRUE);
  g_setenv("XDG_RUNTIME_DIR", g_scratch.c_str(), TRUE);
  g_setenv("TMPDIR", (g_scratch + "/tmp").c_str(), TRUE);
  g_mkdir_with_parents((g_scratch + "/tmp").c_str(), 01777);
  // Keeps GIO on plain local files and settings in memory, so tests neither need desktop services
  // nor touch stored settings.
  g_setenv("GIO_USE_VFS", "local", TRUE);
  g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
  // Tests see texts in English and C's formats, whatever the locale of the
  // person who runs them, unless KP_TEST_LANG names the locale of a run
  // (tests/ui/screenshots.sh takes one).
  for (const char *var : {"LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_NUMERIC", "LC_TIME", "LC_COLLATE",
                          "LC_MONETARY", "LC_MESSAGES", "LC_PAPER", "LC_NAME", "LC_ADDRESS",
                          "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION"})
    g_unsetenv(var);
  const char *lang = g_getenv("KP_TEST_LANG");
  // An empty KP_TEST_LANG counts as unset.
  g_setenv("LANG", lang != nullptr && lang[0] != '\0' ? lang : "C.UTF-8", TRUE);
  // Tests see the environment of a device user with nothing configured.
  for (const char *var : {"MYDOCSDIR", "INSTALLHOME", "BACKUP_TMP", "MMC_MOUNTPOINT",
                          "INTERNAL_MMC_MOUNTPOINT", "VESK_BACKUP_DONT_SEND_REBOOT", "SUDO_UID",
                          "DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS", "DISPLAY"})
    g_unsetenv(var);
}

void teardown_process()
{
  if (g_scratch.empty())
    return;
  // The lazy unmount also detaches the file systems that tests mounted below and succeeds while
  // files are open. rm then has just the bare directory left to remove.
  if (g_private_ns)
    umount2(g_scratch.c_str(), MNT_DETACH);
  remove_tree(g_scratch);
}

}  // namespace

bool is_root() { return geteuid() == 0; }
bool private_ns() { return g_private_ns; }
const std::string &home() { return g_home; }

// The counter is shared by all names, so "card" and then "dev" give "card.1" and "dev.2", and a
// repeated name gets a fresh directory. The path is returned even when creating it failed.
std::string scratch_dir(const std::string &name)
{
  static int counter = 0;
  std::string dir = g_scratch + "/" + name + "." + std::to_string(++counter);
  if (g_mkdir_with_parents(dir.c_str(), 0755) != 0)
    ADD_FAILURE() << "cannot create " << dir << ": " << std::strerror(errno);
  return dir;
}

void mount_tmpfs(const std::string &dir, const std::string &size)
{
  std::string options = "size=" + size + ",mode=0755";
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
    ADD_FAILURE() << "cannot mount a tmpfs at " << dir << ": " << std::strerror(errno);
}

std::string mount_card(const std::string &name, const std::string &size)
{
  std::string dir = scratch_dir(name);
  mount_tmpfs(dir, size);
  return dir;
}

// Makes a directory writable without changing it: its own content is the lower layer, and changes
// land in a tmpfs of 64 MB.
void overlay_system_dir(const std::string &dir)
{
  std::string base = scratch_dir("overlay");
  mount_tmpfs(base, "64M");
  // Overlayfs wants both on the same file system and the work directory empty, hence one new tmpfs
  // for the two.
  std::string upper = base + "/upper", work = base + "/work";
  g_mkdir(upper.c_str(), 0755);
  g_mkdir(work.c_str(), 0755);
  // Commas separate options and colons separate lower directories, so dir must contain neither.
  std::string options = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
  if (mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) != 0)
    ADD_FAILURE() << "cannot cover " << dir << " with an overlay: " << std::strerror(errno);
}

void remount_read_only(const std::string &dir)
{
  // The directory has to be a mount point itself, and the kernel refuses while a file there is
  // open for writing.
  if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    ADD_FAILURE() << "cannot remount " << dir << " read-only: " << std::strerror(errno);
}

void unmount(const std::string &dir)
{
  // No MNT_DETACH here: a file system still in use makes the call, and so the test, fail.
  if (umount2(dir.c_str(), 0) != 0)
    ADD_FAILURE() << "cannot unmount " << dir << ": " << std::strerror(errno);
}

std::string built_program(const std::string &name)
{
  return std::string(KP_BINARY_DIR) + "/bin/" + name;
}

std::string source_path(const std::string &relative)
{
  return std::string(KP_SOURCE_DIR) + "/" + relative;
}

void write_file(const std::string &path, const std::string &content, unsigned mode)
{
  char *parent = g_path_get_dirname(path.c_str());
  g_mkdir_with_parents(parent, 0755);
  g_free(parent);
  GError *error = nullptr;
  // Writes a temporary file and renames it over the path, so an existing file is replaced rather
  // than changed in place. Passing the size keeps NUL bytes in the content.
  if (!g_file_set_contents(path.c_str(), content.data(), static_cast<gssize>(content.size()),
                           &error)) {
    ADD_FAILURE() << "cannot write " << path << ": " << error->message;
    g_error_free(error);
    return;
  }
  // Set explicitly so that the umask does not cut the mode.
  g_chmod(path.c_str(), static_cast<int>(mode));
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string read_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> dir_entries(const std::string &path)
{
  std::vector<std::string> names;
  if (GDir *dir = g_dir_open(path.c_str(), 0, nullptr)) {
    while (const char *name = g_dir_read_name(dir))
      names.emplace_back(name);
    g_dir_close(dir);
  }
  // Directories list their entries in no fixed order; sorting lets tests compare the result
  // directly.
  std::sort(names.begin(), names.end());
  return names;
}

FileState file_state(const std::string &path)
{
  // Zeroed because the result of stat is not checked: a missing file yields empty content, mode 0
  // and time 0.
  struct stat st {};
  stat(path.c_str(), &st);
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes
  // 0644.
  return {read_file(path), static_cast<unsigned>(st.st_mode & 07777), st.st_mtime};
}

bool have_tool(const std::string &name)
{
  char *path = g_find_program_in_path(name.c_str());
  bool found = path != nullptr;
  g_free(path);
  return found;
}

std::string glib_complaints(const std::string &output)
{
  std::string found;
  for (size_t start = 0; start < output.size();) {
    size_t end = output.find('\n', start);
    // The last line may lack a newline; it still counts, and gets one in the result.
    if (end == std::string::npos)
      end = output.size();
    std::string line = output.substr(start, end - start);
    if (line.find("CRITICAL **") != std::string::npos ||
        line.find("WARNING **") != std::string::npos)
      found += line + "\n";
    start = end + 1;
  }
  return found;
}

// Runs a program to its end and returns its status and both outputs. args[0] is looked up in this
// process's PATH; args is a copy because argv points into its strings, which have to live until
// the spawn returns.
Ran run_program(std::vector<std::string> args, const std::vector<std::string> &env)
{
  std::vector<char *> argv;
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  char **envp = g_get_environ();
  for (const auto &e : env) {
    // Splits at the first equals sign, so "A=b=c" sets A to "b=c".
    auto eq = e.find('=');
    // g_environ_setenv consumes the array and may move it, so the returned pointer has to replace
    // the old one.
    envp = g_environ_setenv(envp, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), TRUE);
  }
  Ran r;
  char *out = nullptr, *err = nullptr;
  int wait_status = 0;
  GError *error = nullptr;
  gboolean ok = g_spawn_sync(nullptr, argv.data(), envp,
                             GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL),
                             nullptr, nullptr, &out, &err, &wait_status, &error);
  g_strfreev(envp);
  if (!ok) {
    r.err = error->message;
    g_error_free(error);
    return r;
  }
  // A program ended by a signal reports 128 plus its number, as shells do: SIGKILL, 9, gives 137.
  r.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  r.out = out;
  r.err = err;
  g_free(out);
  g_free(err);
  return r;
}

}  // namespace kp::test

int main(int argc, char **argv)
{
  // Comes first so that every test, and each child it starts, inherits the namespace and
  // environment.
  kp::test::setup_process();
  testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  kp::test::teardown_process();
  return status;
}

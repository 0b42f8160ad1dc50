// Test harness shared by every test program. Each test case runs in its own
// process (CTest runs them one by one): the process gets a throw-away home
// directory and, when it runs as root, a private mount namespace in which it
// may mount memory cards and cover system directories without touching the host.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace kp::test {

bool is_root();
// True when this process has its own mount namespace (root only).
bool private_ns();
// The throw-away home directory of this process ($HOME).
const std::string &home();
// A new empty directory below this process's scratch directory.
std::string scratch_dir(const std::string &name);
// Mounts a tmpfs of the given size ("8M") at a new scratch directory and
// returns its path: a memory card, on another device than "/".
std::string mount_card(const std::string &name, const std::string &size = "64M");
// Mounts a tmpfs at an existing directory.
void mount_tmpfs(const std::string &dir, const std::string &size = "64M");
// Covers a system directory ("/etc", "/var/lib", "/usr/sbin") with a writable
// overlay whose changes live in this namespace only.
void overlay_system_dir(const std::string &dir);
// Remounts a mount point read-only.
void remount_read_only(const std::string &dir);
void unmount(const std::string &dir);
// Full path of a program built in this tree (bin/NAME).
std::string built_program(const std::string &name);
// Path of a file in the source tree.
std::string source_path(const std::string &relative);
// Writes a file (creating its parent directories) with the given mode.
void write_file(const std::string &path, const std::string &content, unsigned mode = 0644);
std::string read_file(const std::string &path);
// The names in a directory, sorted; empty when it cannot be read.
std::vector<std::string> dir_entries(const std::string &path);

// What one file looks like: content, permission bits, modification time.
struct FileState {
  std::string content;
  unsigned mode;
  time_t mtime;
  bool operator==(const FileState &o) const
  {
    return content == o.content && mode == o.mode && mtime == o.mtime;
  }
};
FileState file_state(const std::string &path);
// Whether a program is on PATH.
bool have_tool(const std::string &name);

// A program that ran to its end: its exit status (128 + the signal that
// ended it; -1 where it could not start, with err saying why) and output.
struct Ran {
  int status = -1;
  std::string out, err;
};
// Runs a program (looked up on PATH, standard input from /dev/null) with the
// variables given ("NAME=value") on top of this process's environment.
Ran run_program(std::vector<std::string> argv, const std::vector<std::string> &env = {});
// The lines of a program's output in which GLib, GTK or Pango complain (a
// CRITICAL or a WARNING), "" when there are none.
std::string glib_complaints(const std::string &output);

}  // namespace kp::test

#define KP_REQUIRE_PRIVATE_NS()                                                              \
  do {                                                                                       \
    if (!kp::test::private_ns())                                                             \
      GTEST_SKIP() << "needs root for a private mount namespace (run the tests as root)";    \
  } while (0)

#define KP_REQUIRE_TOOL(tool)                                                                \
  do {                                                                                       \
    if (!kp::test::have_tool(tool))                                                          \
      GTEST_SKIP() << "needs the program '" << (tool) << "', which is not installed";        \
  } while (0)

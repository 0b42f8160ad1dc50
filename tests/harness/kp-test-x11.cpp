/*
 * Runs Xvfb as a child process, learns its display number through a pipe and exports it as
 * DISPLAY. The destructor unsets DISPLAY, then stops and reaps the child.
 */
#include "kp-test-x11.h"

#include <glib.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kp::test {
namespace {

// A test that dies without cleaning up takes its X server along.
void end_with_parent(gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }

}  // namespace

XServer::XServer(const std::string &screen)
{
  int fds[2];
  if (pipe(fds) != 0) {
    failure_ = "cannot make a pipe for Xvfb";
    return;
  }
  // Xvfb picks a free display and writes its number to descriptor 3.
  const char *argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(),
                        "-nolisten", "tcp", "-noreset", nullptr};
  const int source_fds[] = {fds[1]};
  const int target_fds[] = {3};
  GPid pid = 0;
  GError *error = nullptr;
  bool spawned = g_spawn_async_with_pipes_and_fds(
      nullptr, argv, nullptr,
      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                  G_SPAWN_STDERR_TO_DEV_NULL),
      end_with_parent, nullptr, -1, -1, -1, source_fds, target_fds, 1, &pid, nullptr, nullptr,
      nullptr, &error);
  // With this copy open, the read below would not see end of file if Xvfb died.
  close(fds[1]);
  if (!spawned) {
    failure_ = std::string("cannot start Xvfb: ") + error->message;
    g_error_free(error);
    close(fds[0]);
    return;
  }
  // Stored before the number is read, so the destructor also stops a server that never reported
  // one.
  pid_ = pid;

  std::string number;
  for (;;) {
    struct pollfd p = {fds[0], POLLIN, 0};
    // The 30 seconds apply to each byte, not to the whole number.
    if (poll(&p, 1, 30000) <= 0)
      break;
    char c;
    if (read(fds[0], &c, 1) != 1 || c == '\n')
      break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) {
    failure_ = "Xvfb did not report its display";
    return;
  }
  display_ = ":" + number;
  g_setenv("DISPLAY", display_.c_str(), TRUE);
}

XServer::~XServer()
{
  g_unsetenv("DISPLAY");
  // kill with -1 would signal every process it may reach.
  if (pid_ <= 0)
    return;
  auto pid = static_cast<pid_t>(pid_);
  kill(pid, SIGTERM);
  // Allows 500 x 10 ms, about 5 seconds, before SIGKILL.
  for (int i = 0; i < 500; i++) {
    if (waitpid(pid, nullptr, WNOHANG) == pid)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace kp::test

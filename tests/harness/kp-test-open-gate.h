// Holds a process at the moment it opens one file: the kernel makes every
// open of the file wait for the gate's answer (a fanotify permission event),
// so a test can act while the process is known to stand exactly there.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace kp::test {

class OpenGate {
 public:
  // Marks the file; opens by the test itself pass on their own only after
  // the gate is gone, so write the file first.
  explicit OpenGate(const std::string &path)
      : fd_(fanotify_init(FAN_CLOEXEC | FAN_CLASS_CONTENT, O_RDONLY | O_LARGEFILE))
  {
    if (fd_ >= 0 && fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~OpenGate()
  {
    allow();
    if (fd_ >= 0)
      close(fd_);
  }
  OpenGate(const OpenGate &) = delete;
  OpenGate &operator=(const OpenGate &) = delete;

  // Whether the kernel gives permission events here (root, fanotify).
  bool active() const { return fd_ >= 0; }

  // Waits until the process (its thread group: a child, or the test itself)
  // opens the file and keeps it waiting; opens by others pass. False when a
  // child ends first, the gate cannot read events, or (when one is given)
  // the number of seconds passed.
  bool wait_for(pid_t pid, int seconds = -1)
  {
    for (int polls = 0; fd_ >= 0 && held_ < 0; polls++) {
      if (seconds >= 0 && polls >= seconds * 10)
        return false;
      struct pollfd ready = {fd_, POLLIN, 0};
      if (poll(&ready, 1, 100) == 0) {
        siginfo_t info {};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
          return false;
        continue;
      }
      char buffer[4096];
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0)
        return false;
      for (auto *event = reinterpret_cast<struct fanotify_event_metadata *>(buffer);
           FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
        if (event->fd < 0)
          continue;
        if (held_ < 0 && event->pid == pid)
          held_ = event->fd;
        else
          answer(event->fd);
      }
    }
    return held_ >= 0;
  }

  // Lets the held open go on.
  void allow()
  {
    if (held_ >= 0)
      answer(held_);
    held_ = -1;
  }

 private:
  void answer(int event_fd)
  {
    struct fanotify_response response = {event_fd, FAN_ALLOW};
    // Nothing waits for the answer once the process is gone.
    [[maybe_unused]] ssize_t written = write(fd_, &response, sizeof response);
    close(event_fd);
  }

  int fd_;
  int held_ = -1;
};

}  // namespace kp::test

// The system log as a test sees it. These machines have no syslog daemon, so a
// capture covers "/dev" (in this process's private mount namespace only) with a
// tmpfs holding the usual device nodes and a datagram socket of its own at
// "/dev/log". Everything that this process or any child it starts logs from
// then on is collected, with its priority, until the capture is destroyed.
#pragma once

#include "kp-test.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kp::test {

struct LogMessage {
  int severity = -1;  // LOG_ERR, LOG_INFO, ...
  int facility = -1;  // LOG_USER, ... (already shifted, as in <syslog.h>)
  std::string ident;  // "vesk-backup 1.6.9"
  long pid = -1;      // -1 when the message carries none
  std::string text;   // the message itself
  std::string raw;    // the datagram as it arrived
};

class SyslogCapture {
 public:
  // Sets up the socket; active() tells whether that worked, failure() why not.
  SyslogCapture();
  ~SyslogCapture();
  SyslogCapture(const SyslogCapture &) = delete;
  SyslogCapture &operator=(const SyslogCapture &) = delete;

  bool active() const { return fd_ >= 0; }
  const std::string &failure() const { return failure_; }

  // Everything collected so far, in arrival order. What this process logged
  // before the call is always included.
  std::vector<LogMessage> messages() const;
  // The messages whose text contains needle (every message for ""), and whose
  // severity is the given one unless that is -1.
  std::vector<LogMessage> matching(const std::string &needle, int severity = -1) const;
  bool contains(const std::string &needle, int severity = -1) const;
  // Waits until a matching message has arrived; false after timeout_ms without one.
  // A message written before a child exited is already here: no waiting needed then.
  bool wait_for(const std::string &needle, int severity = -1, int timeout_ms = 10000) const;
  void clear();
  // All messages, one a line, for failure output.
  std::string dump() const;

  static LogMessage parse(const std::string &datagram);

 private:
  void setup();
  void receive_loop();
  void drain_locked() const;

  int fd_ = -1;
  int stop_fd_ = -1;
  bool dev_mounted_ = false;
  std::string failure_;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  mutable std::vector<LogMessage> messages_;
};

}  // namespace kp::test

// Declares `var`, a running capture, or skips the test when one cannot be had.
#define KP_START_SYSLOG(var)                                                                 \
  KP_REQUIRE_PRIVATE_NS();                                                                   \
  kp::test::SyslogCapture var;                                                               \
  ASSERT_TRUE(var.active()) << var.failure()

// A private X server (Xvfb) for tests that show real windows.
#pragma once

#include "kp-test.h"

#include <string>

namespace kp::test {

// Starts Xvfb on a free display and points DISPLAY at it for this process and
// the children it starts; stops the server again.
class XServer {
 public:
  // screen: WIDTHxHEIGHTxDEPTH of screen 0.
  explicit XServer(const std::string &screen = "1024x768x24");
  ~XServer();
  XServer(const XServer &) = delete;
  XServer &operator=(const XServer &) = delete;

  bool active() const { return failure_.empty(); }
  const std::string &failure() const { return failure_; }
  // ":N"
  const std::string &display() const { return display_; }

 private:
  long pid_ = -1;
  std::string display_;
  std::string failure_;
};

}  // namespace kp::test

// Declares `var`, a running X server, or skips the test without Xvfb.
#define KP_START_X(var)                                                                      \
  KP_REQUIRE_TOOL("Xvfb");                                                                   \
  kp::test::XServer var;                                                                     \
  ASSERT_TRUE(var.active()) << var.failure()

// Private D-Bus buses for a test: a session bus and a stand-in for the system
// bus, each its own dbus-daemon, and listeners that record what arrives on a bus.
#pragma once

#include <gio/gio.h>

#include "kp-test.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kp::test {

// Starts two daemons and points DBUS_SESSION_BUS_ADDRESS and
// DBUS_SYSTEM_BUS_ADDRESS at them, for this process and the children it
// starts. This process's shared connections to them (g_bus_get) are opened
// here with exit-on-close off, and are closed before the daemons are stopped,
// so the end of the buses does not end the test.
class PrivateBuses {
 public:
  PrivateBuses();
  ~PrivateBuses();
  PrivateBuses(const PrivateBuses &) = delete;
  PrivateBuses &operator=(const PrivateBuses &) = delete;

  bool active() const { return failure_.empty(); }
  const std::string &failure() const { return failure_; }
  const std::string &session_address() const { return session_.address; }
  const std::string &system_address() const { return system_.address; }

 private:
  struct Daemon {
    std::string address;
    long pid = -1;
  };
  bool start(Daemon *daemon);
  static void stop(Daemon *daemon);

  Daemon session_, system_;
  GDBusConnection *shared_session_ = nullptr;
  GDBusConnection *shared_system_ = nullptr;
  std::string failure_;
};

// A message as a listener saw it.
struct BusMessage {
  GDBusMessageType type = G_DBUS_MESSAGE_TYPE_INVALID;
  std::string sender, destination, path, interface, member;
  std::string body;  // g_variant_print of the body, "" without one
  bool no_reply_expected = false;
};

// A connection of its own to a bus that records every signal and method call
// delivered to it (except the bus daemon's own), in arrival order. It receives
// the signals its match rules select and the method calls for names it owns.
class BusListener {
 public:
  explicit BusListener(const std::string &address);
  ~BusListener();
  BusListener(const BusListener &) = delete;
  BusListener &operator=(const BusListener &) = delete;

  bool connected() const { return connection_ != nullptr; }
  const std::string &failure() const { return failure_; }
  GDBusConnection *connection() const { return connection_; }
  std::string unique_name() const;

  // Becomes the primary owner of a name; false (with failure()) otherwise.
  bool own_name(const std::string &name);
  bool add_match(const std::string &rule);

  std::vector<BusMessage> messages() const;
  // Waits until a recorded message satisfies pred; false after timeout_ms.
  bool wait_for(const std::function<bool(const BusMessage &)> &pred, int timeout_ms = 20000) const;
  bool wait_for_member(const std::string &interface, const std::string &member,
                       int timeout_ms = 20000) const;
  size_t count_member(const std::string &interface, const std::string &member) const;

  // Emits a signal (to everyone, or to one destination) and flushes.
  bool emit_signal(const std::string &path, const std::string &interface,
                   const std::string &member, const std::string &destination = "");
  // Calls a method and waits for its reply; NULL (and failure()) on an error
  // reply. The caller unrefs the result.
  GVariant *call(const std::string &destination, const std::string &path,
                 const std::string &interface, const std::string &method,
                 GVariant *parameters = nullptr, int timeout_ms = 20000);

 private:
  static GDBusMessage *filter(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                              gpointer self);

  GDBusConnection *connection_ = nullptr;
  guint filter_id_ = 0;
  std::string failure_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<BusMessage> messages_;
};

// Sets the GConf key of the USB cable on the private session bus, as the
// device does when the cable is plugged in or out; false when it cannot.
bool set_usb_cable(bool attached);

}  // namespace kp::test

// Declares `var`, running private buses, or skips the test without dbus-daemon.
#define KP_START_BUSES(var)                                                                  \
  KP_REQUIRE_TOOL("dbus-daemon");                                                            \
  kp::test::PrivateBuses var;                                                                \
  ASSERT_TRUE(var.active()) << var.failure()

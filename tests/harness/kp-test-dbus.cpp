/*
 * Starts two throwaway dbus-daemon processes, points the bus variables at them, and records the
 * traffic that reaches a connection. The variables are set before the shared connections open, and
 * teardown runs the other way round: connections, daemons, variables. A listener's filter appends
 * messages on GDBus's worker thread, while the test thread reads or waits for them, so the record
 * is guarded by a mutex and a condition variable. Errors are not thrown but kept as text in
 * failure_, which a caller reads after a false or null result.
 */
#include "kp-test-dbus.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace kp::test {
namespace {

// A zombie counts as dead here: it keeps its /proc entry until its parent reaps it, so testing for
// the entry alone would wait too long.
bool process_alive(long pid)
{
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line))
    return false;
  // "pid (comm) S ...": the state follows the last parenthesis.
  size_t end = line.rfind(')');
  // In "42 (dbus) S 1" the last ')' is at 8 and the state at 10. Searching from the right copes
  // with a command name that itself contains a parenthesis.
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] != 'Z' &&
         line[end + 2] != 'X';
}

}  // namespace

/* ---- private buses ------------------------------------------------------ */

PrivateBuses::PrivateBuses()
{
  // If the second daemon fails, the first keeps running until the destructor stops it; start() has
  // already filled failure_.
  if (!start(&session_) || !start(&system_))
    return;
  // Must come before g_bus_get_sync, which takes the address from these variables when it first
  // connects.
  g_setenv("DBUS_SESSION_BUS_ADDRESS", session_.address.c_str(), TRUE);
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", system_.address.c_str(), TRUE);
  GError *error = nullptr;
  shared_session_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (shared_session_ == nullptr) {
    failure_ = std::string("cannot connect to the private session bus: ") + error->message;
    g_error_free(error);
    return;
  }
  g_dbus_connection_set_exit_on_close(shared_session_, FALSE);
  shared_system_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (shared_system_ == nullptr) {
    failure_ = std::string("cannot connect to the private system bus: ") + error->message;
    g_error_free(error);
    return;
  }
  g_dbus_connection_set_exit_on_close(shared_system_, FALSE);
}

PrivateBuses::~PrivateBuses()
{
  // Either pointer can be null, as the constructor returns at its first failure.
  for (GDBusConnection *connection : {shared_session_, shared_system_}) {
    if (connection == nullptr)
      continue;
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
  stop(&session_);
  stop(&system_);
  g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
  g_unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

bool PrivateBuses::start(Daemon *daemon)
{
  const char *argv[] = {"dbus-daemon",      "--session",   "--fork", "--print-address=1",
                        "--print-pid=1",    "--nosyslog",  nullptr};
  char *out = nullptr, *err = nullptr;
  int status = 0;
  GError *error = nullptr;
  // The wait status is checked only after a successful spawn. Whichever of the two fails sets
  // error, so the message below has one to read.
  bool ran = g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                          nullptr, nullptr, &out, &err, &status, &error) &&
             g_spawn_check_wait_status(status, &error);
  std::string output = out != nullptr ? out : "", errors = err != nullptr ? err : "";
  g_free(out);
  g_free(err);
  if (!ran) {
    failure_ = std::string("dbus-daemon did not start: ") + error->message + " " + errors;
    g_error_free(error);
    return false;
  }
  std::istringstream lines(output);
  // The address takes the whole first line and the pid the next number: "unix:path=/tmp/x" then
  // "4321". If the number is missing, pid does not rise above 0 and the check below rejects the
  // start.
  std::getline(lines, daemon->address);
  lines >> daemon->pid;
  if (daemon->address.empty() || daemon->pid <= 0) {
    failure_ = "dbus-daemon printed no address and pid: " + output + errors;
    return false;
  }
  return true;
}

void PrivateBuses::stop(Daemon *daemon)
{
  // Also keeps kill() from getting -1, which would signal every process the test may signal.
  if (daemon->pid <= 0)
    return;
  kill(static_cast<pid_t>(daemon->pid), SIGTERM);
  // The daemon forked away from us, so it cannot be waited for; it is gone
  // once it is a zombie or no longer there at all.
  for (int i = 0; i < 500 && process_alive(daemon->pid); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Reached after at most about 5 seconds, 500 polls of 10 ms, even if the daemon is still there.
  // The -1 makes a second stop do nothing.
  daemon->pid = -1;
}

/* ---- listener ----------------------------------------------------------- */

BusListener::BusListener(const std::string &address)
{
  GError *error = nullptr;
  // The message-bus flag makes GDBus say Hello to the daemon, which is how the connection gets its
  // unique name.
  connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection_ == nullptr) {
    failure_ = std::string("cannot connect to ") + address + ": " + error->message;
    g_error_free(error);
    return;
  }
  // The filter receives a bare this, so the listener must stay at one address until the filter is
  // removed.
  filter_id_ = g_dbus_connection_add_filter(connection_, filter, this, nullptr);
}

BusListener::~BusListener()
{
  if (connection_ == nullptr)
    return;
  // Once the close has gone through GDBus's worker, no filter runs any more.
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_dbus_connection_remove_filter(connection_, filter_id_);
  g_object_unref(connection_);
}

std::string BusListener::unique_name() const
{
  const char *name = connection_ != nullptr ? g_dbus_connection_get_unique_name(connection_) : "";
  return name != nullptr ? name : "";
}

// Runs on GDBus's worker thread. It returns the message unchanged, since returning NULL would drop
// it before normal dispatch, such as the replies that call() waits for.
GDBusMessage *BusListener::filter(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                                  gpointer self)
{
  auto *listener = static_cast<BusListener *>(self);
  GDBusMessageType type = g_dbus_message_get_message_type(message);
  // Leaves out what this connection sends itself, as well as replies and errors. g_strcmp0 copes
  // with a message that has no sender.
  if (!incoming || g_strcmp0(g_dbus_message_get_sender(message), "org.freedesktop.DBus") == 0 ||
      (type != G_DBUS_MESSAGE_TYPE_SIGNAL && type != G_DBUS_MESSAGE_TYPE_METHOD_CALL))
    return message;
  auto text = [](const char *s) { return std::string(s != nullptr ? s : ""); };
  BusMessage seen;
  seen.type = type;
  seen.sender = text(g_dbus_message_get_sender(message));
  seen.destination = text(g_dbus_message_get_destination(message));
  seen.path = text(g_dbus_message_get_path(message));
  seen.interface = text(g_dbus_message_get_interface(message));
  seen.member = text(g_dbus_message_get_member(message));
  seen.no_reply_expected =
      (g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) != 0;
  // The body is borrowed, the printed text is owned. FALSE leaves out type annotations, so a lone
  // uint32 5 is recorded as "(5,)" and not "(uint32 5,)".
  if (GVariant *body = g_dbus_message_get_body(message)) {
    char *printed = g_variant_print(body, FALSE);
    seen.body = printed;
    g_free(printed);
  }
  {
    // The lock covers just the append and is released before the notify, so a woken waiter can
    // take it at once.
    std::lock_guard<std::mutex> lock(listener->mutex_);
    listener->messages_.push_back(std::move(seen));
  }
  listener->arrived_.notify_all();
  return message;
}

bool BusListener::own_name(const std::string &name)
{
  GVariant *reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "RequestName", g_variant_new("(su)", name.c_str(), 4u /* do not queue */));
  if (reply == nullptr)
    return false;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  // 1 means primary owner. As queueing is refused, a name held by another connection answers 3;
  // asking again for a name this listener already owns answers 4 and also counts as failure.
  if (result != 1) {
    failure_ = "cannot own " + name + " (RequestName answered " + std::to_string(result) + ")";
    return false;
  }
  return true;
}

bool BusListener::add_match(const std::string &rule)
{
  GVariant *reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "AddMatch", g_variant_new("(s)", rule.c_str()));
  if (reply == nullptr)
    return false;
  g_variant_unref(reply);
  return true;
}

std::vector<BusMessage> BusListener::messages() const
{
  // Returns a copy made under the lock, because the worker may grow the vector at any moment.
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

bool BusListener::wait_for(const std::function<bool(const BusMessage &)> &pred,
                           int timeout_ms) const
{
  std::unique_lock<std::mutex> lock(mutex_);
  // Each check scans the record from its start, so a message that arrived before the call
  // satisfies it at once. pred runs with the mutex held and must not call messages() or
  // count_member(), which would lock it again.
  return arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto &m : messages_)
      if (pred(m))
        return true;
    return false;
  });
}

bool BusListener::wait_for_member(const std::string &interface, const std::string &member,
                                  int timeout_ms) const
{
  return wait_for(
      [&](const BusMessage &m) { return m.interface == interface && m.member == member; },
      timeout_ms);
}

size_t BusListener::count_member(const std::string &interface, const std::string &member) const
{
  size_t n = 0;
  for (const auto &m : messages())
    if (m.interface == interface && m.member == member)
      n++;
  return n;
}

bool BusListener::emit_signal(const std::string &path, const std::string &interface,
                              const std::string &member, const std::string &destination)
{
  GError *error = nullptr;
  // An empty destination becomes NULL, which broadcasts the signal. The flush makes sure it has
  // left this process before true is returned.
  if (!g_dbus_connection_emit_signal(connection_,
                                     destination.empty() ? nullptr : destination.c_str(),
                                     path.c_str(), interface.c_str(), member.c_str(), nullptr,
                                     &error) ||
      !g_dbus_connection_flush_sync(connection_, nullptr, &error)) {
    failure_ = std::string("cannot emit ") + member + ": " + error->message;
    g_error_free(error);
    return false;
  }
  return true;
}

GVariant *BusListener::call(const std::string &destination, const std::string &path,
                            const std::string &interface, const std::string &method,
                            GVariant *parameters, int timeout_ms)
{
  GError *error = nullptr;
  // A floating parameters value, as g_variant_new returns, is consumed by the call, so callers do
  // not unref it.
  GVariant *reply = g_dbus_connection_call_sync(
      connection_, destination.c_str(), path.c_str(), interface.c_str(), method.c_str(),
      parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
  if (reply == nullptr) {
    failure_ = method + " failed: " + error->message;
    g_error_free(error);
  }
  return reply;
}

bool set_usb_cable(bool attached)
{
  // The tool inherits DBUS_SESSION_BUS_ADDRESS from this process, so PrivateBuses must be set up
  // first for it to reach the private bus.
  std::string command = std::string("gconftool-2 --type bool --set "
                                    "/system/vesk/af/usb-cable-attached ") +
                        (attached ? "true" : "false");
  int status = -1;
  return g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, &status, nullptr) &&
         status == 0;
}

}  // namespace kp::test

/*
 * Exercises the kp_utils functions against surroundings that each test sets up for itself: buses,
 * an X display, a captured syslog, scripts and files placed over /etc. Most tests follow one path:
 * prepare the surroundings, call one function, then look at what arrived outside it, such as a bus
 * message, a closed window, a record written by a script or a log line. The environment has to be
 * ready before the call, since variables, match rules and owned bus names decide where its effects
 * go. Several tests change process-wide state, such as the environment or a text kept after its
 * first reading, so their results depend on what ran earlier in the same process.
 */
#include "kp-utils.h"

#include <glib/gstdio.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "keltor-help.h"
#include "keltor.h"
#include "kp-i18n.h"
#include "kp-test-dbus.h"
#include "kp-test-glib-log.h"
#include "kp-test-syslog.h"
#include "kp-test-x11.h"
#include "kp-test.h"
#include "vesk.h"

// Xlib's macros (None, Bool) would clash with GoogleTest's names.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace {

// Takes ownership of a g_malloc'ed string and frees it, so a result can be compared in one
// expression without a leak. NULL becomes the text "(null)", which makes a comparison fail
// readably, since std::string cannot be built from a null pointer.
std::string take(char *s)
{
  std::string result = s != nullptr ? s : "(null)";
  g_free(s);
  return result;
}

/* ---- size, time and path texts ------------------------------------------ */

struct SizeCase {
  guint64 size;
  const char *text;  // from the English catalogue
};

// The cases sit on both sides of each change of unit. Whole numbers are cut, so 102399 bytes
// (99.999 kB) gives 99, while texts with one decimal are rounded, so 10485759 bytes gives 10.0 MB.
// Anything below 1 kB, zero included, is shown as 1 kB.
TEST(KpUtilsText, SizeTextsFollowTheUnitTable)
{
  const SizeCase cases[] = {
      // A no-break space: a note never wraps between the number and its unit.
      {0, "1\u00a0kB"},
      {1023, "1\u00a0kB"},
      {1024, "1\u00a0kB"},
      {102399, "99\u00a0kB"},
      {102400, "0.1\u00a0MB"},
      {10485759, "10.0\u00a0MB"},
      {10485760, "10\u00a0MB"},
      {1073741823, "1023\u00a0MB"},
      {1073741824, "1.0\u00a0GB"},
      {G_GUINT64_CONSTANT(5) * 1073741824, "5.0\u00a0GB"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(take(kp_utils_get_size(c.size)), c.text) << c.size << " bytes";
}

// Every language's size texts: no plain space that a line could break at
// between the number and its unit.
TEST(KpUtilsText, SizeTextsKeepTheNumberWithItsUnitInEveryCatalogue)
{
  std::string dir = kp::test::source_path("po/vesk-backup");
  // Matches a printf conversion, with its flags, width and precision, followed directly by a plain
  // space or tab. "%.1f MB" with an ordinary space matches, while the same text with a no-break
  // space does not.
  GRegex *breakable = g_regex_new("%[-+#0-9.]*[dfu][ \t]", GRegexCompileFlags(0),
                                  GRegexMatchFlags(0), nullptr);
  int checked = 0;
  for (const std::string &name : kp::test::dir_entries(dir)) {
    if (!g_str_has_suffix(name.c_str(), ".po"))
      continue;
    char **lines = g_strsplit(kp::test::read_file(dir + "/" + name).c_str(), "\n", -1);
    // Carries the kind of the last msgid over to the msgstr lines that follow it. Each new msgid
    // sets it again, so translations of other messages are passed over; the prefix test also
    // accepts numbered forms such as msgstr[0].
    bool size_text = false;
    for (char **line = lines; *line != nullptr; line++) {
      if (g_str_has_prefix(*line, "msgid "))
        size_text = g_str_has_prefix(*line, "msgid \"back_li_size_");
      else if (size_text && g_str_has_prefix(*line, "msgstr")) {
        EXPECT_FALSE(g_regex_match(breakable, *line, GRegexMatchFlags(0), nullptr))
            << name << ": " << *line;
        checked++;
      }
    }
    g_strfreev(lines);
  }
  g_regex_unref(breakable);
  // Without a lower bound, a directory with no catalogues or a renamed message id would let the
  // test pass having looked at nothing.
  EXPECT_GE(checked, 4) << "the English size texts at least";
}

TEST(KpUtilsText, SizeTextsPassTheExactValueToTheFormat)
{
  // 102400 / 1048576 is exactly 0.09765625. The value must reach the translated format unrounded,
  // because the number of decimals belongs to the catalogue's format and not to the code.
  EXPECT_EQ(take(kp_utils_get_size(102400)),
            take(g_strdup_printf(_("back_li_size_100kb_10mb"), 0.09765625)));
  EXPECT_EQ(take(kp_utils_get_size(G_GUINT64_CONSTANT(5) * 1073741824)),
            take(g_strdup_printf(_("back_li_size_larger_than_1gb"), 5.0)));
}

TEST(KpUtilsText, TimeTextsUseTheLocaleRepresentations)
{
  // The expected texts hold for UTC only, and tzset makes the C library take up the changed TZ.
  // 86399 is one second short of a day, hence 23:59:59, and 1262304000 is 14610 days after the
  // epoch, which is 1 January 2010.
  g_setenv("TZ", "UTC", TRUE);
  tzset();
  EXPECT_EQ(take(kp_utils_get_timestamp_string(0)), "Thu Jan  1 00:00:00 1970");
  EXPECT_EQ(take(kp_utils_get_time_string(86399)), "23:59:59");
  EXPECT_EQ(take(kp_utils_get_date_string(1262304000)), "01/01/10");
}

struct PathCase {
  const char *input;
  std::optional<std::string> result;  // relative to nothing, or "~" for the home directory
  // The warning the call must log, or nullptr when it must log nothing at all.
  const char *warning;
};

TEST(KpUtilsText, ParsePathNormalisesOrRefuses)
{
  const std::string home = g_get_home_dir();
  // Blanks around the path are dropped and a single trailing slash is removed: "/a/b//" keeps one
  // slash and "/" becomes the empty string. $HOME is replaced only when a slash follows it, so
  // "$HOMEdir/x" is refused and not read as a longer name.
  const PathCase cases[] = {
      {"$HOME", std::nullopt, "Path after $HOME must be absolute."},
      {"$HOMEdir/x", std::nullopt, "Path after $HOME must be absolute."},
      {"$HOME/", "~", nullptr},
      {"  $HOME/MyDocs/ \t", "~/MyDocs", nullptr},
      {"/", "", nullptr},
      {"/media/mmc1/", "/media/mmc1", nullptr},
      {"/a/b//", "/a/b/", nullptr},
      {"  /x  ", "/x", nullptr},
      {"relative/dir", std::nullopt, "Path must be absolute."},
      {"", std::nullopt, "Path must be absolute."},
      {"  HOME/x", std::nullopt, "Path must be absolute."},
  };
  for (const auto &c : cases) {
    // A fresh capture for each case keeps a warning from an earlier input from satisfying, or
    // spoiling, the check of a later one.
    kp::test::GLibLogCapture glib_log;
    char *result = kp_utils_parse_path(c.input);
    if (!c.result) {
      // The message is built only when the check fails, which is when result is not null, so
      // streaming it here does not read a null pointer.
      EXPECT_EQ(result, nullptr) << "'" << c.input << "' gave '" << result << "'";
    } else {
      std::string expected = *c.result;
      // Skips the "~" and joins the rest to the home directory: "~/MyDocs" becomes the home
      // directory followed by "/MyDocs", and "~" alone leaves the home directory itself.
      if (expected.rfind("~", 0) == 0) {
        char *built = g_build_filename(home.c_str(), expected.c_str() + 1, nullptr);
        expected = built;
        g_free(built);
      }
      // take frees what it is given, so it gets a copy; result itself is freed once below, for
      // accepted and refused inputs alike.
      EXPECT_EQ(take(g_strdup(result)), expected) << "'" << c.input << "'";
    }
    g_free(result);
    if (c.warning != nullptr)
      EXPECT_TRUE(glib_log.has_warning(c.warning)) << "'" << c.input << "'";
    else
      EXPECT_EQ(glib_log.size(), 0u) << "'" << c.input << "'";
  }
  EXPECT_EQ(kp_utils_parse_path(nullptr), nullptr);
}

/* ---- D-Bus requests ----------------------------------------------------- */

constexpr const char *kRequestInterface = "com.fenra.dvs.request";

bool is_reboot(const kp::test::BusMessage &m)
{
  return m.type == G_DBUS_MESSAGE_TYPE_METHOD_CALL && m.member == "req_reboot";
}

// Sends a call to the listener from this process's shared system-bus
// connection, the one the services use. Messages from one connection arrive
// in order, so once the marker is there anything sent before it is too.
void send_marker(kp::test::BusListener &listener)
{
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GDBusMessage *marker = g_dbus_message_new_method_call(listener.unique_name().c_str(), "/marker",
                                                        "com.fenra.test", "marker");
  // The listener is not expected to answer the marker, so the bus is told not to wait for a reply.
  g_dbus_message_set_flags(marker, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  EXPECT_TRUE(g_dbus_connection_send_message(bus, marker, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                             nullptr));
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(marker);
  // Drops the reference that g_bus_get_sync returned. The shared connection itself stays usable
  // for others that hold it.
  g_object_unref(bus);
  EXPECT_TRUE(listener.wait_for_member("com.fenra.test", "marker"));
}

TEST(KpUtilsDBus, RebootRequestReachesTheModeControlService)
{
  KP_START_SYSLOG(log);
  KP_START_BUSES(buses);
  kp::test::BusListener dvs(buses.system_address());
  // The bus routes a call by its destination name, so the listener must own com.fenra.dvs before
  // the request is sent to receive it.
  ASSERT_TRUE(dvs.own_name("com.fenra.dvs")) << dvs.failure();

  kp_utils_send_reboot_message();

  ASSERT_TRUE(dvs.wait_for(is_reboot));
  auto calls = dvs.messages();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].destination, "com.fenra.dvs");
  EXPECT_EQ(calls[0].path, "/com/fenra/dvs/request");
  EXPECT_EQ(calls[0].interface, kRequestInterface);
  EXPECT_EQ(calls[0].body, "");
  EXPECT_TRUE(calls[0].no_reply_expected);
  EXPECT_TRUE(log.contains("Sending reboot.", LOG_INFO)) << log.dump();
  EXPECT_TRUE(log.contains("Sent, quit the application.", LOG_INFO)) << log.dump();
}

TEST(KpUtilsDBus, NoRebootRequestWhenSuppressedEvenByAnEmptyValue)
{
  KP_START_SYSLOG(log);
  KP_START_BUSES(buses);
  kp::test::BusListener dvs(buses.system_address());
  ASSERT_TRUE(dvs.own_name("com.fenra.dvs")) << dvs.failure();
  // The variable suppresses the request by being set, whatever its value, so the empty string is
  // the case that tells "is set" apart from "has a value".
  g_setenv("VESK_BACKUP_DONT_SEND_REBOOT", "", TRUE);

  kp_utils_send_reboot_message();
  // Absence cannot be waited for. The marker travels the same connection after any reboot request,
  // so once it has arrived a count of zero is final and needs no sleep.
  send_marker(dvs);

  EXPECT_EQ(dvs.count_member(kRequestInterface, "req_reboot"), 0u);
  EXPECT_TRUE(log.matching("").empty()) << log.dump();
}

TEST(KpUtilsDBus, RebootRequestWithoutASystemBusIsOnlyLogged)
{
  KP_START_SYSLOG(log);
  // No socket exists at this address, so connecting fails at once and the function has to end with
  // a warning, without claiming that the request was sent.
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", TRUE);
  kp_utils_send_reboot_message();
  EXPECT_TRUE(log.contains("Could not get system bus.", LOG_WARNING)) << log.dump();
  EXPECT_FALSE(log.contains("Sent, quit the application.")) << log.dump();
}

// Accepts only the broadcast form: the destination and the body must be empty, besides the right
// interface, path and member.
bool is_backup_signal(const kp::test::BusMessage &m, const std::string &member)
{
  return m.type == G_DBUS_MESSAGE_TYPE_SIGNAL && m.member == member &&
         m.interface == "com.fenra.backup" && m.path == "/com/fenra/backup" && m.body.empty() &&
         m.destination.empty();
}

TEST(KpUtilsDBus, BackupSignalGoesToBothBuses)
{
  KP_START_SYSLOG(log);
  KP_START_BUSES(buses);
  kp::test::BusListener session(buses.session_address()), system(buses.system_address());
  const std::string rule = "type='signal',interface='com.fenra.backup'";
  // A bus delivers broadcast signals only to connections with a matching rule, so both rules must
  // be in place before the signal is sent.
  ASSERT_TRUE(session.add_match(rule)) << session.failure();
  ASSERT_TRUE(system.add_match(rule)) << system.failure();
  vesk_context_t *context = vesk_initialize("backup", "1.6.9", TRUE, nullptr);
  ASSERT_NE(context, nullptr);
  kp_utils_set_vesk_context(context);
  EXPECT_EQ(kp_utils_get_vesk_context(), context);
  EXPECT_EQ(kp_utils_get_dbus_connection(), vesk_get_dbus_connection(context));

  kp_utils_send_backup_signal("backup_start");

  auto started = [](const kp::test::BusMessage &m) { return is_backup_signal(m, "backup_start"); };
  EXPECT_TRUE(session.wait_for(started));
  EXPECT_TRUE(system.wait_for(started));
  EXPECT_TRUE(log.contains("Sending backup signal backup_start", LOG_INFO)) << log.dump();
  EXPECT_TRUE(log.matching("", LOG_WARNING).empty()) << log.dump();

  // Clears the pointer kp_utils holds before the context is destroyed. In the other order a later
  // use of the stored context would reach freed memory.
  kp_utils_set_vesk_context(nullptr);
  vesk_deinitialize(context);
}

TEST(KpUtilsDBus, BackupSignalWithoutAContextGoesToTheSystemBusOnly)
{
  KP_START_SYSLOG(log);
  KP_START_BUSES(buses);
  kp::test::BusListener system(buses.system_address());
  ASSERT_TRUE(system.add_match("type='signal',interface='com.fenra.backup'")) << system.failure();
  // With no context set there is no session connection to borrow. The signal must still go out on
  // the system bus, and the lack of the other bus is only warned about.
  EXPECT_EQ(kp_utils_get_dbus_connection(), nullptr);

  kp_utils_send_backup_signal("backup_finish");

  EXPECT_TRUE(system.wait_for(
      [](const kp::test::BusMessage &m) { return is_backup_signal(m, "backup_finish"); }));
  EXPECT_TRUE(log.contains("Could not get session bus.", LOG_WARNING)) << log.dump();
}

/* ---- closing the other applications ------------------------------------- */

// A toolkit application in a child process: one registered main window with
// the given title (none when NULL). It exits 0 once its window was closed.
pid_t start_toolkit_app(const char *title)
{
  // The pipe tells the parent when the window is up. The child writes one byte after showing it;
  // if the child ends early, its write end closes and the parent's read returns 0, which becomes
  // -1.
  int ready[2];
  if (pipe(ready) != 0)
    return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    // The child leaves through _exit on every path, so it runs neither the exit handlers inherited
    // from the parent nor the rest of the test program.
    if (!gtk_init_check(nullptr, nullptr))
      _exit(2);
    GtkWidget *window = keltor_window_new();
    if (title != nullptr)
      gtk_window_set_title(GTK_WINDOW(window), title);
    keltor_program_add_window(keltor_program_get_instance(), KELTOR_WINDOW(window));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show(window);
    // Pushes the queued window requests out to the X server before readiness is reported, so the
    // parent does not look for a window the server has not heard of.
    gdk_flush();
    if (write(ready[1], "r", 1) != 1)
      _exit(3);
    gtk_main();
    _exit(0);
  }
  // The parent must close its own copy of the write end. Otherwise the read below would never see
  // end of file and would hang if the child died before writing.
  close(ready[1]);
  char c = 0;
  if (pid < 0 || read(ready[0], &c, 1) != 1)
    pid = -1;
  close(ready[0]);
  return pid;
}

// The child's exit status, or -1 when it is still running after a generous wait.
int wait_exit(pid_t pid)
{
  // 2000 rounds of 10 ms give the child about 20 seconds. A child ended by a signal yields 128
  // plus its number, such as 143 for SIGTERM, so it cannot be taken for a clean exit. After the
  // last round the child is killed and reaped.
  for (int i = 0; i < 2000; i++) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Records the close request and returns TRUE, which stops GTK from destroying the window, so the
// test can still use and destroy it afterwards.
gboolean note_delete(GtkWidget *, GdkEvent *, gpointer flag)
{
  *static_cast<bool *>(flag) = true;
  return TRUE;
}

TEST(KpUtilsApps, KillAppsClosesOtherToolkitApplicationsOnly)
{
  KP_START_X(x);
  // The children are forked before this process starts any thread.
  pid_t notes = start_toolkit_app("Notes");
  pid_t untitled = start_toolkit_app(nullptr);
  ASSERT_GT(notes, 0);
  ASSERT_GT(untitled, 0);

  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget *own = keltor_window_new();
  gtk_window_set_title(GTK_WINDOW(own), _("back_ap_feature_title"));
  keltor_program_add_window(keltor_program_get_instance(), KELTOR_WINDOW(own));
  bool own_closed = false;
  g_signal_connect(own, "delete-event", G_CALLBACK(note_delete), &own_closed);
  gtk_widget_show(own);
  gdk_flush();

  // A window of another toolkit, which would accept a close request.
  Display *display = XOpenDisplay(x.display().c_str());
  ASSERT_NE(display, nullptr);
  Window plain = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 100, 100, 0, 0, 0);
  // This window has the same title as the first child and announces WM_DELETE_WINDOW. Neither the
  // title nor the ability to be closed may therefore be enough for a close request to be sent to
  // it.
  Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(display, plain, &delete_window, 1);
  XStoreName(display, plain, "Notes");
  XMapWindow(display, plain);
  XSync(display, False);

  kp_utils_kill_apps();

  // Status 0 is reached only through the window's destroy handler ending gtk_main, so it shows
  // that the applications were asked to close and not killed.
  EXPECT_EQ(wait_exit(notes), 0);
  EXPECT_EQ(wait_exit(untitled), 0);
  // Each close request has reached the server before kill_apps returned, so
  // anything sent to these windows is already queued.
  XSync(display, False);
  XEvent event;
  // A WM_DELETE_WINDOW request arrives as a ClientMessage. This check does not block, so it relies
  // on the XSync before it to have brought in everything sent so far.
  EXPECT_FALSE(XCheckTypedWindowEvent(display, plain, ClientMessage, &event));
  // Fetches what the server holds for GTK's own connection and then runs it through the main loop;
  // without both steps a pending delete-event would not have reached note_delete yet.
  XSync(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), False);
  while (gtk_events_pending())
    gtk_main_iteration();
  EXPECT_FALSE(own_closed);

  gtk_widget_destroy(own);
  XCloseDisplay(display);
}

/* ---- device scripts ------------------------------------------------------ */

struct ScriptCase {
  const char *script;  // body after the #! line, or NULL for no script at all
  bool succeeds;
};

// A script that records how it was called and ends with the given status.
std::string recording_script(const std::string &record, int status)
{
  // With record "/tmp/called" and status 3 the script writes its own path, a space and its
  // arguments to /tmp/called, then exits with 3. Called without arguments, it leaves a line that
  // ends in that space.
  return "#!/bin/sh\necho \"$0 $*\" > " + record + "\nexit " + std::to_string(status) + "\n";
}

TEST(KpUtilsScripts, AddressBookStopReportsTheScriptsStatus)
{
  KP_START_SYSLOG(log);
  kp::test::overlay_system_dir("/etc");
  const std::string script = "/etc/vesk/vesk-addressbook-stop.sh";
  const std::string record = kp::test::scratch_dir("abook") + "/called";

  // The log is not cleared between the steps, so the warning counts add up: one for the missing
  // script, still one after the success, two after exit status 3.
  g_unlink(script.c_str());
  EXPECT_FALSE(kp_utils_kill_abook());
  EXPECT_EQ(log.matching("", LOG_WARNING).size(), 1u) << log.dump();

  kp::test::write_file(script, recording_script(record, 0), 0755);
  EXPECT_TRUE(kp_utils_kill_abook());
  EXPECT_EQ(kp::test::read_file(record), script + " \n");
  EXPECT_EQ(log.matching("", LOG_WARNING).size(), 1u) << log.dump();

  kp::test::write_file(script, recording_script(record, 3), 0755);
  EXPECT_FALSE(kp_utils_kill_abook());
  EXPECT_EQ(log.matching("", LOG_WARNING).size(), 2u) << log.dump();
}

TEST(KpUtilsScripts, GconfdStopRunsTheScriptThroughSudoWithItsArgument)
{
  KP_REQUIRE_TOOL("sudo");
  KP_START_SYSLOG(log);
  kp::test::overlay_system_dir("/etc");
  const std::string script = "/etc/vesk-af-init/gconf-daemon.sh";
  const std::string record = kp::test::scratch_dir("gconfd") + "/called";

  kp::test::write_file(script, recording_script(record, 0), 0755);
  kp_utils_shutdown_gconfd();
  EXPECT_EQ(kp::test::read_file(record), script + " stop\n");
  EXPECT_FALSE(log.contains("Could not shutdown gconfd")) << log.dump();

  kp::test::write_file(script, recording_script(record, 1), 0755);
  kp_utils_shutdown_gconfd();
  EXPECT_TRUE(log.contains("Could not shutdown gconfd", LOG_WARNING)) << log.dump();

  g_unlink(script.c_str());
  // The failure just checked left the same message in the log. Clearing it makes the next check
  // depend on the run with the missing script alone.
  log.clear();
  kp_utils_shutdown_gconfd();
  EXPECT_TRUE(log.contains("Could not shutdown gconfd", LOG_WARNING)) << log.dump();
}

/* ---- device facts -------------------------------------------------------- */

TEST(KpUtilsFacts, UsbCableStateComesFromGConf)
{
  KP_REQUIRE_TOOL("gconftool-2");
  KP_START_BUSES(buses);
  // Writes the key through the command line tool, in a process of its own, so the function has to
  // read what the configuration system stored. The first check runs before any write and shows
  // that an unset key reads as false.
  auto set_key = [](const char *value) {
    const char *argv[] = {"gconftool-2", "--type", "bool", "--set",
                          "/system/vesk/af/usb-cable-attached", value, nullptr};
    int status = 0;
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                             nullptr, nullptr, nullptr, nullptr, &status, nullptr));
    ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr));
  };

  EXPECT_FALSE(kp_utils_get_is_usb_inserted());
  set_key("true");
  EXPECT_TRUE(kp_utils_get_is_usb_inserted());
  set_key("false");
  EXPECT_FALSE(kp_utils_get_is_usb_inserted());
}

TEST(KpUtilsFacts, DeviceVersionIsReadOnceStrippedAndKept)
{
  KP_REQUIRE_PRIVATE_NS();
  kp::test::overlay_system_dir("/etc");
  kp::test::write_file("/etc/vesk_software_version", " \tVESK_2010.02-8\n\n");
  const char *version = kp_utils_get_device_version();
  EXPECT_STREQ(version, "VESK_2010.02-8");

  kp::test::write_file("/etc/vesk_software_version", "VESK_2011.01-1\n");
  // Compares the two pointers and not their texts: the second call must return the same buffer,
  // although the file now holds another version.
  EXPECT_EQ(kp_utils_get_device_version(), version);
  EXPECT_STREQ(kp_utils_get_device_version(), "VESK_2010.02-8");
}

TEST(KpUtilsFacts, DeviceVersionWithoutTheFileIsEmpty)
{
  KP_REQUIRE_PRIVATE_NS();
  kp::test::overlay_system_dir("/etc");
  g_unlink("/etc/vesk_software_version");
  // The version is kept after the first reading, so this holds only in a process where no earlier
  // call has found the file.
  EXPECT_STREQ(kp_utils_get_device_version(), "");
}

TEST(KpUtilsFacts, InstallHomeIsCanonicalOrTheDefault)
{
  EXPECT_EQ(take(kp_utils_get_install_home()), "/var/lib/install");
  g_setenv("INSTALLHOME", "", TRUE);
  EXPECT_EQ(take(kp_utils_get_install_home()), "/var/lib/install");
  // Covers each clean-up in one path: the double slash shrinks, "." is dropped, "apps/.." cancels
  // out and the trailing slash goes, leaving /opt/install/home.
  g_setenv("INSTALLHOME", "/opt//install/./apps/../home/", TRUE);
  EXPECT_EQ(take(kp_utils_get_install_home()), "/opt/install/home");
}

/* ---- help and widgets ---------------------------------------------------- */

GtkWidget *find_named(GtkWidget *widget, const char *name)
{
  // Looks at the widget itself first, then depth first through its children, stopping at the first
  // match. The result is borrowed from the widget tree; only the list of children belongs to the
  // caller and is freed.
  if (g_strcmp0(gtk_widget_get_name(widget), name) == 0)
    return widget;
  if (!GTK_IS_CONTAINER(widget))
    return nullptr;
  GtkWidget *found = nullptr;
  GList *children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList *l = children; l != nullptr && found == nullptr; l = l->next)
    found = find_named(GTK_WIDGET(l->data), name);
  g_list_free(children);
  return found;
}

GtkWidget *find_toplevel(const char *name)
{
  GtkWidget *found = nullptr;
  GList *toplevels = gtk_window_list_toplevels();
  for (GList *l = toplevels; l != nullptr && found == nullptr; l = l->next)
    if (g_strcmp0(gtk_widget_get_name(GTK_WIDGET(l->data)), name) == 0)
      found = GTK_WIDGET(l->data);
  g_list_free(toplevels);
  return found;
}

class KpUtilsHelp : public testing::Test {
 protected:
  void SetUp() override
  {
    // Points the help lookup at the topics in the source tree, so that the tests do not depend on
    // installed help.
    g_setenv("KELTOR_HELP_DIR", kp::test::source_path("data/help").c_str(), TRUE);
  }
};

TEST_F(KpUtilsHelp, EveryTopicOfTheProgramHasAText)
{
  for (const char *topic :
       {"features_backup_mainview", "features_backup_selectbackup", "features_backup_filter",
        "features_backup_backupname", "features_backup_setpassword",
        "features_backup_getpassword", "features_backup_restoreconflict"})
    EXPECT_EQ(keltor_help_show(nullptr, topic, 2), 0) << topic;
  EXPECT_NE(keltor_help_show(nullptr, "features_backup_nothing", 2), 0);
  // Joined to the help directory as a path, this would lead back to a topic that exists. It must
  // be refused all the same, since a topic is a name and not a path.
  EXPECT_NE(keltor_help_show(nullptr, "../help/features_backup_filter", 2), 0);
}

TEST_F(KpUtilsHelp, DialogsGetAHelpButtonOnlyForTopicsThatCanBeShown)
{
  KP_START_X(x);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget *known = gtk_dialog_new();
  GtkWidget *unknown = gtk_dialog_new();

  kp_utils_setup_dialog_help(GTK_DIALOG(known), "features_backup_filter");
  kp_utils_setup_dialog_help(GTK_DIALOG(unknown), "features_backup_nothing");

  GtkWidget *button = find_named(known, "keltor-help-button");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(find_named(unknown, "keltor-help-button"), nullptr);
  // Setting up the button must not open the help window yet; only the click below does.
  EXPECT_EQ(find_toplevel("keltor-help"), nullptr);

  gtk_button_clicked(GTK_BUTTON(button));
  GtkWidget *help = find_toplevel("keltor-help");
  ASSERT_NE(help, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(help)), "Selecting what to back up");
  gtk_widget_destroy(help);
  gtk_widget_destroy(known);
  gtk_widget_destroy(unknown);
}

TEST_F(KpUtilsHelp, ShowHelpLogsATopicThatCannotBeShown)
{
  KP_START_SYSLOG(log);
  KP_START_X(x);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  kp_utils_show_help("features_backup_mainview", FALSE);
  GtkWidget *help = find_toplevel("keltor-help");
  ASSERT_NE(help, nullptr);
  gtk_widget_destroy(help);
  EXPECT_TRUE(log.matching("", LOG_WARNING).empty()) << log.dump();

  kp_utils_show_help("features_backup_nothing", TRUE);
  EXPECT_EQ(find_toplevel("keltor-help"), nullptr);
  EXPECT_TRUE(log.contains("Could not show help for id:'features_backup_nothing', -1 returned\n",
                           LOG_WARNING))
      << log.dump();
}

TEST(KpUtilsWidgets, ClearContainerRemovesEveryChild)
{
  KP_START_X(x);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget *box = g_object_ref_sink(gtk_vbox_new(FALSE, 0));
  // The test's own reference keeps the label alive after the box lets go of it, so that its
  // missing parent can be checked. The labels a, b and c belong to the box alone.
  GtkWidget *kept = g_object_ref_sink(gtk_label_new("kept"));
  gtk_box_pack_start(GTK_BOX(box), kept, FALSE, FALSE, 0);
  for (const char *text : {"a", "b", "c"})
    gtk_box_pack_start(GTK_BOX(box), gtk_label_new(text), FALSE, FALSE, 0);

  kp_utils_clear_container(GTK_CONTAINER(box));

  GList *children = gtk_container_get_children(GTK_CONTAINER(box));
  EXPECT_EQ(children, nullptr);
  g_list_free(children);
  EXPECT_EQ(gtk_widget_get_parent(kept), nullptr);
  g_object_unref(kept);
  g_object_unref(box);
}

}  // namespace

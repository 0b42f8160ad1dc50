// The built program across the reboot that a restore of the settings ends
// in ("-f"), and on a freshly installed device ("-s"): a child process on
// private buses under a private X server, whose notes are read and answered
// from outside through the accessibility bus, as a screen reader would.
#include <glib.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../engine/kp-engine-test-support.h"
#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-restore-failure.h"
#include "kp-test-dbus.h"
#include "kp-test-syslog.h"
#include "kp-test-x11.h"
#include "kp-test.h"
#include "kp-utils-state.h"
#include "kp-utils.h"

// After the test headers: Xlib's macros would clash with theirs.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace kp::test;

constexpr const char *kApplicationManager = "/usr/bin/keltor-application-manager-util";

// Waits until a window of the process shows a label (or a title) holding the
// text and, when a button is named, presses that button. Prints the title
// and the labels of that window, one a line.
constexpr const char *kDriver = R"PY(
import sys, time
import pyatspi

pid, text, button = int(sys.argv[1]), sys.argv[2], sys.argv[3]

def walk(node, found):
    try:
        role = node.getRole()
    except Exception:
        return
    found.append((role, node))
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            walk(child, found)

def windows():
    for app in pyatspi.Registry.getDesktop(0):
        try:
            if app is not None and app.get_process_id() == pid:
                return [app.getChildAtIndex(i) for i in range(app.childCount)]
        except Exception:
            pass
    return []

seen = []
deadline = time.time() + 60
while time.time() < deadline:
    seen = []
    for window in windows():
        if window is None or not window.getState().contains(pyatspi.STATE_SHOWING):
            continue
        nodes = []
        walk(window, nodes)
        labels = [n.name for r, n in nodes if r == pyatspi.ROLE_LABEL]
        seen.append([window.name] + labels)
        if not any(text in t for t in [window.name] + labels):
            continue
        target = None
        if button:
            for r, n in nodes:
                if (r == pyatspi.ROLE_PUSH_BUTTON and n.name == button
                        and n.getState().contains(pyatspi.STATE_SENSITIVE)):
                    target = n
            if target is None:
                continue
        print(window.name)
        for label in labels:
            print(label)
        sys.stdout.flush()
        if target is not None:
            target.queryAction().doAction(0)
        sys.exit(0)
    time.sleep(0.2)
sys.stderr.write("not found: %r; shown: %r\n" % (text, seen))
sys.exit(1)
)PY";

template <typename... Args>
std::string printf_text(const char *format, Args... args)
{
  kp::CharPtr text(g_strdup_printf(format, args...));
  return text.get();
}

bool has_line(const std::vector<std::string> &lines, const std::string &text)
{
  for (const std::string &line : lines)
    if (line == text)
      return true;
  return false;
}

// The program started in the background, killed if a test leaves it running.
class Child {
 public:
  explicit Child(const std::string &option)
  {
    std::string program = built_program("vesk-backup");
    char *argv[] = {program.data(), const_cast<char *>(option.c_str()), nullptr};
    GError *error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                       &pid_, &error)) {
      ADD_FAILURE() << "cannot start the program: " << error->message;
      g_error_free(error);
      pid_ = 0;
    }
  }
  ~Child()
  {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  pid_t pid() const { return pid_; }

  // The exit status, or -1 while the program still runs after a generous wait.
  int wait_exit()
  {
    for (int i = 0; i < 6000 && pid_ > 0; i++) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  GPid pid_ = 0;
};

class FinishRestoreTest : public testing::Test {
 protected:
  void SetUp() override
  {
    KP_REQUIRE_PRIVATE_NS();
    KP_REQUIRE_TOOL("Xvfb");
    KP_REQUIRE_TOOL("dbus-daemon");
    if (!g_file_test("/usr/libexec/at-spi-bus-launcher", G_FILE_TEST_IS_EXECUTABLE) ||
        !g_file_test("/usr/bin/python3", G_FILE_TEST_IS_EXECUTABLE))
      GTEST_SKIP() << "needs the accessibility bus (at-spi2-core) and /usr/bin/python3";
    log_ = std::make_unique<SyslogCapture>();
    ASSERT_TRUE(log_->active()) << log_->failure();
    x_ = std::make_unique<XServer>("800x480x24");
    ASSERT_TRUE(x_->active()) << x_->failure();
    buses_ = std::make_unique<PrivateBuses>();
    ASSERT_TRUE(buses_->active()) << buses_->failure();
    start_accessibility_bus();
    g_setenv("GTK_MODULES", "gail:atk-bridge", TRUE);
    g_unsetenv("NO_AT_BRIDGE");

    driver_ = scratch_dir("driver") + "/driver.py";
    write_file(driver_, kDriver);
    // The application manager: records each run, exits with the status in
    // a file beside the record.
    overlay_system_dir("/usr/bin");
    manager_record_ = scratch_dir("manager") + "/runs";
    write_file(kApplicationManager,
               "#!/bin/sh\necho \"$@\" >> " + manager_record_ + "\nexit $(cat " +
                   manager_record_ + ".status 2>/dev/null || echo 0)\n",
               0755);
    // The program reads its configuration from the system's directory.
    overlay_system_dir("/etc");
    write_file("/etc/vesk-backup/vesk-backup.conf",
               "<backup-configuration>\n</backup-configuration>\n");
  }

  void TearDown() override
  {
    if (a11y_pid_ > 0) {
      kill(a11y_pid_, SIGTERM);
      waitpid(a11y_pid_, nullptr, 0);
    }
  }

  void start_accessibility_bus()
  {
    const char *argv[] = {"/usr/libexec/at-spi-bus-launcher", "--launch-immediately", nullptr};
    GError *error = nullptr;
    ASSERT_TRUE(g_spawn_async(nullptr, const_cast<char **>(argv), nullptr,
                              G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &a11y_pid_, &error))
        << error->message;
    // The launcher is ready once it owns its name on the session bus.
    BusListener session(buses_->session_address());
    bool owned = false;
    for (int i = 0; i < 200 && !owned; i++) {
      GVariant *reply = session.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "NameHasOwner",
                                     g_variant_new("(s)", "org.a11y.Bus"));
      if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
      }
      if (!owned)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(owned) << "the accessibility bus did not start";
  }

  // What the window of the child that shows the text holds (title first),
  // after pressing the button when one is named; empty when none came.
  std::vector<std::string> answer(const Child &child, const std::string &text,
                                  const std::string &button = "")
  {
    std::string pid = std::to_string(child.pid());
    const char *argv[] = {"/usr/bin/python3", driver_.c_str(), pid.c_str(), text.c_str(),
                          button.c_str(), nullptr};
    char *out = nullptr, *err = nullptr;
    int status = -1;
    GError *error = nullptr;
    if (!g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                      nullptr, &out, &err, &status, &error)) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return {};
    }
    kp::CharPtr out_text(out), err_text(err);
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << err_text.get();
    std::vector<std::string> lines;
    kp::Strv split(g_strsplit(out_text.get(), "\n", -1));
    for (char **line = split.get(); *line != nullptr; line++)
      if (**line != '\0')
        lines.emplace_back(*line);
    return lines;
  }

  // Whether every window that the child shows has no parent window.
  bool no_window_has_a_parent(const Child &child)
  {
    ::Display *display = XOpenDisplay(nullptr);
    if (display == nullptr)
      return false;
    Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    bool shown = false, parentless = true;
    XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
    for (unsigned int i = 0; i < count; i++) {
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display, children[i], &attributes) ||
          attributes.map_state != IsViewable)
        continue;
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char *data = nullptr;
      bool ours = XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL,
                                     &type, &format, &items, &after, &data) == Success &&
                  data != nullptr && items == 1 &&
                  *reinterpret_cast<unsigned long *>(data) ==
                      static_cast<unsigned long>(child.pid());
      if (data != nullptr)
        XFree(data);
      if (!ours)
        continue;
      shown = true;
      Window transient_for = 0;
      if (XGetTransientForHint(display, children[i], &transient_for) && transient_for != 0)
        parentless = false;
    }
    if (children != nullptr)
      XFree(children);
    XCloseDisplay(display);
    return shown && parentless;
  }

  std::string manager_runs() const
  {
    return g_file_test(manager_record_.c_str(), G_FILE_TEST_EXISTS) ? read_file(manager_record_)
                                                                     : "";
  }

  std::unique_ptr<SyslogCapture> log_;
  std::unique_ptr<XServer> x_;
  std::unique_ptr<PrivateBuses> buses_;
  GPid a11y_pid_ = 0;
  std::string driver_;
  std::string manager_record_;
};

struct FinishCase {
  const char *name;
  KpCategory failed;     // categories saved as not restored (cancelled)
  KpCategory written;
  int manager_status;    // exit status of the application manager
};

void PrintTo(const FinishCase &c, std::ostream *os) { *os << c.name; }

class FinishAfterReboot : public FinishRestoreTest,
                          public testing::WithParamInterface<FinishCase> {};

// The saved outcome is reported once, without a parent window, and the
// restored application list is offered for reinstalling.
TEST_P(FinishAfterReboot, ReportsTheSavedOutcomeOnce)
{
  const FinishCase &c = GetParam();
  constexpr guint64 kSize = 3 * 1024 * 1024;
  KpRestoreFailure *failure = nullptr;
  if (c.failed != 0) {
    failure = kp_restore_failure_new();
    kp_restore_failure_add_categories(failure, c.failed, KP_RESTORE_FAILURE_CANCELLED);
  }
  ASSERT_TRUE(kp_utils_set_last_restore(failure, c.written, kSize));
  if (failure != nullptr)
    kp_restore_failure_unref(failure);
  write_file(manager_record_ + ".status", std::to_string(c.manager_status));
  kp::CharPtr size(kp_utils_get_size(kSize));

  Child child("-f");
  if (c.failed != 0) {
    std::vector<std::string> report = answer(child, _("back_ti_dia010_restore_incomplete"));
    EXPECT_TRUE(has_line(report, printf_text(_("back_fi_dia010_data_restored"), size.get())));
    EXPECT_TRUE(no_window_has_a_parent(child));
    answer(child, _("back_ti_dia010_restore_incomplete"), _("back_bd_dia010_ok"));
  } else {
    std::string success = printf_text(_("back_fi_not013_restore_successfully_completed"),
                                      size.get());
    EXPECT_TRUE(has_line(answer(child, success), success));
    EXPECT_TRUE(no_window_has_a_parent(child));
    answer(child, success, _C("ckdg_bd_information_note_ok"));
  }
  bool reinstall = (c.written & KP_CATEGORY_APPLICATIONS) != 0;
  if (reinstall) {
    EXPECT_FALSE(answer(child, _("back_fi_application_list_found"),
                        _("back_bd_application_list_found_ok"))
                     .empty());
  }
  EXPECT_EQ(child.wait_exit(), 0);
  EXPECT_EQ(manager_runs(), reinstall ? "run-after-restore\n" : "");
  EXPECT_EQ(log_->contains("Could not run /usr/bin/keltor-application-manager-util", LOG_WARNING),
            reinstall && c.manager_status != 0)
      << log_->dump();
  EXPECT_FALSE(g_file_test((home() + "/.vesk-backup/last-restore.xml").c_str(),
                           G_FILE_TEST_EXISTS));

  // The state is consumed: the next start shows nothing and fails.
  Child again("-f");
  EXPECT_EQ(again.wait_exit(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, FinishAfterReboot,
    testing::Values(FinishCase{"Completed", 0, KP_CATEGORY_SETTINGS, 0},
                    FinishCase{"IncompleteWithApplications", KP_CATEGORY_MEDIA,
                               KP_CATEGORY_SETTINGS | KP_CATEGORY_APPLICATIONS, 0},
                    FinishCase{"ReinstallFails", 0,
                               KP_CATEGORY_SETTINGS | KP_CATEGORY_APPLICATIONS, 3}),
    [](const testing::TestParamInfo<FinishCase> &info) { return info.param.name; });

TEST_F(FinishRestoreTest, FinishWithoutSavedStateShowsNothing)
{
  Child child("-f");
  EXPECT_EQ(child.wait_exit(), 1);
}

// The first-boot offer: nothing without backups; declined, it is done for
// good; accepted, the chosen backup is restored without the confirmation
// and the program ends with the restore.
struct OfferCase {
  const char *name;
  bool backup;
  bool accept;
};

void PrintTo(const OfferCase &c, std::ostream *os) { *os << c.name; }

class FirstBootOffer : public FinishRestoreTest, public testing::WithParamInterface<OfferCase> {};

TEST_P(FirstBootOffer, OffersTheBackupsOnTheCard)
{
  const OfferCase &c = GetParam();
  BackupWorld world;
  std::string file = world.dir(KP_CATEGORY_OTHER) + "/list.txt";
  write_file(file, "backed up");
  world.start();
  if (c.backup) {
    ASSERT_TRUE(world.backup(KP_CATEGORY_OTHER)) << world.error_message;
    g_unlink(file.c_str());
  }
  std::string flag = home() + "/.vesk-backup/startup-restored-flag";
  g_unlink(flag.c_str());

  Child child("-s");
  if (c.backup) {
    const char *offer = kp_i18n_dngettext(KP_TEXT_DOMAIN, "startup_ia_backup_found",
                                          "startup_ia_backup_found_plural", 1);
    EXPECT_FALSE(answer(child, offer, c.accept ? _("startup_bd_backup_found_ok")
                                              : _("startup_bd_backup_found_cancel"))
                     .empty());
  }
  if (c.accept) {
    answer(child, _("back_ti_dia004_restore_selection"), _("back_bd_dia004_ok"));
    answer(child, _("back_ti_restore_filter"), _("back_bd_dia003_ok"));
    // Straight to the restore: a confirmation would stand in the way of the note.
    const char *completed = _("back_fi_not013_restore_successfully_completed");
    std::string done(completed, std::strcspn(completed, "%"));
    EXPECT_FALSE(answer(child, done, _C("ckdg_bd_information_note_ok")).empty());
  }
  EXPECT_EQ(child.wait_exit(), c.accept ? 0 : 1);
  EXPECT_EQ(g_file_test(file.c_str(), G_FILE_TEST_EXISTS), !c.backup || c.accept);
  // The offer is done once declined, and once a restore has finished.
  EXPECT_EQ(g_file_test(flag.c_str(), G_FILE_TEST_EXISTS), c.backup);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FirstBootOffer,
    testing::Values(OfferCase{"NoBackupsShowNothing", false, false},
                    OfferCase{"Declined", true, false}, OfferCase{"Accepted", true, true}),
    [](const testing::TestParamInfo<OfferCase> &info) { return info.param.name; });

}  // namespace

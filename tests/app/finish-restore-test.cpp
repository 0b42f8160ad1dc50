// The built program across the reboot that a restore of the settings ends
// in ("-f"), and on a freshly installed device ("-s"), driven from outside
// over the accessibility bus as a screen reader drives it. Backups are made
// with the command-line program on the same card.

#include <glib.h>
#include <glib/gstdio.h>
#include <syslog.h>

#include <cstring>
#include <string>
#include <vector>

#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-restore-failure.h"
#include "kp-test-dbus.h"
#include "kp-test-e2e.h"
#include "kp-test-texts.h"
#include "kp-utils-state.h"
#include "kp-utils.h"

// After the test headers: Xlib's macros would clash with theirs.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace kp::test;
using kp::test::e2e::A11y;

constexpr const char *kApplicationManager = "/usr/bin/keltor-application-manager-util";
constexpr guint64 kSavedSize = 3 * 1024 * 1024;

bool exists(const std::string &path) { return g_file_test(path.c_str(), G_FILE_TEST_EXISTS); }

std::string state_file(const std::string &name) { return home() + "/.vesk-backup/" + name; }

// Whether the process shows windows and none of them has a parent window.
bool shown_without_parent(pid_t pid)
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
                *reinterpret_cast<unsigned long *>(data) == static_cast<unsigned long>(pid);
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

// The application manager stands in for the device's: it records each run
// and exits with the status given to it.
class ApplicationManager {
 public:
  explicit ApplicationManager(int status = 0) : record_(scratch_dir("manager") + "/runs")
  {
    overlay_system_dir("/usr/bin");
    write_file(kApplicationManager,
               "#!/bin/sh\necho \"$@\" >> " + record_ + "\nexit " + std::to_string(status) + "\n",
               0755);
  }
  std::string runs() const { return exists(record_) ? read_file(record_) : ""; }

 private:
  std::string record_;
};

// Reads the window that shows the text (waiting for it), then presses the
// button in it; the window's labels, empty when it did not come.
std::vector<std::string> read_and_press(A11y &ui, const std::string &text,
                                        const std::string &button, bool *without_parent = nullptr,
                                        pid_t pid = 0)
{
  if (!ui.find("label", "", text)) {
    ADD_FAILURE() << ui.failure();
    return {};
  }
  std::vector<std::string> texts = ui.texts(text);
  if (without_parent != nullptr)
    *without_parent = shown_without_parent(pid);
  EXPECT_TRUE(ui.press(button, text)) << ui.failure();
  return texts;
}

bool holds(const std::vector<std::string> &texts, const std::string &text)
{
  for (const std::string &t : texts)
    if (t == text)
      return true;
  return false;
}

// The whole road: a restore of the settings in the running program ends it
// with the reboot request; the next start with -f reports the outcome and
// offers to reinstall the restored applications; the one after shows nothing.
TEST(FinishRestore, AcrossTheRebootTheOutcomeIsReportedOnce)
{
  KP_START_E2E(world);
  ApplicationManager manager;
  BusListener dvs(world.buses().system_address());
  ASSERT_TRUE(dvs.own_name("com.fenra.dvs")) << dvs.failure();
  std::string prefs = world.source("settings") + "/prefs.xml";
  write_file(prefs, "<prefs/>\n");
  std::string apps = world.source("applications") + "/installed.list";
  write_file(apps, "maps\nnotes\n");
  ASSERT_EQ(world.cli({"backup", "before", "--categories", "settings,applications"}).status, 0);
  g_unlink(prefs.c_str());
  g_unlink(apps.c_str());
  g_unsetenv("VESK_BACKUP_DONT_SEND_REBOOT");

  ASSERT_TRUE(world.start());
  {
    A11y ui(world.pid());
    ASSERT_TRUE(ui.press(_("back_bd_restore"))) << ui.failure();
    ASSERT_TRUE(ui.press(_("back_bd_dia003_ok"), _("back_ti_restore_filter"))) << ui.failure();
    ASSERT_TRUE(ui.press(_("back_bd_007_restore_button"),
                         format_prefix(_("back_fi_are_you_sure_you_would_like"))))
        << ui.failure();
    EXPECT_EQ(world.wait_exit(), 0);
  }
  EXPECT_TRUE(dvs.wait_for_member("com.fenra.dvs.request", "req_reboot"));
  EXPECT_EQ(read_file(prefs), "<prefs/>\n");
  ASSERT_TRUE(exists(state_file("last-restore.xml")));

  ASSERT_TRUE(world.start({"-f"}));
  {
    A11y ui(world.pid());
    bool without_parent = false;
    std::vector<std::string> note =
        read_and_press(ui, format_prefix(_("back_fi_not013_restore_successfully_completed")),
                       _C("ckdg_bd_information_note_ok"), &without_parent, world.pid());
    ASSERT_EQ(note.size(), 1u);
    EXPECT_EQ(note[0].rfind(format_prefix(_("back_fi_not013_restore_successfully_completed")), 0),
              0u);
    EXPECT_TRUE(without_parent);
    read_and_press(ui, _("back_fi_application_list_found"), _("back_bd_application_list_found_ok"),
                   &without_parent, world.pid());
    EXPECT_TRUE(without_parent);
    EXPECT_EQ(world.wait_exit(), 0);
  }
  EXPECT_EQ(manager.runs(), "run-after-restore\n");
  EXPECT_FALSE(exists(state_file("last-restore.xml")));

  ASSERT_TRUE(world.start({"-f"}));
  EXPECT_EQ(world.wait_exit(), 1);
  EXPECT_EQ(manager.runs(), "run-after-restore\n");
}

// Saved outcomes as the completion after the reboot reads them.
struct SavedCase {
  const char *name;
  KpCategory cancelled;  // categories saved as not restored
  KpCategory written;
  int manager_status;
};

void PrintTo(const SavedCase &c, std::ostream *os) { *os << c.name; }

class SavedOutcome : public testing::TestWithParam<SavedCase> {};

TEST_P(SavedOutcome, IsReportedAfterTheReboot)
{
  const SavedCase &c = GetParam();
  KP_START_E2E(world);
  ApplicationManager manager(c.manager_status);
  KpRestoreFailure *failure = nullptr;
  if (c.cancelled != 0) {
    failure = kp_restore_failure_new();
    kp_restore_failure_add_categories(failure, c.cancelled, KP_RESTORE_FAILURE_CANCELLED);
  }
  ASSERT_TRUE(kp_utils_set_last_restore(failure, c.written, kSavedSize));
  if (failure != nullptr)
    kp_restore_failure_unref(failure);
  kp::CharPtr size(kp_utils_get_size(kSavedSize));

  ASSERT_TRUE(world.start({"-f"}));
  A11y ui(world.pid());
  bool without_parent = false;
  if (c.cancelled != 0) {
    std::string title = _("back_ti_dia010_restore_incomplete");
    ASSERT_TRUE(ui.find("label", "", title)) << ui.failure();
    EXPECT_TRUE(holds(ui.texts(title), printf_text(_("back_fi_dia010_data_restored"), size.get())));
    EXPECT_EQ(ui.table(title),
              A11y::Lines({{kp_category_to_string(c.cancelled),
                            kp_restore_failure_reason_to_string(KP_RESTORE_FAILURE_CANCELLED)}}));
    without_parent = shown_without_parent(world.pid());
    EXPECT_TRUE(ui.press(_("back_bd_dia010_ok"), title)) << ui.failure();
  } else {
    std::string success =
        printf_text(_("back_fi_not013_restore_successfully_completed"), size.get());
    EXPECT_TRUE(holds(read_and_press(ui, success, _C("ckdg_bd_information_note_ok"),
                                     &without_parent, world.pid()),
                      success));
  }
  EXPECT_TRUE(without_parent);
  bool reinstall = (c.written & KP_CATEGORY_APPLICATIONS) != 0;
  if (reinstall) {
    read_and_press(ui, _("back_fi_application_list_found"), _("back_bd_application_list_found_ok"));
  }
  EXPECT_EQ(world.wait_exit(), 0);
  EXPECT_EQ(manager.runs(), reinstall ? "run-after-restore\n" : "");
  EXPECT_EQ(world.log().contains("Could not run /usr/bin/keltor-application-manager-util",
                                 LOG_WARNING),
            reinstall && c.manager_status != 0)
      << world.log().dump();
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, SavedOutcome,
    testing::Values(SavedCase{"IncompleteWithoutApplications", KP_CATEGORY_MEDIA,
                              KP_CATEGORY_SETTINGS, 0},
                    SavedCase{"ReinstallFails", 0, KP_CATEGORY_SETTINGS | KP_CATEGORY_APPLICATIONS,
                              3}),
    [](const testing::TestParamInfo<SavedCase> &info) { return info.param.name; });

TEST(FinishRestore, WithoutASavedStateShowsNothing)
{
  KP_START_E2E(world);
  ASSERT_TRUE(world.start({"-f"}));
  EXPECT_EQ(world.wait_exit(), 1);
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

class FirstBootOffer : public testing::TestWithParam<OfferCase> {};

TEST_P(FirstBootOffer, OffersTheBackupsOnTheCard)
{
  const OfferCase &c = GetParam();
  KP_START_E2E(world);
  std::string list = world.source("other") + "/list.txt";
  write_file(list, "backed up");
  if (c.backup) {
    ASSERT_EQ(world.cli({"backup", "old device", "--categories", "other"}).status, 0);
    g_unlink(list.c_str());
  }
  std::string flag = state_file("startup-restored-flag");
  g_unlink(flag.c_str());

  ASSERT_TRUE(world.start({"-s"}));
  if (c.backup) {
    A11y ui(world.pid());
    const char *offer = kp_i18n_dngettext(KP_TEXT_DOMAIN, "startup_ia_backup_found",
                                          "startup_ia_backup_found_plural", 1);
    bool without_parent = false;
    read_and_press(ui, offer,
                   c.accept ? _("startup_bd_backup_found_ok") : _("startup_bd_backup_found_cancel"),
                   &without_parent, world.pid());
    EXPECT_TRUE(without_parent);
    if (c.accept) {
      ASSERT_TRUE(ui.press(_("back_bd_dia004_ok"), _("back_ti_dia004_restore_selection")))
          << ui.failure();
      ASSERT_TRUE(ui.press(_("back_bd_dia003_ok"), _("back_ti_restore_filter"))) << ui.failure();
      // Straight to the restore: a confirmation would stand before the note.
      read_and_press(ui, format_prefix(_("back_fi_not013_restore_successfully_completed")),
                     _C("ckdg_bd_information_note_ok"));
    }
  }
  EXPECT_EQ(world.wait_exit(), c.accept ? 0 : 1);
  EXPECT_EQ(exists(list), !c.backup || c.accept);
  // The offer is done once declined, and once a restore has finished.
  EXPECT_EQ(exists(flag), c.backup);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FirstBootOffer,
    testing::Values(OfferCase{"NoBackupsShowNothing", false, false},
                    OfferCase{"Declined", true, false}, OfferCase{"Accepted", true, true}),
    [](const testing::TestParamInfo<OfferCase> &info) { return info.param.name; });

}  // namespace

// The built application as a finger meets it on the 800 x 480 screen, driven
// from outside over the accessibility bus with real taps through the X
// server: greyed-out controls that only explain, rows and menu items a finger
// high, the last backup row, the e-mail and settings banner, and Check
// backup from the menu.
// test-modules: kp-i18n

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-test-e2e.h"
#include "kp-test-texts.h"

namespace {

using namespace kp::test;
using kp::test::e2e::A11y;

// The least height in pixels for a row, button or menu item; the comparisons use at least, so
// exactly 48 passes.
constexpr int kFinger = 48;

// For tests that tap. The tool is asked for before the world is started, so nothing is launched on
// a machine without it. It expands to more than one statement and brings the name given as world
// into scope, so it belongs at the top of a test body and never under an if without braces.
#define KP_REQUIRE_TAPS(world)                                                               \
  KP_REQUIRE_TOOL("xdotool");                                                                \
  KP_START_E2E(world)

// The index of the first row whose first cell is the name, or -1. Rows without cells are passed
// over, since front() of an empty vector is undefined. The table is read anew on each call, so an
// index holds just until the list changes.
int row_of(A11y &ui, const std::string &name)
{
  A11y::Lines rows = ui.table();
  for (size_t i = 0; i < rows.size(); i++)
    if (!rows[i].empty() && rows[i].front() == name)
      return static_cast<int>(i);
  return -1;
}

// Polls ten times a second: the default of 30 seconds gives 300 tries with 100 ms between them.
// The time the condition itself takes comes on top, so a slow lookup stretches the limit.
bool wait_for(const std::function<bool()> &done, int seconds = 30)
{
  for (int i = 0; i < seconds * 10; i++) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The dialogs on the screen, by their names.
std::vector<std::string> dialogs(A11y &ui)
{
  // An alert counts as a dialog too, so a message box that pops up also breaks an expectation of
  // no dialog. Windows described by anything but a role and a name are left out.
  std::vector<std::string> names;
  for (const auto &window : ui.windows())
    if (window.size() == 2 && (window[0] == "dialog" || window[0] == "alert"))
      names.push_back(window[1]);
  return names;
}

// One look at the screen as it is now, matching whole texts. It does not retry, so wrap it in
// wait_for for a text still to come; used bare, it can tell that a text is absent.
bool shows_text(A11y &ui, const std::string &text)
{
  std::vector<std::string> texts = ui.texts();
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Opens the application menu as a finger does (a tap with the menu button on
// the window, where no list takes it), then the Backup submenu.
bool open_backup_menu(A11y &ui)
{
  // The count of 1 picks the singular form of the message, which is the text of the label to tap.
  // The second tap is not tried when the first fails, so a failure belongs to the step that broke.
  return ui.tap(kp_i18n_dngettext(nullptr, "back_fi_dia001_this_backup_was_taken_on",
                                  "back_fi_dia001_this_backup_was_taken_on_plural", 1),
                "", "label", 3) &&
         ui.tap(_("back_me_backup"), "", "menu");
}

// The key goes through the X server to whatever has the focus. Neither the result nor the closing
// of the menu is waited for or checked here.
void close_menu() { e2e::run({"xdotool", "key", "Escape"}); }

// A tap on a greyed-out control brings the banner and nothing else: no
// dialog, the same list.
void expect_tap_only_explains(A11y &ui, const std::string &name, const std::string &role,
                              const std::string &banner)
{
  // Names the control in a failure, as the callers run this in loops. An ASSERT in here leaves
  // just this helper, so the caller goes on with its next control.
  SCOPED_TRACE(role + " " + name);
  std::vector<std::string> found;
  ASSERT_TRUE(ui.find(role, name, "", &found)) << ui.failure();
  // In what find fills in, the tests read entry 2 for showing, entry 3 for sensitive or
  // insensitive and entry 4 for checked or unchecked.
  EXPECT_EQ(found[3], "insensitive");
  A11y::Lines before = ui.table();
  ASSERT_TRUE(ui.tap(name, "", role)) << ui.failure();
  EXPECT_TRUE(ui.find("label", banner)) << ui.failure();
  // Gives a dialog that should not open the time to do so; without the pause the next check could
  // pass before it appeared.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(dialogs(ui), std::vector<std::string>{});
  EXPECT_EQ(ui.table(), before);
}

// The stages follow one another on one running application, so each has to leave the screen as the
// next needs it: the menu is closed before the name dialog is opened, and that dialog is cancelled
// before the card is looked at.
TEST(Touch, ATapOnAGreyedOutControlOnlyExplains)
{
  KP_REQUIRE_TAPS(world);
  write_file(world.source("other") + "/notes.txt", "a few words\n");
  ASSERT_TRUE(world.start());
  A11y ui(world.pid());

  // A card without backups: nothing to restore, check or delete.
  const std::string no_backups = _("back_fi_no_backups");
  for (const char *id : {"back_bd_restore", "back_bd_delete"})
    expect_tap_only_explains(ui, _(id), "push button", no_backups);
  // Opened once for the three items: were a tap on a greyed-out item to close the menu, the lookup
  // of the next one would fail.
  ASSERT_TRUE(open_backup_menu(ui)) << ui.failure();
  for (const char *id : {"back_me_backup_restore", "back_me_backup_check", "back_me_backup_delete"})
    expect_tap_only_explains(ui, _(id), "menu item", no_backups);
  std::vector<std::string> found;
  EXPECT_TRUE(ui.find("menu item", _("back_me_backup_check"), "", &found));
  EXPECT_EQ(found[2], "showing") << "the menu stays open";
  close_menu();

  // The name dialog's greyed-out OK: the tap explains and proposes a name;
  // it does not confirm.
  const std::string title = _("back_ti_dia002_title");
  ASSERT_TRUE(ui.press(_("back_bd_backup"))) << ui.failure();
  // Blanks alone must count as no name, so this asks more than an empty field would.
  ASSERT_TRUE(ui.set_text(_("back_fi_dia002_bkp_name"), "   ", title)) << ui.failure();
  // Finding the button is not enough, as it is there in either state; the wait is for its state to
  // follow the text.
  ASSERT_TRUE(wait_for([&] {
    return ui.find("push button", _("back_bd_dia002_ok"), title, &found) &&
           found[3] == "insensitive";
  })) << ui.failure();
  ASSERT_TRUE(ui.tap(_("back_bd_dia002_ok"), title)) << ui.failure();
  EXPECT_TRUE(ui.find("label", _C("ckdg_ib_enter_name"))) << ui.failure();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Comparing the whole list shows two things at once: the name dialog has not closed, and no
  // further dialog has opened on top of it.
  EXPECT_EQ(dialogs(ui), std::vector<std::string>{title}) << "the dialog keeps running";
  EXPECT_EQ(ui.text(_("back_fi_dia002_bkp_name"), title), _("back_ia_dia002_name"));
  ASSERT_TRUE(ui.find("push button", _("back_bd_dia002_ok"), title, &found));
  EXPECT_EQ(found[3], "sensitive");
  ASSERT_TRUE(ui.press(_("back_bd_dia002_cancel"), title)) << ui.failure();
  EXPECT_TRUE(ui.gone("dialog", title)) << ui.failure();
  // Neither the tap on the greyed-out button nor the cancel may have left a backup under the
  // proposed name.
  EXPECT_FALSE(g_file_test((world.card + "/backups/" + _("back_ia_dia002_name")).c_str(),
                           G_FILE_TEST_EXISTS));
}

TEST(Touch, RowsButtonsAndMenuItemsAreAFingerHighAndTheWindowFits)
{
  KP_REQUIRE_TAPS(world);
  write_file(world.source("other") + "/notes.txt", "a few words\n");
  for (const char *name : {"first", "second"})
    ASSERT_EQ(world.cli({"backup", name, "--categories", "other"}).status, 0) << name;
  ASSERT_TRUE(world.start());
  A11y ui(world.pid());
  // The list fills after the start. Without this wait there might be no cells yet, and the height
  // loop would pass without measuring one.
  ASSERT_TRUE(wait_for([&] { return ui.table().size() == 2; })) << ui.failure();

  for (const auto &row : ui.cell_heights())
    for (int height : row)
      EXPECT_GE(height, kFinger);
  A11y::Box box, frame;
  ASSERT_TRUE(ui.extents("frame", _("back_ap_feature_title"), "", &frame)) << ui.failure();
  // The far edges are compared, not the sizes: a window 795 wide at x 10 ends at 805 and fails,
  // though it is narrower than the screen.
  EXPECT_LE(frame.x + frame.width, 800);
  EXPECT_LE(frame.y + frame.height, 480);
  for (const char *id : {"back_bd_backup", "back_bd_restore", "back_bd_delete"}) {
    ASSERT_TRUE(ui.extents("push button", _(id), "", &box)) << id << ui.failure();
    EXPECT_GE(box.height, kFinger) << id;
    EXPECT_LE(box.y + box.height, 480) << id;
  }
  // The items are measured while the menu is open, and their lower edges too, so a menu that runs
  // off the screen fails.
  ASSERT_TRUE(open_backup_menu(ui)) << ui.failure();
  for (const char *id : {"back_me_backup_create_new_backup", "back_me_backup_restore",
                         "back_me_backup_check", "back_me_backup_delete", "back_me_help",
                         "back_me_close"}) {
    ASSERT_TRUE(ui.extents("menu item", _(id), "", &box)) << id << ui.failure();
    EXPECT_GE(box.height, kFinger) << id;
    EXPECT_LE(box.y + box.height, 480) << id;
  }
  // The entry that opens the submenu has the role "menu", so it cannot go through the loop over
  // menu items.
  ASSERT_TRUE(ui.extents("menu", _("back_me_backup"), "", &box)) << ui.failure();
  EXPECT_GE(box.height, kFinger);
  close_menu();
}

// Nothing here taps or sends a key, so xdotool is not required.
TEST(Touch, TheLastBackupRowFollowsADeleteAndTheCommandLine)
{
  KP_START_E2E(world);
  write_file(world.source("other") + "/notes.txt", "a few words\n");
  ASSERT_EQ(world.cli({"backup", "first", "--categories", "other"}).status, 0);
  ASSERT_TRUE(world.start());
  A11y ui(world.pid());
  const std::string first = printf_text(_("back_fi_dia001_last_backup_made"), "first");
  ASSERT_TRUE(ui.find("label", first)) << ui.failure();

  ASSERT_TRUE(ui.select_row(0)) << ui.failure();
  ASSERT_TRUE(ui.press(_("back_bd_delete"))) << ui.failure();
  // The confirming button is looked for in the dialog named by the full question, which also
  // checks that the question names the backup about to go.
  ASSERT_TRUE(ui.press(_("back_bd_delete_backup_ok"),
                       printf_text(_("back_fi_delete_backup"), "first")))
      << ui.failure();
  EXPECT_TRUE(wait_for([&] { return shows_text(ui, _("back_fi_dia001_no_backups_made")); }))
      << "still: " << (shows_text(ui, first) ? first : "?");
  EXPECT_FALSE(shows_text(ui, first));

  // Made by another process while the window is open: the row has to follow the card without any
  // action in the window.
  ASSERT_EQ(world.cli({"backup", "second", "--categories", "other"}).status, 0);
  const std::string second = printf_text(_("back_fi_dia001_last_backup_made"), "second");
  EXPECT_TRUE(wait_for([&] { return shows_text(ui, second); }));
  EXPECT_FALSE(shows_text(ui, _("back_fi_dia001_no_backups_made")));
}

TEST(Touch, ClearingEmailsClearsSettingsAndABannerSaysSo)
{
  KP_REQUIRE_TAPS(world);
  write_file(world.source("other") + "/notes.txt", "a few words\n");
  ASSERT_TRUE(world.start());
  A11y ui(world.pid());
  const std::string title = _("back_ti_dia002_title");
  ASSERT_TRUE(ui.press(_("back_bd_backup"))) << ui.failure();
  ASSERT_TRUE(ui.press(_("back_bd_dia002_ok"), title)) << ui.failure();
  const std::string categories = _("back_ti_backup_filter");
  const std::string emails = _("back_fi_messages"), settings = _("back_fi_settings");
  std::vector<std::string> found;
  ASSERT_TRUE(ui.find("check box", settings, categories, &found)) << ui.failure();
  // Settings must start out checked, or finding them unchecked later would prove nothing.
  EXPECT_EQ(found[4], "checked");

  ASSERT_TRUE(ui.tap(emails, categories, "check box")) << ui.failure();
  EXPECT_TRUE(ui.find("label", _("back_ib_emails_settings_together"))) << ui.failure();
  EXPECT_TRUE(wait_for([&] {
    return ui.find("check box", settings, categories, &found) && found[4] == "unchecked";
  }));
  ASSERT_TRUE(ui.press(_("back_bd_dia003_cancel"), categories)) << ui.failure();
}

// Check backup from the menu, on an intact, a damaged and a protected backup
// (a wrong password first); each note closed with its button.
TEST(Touch, ChecksAnIntactADamagedAndAProtectedBackup)
{
  KP_REQUIRE_TAPS(world);
  // Random bytes hardly shrink when compressed, so the archive is mostly this file's data and its
  // middle byte lies there, not in a zip header.
  std::string data;
  for (int i = 0; i < 30000; i++)
    data += static_cast<char>(g_random_int());
  const std::string file = world.source("other") + "/photo.raw";
  write_file(file, data);
  const std::string password_file = scratch_dir("secret") + "/password";
  // The file ends in a newline, while the password typed later has none: the line break must not
  // become part of the password.
  write_file(password_file, "s3cret\n", 0600);
  ASSERT_EQ(world.cli({"backup", "plain", "--categories", "other"}).status, 0);
  ASSERT_EQ(world.cli({"backup", "broken", "--categories", "other"}).status, 0);
  ASSERT_EQ(
      world.cli({"backup", "safe", "--categories", "other", "--password-file", password_file})
          .status,
      0);
  const std::string archive = world.card + "/backups/broken/other.zip";
  std::string bytes = read_file(archive);
  // Flips a single bit, so the byte is sure to change (0x41 becomes 0x61) while the size of the
  // archive stays the same.
  bytes[bytes.size() / 2] ^= 0x20;
  write_file(archive, bytes);

  ASSERT_TRUE(world.start());
  A11y ui(world.pid());
  ASSERT_TRUE(wait_for([&] { return ui.table().size() == 3; })) << ui.failure();
  // Finds the row by name, so the order of the list does not matter. It returns once the item is
  // tapped; the caller has to deal with the note or password dialog that follows before calling it
  // again.
  auto check = [&](const char *name) {
    int row = row_of(ui, name);
    ASSERT_GE(row, 0) << name;
    ASSERT_TRUE(ui.select_row(row)) << ui.failure();
    ASSERT_TRUE(open_backup_menu(ui)) << ui.failure();
    ASSERT_TRUE(ui.tap(_("back_me_backup_check"), "", "menu item")) << ui.failure();
  };
  // The note that begins with the first line of the text; the driver gives
  // a label's line breaks as spaces.
  auto read_note = [&](std::string text) {
    // Taken before the line breaks are replaced. A text of one line has none, find gives npos and
    // substr returns the whole text.
    std::string first_line = text.substr(0, text.find('\n'));
    std::replace(text.begin(), text.end(), '\n', ' ');
    ASSERT_TRUE(ui.find("push button", _C("ckdg_bd_information_note_ok"), first_line))
        << ui.failure();
    std::vector<std::string> texts = ui.texts(first_line);
    EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << first_line;
    EXPECT_TRUE(ui.press(_C("ckdg_bd_information_note_ok"), first_line)) << ui.failure();
    // The note has to be gone before the next check, whose taps are meant for the main window.
    EXPECT_TRUE(ui.gone("push button", _C("ckdg_bd_information_note_ok"), first_line))
        << ui.failure();
  };

  check("plain");
  read_note(printf_text(_("back_fi_check_intact"), "plain"));

  check("broken");
  // Built from the inside out: the path goes into the damaged-file message, that with the category
  // into the problem line, which stands below the headline. The path is the one the file was
  // backed up from, not its place in the archive.
  std::string damaged = printf_text(_("back_fi_check_damaged"), "broken") + "\n" +
                        printf_text(_("back_fi_check_category_problem"),
                                    _("back_fi_other"),
                                    printf_text(_("back_fi_check_damaged_file"), file.c_str()).c_str());
  read_note(damaged);

  check("safe");
  const std::string get_password = _C("ckdg_ti_get_password");
  ASSERT_TRUE(ui.set_text(_C("ckdg_fi_password"), "guess", get_password, "password text"))
      << ui.failure();
  ASSERT_TRUE(ui.press(_C("ckdg_bd_password_ok"), get_password)) << ui.failure();
  // The wrong password brings a banner, and the same dialog takes the second try.
  EXPECT_TRUE(ui.find("label", _("back_ib_password_incorrect"))) << ui.failure();
  ASSERT_TRUE(ui.set_text(_C("ckdg_fi_password"), "s3cret", get_password, "password text"))
      << ui.failure();
  ASSERT_TRUE(ui.press(_C("ckdg_bd_password_ok"), get_password)) << ui.failure();
  read_note(printf_text(_("back_fi_check_intact"), "safe"));
}

}  // namespace

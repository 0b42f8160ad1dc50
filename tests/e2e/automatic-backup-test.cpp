// The automatic backup in the built application, driven over the
// accessibility bus: its settings dialog, the reminder of an old backup and
// an automatic backup that the command line makes while the window is open.
// test-modules: kp-i18n kp-category

#include <glib.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kp-category.h"
#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-test-e2e.h"

namespace {

using namespace kp::test;
using kp::test::e2e::A11y;

// The id itself serves as the singular message and the id with "_plural" added as the plural one.
// n goes in twice, first to pick the form and then to fill the number into it, so
// plural("back_va_auto_keep", 2) takes the form for two and prints 2 in it.
std::string plural(const char *id, int n)
{
  kp::CharPtr text(
      g_strdup_printf(kp_i18n_dngettext(nullptr, id, (std::string(id) + "_plural").c_str(), n), n));
  return text.get();
}

// A program that PATH does not hold comes back as its bare name, so a missing one shows up as a
// failed run and not as an empty argument.
std::string tool(const char *name)
{
  kp::CharPtr path(g_find_program_in_path(name));
  return path ? path.get() : name;
}

// The command line with the clock moved by faketime's offset ("-8d").
e2e::Finished cli_at(const std::string &offset, const std::vector<std::string> &args)
{
  // What follows the offset is the program that faketime runs, so the moved clock holds for that
  // one process; the window and the other commands stay at the real time.
  std::vector<std::string> argv = {tool("faketime"), "-f", offset, built_program("vesk-backup-cli")};
  argv.insert(argv.end(), args.begin(), args.end());
  // libfaketime comes first into the sanitizer build's programs.
  const char *asan = g_getenv("ASAN_OPTIONS");
  // The setting is added behind a colon, the separator of these options, so that those already in
  // the environment stay in force. Without it the sanitizer's runtime, finding another library
  // loaded before it, would end the program at its start.
  return e2e::run(argv, {{"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                                              ":verify_asan_link_order=0"}});
}

// Asks at once and then every 100 ms, up to 300 times, so a condition that stays false costs at
// least 30 seconds. The time that done itself takes comes on top.
bool wait_for(const std::function<bool()> &done)
{
  for (int i = 0; i < 300; i++) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Looks once, without waiting, and compares whole texts; a caller that expects a text to appear
// later wraps this in wait_for.
bool has_text(A11y &ui, const std::string &text)
{
  for (const std::string &t : ui.texts())
    if (t == text)
      return true;
  return false;
}

// The window's menu, as F4 opens it, and one of its items.
bool open_menu_item(A11y &ui, const std::string &item)
{
  return ui.open_menu(_("back_ap_feature_title"), {item});
}

class AutomaticBackup : public ::testing::Test {
 protected:
  void SetUp() override { KP_REQUIRE_TOOL("xdotool"); }
};

TEST_F(AutomaticBackup, TheDialogSetsAndShowsTheSettings)
{
  KP_REQUIRE_TOOL("faketime");
  KP_START_E2E(world);
  ASSERT_TRUE(world.start());
  A11y ui(world.pid());
  const std::string title = _("back_ti_automatic_backup");

  ASSERT_TRUE(open_menu_item(ui, _("back_me_automatic_backup"))) << ui.failure();
  ASSERT_TRUE(ui.find("label", _("back_fi_auto_unprotected"), title)) << ui.failure();
  // Nothing has been saved in this world yet, so these are the values the dialog shows by default:
  // no schedule and all categories.
  EXPECT_EQ(ui.value("combo box", _("back_fi_auto_schedule"), title),
            _("back_va_auto_schedule_off"));
  EXPECT_EQ(ui.value("push button", _("back_fi_auto_categories"), title),
            _("back_va_auto_categories_all"));
  // Each of the four choices made from here on comes back as a line of the command line's output
  // below: daily, internal, 2 and 3.
  ASSERT_TRUE(ui.choose(_("back_fi_auto_schedule"), _("back_va_auto_schedule_daily"), title))
      << ui.failure();
  ASSERT_TRUE(ui.choose(_("back_fi_auto_card"), _("back_fi_dia002_memorycard_internal"), title))
      << ui.failure();
  ASSERT_TRUE(ui.choose(_("back_fi_auto_keep"), plural("back_va_auto_keep", 2), title))
      << ui.failure();
  ASSERT_TRUE(ui.choose(_("back_fi_auto_remind"), plural("back_va_auto_remind_days", 3), title))
      << ui.failure();
  // Media and the documents out.
  ASSERT_TRUE(ui.press(_("back_fi_auto_categories"), title)) << ui.failure();
  const std::string chooser = _("back_ti_backup_filter");
  // All categories start ticked, so a press clears the box. The six that remain are the ones the
  // command line lists below.
  for (KpCategory category : {KP_CATEGORY_MEDIA, KP_CATEGORY_DOCUMENTS})
    ASSERT_TRUE(ui.press(kp_category_to_string(category), chooser, "check box")) << ui.failure();
  // The next lookup is expected to find nothing and would otherwise use up the whole timeout. The
  // longer one is put back before the presses that follow, which may have to wait for a dialog.
  ASSERT_TRUE(ui.set_timeout(1));
  EXPECT_FALSE(ui.find("check box", _("back_fi_password_protect"), chooser));
  ASSERT_TRUE(ui.set_timeout(30));
  // The chooser is confirmed first, as it lies over the settings dialog whose Save button then
  // stores everything together.
  ASSERT_TRUE(ui.press(_("back_bd_dia003_ok"), chooser)) << ui.failure();
  ASSERT_TRUE(ui.press(_("back_bd_auto_save"), title)) << ui.failure();
  // Nothing here runs the user's timer, and the window says so.
  EXPECT_TRUE(wait_for([&] { return has_text(ui, _("back_ib_auto_no_timer")); }));

  // A separate process reads back what the dialog stored. The whole output is compared, so the
  // order of the lines counts as well as the values.
  e2e::Finished shown = world.cli({"schedule"});
  EXPECT_EQ(shown.out,
            "schedule: daily\ncard: internal\n"
            "categories: emails,contacts,bookmarks,settings,applications,other\n"
            "keep: 2\nremind: 3\nAutomatic backups are not protected by a password.\n");

  // What the command line sets, the dialog shows, a number of days it does
  // not offer among them.
  ASSERT_EQ(world.cli({"schedule", "--card", "any", "--keep", "10", "--remind", "12",
                       "--categories", "emails"})
                .status,
            0);
  // The dialog is opened anew to read the changed settings. Daily is still expected, as the
  // command above named no schedule and so must have left it alone.
  ASSERT_TRUE(open_menu_item(ui, _("back_me_automatic_backup"))) << ui.failure();
  EXPECT_EQ(ui.value("combo box", _("back_fi_auto_schedule"), title),
            _("back_va_auto_schedule_daily"));
  EXPECT_EQ(ui.value("combo box", _("back_fi_auto_card"), title), _("back_va_auto_card_any"));
  EXPECT_EQ(ui.value("combo box", _("back_fi_auto_keep"), title),
            plural("back_va_auto_keep", 10));
  EXPECT_EQ(ui.value("combo box", _("back_fi_auto_remind"), title),
            plural("back_va_auto_remind_days", 12));
  // With a single category chosen, the button shows that category's own name in place of the text
  // for all.
  EXPECT_EQ(ui.value("push button", _("back_fi_auto_categories"), title),
            kp_category_to_string(KP_CATEGORY_EMAILS));
  ASSERT_TRUE(ui.press(_("back_bd_auto_cancel"), title)) << ui.failure();
  EXPECT_TRUE(ui.gone("dialog", title)) << ui.failure();
  // The line break is part of the text searched for, so that a value such as 100 would not pass
  // for 10.
  EXPECT_TRUE(world.cli({"schedule"}).out.find("keep: 10\n") != std::string::npos);
}

// Kept at 7 days: a backup 8 days old is reminded of, one 6 days old not.
TEST_F(AutomaticBackup, TheWindowRemindsOfABackupOlderThanTheDays)
{
  KP_REQUIRE_TOOL("faketime");
  KP_START_E2E(world);
  write_file(world.source("other") + "/notes.txt", "a few words\n");
  // Written before the window starts, by a process whose clock is 8 days back; the window, at the
  // real time, then counts 8 days, one more than the 7 allowed.
  ASSERT_EQ(cli_at("-8d", {"backup", "old", "--categories", "other"}).status, 0);
  ASSERT_TRUE(world.start());
  A11y ui(world.pid());
  const std::string eight = plural("back_fi_last_backup_days_ago", 8);
  ASSERT_TRUE(ui.find("label", eight)) << ui.failure();
  std::vector<std::string> found;
  // Being in the accessibility tree does not mean that a label can be seen, so its description is
  // fetched too and its state checked.
  ASSERT_TRUE(ui.find("label", eight, "", &found));
  EXPECT_EQ(found[2], "showing");

  // This one is written while the window is open, which has to notice it unasked and drop the
  // reminder, 6 days being within the 7.
  ASSERT_EQ(cli_at("-6d", {"backup", "newer", "--categories", "other"}).status, 0);
  EXPECT_TRUE(ui.gone("label", eight)) << ui.failure();
  // Searches inside each text and not for an equal one, so that the number of days is also caught
  // as part of a longer label.
  for (const std::string &text : ui.texts())
    EXPECT_EQ(text.find(plural("back_fi_last_backup_days_ago", 6)), std::string::npos) << text;
}

TEST_F(AutomaticBackup, OneMadeWhileTheWindowIsOpenAppearsMarked)
{
  KP_START_E2E(world);
  write_file(world.source("other") + "/notes.txt", "a few words\n");
  ASSERT_EQ(world.cli({"backup", "mine", "--categories", "other"}).status, 0);
  ASSERT_TRUE(world.start());
  A11y ui(world.pid());
  // The window must have listed the first backup before the second is made; otherwise both could
  // arrive with the first reading of the card, and no update would be tested.
  ASSERT_TRUE(wait_for([&] { return ui.table().size() == 1; })) << ui.failure();

  // The auto command below gets no categories of its own, so the schedule that names them is set
  // first.
  world.cli({"schedule", "daily", "--categories", "other"});
  e2e::Finished made = world.cli({"auto"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  ASSERT_TRUE(wait_for([&] { return ui.table().size() == 2; })) << ui.failure();
  // The rows are told apart by name, so their order does not matter. The automatic one has a cell
  // more, its mark, between the name and the date.
  for (const auto &row : ui.table()) {
    ASSERT_FALSE(row.empty());
    if (row.front() == "mine") {
      EXPECT_EQ(row.size(), 3u) << "name, date and size";
    } else {
      // rfind with position 0 tests the start of the name alone: it gives 0 for a name that begins
      // with "auto-" and npos for any other.
      EXPECT_EQ(row.front().rfind("auto-", 0), 0u) << row.front();
      ASSERT_EQ(row.size(), 4u);
      EXPECT_EQ(row[1], _("back_li_automatic"));
    }
  }
}

}  // namespace

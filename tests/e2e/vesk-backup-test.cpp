// The built application driven from outside over the accessibility bus, as a
// screen reader drives it, with the command-line program working on the same
// card meanwhile.
// test-modules: kp-i18n

#include <glib.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-test-e2e.h"

namespace {

using namespace kp::test;
using kp::test::e2e::A11y;

std::vector<std::string> names(const A11y::Lines &rows)
{
  std::vector<std::string> result;
  for (const auto &row : rows)
    result.push_back(row.empty() ? "" : row.front());
  return result;
}

bool listed(const A11y::Lines &rows, const std::string &name)
{
  for (const std::string &n : names(rows))
    if (n == name)
      return true;
  return false;
}

// Reads the list until it satisfies pred (a guard against a hang).
bool wait_list(A11y &ui, const std::function<bool(const A11y::Lines &)> &pred)
{
  for (int i = 0; i < 300; i++) {
    if (pred(ui.table()))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(EndToEnd, WithoutADisplayTheProgramSaysSoAndEndsWithOne)
{
  e2e::Finished finished = e2e::run({built_program("vesk-backup")}, {{"DISPLAY", std::nullopt}});
  EXPECT_EQ(finished.status, 1);
  EXPECT_NE(finished.err.find("display"), std::string::npos) << finished.err;
  EXPECT_EQ(finished.err.find('\n'), finished.err.size() - 1) << finished.err;

  finished = e2e::run({built_program("vesk-backup"), "--version"}, {{"DISPLAY", std::nullopt}});
  EXPECT_EQ(finished.status, 0);
  EXPECT_EQ(finished.err, "vesk-backup 1.6.9\n");
}

TEST(EndToEnd, DeletesTheChosenBackupAndListsOneTheCommandLineWrites)
{
  KP_START_E2E(world);
  write_file(world.source("other") + "/notes.txt", "a few words\n");
  for (const char *name : {"first", "second"})
    ASSERT_EQ(world.cli({"backup", name, "--categories", "other"}).status, 0) << name;
  ASSERT_TRUE(world.start());
  A11y ui(world.pid());

  ASSERT_TRUE(wait_list(ui, [](const A11y::Lines &rows) { return rows.size() == 2; }))
      << ui.failure();
  A11y::Lines rows = ui.table();
  for (const auto &row : rows)
    EXPECT_EQ(row.size(), 3u) << "name, date and size";
  std::vector<std::string> shown = names(rows);
  int index = shown[0] == "first" ? 0 : 1;
  ASSERT_EQ(shown[index], "first");

  ASSERT_TRUE(ui.select_row(index)) << ui.failure();
  ASSERT_TRUE(ui.press(_("back_bd_delete"))) << ui.failure();
  kp::CharPtr question(g_strdup_printf(_("back_fi_delete_backup"), "first"));
  ASSERT_TRUE(ui.press(_("back_bd_delete_backup_ok"), question.get())) << ui.failure();
  ASSERT_TRUE(wait_list(ui, [](const A11y::Lines &rows) { return !listed(rows, "first"); }))
      << ui.failure();
  EXPECT_FALSE(g_file_test((world.card + "/backups/first").c_str(), G_FILE_TEST_EXISTS));
  EXPECT_TRUE(g_file_test((world.card + "/backups/second").c_str(), G_FILE_TEST_EXISTS));
  EXPECT_EQ(names(ui.table()), std::vector<std::string>{"second"});

  ASSERT_EQ(world.cli({"backup", "third", "--categories", "other"}).status, 0);
  EXPECT_TRUE(wait_list(ui, [](const A11y::Lines &rows) { return listed(rows, "third"); }))
      << ui.failure();
  std::vector<std::string> found;
  ASSERT_TRUE(ui.find("push button", _("back_bd_restore"), "", &found)) << ui.failure();
  EXPECT_EQ(found[3], "sensitive");
}

TEST(EndToEnd, ASecondStartBringsTheRunningWindowForwardAndEndsWithZero)
{
  KP_START_E2E(world);
  ASSERT_TRUE(world.start());
  A11y ui(world.pid());
  ASSERT_TRUE(ui.find("frame", _("back_ap_feature_title"))) << ui.failure();

  e2e::Finished second = e2e::run({built_program("vesk-backup")});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(world.log().wait_for("Got dbus method: top_application")) << world.log().dump();
  EXPECT_TRUE(world.running());
  EXPECT_EQ(ui.windows().size(), 1u);
}

TEST(EndToEnd, ClosingTheWindowEndsTheProgramWithZero)
{
  KP_START_E2E(world);
  ASSERT_TRUE(world.start());
  A11y ui(world.pid());
  ASSERT_TRUE(ui.find("push button", _("back_bd_backup"))) << ui.failure();
  ASSERT_TRUE(world.close_window());
  EXPECT_EQ(world.wait_exit(), 0);
  EXPECT_TRUE(world.log().contains("Stopped")) << world.log().dump();
}

}  // namespace

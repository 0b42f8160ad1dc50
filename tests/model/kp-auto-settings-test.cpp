// The automatic backup's settings in the test's home, and the rules of when
// one is due, what it is named and when the window reminds, at fixed times
// in UTC.
#include <glib.h>

#include <string>

#include "kp-auto-settings.h"
#include "kp-holders.h"
#include "kp-test.h"

namespace {

// Seconds since the epoch of a UTC time "YYYY-MM-DD HH:MM".
time_t at(const char *text)
{
  int y, mo, d, h, mi;
  EXPECT_EQ(sscanf(text, "%d-%d-%d %d:%d", &y, &mo, &d, &h, &mi), 5);
  kp::Unique<GDateTime, g_date_time_unref> t(g_date_time_new_utc(y, mo, d, h, mi, 0));
  return static_cast<time_t>(g_date_time_to_unix(t.get()));
}

class AutoSettings : public ::testing::Test {
 protected:
  void SetUp() override { g_setenv("TZ", "UTC", TRUE); }
  std::string path() const
  {
    kp::CharPtr p(kp_auto_settings_get_path());
    return p.get();
  }
};

TEST_F(AutoSettings, DefaultsUntilSavedThenWhatWasSaved)
{
  KpAutoSettings settings;
  kp_auto_settings_load(&settings);
  EXPECT_EQ(settings.schedule, KP_AUTO_SCHEDULE_OFF);
  EXPECT_EQ(settings.card, KP_AUTO_CARD_ANY);
  EXPECT_EQ(settings.categories, KP_CATEGORY_ALL);
  EXPECT_EQ(settings.keep, 3);
  EXPECT_EQ(settings.remind_days, 7);
  EXPECT_EQ(path(), kp::test::home() + "/.vesk-backup/automatic-backup.conf");

  KpAutoSettings saved = {KP_AUTO_SCHEDULE_WEEKLY, KP_AUTO_CARD_INTERNAL,
                          KP_CATEGORY_EMAILS | KP_CATEGORY_OTHER, 10, 0};
  g_setenv("MMC_MOUNTPOINT", "/media/my \"card\" $1", TRUE);
  g_unsetenv("INTERNAL_MMC_MOUNTPOINT");
  g_setenv("MYDOCSDIR", "/home/user/MyDocs", TRUE);
  kp::Error error;
  ASSERT_TRUE(kp_auto_settings_save(&saved, error.out())) << error.message();
  // For the timer's service, which the user manager starts without them.
  EXPECT_EQ(kp::test::read_file(kp::test::home() + "/.vesk-backup/automatic-backup.env"),
            "MMC_MOUNTPOINT=\"/media/my \\\"card\\\" \\$1\"\nMYDOCSDIR=\"/home/user/MyDocs\"\n");
  EXPECT_EQ(kp::test::read_file(path()),
            "[automatic-backup]\nschedule=weekly\ncard=internal\ncategories=emails,other\n"
            "keep=10\nremind-days=0\n");
  KpAutoSettings loaded;
  kp_auto_settings_load(&loaded);
  EXPECT_EQ(loaded.schedule, saved.schedule);
  EXPECT_EQ(loaded.card, saved.card);
  EXPECT_EQ(loaded.categories, saved.categories);
  EXPECT_EQ(loaded.keep, 10);
  EXPECT_EQ(loaded.remind_days, 0);
}

// A value that does not read leaves its default and takes no other with it.
TEST_F(AutoSettings, WhatDoesNotReadKeepsItsDefault)
{
  kp::test::write_file(path(), "[automatic-backup]\nschedule=hourly\ncard= internal \n"
                               "categories=emails,mail\nkeep=11\nremind-days=-1\n");
  KpAutoSettings settings;
  kp_auto_settings_load(&settings);
  EXPECT_EQ(settings.schedule, KP_AUTO_SCHEDULE_OFF);
  EXPECT_EQ(settings.card, KP_AUTO_CARD_INTERNAL);
  EXPECT_EQ(settings.categories, KP_CATEGORY_ALL);
  EXPECT_EQ(settings.keep, 3);
  EXPECT_EQ(settings.remind_days, 7);

  kp::test::write_file(path(), "not a key file\x01");
  kp_auto_settings_load(&settings);
  EXPECT_EQ(settings.card, KP_AUTO_CARD_ANY);
}

TEST_F(AutoSettings, DueByTheDatesOfTheCalendar)
{
  struct Case {
    KpAutoSchedule schedule;
    const char *last;  // nullptr: no automatic backup yet
    const char *now;
    bool due;
  };
  const Case cases[] = {
      {KP_AUTO_SCHEDULE_OFF, nullptr, "2027-03-02 09:00", false},
      {KP_AUTO_SCHEDULE_DAILY, nullptr, "2027-03-02 09:00", true},
      {KP_AUTO_SCHEDULE_DAILY, "2027-03-02 00:01", "2027-03-02 23:59", false},
      // A timer a little earlier on the next day still makes that day's.
      {KP_AUTO_SCHEDULE_DAILY, "2027-03-01 23:59", "2027-03-02 00:00", true},
      {KP_AUTO_SCHEDULE_DAILY, "2027-03-01 09:30", "2027-03-02 09:10", true},
      {KP_AUTO_SCHEDULE_WEEKLY, "2027-03-01 09:00", "2027-03-07 23:59", false},
      {KP_AUTO_SCHEDULE_WEEKLY, "2027-03-01 09:00", "2027-03-08 00:10", true},
      {KP_AUTO_SCHEDULE_WEEKLY, "2026-12-28 09:00", "2027-01-04 09:00", true},
      // Made "tomorrow" by a clock that was set back since: it holds nothing off.
      {KP_AUTO_SCHEDULE_DAILY, "2027-03-05 09:00", "2027-03-02 09:00", true},
  };
  for (const Case &c : cases) {
    time_t last = c.last != nullptr ? at(c.last) : 0;
    EXPECT_EQ(kp_auto_is_due(c.schedule, c.last != nullptr, last, at(c.now)), c.due)
        << kp_auto_schedule_to_string(c.schedule) << " " << (c.last ? c.last : "-") << " "
        << c.now;
  }
}

TEST_F(AutoSettings, NamesFromTheLocalTimeWithoutColons)
{
  time_t when = at("2027-03-02 09:05");
  kp::CharPtr first(kp_auto_backup_name(when, 1)), third(kp_auto_backup_name(when, 3));
  EXPECT_STREQ(first.get(), "auto-2027-03-02-0905");
  EXPECT_STREQ(third.get(), "auto-2027-03-02-0905-3");
  g_setenv("TZ", "Europe/Helsinki", TRUE);
  kp::CharPtr helsinki(kp_auto_backup_name(when, 1));
  EXPECT_STREQ(helsinki.get(), "auto-2027-03-02-1105");
}

TEST_F(AutoSettings, RemindsWhenTheNewestBackupIsOlderThanTheDays)
{
  const time_t now = at("2027-03-20 12:00");
  constexpr time_t kDay = 24 * 60 * 60;
  struct Case {
    int remind;
    time_t age;
    bool due;
    int days;
  };
  const Case cases[] = {
      {7, 8 * kDay, true, 8},     {7, 6 * kDay, false, 6},        {7, 7 * kDay, false, 7},
      {7, 7 * kDay + 1, true, 7}, {0, 400 * kDay, false, 400},    {1, 2 * kDay - 1, true, 1},
      {7, -3 * kDay, false, 0},
  };
  for (const Case &c : cases) {
    int days = -1;
    EXPECT_EQ(kp_auto_reminder_is_due(c.remind, now - c.age, now, &days), c.due)
        << c.remind << " " << c.age;
    EXPECT_EQ(days, c.days) << c.remind << " " << c.age;
  }
}

}  // namespace

/*
 * Keeps one user's automatic backup settings in a key file and decides from them when a backup or
 * a reminder is due. Loading fills in the defaults first and then lets each readable key replace
 * its own, so a bad file or key costs only what it holds. Saving writes the settings and then a
 * second file with this session's mount variables for the timer's service. The due, naming and
 * reminder rules take their times as arguments and keep no state.
 */
#include "kp-auto-settings.h"

#include <glib/gstdio.h>

#include <cstring>
#include <string>

#include "kp-holders.h"
#include "kp-log.h"
#include "kp-utils-state.h"

namespace {

constexpr const char *kFileName = "automatic-backup.conf";
// What the user's timer gives the service (its EnvironmentFile): where this
// session finds the cards and the documents, which the user manager may not
// know.
constexpr const char *kEnvironmentName = "automatic-backup.env";
constexpr const char *kSessionVariables[] = {"MMC_MOUNTPOINT", "INTERNAL_MMC_MOUNTPOINT",
                                             "MYDOCSDIR"};
constexpr const char *kGroup = "automatic-backup";

// Indexed by the enum's value, so the order must follow KpAutoSchedule: "weekly" stands at 2, as
// KP_AUTO_SCHEDULE_WEEKLY does. kCardWords follows KpAutoCard in the same way.
constexpr const char *kScheduleWords[] = {"off", "daily", "weekly"};
constexpr const char *kCardWords[] = {"any", "external", "internal"};

template <size_t N>
int word_index(const char *const (&words)[N], const char *text)
{
  // NULL text ends the loop before strcmp sees it and gives -1, like an unknown word. The match is
  // exact, case included.
  for (size_t i = 0; text != nullptr && i < N; i++)
    if (std::strcmp(words[i], text) == 0)
      return static_cast<int>(i);
  return -1;
}

// A key's text, or NULL when the file has none.
kp::CharPtr text_of(GKeyFile *file, const char *key)
{
  kp::CharPtr text(g_key_file_get_string(file, kGroup, key, nullptr));
  if (text)
    g_strstrip(text.get());
  return text;
}

// A number key within its range; the default stays otherwise.
void read_number(GKeyFile *file, const char *key, int low, int high, int *value)
{
  kp::CharPtr text = text_of(file, key);
  if (!text)
    return;
  gint64 number = 0;
  // Both bounds are allowed and trailing characters are refused: for "keep" (1 to 10), "10" is
  // taken, while "11" and "3x" leave *value as it was.
  if (!g_ascii_string_to_signed(text.get(), 10, low, high, &number, nullptr)) {
    kp_log_warning("Invalid %s in automatic backup settings.", key);
    return;
  }
  *value = static_cast<int>(number);
}

GDate *local_date(time_t when)
{
  kp::Unique<GDateTime, g_date_time_unref> local(g_date_time_new_from_unix_local(when));
  if (!local)
    return nullptr;
  // The time of day is dropped here, which lets day counts go by date. The caller frees the
  // result.
  return g_date_new_dmy(static_cast<GDateDay>(g_date_time_get_day_of_month(local.get())),
                        static_cast<GDateMonth>(g_date_time_get_month(local.get())),
                        static_cast<GDateYear>(g_date_time_get_year(local.get())));
}

}  // namespace

void kp_auto_settings_set_defaults(KpAutoSettings *settings)
{
  g_return_if_fail(settings != NULL);
  settings->schedule = KP_AUTO_SCHEDULE_OFF;
  settings->card = KP_AUTO_CARD_ANY;
  settings->categories = KP_CATEGORY_ALL;
  settings->keep = KP_AUTO_KEEP_DEFAULT;
  settings->remind_days = KP_AUTO_REMIND_DEFAULT;
}

char *kp_auto_settings_get_path(void)
{
  kp::CharPtr dir(kp_utils_get_state_dir());
  return g_build_filename(dir.get(), kFileName, nullptr);
}

void kp_auto_settings_load(KpAutoSettings *settings)
{
  g_return_if_fail(settings != NULL);
  // Must come before any reading: every early return and skipped key below relies on the fields
  // being set already.
  kp_auto_settings_set_defaults(settings);
  kp::CharPtr path(kp_auto_settings_get_path());
  kp::Unique<GKeyFile, g_key_file_free> file(g_key_file_new());
  kp::Error error;
  if (!g_key_file_load_from_file(file.get(), path.get(), G_KEY_FILE_NONE, error.out())) {
    // No file is the normal state until the first save, so it is not logged.
    if (!g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT))
      kp_log_warning("Could not read the automatic backup settings: %s", error.message());
    return;
  }

  if (kp::CharPtr text = text_of(file.get(), "schedule")) {
    // A word that is not known leaves the field untouched, so the default stands.
    if (!kp_auto_schedule_from_string(text.get(), &settings->schedule))
      kp_log_warning("Invalid schedule in automatic backup settings.");
  }
  if (kp::CharPtr text = text_of(file.get(), "card")) {
    if (!kp_auto_card_from_string(text.get(), &settings->card))
      kp_log_warning("Invalid card in automatic backup settings.");
  }
  if (kp::CharPtr text = text_of(file.get(), "categories")) {
    if (!kp_category_set_from_keywords(text.get(), &settings->categories))
      kp_log_warning("Invalid categories in automatic backup settings.");
  }
  read_number(file.get(), "keep", KP_AUTO_KEEP_MIN, KP_AUTO_KEEP_MAX, &settings->keep);
  read_number(file.get(), "remind-days", 0, KP_AUTO_REMIND_MAX, &settings->remind_days);
}

gboolean kp_auto_settings_save(const KpAutoSettings *settings, GError **error)
{
  g_return_val_if_fail(settings != NULL, FALSE);
  kp::Unique<GKeyFile, g_key_file_free> file(g_key_file_new());
  g_key_file_set_string(file.get(), kGroup, "schedule",
                        kp_auto_schedule_to_string(settings->schedule));
  g_key_file_set_string(file.get(), kGroup, "card", kp_auto_card_to_string(settings->card));
  kp::CharPtr categories(settings->categories == KP_CATEGORY_ALL
                             ? g_strdup("all")
                             : kp_category_set_to_keywords(settings->categories));
  g_key_file_set_string(file.get(), kGroup, "categories", categories.get());
  g_key_file_set_integer(file.get(), kGroup, "keep", settings->keep);
  g_key_file_set_integer(file.get(), kGroup, "remind-days", settings->remind_days);

  gsize length = 0;
  kp::CharPtr text(g_key_file_to_data(file.get(), &length, nullptr));
  kp::CharPtr dir(kp_utils_get_state_dir());
  // Only logged: if the directory really is missing, the write below fails and gives the caller
  // the error.
  if (g_mkdir_with_parents(dir.get(), 0755) != 0)
    kp_log_warning("Couldn't create backup directory: %s", dir.get());
  kp::CharPtr path(kp_auto_settings_get_path());
  // Written to a temporary file and renamed, so a reader finds the old settings or the new, never
  // half of them. The environment file is written only after this succeeds; if that one fails, the
  // result is FALSE with the new settings already in place.
  if (!g_file_set_contents_full(path.get(), text.get(), static_cast<gssize>(length),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0644, error))
    return FALSE;

  std::string environment;
  for (const char *variable : kSessionVariables) {
    const char *value = g_getenv(variable);
    // Each variable takes one line, so a value with a line break is left out, as is an unset or
    // empty one.
    if (value == nullptr || value[0] == '\0' || strpbrk(value, "\n") != nullptr)
      continue;
    environment += std::string(variable) + "=\"";
    // Escapes what is special inside double quotes: /media/a$b is written as "/media/a\$b".
    for (const char *c = value; *c != '\0'; c++) {
      if (*c == '"' || *c == '\\' || *c == '$')
        environment += '\\';
      environment += *c;
    }
    environment += "\"\n";
  }
  kp::CharPtr env_path(g_build_filename(dir.get(), kEnvironmentName, nullptr));
  // Written even when no variable qualified, so values from an earlier save do not linger.
  return g_file_set_contents_full(env_path.get(), environment.c_str(),
                                  static_cast<gssize>(environment.size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0644, error);
}

const char *kp_auto_schedule_to_string(KpAutoSchedule schedule)
{
  // The cast turns a negative value into a huge one, so a single comparison catches both ends;
  // anything out of range becomes "off".
  guint index = static_cast<guint>(schedule);
  return index < G_N_ELEMENTS(kScheduleWords) ? kScheduleWords[index] : kScheduleWords[0];
}

gboolean kp_auto_schedule_from_string(const char *text, KpAutoSchedule *schedule)
{
  g_return_val_if_fail(schedule != NULL, FALSE);
  int index = word_index(kScheduleWords, text);
  if (index < 0)
    return FALSE;
  *schedule = static_cast<KpAutoSchedule>(index);
  return TRUE;
}

const char *kp_auto_card_to_string(KpAutoCard card)
{
  guint index = static_cast<guint>(card);
  return index < G_N_ELEMENTS(kCardWords) ? kCardWords[index] : kCardWords[0];
}

gboolean kp_auto_card_from_string(const char *text, KpAutoCard *card)
{
  g_return_val_if_fail(card != NULL, FALSE);
  int index = word_index(kCardWords, text);
  if (index < 0)
    return FALSE;
  *card = static_cast<KpAutoCard>(index);
  return TRUE;
}

// Counts dates, not elapsed hours: from 23:50 to 00:10 the next day is 1, though only 20 minutes
// passed.
int kp_auto_calendar_days(time_t then, time_t now)
{
  kp::Unique<GDate, g_date_free> from(local_date(then)), to(local_date(now));
  // A time with no local date gives an extreme of the right sign, so kp_auto_is_due treats such an
  // old backup as due.
  if (!from || !to)
    return then <= now ? G_MAXINT : G_MININT;
  return g_date_days_between(from.get(), to.get());
}

gboolean kp_auto_is_due(KpAutoSchedule schedule, gboolean have_last, time_t last, time_t now)
{
  if (schedule == KP_AUTO_SCHEDULE_OFF)
    return FALSE;
  // Tested before counting days, since a last backup dated tomorrow would count as -1 and never
  // reach the interval.
  if (!have_last || last > now)
    return TRUE;
  // Weekly after a backup on Monday at 23:00 is due from the next Monday at 00:00, not 23:00.
  int interval = schedule == KP_AUTO_SCHEDULE_WEEKLY ? 7 : 1;
  return kp_auto_calendar_days(last, now) >= interval;
}

char *kp_auto_backup_name(time_t when, guint attempt)
{
  kp::Unique<GDateTime, g_date_time_unref> local(g_date_time_new_from_unix_local(when));
  kp::CharPtr base(local ? g_date_time_format(local.get(), "auto-%Y-%m-%d-%H%M")
                         : g_strdup("auto"));
  // Attempts 0 and 1 both give the plain name; the first suffix is "-2".
  if (attempt <= 1)
    return base.release();
  return g_strdup_printf("%s-%u", base.get(), attempt);
}

gboolean kp_auto_reminder_is_due(int remind_days, time_t newest, time_t now, int *days)
{
  // A newest backup dated after now counts as age 0, so it brings no reminder.
  gint64 age = now > newest ? static_cast<gint64>(now) - newest : 0;
  gint64 whole = age / (24 * 60 * 60);
  if (days != nullptr)
    *days = static_cast<int>(MIN(whole, G_MAXINT));
  // Compares seconds elapsed, not calendar dates: with remind_days 7, an age of 604800 seconds is
  // not yet due and 604801 is, while *days is 7 for both. The 64-bit product cannot overflow for
  // any int.
  return remind_days > 0 && age > static_cast<gint64>(remind_days) * 24 * 60 * 60;
}

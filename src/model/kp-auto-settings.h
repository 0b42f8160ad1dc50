// The automatic backup's settings, a user's own: how often, to which card,
// which categories, how many automatic backups to keep, and after how many
// days without a backup the window reminds. They live in the user's state
// directory beside the other per-user state, not in the device's
// configuration in /etc, which the package owns and the user cannot write;
// both front ends read them. Also the rules built on them: when an automatic
// backup is due, what it is named, and when the window reminds.
#pragma once

#include <glib.h>
#include <time.h>

#include "kp-category.h"

G_BEGIN_DECLS

typedef enum {
  KP_AUTO_SCHEDULE_OFF = 0,
  KP_AUTO_SCHEDULE_DAILY = 1,
  KP_AUTO_SCHEDULE_WEEKLY = 2,
} KpAutoSchedule;

typedef enum {
  /* The card that holds the newest backup, whoever made it. */
  KP_AUTO_CARD_ANY = 0,
  KP_AUTO_CARD_EXTERNAL = 1,
  KP_AUTO_CARD_INTERNAL = 2,
} KpAutoCard;

#define KP_AUTO_KEEP_MIN 1
#define KP_AUTO_KEEP_MAX 10
#define KP_AUTO_KEEP_DEFAULT 3
/* 0: never remind. */
#define KP_AUTO_REMIND_MAX 365
#define KP_AUTO_REMIND_DEFAULT 7

/* The systemd user timer that runs "vesk-backup-cli auto" once a day. */
#define KP_AUTO_TIMER_UNIT "vesk-backup-auto.timer"

typedef struct {
  KpAutoSchedule schedule;
  KpAutoCard card;
  KpCategory categories;
  int keep;
  int remind_days;
} KpAutoSettings;

void kp_auto_settings_set_defaults(KpAutoSettings *settings);
/* The saved settings, the defaults where the file has none or one that does
 * not read (which is logged). */
void kp_auto_settings_load(KpAutoSettings *settings);
/* Replaces the file whole, and beside it the environment that the user's
 * timer gives the automatic backup (the cards' and the documents' places in
 * this process's environment); FALSE with the reason when it cannot. */
gboolean kp_auto_settings_save(const KpAutoSettings *settings, GError **error);
/* The file's path, new. */
char *kp_auto_settings_get_path(void);

/* The words the file and the command line use: off, daily, weekly; any,
 * external, internal. from_string gives FALSE for another word. */
const char *kp_auto_schedule_to_string(KpAutoSchedule schedule);
gboolean kp_auto_schedule_from_string(const char *text, KpAutoSchedule *schedule);
const char *kp_auto_card_to_string(KpAutoCard card);
gboolean kp_auto_card_from_string(const char *text, KpAutoCard *card);

/* Whole days of the local calendar from then to now: 0 on the same date, 1
 * the day after, negative when then lies after now. */
int kp_auto_calendar_days(time_t then, time_t now);
/* Whether an automatic backup is due at now by the schedule, the newest
 * automatic backup having been made at last (have_last FALSE: there is
 * none). Daily: on a later date than the last; weekly: seven dates on. A
 * last one dated after now (the clock was set back) does not hold it off. */
gboolean kp_auto_is_due(KpAutoSchedule schedule, gboolean have_last, time_t last, time_t now);
/* The name of an automatic backup made at when: "auto-YYYY-MM-DD-HHMM" in
 * local time, then "-2", "-3" ... for the attempt, which names on a FAT
 * card hold (no ':'). New string. */
char *kp_auto_backup_name(time_t when, guint attempt);
/* Whether the window reminds at now, the newest backup on the cards having
 * been made at newest: when it is more than remind_days whole days old (and
 * remind_days is not 0). *days (may be NULL) gets the whole days since. */
gboolean kp_auto_reminder_is_due(int remind_days, time_t newest, time_t now, int *days);

G_END_DECLS

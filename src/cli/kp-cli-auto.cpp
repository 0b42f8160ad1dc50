// schedule and auto: the automatic backup's settings, and the backup that
// the user's timer makes with them once a day or a week.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "kp-auto-settings.h"
#include "kp-cli.h"
#include "kp-error-utils.h"
#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-log.h"
#include "kp-user-timer.h"
#include "kp-utils-state.h"

namespace kp::cli {

namespace {

// Changes the stored automatic-backup settings, and makes a backup from them. command_schedule
// loads the settings, lays the given options over them, saves them and then adjusts the user's
// timer. command_auto takes a lock file in the state directory, reads the backups from the mounted
// cards, and uses that newest-first list to decide whether a backup is due and which card gets it.
// Most reasons for not starting go through not_made, which logs and prints them but returns
// STATUS_DONE. Surplus old backups are removed after the new one has been made, so a failed run
// costs none of them.
constexpr const char *kLockName = "automatic-backup.lock";
// Bounds the search in free_name: attempts run from 1 to 99 inclusive, and after the last one an
// empty name is returned.
constexpr guint kMaxNameAttempts = 99;

void print_settings(const KpAutoSettings &settings)
{
  // Both branches must give a heap string because CharPtr frees it, hence the g_strdup of a
  // literal.
  kp::CharPtr categories(settings.categories == KP_CATEGORY_ALL
                             ? g_strdup("all")
                             : kp_category_set_to_keywords(settings.categories));
  say("schedule: %s", kp_auto_schedule_to_string(settings.schedule));
  say("card: %s", kp_auto_card_to_string(settings.card));
  say("categories: %s", categories.get());
  say("keep: %d", settings.keep);
  say("remind: %d", settings.remind_days);
  say("Automatic backups are not protected by a password.");
}

// Turns the user's timer on or off; false, having said why, when it could
// not be turned on. Without a user manager nothing runs it anyway, so
// turning it off there is no failure.
bool apply_timer(bool enabled)
{
  kp::Error error;
  if (kp_user_timer_set_enabled(KP_AUTO_TIMER_UNIT, enabled, error.out())) {
    say(enabled ? "The timer " KP_AUTO_TIMER_UNIT " of this user is enabled."
                : "The timer " KP_AUTO_TIMER_UNIT " of this user is disabled.");
    return true;
  }
  // Either error is taken to mean that no systemd user manager can be reached, which is told apart
  // from a manager that refused the request.
  bool no_manager = g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED) ||
                    g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_NOT_FOUND);
  // This test comes before the warning, so turning the timer off without a manager stays silent
  // and succeeds. Turning it on in the same situation goes on to the complaint and returns false.
  if (!enabled && no_manager)
    return true;
  kp_log_warning("Could not %s " KP_AUTO_TIMER_UNIT ": %s", enabled ? "enable" : "disable",
                 error.message());
  // Both messages state that the settings are saved, so this function may only be called after
  // kp_auto_settings_save has succeeded.
  if (no_manager)
    complain("The settings are saved, but the timer " KP_AUTO_TIMER_UNIT
             " could not be enabled: %s (systemctl --user needs the systemd user manager of "
             "a login session). Run \"vesk-backup-cli auto\" once a day some other way.",
             error.message());
  else
    complain("The settings are saved, but the timer " KP_AUTO_TIMER_UNIT " could not be %s: %s",
             enabled ? "enabled" : "disabled", error.message());
  return false;
}

// One backup on a mounted card.
struct Found {
  // Borrowed from the list of mounted cards; the backup beside it holds its own reference.
  KpTarget *card;
  BackupPtr info;
};

// The backups on the cards as they are now (the targets' lists may not have
// heard of a backup just written), newest first.
std::vector<Found> backups_on(const std::vector<KpTarget *> &cards)
{
  std::vector<Found> found;
  for (KpTarget *card : cards) {
    kp::Ref<GFile> dir(g_file_new_for_uri(kp_target_get_backups_uri(card)));
    GList *list = kp_backup_info_list_get(dir.get());
    // Each entry takes its own reference, because the list and the references it holds are
    // released right after the loop.
    for (GList *l = list; l != nullptr; l = l->next)
      found.push_back({card, BackupPtr(kp_backup_info_ref(static_cast<KpBackupInfo *>(l->data)),
                                       kp_backup_info_unref)});
    kp_backup_info_list_free(list);
  }
  // The order is relied on elsewhere: newest_automatic takes the first match, chosen_card the
  // front element, and remove_beyond_keep counts from the newest down. Backups with equal
  // timestamps stay in the order of the cards and of their lists.
  std::stable_sort(found.begin(), found.end(), [](const Found &a, const Found &b) {
    return kp_backup_info_get_timestamp(a.info.get()) > kp_backup_info_get_timestamp(b.info.get());
  });
  return found;
}

// The result points into the given vector, so it is valid only while that vector lives unchanged.
// The first match is the newest because backups_on has sorted the list.
const Found *newest_automatic(const std::vector<Found> &backups)
{
  for (const Found &f : backups)
    if (kp_backup_info_get_is_automatic(f.info.get()))
      return &f;
  return nullptr;
}

// The card the settings choose among the mounted ones, or nullptr.
KpTarget *chosen_card(KpAutoCard card, const std::vector<KpTarget *> &cards,
                      const std::vector<Found> &backups)
{
  if (card == KP_AUTO_CARD_INTERNAL)
    return card_of(Card::INTERNAL);
  if (card == KP_AUTO_CARD_EXTERNAL)
    return card_of(Card::EXTERNAL);
  // With no fixed card, the backup goes where the newest one lies, whether a person or the timer
  // made that one. With no backups at all it is the first mounted card, so cards must not be
  // empty; command_auto checks that beforehand.
  return backups.empty() ? cards.front() : backups.front().card;
}

// The card on which an operation holds a directory of the backups
// directory (a backup being made, restored, checked or deleted), or nullptr.
KpTarget *card_in_use(const std::vector<KpTarget *> &cards)
{
  for (KpTarget *card : cards) {
    kp::Ref<GFile> backups(g_file_new_for_uri(kp_target_get_backups_uri(card)));
    kp::CharPtr path(g_file_get_path(backups.get()));
    // A card whose backups directory has no local path or cannot be opened is passed over and
    // counts as not in use.
    DIR *dir = path ? opendir(path.get()) : nullptr;
    if (dir == nullptr)
      continue;
    bool busy = false;
    // Once a busy backup is found, the remaining entries are read but skipped, so that the loop
    // ends normally and closedir is reached.
    while (const struct dirent *entry = readdir(dir)) {
      if (busy || strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
        continue;
      struct stat st;
      // Links are not followed, so a symbolic link to a directory is skipped just like a plain
      // file.
      if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(st.st_mode))
        continue;
      kp::Ref<GFile> child(g_file_get_child(backups.get(), entry->d_name));
      BackupPtr info(kp_backup_info_new(child.get(), 0, FALSE, nullptr, nullptr, 0),
                     kp_backup_info_unref);
      kp::Error error;
      // The lock is only a probe: it is held by a local of this pass and given up before the next
      // entry. Only the error BUSY means that somebody else holds the directory; a lock that fails
      // for another reason does not make the card busy.
      kp::Fd lock(kp_backup_info_lock(info.get(), FALSE, error.out()));
      busy = g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_BUSY);
    }
    closedir(dir);
    if (busy)
      return card;
  }
  return nullptr;
}

// The first automatic name for the time that nothing in the card's backups
// directory has taken, a person's backup of that name included.
std::string free_name(KpTarget *card, time_t when)
{
  kp::Ref<GFile> backups(g_file_new_for_uri(kp_target_get_backups_uri(card)));
  kp::CharPtr dir(g_file_get_path(backups.get()));
  for (guint attempt = 1; attempt <= kMaxNameAttempts; attempt++) {
    kp::CharPtr name(kp_auto_backup_name(when, attempt));
    kp::CharPtr path(g_build_filename(dir.get(), name.get(), nullptr));
    struct stat st;
    // A name is free only when lstat fails with ENOENT. Any other failure leaves it unknown
    // whether something is there, so the next attempt is tried. Because lstat does not follow
    // links, a dangling link also counts as taken. errno is read directly after the call, before
    // the reserved-name check could change it.
    if (lstat(path.get(), &st) != 0 && errno == ENOENT && !kp_backup_info_is_reserved_name(name.get()))
      return name.get();
  }
  return {};
}

// Removes the oldest automatic backups on the cards beyond the number to
// keep, the one just made counted first.
void remove_beyond_keep(const std::vector<KpTarget *> &cards, KpTarget *made_on,
                        const std::string &made, int keep)
{
  // Starts at 1 for the backup just made, which the loop skips. With keep 3 and older automatic
  // backups B, C, D and E, newest first, B raises the count to 2 and C to 3, then D and E are
  // removed. With keep 1 all the older automatic ones go.
  int kept = 1;
  for (const Found &f : backups_on(cards)) {
    // Manual backups are neither counted nor removed. The new backup is recognised by card and
    // name together, since the same name may exist on another card.
    KpBackupInfo *info = f.info.get();
    if (!kp_backup_info_get_is_automatic(info) ||
        (f.card == made_on && made == kp_backup_info_get_name(info)))
      continue;
    if (kept < keep) {
      kept++;
      continue;
    }
    const char *name = kp_backup_info_get_name(info);
    const char *card_name = kp_target_get_display_name(f.card);
    kp::Error error;
    if (kp_target_remove_backup_full(f.card, info, error.out())) {
      kp_log_info("Automatic backup: removed %s", name);
      say("Removed the automatic backup \"%s\" from %s.", escaped(name).c_str(), card_name);
    } else {
      // A failed removal is reported and the loop goes on to the next backup; the status of the
      // finished backup is not affected.
      kp_log_warning("Automatic backup: could not remove %s: %s", name, error.message());
      complain("The old automatic backup \"%s\" could not be removed from %s.",
               escaped(name).c_str(), card_name);
      if (delete_refused(error.get()))
        complain("%s", kp_error_utils_get_delete_message(error.get()));
    }
  }
}

// Says why no automatic backup was made; the command has done its part.
int not_made(const char *format, ...) G_GNUC_PRINTF(1, 2);

// The separate declaration above carries the printf format attribute, which GCC does not accept in
// this place on a definition.
int not_made(const char *format, ...)
{
  va_list args;
  va_start(args, format);
  kp::CharPtr reason(g_strdup_vprintf(format, args));
  va_end(args);
  kp_log_info("Automatic backup: none made, %s", reason.get());
  complain("No automatic backup made: %s", reason.get());
  return STATUS_DONE;
}

}  // namespace

// Options that were not given leave the stored values alone, so a call without any saves and
// prints the settings as loaded. The timer is touched only when a schedule was given.
int command_schedule(const Options &options)
{
  KpAutoSettings settings;
  kp_auto_settings_load(&settings);
  if (!options.schedule.empty())
    kp_auto_schedule_from_string(options.schedule.c_str(), &settings.schedule);
  if (options.card_given)
    settings.card = options.card == Card::INTERNAL   ? KP_AUTO_CARD_INTERNAL
                    : options.card == Card::EXTERNAL ? KP_AUTO_CARD_EXTERNAL
                                                     : KP_AUTO_CARD_ANY;
  if (options.categories_given)
    settings.categories = options.categories;
  // A negative number means that the option was not given; 0 is a value and is stored.
  if (options.keep >= 0)
    settings.keep = options.keep;
  if (options.remind >= 0)
    settings.remind_days = options.remind;

  kp::Error error;
  if (!kp_auto_settings_save(&settings, error.out())) {
    complain("The settings could not be saved: %s", error.message());
    return STATUS_FAILED;
  }
  print_settings(settings);
  if (options.schedule.empty())
    return STATUS_DONE;
  // A timer that could not be enabled makes the command fail, although the new settings remain
  // saved.
  return apply_timer(settings.schedule != KP_AUTO_SCHEDULE_OFF) ? STATUS_DONE : STATUS_FAILED;
}

int command_auto(KpBackend *backend, const Options &options)
{
  InterruptWatch interrupts;
  KpAutoSettings settings;
  kp_auto_settings_load(&settings);
  // The option now passes over this check and the one for being due. The lock, the cards in use
  // and the free space are still checked.
  if (settings.schedule == KP_AUTO_SCHEDULE_OFF && !options.now) {
    say("Automatic backups are off: \"vesk-backup-cli schedule daily\" turns them on.");
    return STATUS_DONE;
  }

  // One automatic backup at a time, from the timer and from a person alike.
  kp::CharPtr state_dir(kp_utils_get_state_dir());
  kp::CharPtr lock_path(g_build_filename(state_dir.get(), kLockName, nullptr));
  kp::Fd lock(open(lock_path.get(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  // LOCK_NB makes a second run give up at once instead of waiting. The lock is held until the
  // function returns, so it also covers the removal of old backups.
  if (lock && flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
    return not_made("another automatic backup is being made.");

  std::vector<KpTarget *> cards = mounted_cards();
  if (cards.empty())
    return not_made("no memory card found.");
  // Read after the lock is taken, so that a backup finished by an earlier run is seen when
  // deciding whether another is due.
  std::vector<Found> backups = backups_on(cards);
  // One reading of the clock serves the due check, the name and the request, so they cannot
  // disagree when a minute passes in between.
  time_t now = time(nullptr);
  const Found *last = newest_automatic(backups);
  if (!options.now &&
      !kp_auto_is_due(settings.schedule, last != nullptr,
                      last != nullptr ? kp_backup_info_get_timestamp(last->info.get()) : 0, now)) {
    // last is used without a test here, so kp_auto_is_due has to answer true when told that there
    // is no earlier automatic backup.
    time_t when = kp_backup_info_get_timestamp(last->info.get());
    kp::CharPtr date(kp_utils_get_date_string(when));
    kp::CharPtr time(kp_utils_get_time_string(when));
    say("No automatic backup is due: the last one, \"%s\", was made on %s at %s.",
        escaped(kp_backup_info_get_name(last->info.get())).c_str(), date.get(), time.get());
    return STATUS_DONE;
  }

  KpTarget *target = chosen_card(settings.card, cards, backups);
  if (target == nullptr)
    return not_made("the %s memory card is not mounted.",
                    settings.card == KP_AUTO_CARD_INTERNAL ? "internal" : "external");
  if (KpTarget *busy = card_in_use(cards))
    return not_made("a backup on %s is in use.", kp_target_get_display_name(busy));

  BackupAnnounced announced;
  BackupData data = count_backup_data(backend, settings.categories);
  if (data.amount.files == 0)
    return not_made("%s", _("back_fi_nodata_tobackup"));
  // Counting can take a while, so an interrupt that came in meanwhile is honoured before anything
  // is written to the card.
  if (InterruptWatch::pending())
    return STATUS_CANCELLED;

  // The request points to data, which therefore has to outlive run_backup.
  BackupRequest request{target, free_name(target, now), nullptr, now, settings.categories, &data,
                        0, 0};
  if (request.name.empty())
    return not_made("every name for this minute is taken on %s.",
                    kp_target_get_display_name(target));
  kp::Error no_space;
  // Old automatic backups are still on the card at this point, so the new one must fit beside
  // them.
  if (!check_backup_space(backend, &request, no_space.out())) {
    if (!no_space.matches(KP_ERROR, KP_ERROR_BACKUP_NO_SPACE))
      return not_made("%s", kp_error_utils_get_message(no_space.get()));
    kp::CharPtr text(
        kp_error_utils_get_no_space_message(no_space.get(), request.free_space, request.needed));
    return not_made("%s", text.get());
  }
  kp::Error error;
  if (!kp_target_prepare_for_backup(target, error.out())) {
    report_error(error.get(), request.free_space, request.needed);
    return STATUS_FAILED;
  }

  kp_log_info("Automatic backup: making %s", request.name.c_str());
  say("Making the automatic backup \"%s\" on %s.", request.name.c_str(),
      kp_target_get_display_name(target));
  // Has to be set before run_backup starts, as the backend makes the backup there.
  kp_backend_set_automatic(backend, TRUE);
  int status = run_backup(backend, request);
  // Both results leave a new backup behind. After any other result, such as a cancellation,
  // nothing old is removed.
  if (status == STATUS_DONE || status == STATUS_LEFT_OUT)
    remove_beyond_keep(cards, target, request.name, settings.keep);
  return status;
}

}  // namespace kp::cli

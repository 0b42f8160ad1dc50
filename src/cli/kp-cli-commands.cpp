// The commands that need no worker thread: list and delete.
#include <algorithm>
#include <string>
#include <vector>

#include "kp-backup-name.h"
#include "kp-cli.h"
#include "kp-error-utils.h"
#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-log.h"
#include "kp-utils.h"

namespace kp::cli {

namespace {

// Prints the backups of the mounted cards and deletes a single one by name. command_list gathers
// the backups of all the cards into one vector, sorts it newest first and turns each into a line,
// through json_line for scripts or list_line for tab-separated text. command_delete finds its
// backup through open_backup and shares delete_refused with the automatic backup's clean-up. Names
// pass through escaped or json_string before they are printed.
struct Listed {
  KpTarget *card;
  KpBackupInfo *info;
};

}  // namespace

// Returns a copy, since the displayed form is freed on return. A caller that passes c_str() of the
// result straight to a printing call is fine, because the temporary lives until that call ends.
std::string escaped(const char *name)
{
  kp::CharPtr shown(kp_backup_name_to_display(name));
  return shown.get();
}

// A JSON string. Names are bytes: those that are not UTF-8 become U+FFFD, so
// that every line parses. Control characters, C1 ones included, are escaped
// and never reach a terminal as they are.
std::string json_string(const char *text)
{
  // The loop below depends on this step: g_utf8_get_char and g_utf8_next_char are defined only for
  // valid UTF-8.
  kp::CharPtr valid(g_utf8_make_valid(text, -1));
  std::string out = "\"";
  for (const char *p = valid.get(); *p != '\0'; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      // U+2028 and U+2029 are line and paragraph separators, which some readers take for line
      // breaks; escaping them keeps a record on one line.
      out += "\\t";
    } else if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029) {
      char escape[7];
      g_snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      // Copies all the bytes of the character, for example two for an e with an acute accent.
      out.append(p, g_utf8_next_char(p) - p);
    }
  }
  out += '"';
  return out;
}

namespace {

// One line of `list --json`; unknown numbers are null.
std::string json_line(KpTarget *card, KpBackupInfo *info)
{
  std::string line = "{\"name\": ";
  line += json_string(kp_backup_info_get_name(info));
  // The card as --card names it, the same in every language; its name as
  // the device shows it (translated) apart.
  line += ", \"card\": ";
  line += card == card_of(Card::INTERNAL) ? "\"internal\"" : "\"external\"";
  line += ", \"card_name\": ";
  line += json_string(kp_target_get_display_name(card));
  line += ", \"time\": ";
  line += kp_backup_info_get_timestamp_is_known(info)
              ? std::to_string(static_cast<gint64>(kp_backup_info_get_timestamp(info)))
              : "null";
  line += ", \"protected\": ";
  line += kp_backup_info_get_is_protected(info) ? "true" : "false";
  line += ", \"automatic\": ";
  // Damage is tested first, because the automatic flag of a damaged backup cannot be relied on;
  // null says unknown rather than false.
  line += kp_backup_info_get_is_damaged(info)        ? "null"
          : kp_backup_info_get_is_automatic(info) ? "true"
                                                  : "false";
  line += ", \"categories\": [";
  KpCategory categories = kp_backup_info_get_categories(info);
  // Empty for the first category written and a comma afterwards, so skipped categories leave no
  // stray comma: two set bits give two strings with one separator, no bits give [].
  const char *separator = "";
  for (guint i = 0; i < KP_CATEGORY_COUNT; i++) {
    KpCategory category = kp_category_from_index(i);
    if ((categories & category) == 0)
      continue;
    line += separator;
    // The untranslated name keeps the output the same in every language, as the card's keyword
    // does.
    line += json_string(kp_category_to_non_translated_string(category));
    separator = ", ";
  }
  line += "], \"size\": ";
  line += kp_backup_info_get_size_is_known(info, KP_CATEGORY_ALL)
              ? std::to_string(kp_backup_info_get_size(info))
              : "null";
  line += ", \"files\": ";
  line += kp_backup_info_get_num_files_is_known(info, KP_CATEGORY_ALL)
              ? std::to_string(kp_backup_info_get_num_files(info))
              : "null";
  line += ", \"damaged\": ";
  line += kp_backup_info_get_is_damaged(info) ? "true" : "false";
  line += "}";
  return line;
}

}  // namespace

// Builds seven fields separated by tabs. Date and time share the third one with a space between
// them, and a missing time or size reads "unknown", so the later fields keep their positions.
std::string list_line(KpTarget *card, KpBackupInfo *info)
{
  std::string when = "unknown";
  if (kp_backup_info_get_timestamp_is_known(info)) {
    time_t timestamp = kp_backup_info_get_timestamp(info);
    kp::CharPtr date(kp_utils_get_date_string(timestamp));
    kp::CharPtr time(kp_utils_get_time_string(timestamp));
    when = date.get();
    when += " ";
    when += time.get();
  }
  kp::CharPtr size(kp_backup_info_get_size_is_known(info, KP_CATEGORY_ALL)
                       ? kp_utils_get_size(kp_backup_info_get_size(info))
                       : g_strdup("unknown"));
  // A damaged backup, whose metadata told whether it was made
  // automatically, has one field more, so that the lines of intact ones stay
  // as they were.
  bool damaged = kp_backup_info_get_is_damaged(info);
  // The last two %s have no tab between them: the damaged marker brings its own, so an intact line
  // ends after the seventh field without a trailing tab.
  kp::CharPtr line(g_strdup_printf(
      "%s\t%s\t%s\t%s\t%s\t%s\t%s%s", kp_target_get_display_name(card),
      escaped(kp_backup_info_get_name(info)).c_str(), when.c_str(), size.get(),
      kp_backup_info_get_is_protected(info) ? "protected" : "unprotected",
      category_keywords(kp_backup_info_get_categories(info)).c_str(),
      damaged                                ? "unknown"
      : kp_backup_info_get_is_automatic(info) ? "automatic"
                                              : "manual",
      damaged ? "\tdamaged" : ""));
  return line.get();
}

// Cards without backups print nothing and still give STATUS_DONE; only the absence of a card is a
// failure.
int command_list(const Options &options)
{
  std::vector<KpTarget *> cards = mounted_cards();
  if (cards.empty()) {
    complain("No memory card found.");
    return STATUS_FAILED;
  }
  std::vector<Listed> backups;
  // The targets' lists are borrowed and not freed here. Each backup gets a reference of its own,
  // which the printing loop releases.
  for (KpTarget *card : cards)
    for (GList *l = kp_target_get_backups(card); l != nullptr; l = l->next)
      backups.push_back({card, kp_backup_info_ref(static_cast<KpBackupInfo *>(l->data))});
  // Sorting after all the cards are read mixes their backups by time; equal times keep the order
  // of the cards.
  std::stable_sort(backups.begin(), backups.end(), [](const Listed &a, const Listed &b) {
    return kp_backup_info_get_timestamp(a.info) > kp_backup_info_get_timestamp(b.info);
  });
  for (const Listed &b : backups) {
    if (options.json) {
      say("%s", json_line(b.card, b.info).c_str());
      // The continue skips the release at the end of the loop, so this branch needs its own.
      kp_backup_info_unref(b.info);
      continue;
    }
    say("%s", list_line(b.card, b.info).c_str());
    kp_backup_info_unref(b.info);
  }
  return STATUS_DONE;
}

// Tells refusals that have their own message, namely a backup in use, a read-only card or missing
// permission, from other failures. A null error matches none of them and gives false.
bool delete_refused(const GError *error)
{
  return g_error_matches(error, KP_ERROR, KP_ERROR_IN_USE) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_READ_ONLY) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED);
}

int command_delete(const Options &options)
{
  KpTarget *card = nullptr;
  BackupPtr info(nullptr, kp_backup_info_unref);
  // On any status but STATUS_DONE the command ends with it at once; info and card are used only
  // after success.
  if (Status status = open_backup(options, "No memory card found.", &info, &card);
      status != STATUS_DONE)
    return status;
  // Made from the name as the user gave it, and ready before the removal because both outcomes may
  // print it.
  std::string name = escaped(options.name.c_str());
  kp::Error error;
  if (!kp_target_remove_backup_full(card, info.get(), error.out())) {
    kp_log_warning("%s", error.message());
    // What the card refused is said as the window says it.
    if (delete_refused(error.get()))
      complain("%s", kp_error_utils_get_delete_message(error.get()));
    else
      complain("The backup \"%s\" could not be deleted from %s.", name.c_str(),
               kp_target_get_display_name(card));
    return STATUS_FAILED;
  }
  say("Deleted the backup \"%s\" from %s.", name.c_str(), kp_target_get_display_name(card));
  return STATUS_DONE;
}

}  // namespace kp::cli

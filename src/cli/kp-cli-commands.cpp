// The commands that need no worker thread: list and delete.
#include <algorithm>
#include <string>
#include <vector>

#include "kp-cli.h"
#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-utils.h"

namespace kp::cli {

namespace {

struct Listed {
  KpTarget *card;
  KpBackupInfo *info;
};

}  // namespace

// A name as one field of a line: control characters (C0, DEL and the UTF-8
// C1 ones, among them the CSI) would break the columns or drive the
// terminal, so they and the backslash are written as C escapes.
std::string escaped(const char *name)
{
  std::string out;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != 0; p++) {
    bool c1 = p[0] == 0xc2 && p[1] >= 0x80 && p[1] <= 0x9f;
    if (*p == '\\') {
      out += "\\\\";
    } else if (*p == '\t') {
      out += "\\t";
    } else if (*p == '\n') {
      out += "\\n";
    } else if (*p < 0x20 || *p == 0x7f || c1) {
      for (int i = 0; i < (c1 ? 2 : 1); i++) {
        char hex[5];
        g_snprintf(hex, sizeof hex, "\\x%02x", p[i]);
        out += hex;
      }
      p += c1 ? 1 : 0;
    } else {
      out += static_cast<char>(*p);
    }
  }
  return out;
}

namespace {

// A JSON string. Names are bytes: those that are not UTF-8 become U+FFFD, so
// that every line parses. Control characters, C1 ones included, are escaped
// and never reach a terminal as they are.
std::string json_string(const char *text)
{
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
      out += "\\t";
    } else if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029) {
      char escape[7];
      g_snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out.append(p, g_utf8_next_char(p) - p);
    }
  }
  out += '"';
  return out;
}

// One line of `list --json`; unknown numbers are null.
std::string json_line(KpTarget *card, KpBackupInfo *info)
{
  std::string line = "{\"name\": ";
  line += json_string(kp_backup_info_get_name(info));
  line += ", \"card\": ";
  line += json_string(kp_target_get_display_name(card));
  line += ", \"time\": ";
  line += kp_backup_info_get_timestamp_is_known(info)
              ? std::to_string(static_cast<gint64>(kp_backup_info_get_timestamp(info)))
              : "null";
  line += ", \"protected\": ";
  line += kp_backup_info_get_is_protected(info) ? "true" : "false";
  line += ", \"automatic\": ";
  line += kp_backup_info_get_is_automatic(info) ? "true" : "false";
  line += ", \"categories\": [";
  KpCategory categories = kp_backup_info_get_categories(info);
  const char *separator = "";
  for (guint i = 0; i < KP_CATEGORY_COUNT; i++) {
    KpCategory category = kp_category_from_index(i);
    if ((categories & category) == 0)
      continue;
    line += separator;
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
  line += "}";
  return line;
}

}  // namespace

int command_list(const Options &options)
{
  std::vector<KpTarget *> cards = mounted_cards();
  if (cards.empty()) {
    complain("No memory card found.");
    return STATUS_FAILED;
  }
  std::vector<Listed> backups;
  for (KpTarget *card : cards)
    for (GList *l = kp_target_get_backups(card); l != nullptr; l = l->next)
      backups.push_back({card, kp_backup_info_ref(static_cast<KpBackupInfo *>(l->data))});
  std::stable_sort(backups.begin(), backups.end(), [](const Listed &a, const Listed &b) {
    return kp_backup_info_get_timestamp(a.info) > kp_backup_info_get_timestamp(b.info);
  });
  for (const Listed &b : backups) {
    if (options.json) {
      say("%s", json_line(b.card, b.info).c_str());
      kp_backup_info_unref(b.info);
      continue;
    }
    std::string when = "unknown";
    if (kp_backup_info_get_timestamp_is_known(b.info)) {
      time_t timestamp = kp_backup_info_get_timestamp(b.info);
      kp::CharPtr date(kp_utils_get_date_string(timestamp));
      kp::CharPtr time(kp_utils_get_time_string(timestamp));
      when = date.get();
      when += " ";
      when += time.get();
    }
    kp::CharPtr size(kp_backup_info_get_size_is_known(b.info, KP_CATEGORY_ALL)
                         ? kp_utils_get_size(kp_backup_info_get_size(b.info))
                         : g_strdup("unknown"));
    say("%s\t%s\t%s\t%s\t%s\t%s\t%s", kp_target_get_display_name(b.card),
        escaped(kp_backup_info_get_name(b.info)).c_str(), when.c_str(), size.get(),
        kp_backup_info_get_is_protected(b.info) ? "protected" : "unprotected",
        category_keywords(kp_backup_info_get_categories(b.info)).c_str(),
        kp_backup_info_get_is_automatic(b.info) ? "automatic" : "manual");
    kp_backup_info_unref(b.info);
  }
  return STATUS_DONE;
}

int command_delete(const Options &options)
{
  KpTarget *card = nullptr;
  BackupPtr info = open_backup(options.name, "No memory card found.", &card);
  if (!info)
    return STATUS_FAILED;
  // The removal takes the lock itself; this only tells why it would refuse.
  if (kp::Fd probe; !lock_backup(info.get(), &probe))
    return STATUS_FAILED;
  if (!kp_target_remove_backup(card, info.get())) {
    complain("The backup \"%s\" could not be deleted from %s.", options.name.c_str(),
             kp_target_get_display_name(card));
    return STATUS_FAILED;
  }
  say("Deleted the backup \"%s\" from %s.", options.name.c_str(),
      kp_target_get_display_name(card));
  return STATUS_DONE;
}

}  // namespace kp::cli

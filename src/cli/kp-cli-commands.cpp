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

int command_list()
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
    time_t when = kp_backup_info_get_timestamp(b.info);
    kp::CharPtr date(kp_utils_get_date_string(when));
    kp::CharPtr time(kp_utils_get_time_string(when));
    kp::CharPtr size(kp_utils_get_size(kp_backup_info_get_size(b.info)));
    say("%s\t%s\t%s %s\t%s\t%s\t%s", kp_target_get_display_name(b.card),
        escaped(kp_backup_info_get_name(b.info)).c_str(), date.get(), time.get(), size.get(),
        kp_backup_info_get_is_protected(b.info) ? "protected" : "unprotected",
        category_keywords(kp_backup_info_get_categories(b.info)).c_str());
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

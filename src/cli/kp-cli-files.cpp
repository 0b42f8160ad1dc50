// ls, and the paths that restore --path is limited to: a backup's files
// read from its archives' directories, and the paths a user types or copies
// from what ls printed.
#include <glib.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "kp-backup-listing.h"
#include "kp-cli.h"
#include "kp-error-utils.h"
#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-log.h"
#include "kp-restore-selection.h"

namespace kp::cli {

namespace {

// What escaped() wrote, back as the bytes: "\\", "\t", "\n" and "\xHH".
std::string unescaped(const std::string &text)
{
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char next = text[i + 1];
    if (next == '\\' || next == 't' || next == 'n') {
      out += next == 't' ? '\t' : next == 'n' ? '\n' : '\\';
      // Skips the letter after the backslash; the loop's own step skips the backslash.
      i++;
    } else if (next == 'x' && i + 3 < text.size() && g_ascii_isxdigit(text[i + 2]) &&
               g_ascii_isxdigit(text[i + 3])) {
      // Two hex digits make one byte: "\x41" gives 4 * 16 + 1 = 65, the letter A. The size test
      // before it ensures that both digits exist.
      out += static_cast<char>(g_ascii_xdigit_value(text[i + 2]) * 16 +
                               g_ascii_xdigit_value(text[i + 3]));
      i += 3;
    } else {
      // An unknown escape keeps its backslash, and the next round copies the character after it.
      out += text[i];
    }
  }
  return out;
}

// The C library's local time: GDateTime looks up the zone again for each of
// a hundred thousand files.
std::string local_iso_time(gint64 mtime)
{
  time_t when = static_cast<time_t>(mtime);
  struct tm local {};
  char text[40];
  size_t length = 0;
  // A negative time stands for an unknown one. The five characters asked of strftime() are those
  // of the offset, which is cut in two below.
  if (mtime < 0 || localtime_r(&when, &local) == nullptr ||
      (length = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local)) < 5)
    return "unknown";
  // ISO 8601 writes the offset +hh:mm.
  std::string iso(text, length - 2);
  // The last two characters are the minutes of the offset, so "+0200" becomes "+02:00".
  iso += ':';
  iso.append(text + length - 2, 2);
  return iso;
}

// Makes one object without a line break, so that the output can be read line by line. An unknown
// time is null here, where the plain listing says "unknown". The mode is written in decimal: octal
// 0644 appears as 420.
std::string json_line(const KpBackupListingFile &file)
{
  std::string line = "{\"category\": ";
  line += json_string(kp_category_to_non_translated_string(file.category));
  line += ", \"path\": ";
  line += json_string(file.path);
  line += ", \"size\": " + std::to_string(file.size);
  line += ", \"time\": ";
  line += file.mtime >= 0 ? std::to_string(file.mtime) : "null";
  line += ", \"mode\": " + std::to_string(file.mode) + "}";
  return line;
}

// Tells the damaged categories; true when there were any.
bool report_damage(const KpBackupListing *listing)
{
  KpCategory damaged = kp_backup_listing_get_damaged(listing);
  for (guint i = 0; i < KP_CATEGORY_COUNT; i++) {
    KpCategory category = kp_category_from_index(i);
    if ((damaged & category) == 0)
      continue;
    // The log gets the detailed reason, the user only the name of the category.
    kp_log_warning("Listing: %s is damaged: %s", kp_category_to_non_translated_string(category),
                   kp_backup_listing_get_damage(listing, category));
    complain(_("back_cli_archive_damaged"), kp_category_to_non_translated_string(category));
  }
  return damaged != 0;
}

}  // namespace

// Returns one entry for each given path, in the same order and with duplicates kept, so callers
// can count the misses. An entry whose categories are 0 was not found. Only the categories passed
// in are searched.
std::vector<GivenPath> find_paths(const KpBackupListing *listing, KpCategory categories,
                                  const std::vector<std::string> &given)
{
  std::vector<GivenPath> found;
  for (const std::string &text : given) {
    GivenPath path{text, {}, 0};
    // As typed first; else as ls printed it, escapes and all.
    for (const std::string &candidate : {text, unescaped(text)}) {
      kp::CharPtr normal(kp_restore_selection_normalise(candidate.c_str()));
      path.normal = normal.get();
      for (guint i = 0; i < KP_CATEGORY_COUNT; i++) {
        KpCategory category = kp_category_from_index(i);
        // The range is half open and starts empty for each category, so a category that is skipped
        // counts as holding nothing.
        guint first = 0, end = 0;
        if ((categories & category) != 0)
          kp_backup_listing_find(listing, category, path.normal.c_str(), &first, &end);
        if (end > first)
          path.categories |= category;
      }
      // The first spelling that matches wins. For a\tb typed with a backslash, the name with the
      // four characters is looked up first, and the name with a real tab only if that one is
      // missing.
      if (path.categories != 0)
        break;
    }
    found.push_back(std::move(path));
  }
  return found;
}

void report_not_in_backup(const std::string &path)
{
  complain(_("back_cli_path_not_in_backup"), escaped(path.c_str()).c_str());
}

Status open_backup_to_read(const Options &options, BackupPtr *info, KpTarget **target,
                           KpCategory *categories, Password *password, bool (*interrupted)())
{
  if (Status status = open_backup(options, _("back_fi_restore_memory_card_not_found"), info,
                                  target);
      status != STATUS_DONE)
    return status;
  KpCategory available = kp_backup_info_get_categories(info->get());
  *categories = options.categories & available;
  // Categories the user named must all be there, while the default of all categories takes what
  // the backup has. With 011 asked and 101 available, 001 is left; it differs from 011, and 011 &
  // ~101 = 010 is what the message calls missing.
  if (options.categories != KP_CATEGORY_ALL && *categories != options.categories) {
    complain("The backup \"%s\" holds no %s; it holds %s.", escaped(options.name.c_str()).c_str(),
             category_keywords(options.categories & ~available).c_str(),
             category_keywords(available).c_str());
    return STATUS_FAILED;
  }
  if (*categories == 0) {
    complain("The backup \"%s\" holds nothing to restore.", escaped(options.name.c_str()).c_str());
    return STATUS_FAILED;
  }
  // The password is checked against the archives before anything is read.
  return read_backup_password(info->get(), options, password, interrupted);
}

int command_ls(const Options &options)
{
  BackupPtr info(nullptr, kp_backup_info_unref);
  KpTarget *target = nullptr;
  KpCategory categories = 0;
  Password password;
  // No interrupt callback is passed because this command sets up no watch for Ctrl-C.
  if (Status status = open_backup_to_read(options, &info, &target, &categories, &password, nullptr);
      status != STATUS_DONE)
    return status;

  kp::Error error;
  kp::Unique<KpBackupListing, kp_backup_listing_free> listing(
      kp_backup_listing_new(info.get(), categories, password.get(), error.out()));
  if (!listing) {
    report_error(error.get(), 0, 0);
    return STATUS_FAILED;
  }

  guint count = kp_backup_listing_get_n_files(listing.get());
  // One flag for each file of the listing: all set when no path was given, otherwise all clear
  // until a path covers the file.
  std::vector<bool> shown(count, options.paths.empty());
  std::vector<GivenPath> paths = find_paths(listing.get(), categories, options.paths);
  for (const GivenPath &path : paths) {
    for (guint i = 0; i < KP_CATEGORY_COUNT; i++) {
      KpCategory category = kp_category_from_index(i);
      guint first = 0, end = 0;
      if ((path.categories & category) != 0)
        kp_backup_listing_find(listing.get(), category, path.normal.c_str(), &first, &end);
      // Paths may overlap, such as a folder and a file within it. Setting flags prints such a file
      // once, and in the listing's order, not that of the arguments.
      for (guint f = first; f < end; f++)
        shown[f] = true;
    }
  }
  for (guint i = 0; i < count; i++) {
    if (!shown[i])
      continue;
    const KpBackupListingFile *file = kp_backup_listing_get_file(listing.get(), i);
    if (options.json)
      std::printf("%s\n", json_line(*file).c_str());
    else
      std::printf("%s\t%" G_GUINT64_FORMAT "\t%s\t%s\n",
                  kp_category_to_non_translated_string(file->category), file->size,
                  local_iso_time(file->mtime).c_str(), escaped(file->path).c_str());
  }
  // The listing goes out before the complaints about damage and missing paths.
  std::fflush(stdout);

  bool damaged = report_damage(listing.get());
  int missing = 0;
  for (const GivenPath &path : paths) {
    if (path.categories == 0) {
      report_not_in_backup(path.given);
      missing++;
    }
  }
  // Nothing asked for was found, which is a failure. With one of two paths missing the result is
  // STATUS_LEFT_OUT instead. Without paths, missing stays 0 and this test is false.
  if (missing > 0 && missing == static_cast<int>(paths.size()))
    return STATUS_FAILED;
  return damaged || missing > 0 ? STATUS_LEFT_OUT : STATUS_DONE;
}

}  // namespace kp::cli

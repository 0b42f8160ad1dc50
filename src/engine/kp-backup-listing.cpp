#include "kp-backup-listing.h"

#include <gsf/gsf.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gsf-input-crypt.h"
#include "kp-error-utils.h"
#include "kp-holders.h"
#include "kp-log.h"
#include "kp-restore-selection.h"
#include "vesk-gsf.h"

namespace {

using IndexPtr = std::unique_ptr<VeskGsfZipIndex, decltype(&vesk_gsf_zip_index_free)>;

// A name below "Root" that the restore would place: every part a plain name.
bool is_restorable(std::string_view path)
{
  if (path.size() < 2 || path[0] != '/')
    return false;
  for (size_t at = 1; at <= path.size();) {
    size_t slash = std::min(path.find('/', at), path.size());
    std::string_view part = path.substr(at, slash - at);
    if (part.empty() || part == "." || part == "..")
      return false;
    at = slash + 1;
  }
  return true;
}

int rank(unsigned char c) { return c == 0 ? 0 : c == '/' ? 1 : c + 1; }

}  // namespace

struct _KpBackupListing {
  // The names live in the indexes: a file's path is its name from the
  // slash after "Root" on, so nothing is copied per file.
  std::vector<IndexPtr> indexes;
  std::vector<KpBackupListingFile> files;
  // Where each category's files begin in files; the last is the end.
  guint category_start[KP_CATEGORY_COUNT + 1] = {};
  std::string damage[KP_CATEGORY_COUNT];
};

int kp_backup_listing_compare_paths(const char *a, const char *b)
{
  g_return_val_if_fail(a != NULL && b != NULL, 0);
  for (;; a++, b++) {
    auto ca = static_cast<unsigned char>(*a), cb = static_cast<unsigned char>(*b);
    if (ca != cb)
      return rank(ca) - rank(cb);
    if (ca == 0)
      return 0;
  }
}

namespace {

// Reads one category's archive into the listing; the damage when it cannot
// be read whole ("" when it can).
std::string list_category(KpBackupListing *listing, KpBackupInfo *info, KpCategory category,
                          const char *password)
{
  kp::CharPtr path(kp_backup_info_get_category_archive_path(info, category));
  kp::Error error;
  kp::Ref<GsfInput> file(GSF_INPUT(gsf_input_stdio_new(path.get(), error.out())));
  if (!file)
    return std::string("cannot be opened: ") + error.message();
  // As the restore reads them: a protected archive cut short or with its
  // last block damaged by its whole blocks, an archive without its
  // directory from its local headers; the archive is damaged then.
  std::string damage;
  kp::Ref<GsfInput> plain(gsf_input_crypt_new(file.get(), password, error.out()));
  if (!plain && password != nullptr) {
    damage = "cannot be decrypted whole";
    plain.reset(gsf_input_crypt_new_whole_blocks(file.get(), password, error.out()));
  }
  if (!plain)
    return "cannot be decrypted";
  IndexPtr index(vesk_gsf_zip_index_new(plain.get(), error.out()), vesk_gsf_zip_index_free);
  if (!index) {
    damage = std::string("no zip directory: ") + error.message();
    index.reset(vesk_gsf_zip_index_recover(plain.get(), nullptr));
  }
  if (!index)
    return damage;

  guint count = vesk_gsf_zip_index_get_n_records(index.get());
  listing->files.reserve(listing->files.size() + count);
  guint skipped = 0;
  for (guint i = 0; i < count; i++) {
    const VeskGsfZipRecord *record = vesk_gsf_zip_index_get_record(index.get(), i);
    // A damaged entry of an archive read from its headers gives nothing back.
    if (record->damaged && damage.empty())
      damage = "damaged entries";
    if (record->is_dir || record->damaged)
      continue;
    const VeskGsfZipFile &entry = record->file;
    if (!g_str_has_prefix(entry.name, "Root/"))
      continue;
    const char *restored = entry.name + 4;
    if (!is_restorable(restored)) {
      skipped++;
      continue;
    }
    listing->files.push_back({restored, entry.size, entry.mtime, entry.mode & 07777, category});
  }
  if (skipped > 0)
    kp_log_warning("Listing %s: %u entries whose names cannot be restored",
                   kp_category_to_non_translated_string(category), skipped);
  listing->indexes.push_back(std::move(index));
  return damage;
}

}  // namespace

KpBackupListing *kp_backup_listing_new(KpBackupInfo *info, KpCategory categories,
                                       const char *password, GError **error)
{
  g_return_val_if_fail(info != NULL, NULL);
  if (!kp_backup_info_get_is_protected(info)) {
    password = nullptr;
  } else if (password == nullptr || !kp_backup_info_check_password(info, password)) {
    g_set_error_literal(error, KP_ERROR, KP_ERROR_RESTORE_WRONG_PASSWORD, "Wrong password");
    return nullptr;
  }

  auto listing = std::make_unique<KpBackupListing>();
  KpCategory wanted = categories & kp_backup_info_get_categories(info);
  bool damaged = false;
  for (guint i = 0; i < KP_CATEGORY_COUNT; i++) {
    KpCategory category = kp_category_from_index(i);
    size_t first = listing->files.size();
    listing->category_start[i] = static_cast<guint>(first);
    if ((wanted & category) == 0)
      continue;
    std::string damage = list_category(listing.get(), info, category, password);
    if (!damage.empty()) {
      kp_log_warning("Listing %s: %s", kp_category_to_non_translated_string(category),
                     damage.c_str());
      listing->damage[i] = std::move(damage);
      damaged = true;
    }
    std::sort(listing->files.begin() + static_cast<std::ptrdiff_t>(first), listing->files.end(),
              [](const KpBackupListingFile &a, const KpBackupListingFile &b) {
                return kp_backup_listing_compare_paths(a.path, b.path) < 0;
              });
  }
  listing->category_start[KP_CATEGORY_COUNT] = static_cast<guint>(listing->files.size());

  // An archive that cannot be read because the card went is no damage.
  if (damaged && !g_file_query_exists(kp_backup_info_get_uri(info), nullptr)) {
    g_set_error_literal(error, KP_ERROR, KP_ERROR_RESTORE_CARD_REMOVED, "Memory card removed");
    return nullptr;
  }
  return listing.release();
}

void kp_backup_listing_free(KpBackupListing *listing)
{
  std::unique_ptr<KpBackupListing> owned(listing);
}

guint kp_backup_listing_get_n_files(const KpBackupListing *listing)
{
  g_return_val_if_fail(listing != NULL, 0);
  return static_cast<guint>(listing->files.size());
}

const KpBackupListingFile *kp_backup_listing_get_file(const KpBackupListing *listing, guint index)
{
  g_return_val_if_fail(listing != NULL, NULL);
  return index < listing->files.size() ? &listing->files[index] : nullptr;
}

void kp_backup_listing_find(const KpBackupListing *listing, KpCategory category,
                            const char *path, guint *first, guint *end)
{
  g_return_if_fail(listing != NULL && path != NULL && first != NULL && end != NULL);
  *first = *end = 0;
  guint index = kp_category_to_index(category);
  g_return_if_fail(index < KP_CATEGORY_COUNT && kp_category_from_index(index) == category);
  auto begin = listing->files.begin() + listing->category_start[index];
  auto stop = listing->files.begin() + listing->category_start[index + 1];
  // The files at or below the path follow one another from where the path
  // itself would stand.
  auto low = std::lower_bound(begin, stop, path, [](const KpBackupListingFile &f, const char *p) {
    return kp_backup_listing_compare_paths(f.path, p) < 0;
  });
  auto high = std::partition_point(low, stop, [path](const KpBackupListingFile &f) {
    return kp_restore_selection_path_is_within(f.path, path);
  });
  *first = static_cast<guint>(low - listing->files.begin());
  *end = static_cast<guint>(high - listing->files.begin());
}

KpCategory kp_backup_listing_get_damaged(const KpBackupListing *listing)
{
  g_return_val_if_fail(listing != NULL, 0);
  KpCategory damaged = 0;
  for (guint i = 0; i < KP_CATEGORY_COUNT; i++)
    if (!listing->damage[i].empty())
      damaged |= kp_category_from_index(i);
  return damaged;
}

const char *kp_backup_listing_get_damage(const KpBackupListing *listing, KpCategory category)
{
  g_return_val_if_fail(listing != NULL, "");
  guint index = kp_category_to_index(category);
  return kp_category_from_index(index) == category ? listing->damage[index].c_str() : "";
}

// The metadata reader: the input is "backup.metadata" of a backup on a card,
// read as listing the card and opening the backup by name do, and the record
// it gives is used as the list and the restore use it.
// fuzz-modules: kp-backup-info
#include <cstdint>
#include <cstring>

#include "kp-backup-info.h"
#include "kp-fuzz.h"

namespace {

const kp::fuzz::Scratch &scratch()
{
  static const kp::fuzz::Scratch dir;
  return dir;
}

void use(KpBackupInfo *info)
{
  g_assert(info != nullptr);
  g_assert(std::strcmp(kp_backup_info_get_name(info), "b") == 0);
  if (const char *version = kp_backup_info_get_device_version(info))
    g_assert(std::strlen(version) < 1024 * 1024);
  KpCategory categories = kp_backup_info_get_categories(info);
  g_assert((categories & ~KP_CATEGORY_ALL) == 0);
  for (guint index = 0; index < KP_CATEGORY_COUNT; index++) {
    KpCategory category = kp_category_from_index(index);
    guint64 size = 0;
    gint files = 0;
    kp_backup_info_get_data_amount(info, category, &size, &files);
    kp::CharPtr path(kp_backup_info_get_category_archive_path(info, category));
    g_assert(path);
  }
  kp_backup_info_get_size(info);
  kp_backup_info_get_num_files(info);
  kp_backup_info_get_size_for_categories(info, categories);
  kp_backup_info_get_num_files_for_categories(info, categories);
  KpBackupInfo *copy = kp_backup_info_dup(info);
  g_assert(kp_backup_info_get_size(copy) == kp_backup_info_get_size(info));
  kp_backup_info_unref(copy);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  kp::fuzz::quiet_logs();
  scratch().make("backups/b/backup.metadata");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  scratch().write("backups/b/backup.metadata", data, size);
  std::string root_path = scratch().path() + "/backups";
  kp::Ref<GFile> root(g_file_new_for_path(root_path.c_str()));

  GList *list = kp_backup_info_list_get(root.get());
  g_assert(list == nullptr || list->next == nullptr);
  KpBackupInfo *by_name = kp_backup_info_list_get_by_name(root.get(), "b");
  // Both ways of reading a backup agree on whether it is one.
  g_assert((list != nullptr) == (by_name != nullptr));
  if (by_name != nullptr) {
    use(static_cast<KpBackupInfo *>(list->data));
    use(by_name);
    g_assert(kp_backup_info_get_timestamp(by_name) ==
             kp_backup_info_get_timestamp(static_cast<KpBackupInfo *>(list->data)));
    kp_backup_info_unref(by_name);
  }
  kp_backup_info_list_free(list);
  return 0;
}

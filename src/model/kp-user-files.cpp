#include "kp-user-files.h"

#include "kp-holders.h"
#include "kp-log.h"

#include <string>
#include <vector>

namespace {

constexpr const char *kDefaultDocumentsDir = "/home/user/MyDocs";

// The MIME type is guessed from the name only, and links are not followed:
// a link in the documents is neither a file nor a directory of them.
constexpr const char *kScanAttributes =
    G_FILE_ATTRIBUTE_STANDARD_TYPE "," G_FILE_ATTRIBUTE_STANDARD_NAME
    "," G_FILE_ATTRIBUTE_STANDARD_DISPLAY_NAME "," G_FILE_ATTRIBUTE_STANDARD_SIZE
    "," G_FILE_ATTRIBUTE_STANDARD_IS_SYMLINK "," G_FILE_ATTRIBUTE_STANDARD_FAST_CONTENT_TYPE
    "," G_FILE_ATTRIBUTE_UNIX_MODE "," G_FILE_ATTRIBUTE_TIME_MODIFIED
    "," G_FILE_ATTRIBUTE_TIME_ACCESS;

using InfoList = std::vector<kp::Ref<GFileInfo>>;

bool list_directory(GFile *dir, InfoList &infos)
{
  kp::Error error;
  kp::Ref<GFileEnumerator> enumerator(g_file_enumerate_children(
      dir, kScanAttributes, G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, error.out()));
  if (!enumerator) {
    kp::CharPtr path(g_file_get_parse_name(dir));
    kp_log_warning("Couldn't read directory:'%s' listing, %s", path.get(), error.message());
    return false;
  }
  for (;;) {
    GFileInfo *info = g_file_enumerator_next_file(enumerator.get(), nullptr, error.out());
    if (info != nullptr)
      infos.emplace_back(info);
    else if (!error)
      break;
  }
  return true;
}

kp::CharPtr mime_type_of(GFileInfo *info)
{
  const char *type =
      g_file_info_get_attribute_string(info, G_FILE_ATTRIBUTE_STANDARD_FAST_CONTENT_TYPE);
  kp::CharPtr guessed;
  if (type == nullptr) {
    guessed.reset(g_content_type_guess(g_file_info_get_name(info), nullptr, 0, nullptr));
    type = guessed.get();
  }
  return kp::CharPtr(g_content_type_get_mime_type(type));
}

void scan_directory(KpUserFiles *files, KpCategory categories, GFile *dir)
{
  // The whole listing is read first, so that only one directory is open at a
  // time however deep the tree goes.
  InfoList infos;
  if (!list_directory(dir, infos))
    return;
  for (const auto &info : infos) {
    const char *name = g_file_info_get_name(info.get());
    kp::Ref<GFile> child(g_file_get_child(dir, name));
    switch (g_file_info_get_file_type(info.get())) {
      case G_FILE_TYPE_DIRECTORY:
        scan_directory(files, categories, child.get());
        break;
      case G_FILE_TYPE_REGULAR: {
        kp::CharPtr mime_type = mime_type_of(info.get());
        KpCategory category =
            kp_category_from_mime_type(mime_type ? mime_type.get() : "application/octet-stream");
        if ((category & categories) == 0)
          break;
        guint index = kp_category_to_index(category);
        files->entries[index] =
            g_slist_prepend(files->entries[index], kp_file_entry_new(child.get(), info.get()));
        files->sizes[index] += static_cast<guint64>(g_file_info_get_size(info.get()));
        files->counts[index]++;
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

KpUserFiles *kp_user_files_new(KpCategory categories)
{
  KpUserFiles *files = g_new0(KpUserFiles, 1);
  const char *dir = g_getenv("MYDOCSDIR");
  if (dir == nullptr) {
    kp_log_warning("MYDOCSDIR not set.");
    dir = kDefaultDocumentsDir;
  }
  kp::Ref<GFile> uri;
  if (g_path_is_absolute(dir))
    uri.reset(g_file_new_for_path(dir));
  else if (g_uri_is_valid(dir, G_URI_FLAGS_NONE, nullptr))
    uri.reset(g_file_new_for_uri(dir));
  if (!uri) {
    kp_log_warning("The MYDOCSDIR path:'%s' is invalid.", dir);
    return files;
  }
  scan_directory(files, categories, uri.get());
  return files;
}

guint64 kp_user_files_get_size(const KpUserFiles *files, KpCategory categories)
{
  g_return_val_if_fail(files != NULL, 0);
  guint64 size = 0;
  for (guint i = 0; i < KP_CATEGORY_COUNT; i++)
    if ((kp_category_from_index(i) & categories) != 0)
      size += files->sizes[i];
  return size;
}

int kp_user_files_get_num_files(const KpUserFiles *files, KpCategory categories)
{
  g_return_val_if_fail(files != NULL, 0);
  int count = 0;
  for (guint i = 0; i < KP_CATEGORY_COUNT; i++)
    if ((kp_category_from_index(i) & categories) != 0)
      count += files->counts[i];
  return count;
}

GSList *kp_user_files_get_file_entries(const KpUserFiles *files, KpCategory category)
{
  g_return_val_if_fail(files != NULL, NULL);
  g_return_val_if_fail(category != KP_CATEGORY_ALL, NULL);
  GSList *list = NULL;
  for (GSList *l = files->entries[kp_category_to_index(category)]; l != NULL; l = l->next)
    list = g_slist_prepend(list, kp_file_entry_dup(static_cast<KpFileEntry *>(l->data)));
  return g_slist_reverse(list);
}

void kp_user_files_list_files(const KpUserFiles *files, KpCategory category, kp::FileList &list)
{
  g_return_if_fail(files != NULL);
  g_return_if_fail(category != KP_CATEGORY_ALL);
  for (GSList *l = files->entries[kp_category_to_index(category)]; l != NULL; l = l->next) {
    auto entry = static_cast<const KpFileEntry *>(l->data);
    list.add(entry->uri, entry->file_info);
  }
}

void kp_user_files_free(KpUserFiles *files)
{
  g_return_if_fail(files != NULL);
  for (auto &entries : files->entries)
    kp_file_entry_free_list(entries);
  g_free(files);
}

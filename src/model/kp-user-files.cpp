#include "kp-user-files.h"

#include "kp-holders.h"
#include "kp-log.h"

#include <memory>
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

// What the scan needs of each entry of a listing: a whole directory's
// listing is held at once, and may hold thousands of files.
struct Listed {
  std::string name;
  GFileType type;
  KpCategory category;
  guint64 size;
  guint32 mode;
  guint64 mtime;
};
using Listing = std::vector<Listed>;

KpCategory category_of(GFileInfo *info);

bool list_directory(GFile *dir, Listing &listing)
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
    kp::Ref<GFileInfo> info(g_file_enumerator_next_file(enumerator.get(), nullptr, error.out()));
    if (info) {
      GFileType type = g_file_info_get_file_type(info.get());
      listing.push_back(Listed{
          g_file_info_get_name(info.get()), type,
          type == G_FILE_TYPE_REGULAR ? category_of(info.get()) : KpCategory(0),
          g_file_info_get_attribute_uint64(info.get(), G_FILE_ATTRIBUTE_STANDARD_SIZE),
          g_file_info_get_attribute_uint32(info.get(), G_FILE_ATTRIBUTE_UNIX_MODE),
          g_file_info_get_attribute_uint64(info.get(), G_FILE_ATTRIBUTE_TIME_MODIFIED)});
    } else if (!error) {
      break;
    }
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

KpCategory category_of(GFileInfo *info)
{
  kp::CharPtr mime_type = mime_type_of(info);
  return kp_category_from_mime_type(mime_type ? mime_type.get() : "application/octet-stream");
}

void scan_directory(KpUserFiles *files, KpCategory categories, GFile *dir)
{
  // The whole listing is read first, so that only one directory is open at a
  // time however deep the tree goes.
  Listing listing;
  if (!list_directory(dir, listing))
    return;
  for (const auto &entry : listing) {
    kp::Ref<GFile> child(g_file_get_child(dir, entry.name.c_str()));
    switch (entry.type) {
      case G_FILE_TYPE_DIRECTORY:
        scan_directory(files, categories, child.get());
        break;
      case G_FILE_TYPE_REGULAR: {
        const char *path = g_file_peek_path(child.get());
        if ((entry.category & categories) == 0 || path == nullptr)
          break;
        guint index = kp_category_to_index(entry.category);
        files->lists[index].add(path, entry.size, entry.mode, entry.mtime);
        files->sizes[index] += entry.size;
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
  KpUserFiles *files = std::make_unique<KpUserFiles>().release();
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
  const kp::FileList &found = files->lists[kp_category_to_index(category)];
  for (size_t i = 0; i < found.size(); i++) {
    const kp::FileList::File &file = found[i];
    kp::Ref<GFile> uri(g_file_new_for_path(file.path));
    kp::Ref<GFileInfo> info(g_file_info_new());
    kp::CharPtr name(g_path_get_basename(file.path));
    kp::CharPtr type(g_content_type_guess(name.get(), nullptr, 0, nullptr));
    g_file_info_set_file_type(info.get(), G_FILE_TYPE_REGULAR);
    g_file_info_set_name(info.get(), name.get());
    g_file_info_set_attribute_string(info.get(), G_FILE_ATTRIBUTE_STANDARD_FAST_CONTENT_TYPE,
                                     type.get());
    g_file_info_set_attribute_uint64(info.get(), G_FILE_ATTRIBUTE_STANDARD_SIZE, file.size);
    g_file_info_set_attribute_uint32(info.get(), G_FILE_ATTRIBUTE_UNIX_MODE, file.mode);
    g_file_info_set_attribute_uint64(info.get(), G_FILE_ATTRIBUTE_TIME_MODIFIED, file.mtime);
    list = g_slist_prepend(list, kp_file_entry_new(uri.get(), info.get()));
  }
  return list;
}

void kp_user_files_list_files(const KpUserFiles *files, KpCategory category, kp::FileList &list)
{
  g_return_if_fail(files != NULL);
  g_return_if_fail(category != KP_CATEGORY_ALL);
  const kp::FileList &found = files->lists[kp_category_to_index(category)];
  for (size_t i = found.size(); i > 0; i--) {
    const kp::FileList::File &file = found[i - 1];
    list.add(file.path, file.size, file.mode, file.mtime);
  }
}

void kp_user_files_free(KpUserFiles *files)
{
  g_return_if_fail(files != NULL);
  std::unique_ptr<KpUserFiles> owned(files);
}

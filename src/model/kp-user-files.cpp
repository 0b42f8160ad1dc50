/*
 * Walks the documents folder once and sorts what it finds into a list per category, with totals of
 * size, entries and path bytes kept beside each list. The whole scan happens in kp_user_files_new;
 * the getters afterwards only add up or convert what was stored, so later changes on the device do
 * not show. Paths that could not be taken are gathered in left_out. The caller owns the result and
 * ends it with kp_user_files_free.
 */
#include "kp-user-files.h"

#include "kp-holders.h"
#include "kp-log.h"
#include "kp-vfs-utils.h"

#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

namespace {

constexpr const char *kDefaultDocumentsDir = "/home/user/MyDocs";

kp::CharPtr mime_type_of(const char *name)
{
  kp::CharPtr guessed(g_content_type_guess(name, nullptr, 0, nullptr));
  return kp::CharPtr(g_content_type_get_mime_type(guessed.get()));
}

void note_left_out(KpUserFiles *files, const char *path, const char *reason)
{
  kp_log_warning("Couldn't take '%s' from the documents, %s", path, reason);
  // Prepending avoids a walk to the end of the list each time; scan_directory reverses the list
  // once at the end, which restores the order of the reports.
  files->left_out = g_slist_prepend(files->left_out, g_strdup(path));
}

// The MIME type is guessed from the name only, a link's too, and links are
// not followed: one within the documents is kept as a link, one that leads
// out of them is left out. An empty folder, and a link to a folder, go with
// the documents.
void scan_directory(KpUserFiles *files, KpCategory categories, GFile *dir)
{
  kp::Error error;
  // This query follows links, so a documents folder that is itself a link to a directory is
  // accepted.
  kp::Ref<GFileInfo> top(g_file_query_info(dir, G_FILE_ATTRIBUTE_STANDARD_TYPE,
                                           G_FILE_QUERY_INFO_NONE, nullptr, error.out()));
  if (!top || g_file_info_get_file_type(top.get()) != G_FILE_TYPE_DIRECTORY) {
    kp::CharPtr path(g_file_get_parse_name(dir));
    kp_log_warning("Couldn't read directory:'%s' listing, %s", path.get(),
                   top ? "not a directory" : error.message());
    // A folder that does not exist holds nothing to lose, so it is only logged. Any other failure,
    // or a path that is not a directory, is recorded as left out.
    if (!error.matches(G_IO_ERROR, G_IO_ERROR_NOT_FOUND))
      files->left_out = g_slist_prepend(files->left_out, g_strdup(path.get()));
    return;
  }
  // Thousands of documents share a few types: each type's category is
  // looked up once.
  std::unordered_map<std::string, KpCategory> category_of_type;
  kp_vfs_utils_walk_directory(
      dir, false,
      [&](const char *path, const char *name, const struct stat &st, const char *target) {
        // Folders, and links to folders, go with the documents.
        struct stat pointed;
        KpCategory category = KP_CATEGORY_DOCUMENTS;
        // stat follows the link while st describes the link itself. For a broken link stat fails,
        // and the entry is sorted by its name like a file.
        if (!S_ISDIR(st.st_mode) && !(S_ISLNK(st.st_mode) && ::stat(path, &pointed) == 0 &&
                                      S_ISDIR(pointed.st_mode))) {
          kp::CharPtr mime_type = mime_type_of(name);
          std::string type = mime_type ? mime_type.get() : "application/octet-stream";
          auto known = category_of_type.find(type);
          if (known == category_of_type.end())
            known =
                category_of_type.emplace(type, kp_category_from_mime_type(type.c_str())).first;
          category = known->second;
        }
        // An entry of a category nobody asked for is passed over without a note in left_out, as it
        // is not a failure.
        if ((category & categories) == 0)
          return;
        guint index = kp_category_to_index(category);
        guint64 size = kp_vfs_utils_entry_size(st);
        // List and totals must change together, since the getters read the totals without going
        // through the list.
        files->lists[index].add(path, size, st.st_mode, static_cast<guint64>(st.st_mtime), target);
        files->sizes[index] += size;
        files->counts[index]++;
        // A folder counts one byte more than its path: "/a/b" adds 4 as a file and 5 as a folder.
        files->path_bytes[index] += std::strlen(path) + (S_ISDIR(st.st_mode) ? 1 : 0);
      },
      [&](const char *path, const char *reason) { note_left_out(files, path, reason); });
  files->left_out = g_slist_reverse(files->left_out);
}

}  // namespace

// The default stands in only when the variable is unset; a value that is neither an absolute path
// nor a valid URI gives NULL. Otherwise the caller gets a new reference to drop.
GFile *kp_user_files_get_documents_dir(void)
{
  const char *dir = g_getenv("MYDOCSDIR");
  if (dir == nullptr) {
    kp_log_warning("MYDOCSDIR not set.");
    dir = kDefaultDocumentsDir;
  }
  GFile *uri = nullptr;
  if (g_path_is_absolute(dir))
    uri = g_file_new_for_path(dir);
  else if (g_uri_is_valid(dir, G_URI_FLAGS_NONE, nullptr))
    uri = g_file_new_for_uri(dir);
  if (uri == nullptr)
    kp_log_warning("The MYDOCSDIR path:'%s' is invalid.", dir);
  return uri;
}

// Returns an object even when there is no usable documents folder; the scan is then skipped.
KpUserFiles *kp_user_files_new(KpCategory categories)
{
  KpUserFiles *files = std::make_unique<KpUserFiles>().release();
  kp::Ref<GFile> uri(kp_user_files_get_documents_dir());
  if (uri)
    scan_directory(files, categories, uri.get());
  return files;
}

namespace {

// The sum of a per-category array over the categories of the set.
template <typename T>
T sum_over(const T (&values)[KP_CATEGORY_COUNT], KpCategory categories)
{
  // The sum has the type of the array's elements, so sizes add up in 64 bits and file counts in
  // int.
  T sum = 0;
  for (guint i = 0; i < KP_CATEGORY_COUNT; i++)
    if ((kp_category_from_index(i) & categories) != 0)
      sum += values[i];
  return sum;
}

}  // namespace

guint64 kp_user_files_get_size(const KpUserFiles *files, KpCategory categories)
{
  g_return_val_if_fail(files != NULL, 0);
  return sum_over(files->sizes, categories);
}

int kp_user_files_get_num_files(const KpUserFiles *files, KpCategory categories)
{
  g_return_val_if_fail(files != NULL, 0);
  return sum_over(files->counts, categories);
}

guint64 kp_user_files_get_path_bytes(const KpUserFiles *files, KpCategory categories)
{
  g_return_val_if_fail(files != NULL, 0);
  return sum_over(files->path_bytes, categories);
}

GSList *kp_user_files_get_file_entries(const KpUserFiles *files, KpCategory category)
{
  g_return_val_if_fail(files != NULL, NULL);
  // The category is used as an array index below, so it must be a single one, not a set.
  g_return_val_if_fail(category != KP_CATEGORY_ALL, NULL);
  GSList *list = NULL;
  const kp::FileList &found = files->lists[kp_category_to_index(category)];
  for (size_t i = 0; i < found.size(); i++) {
    const kp::FileList::File &file = found[i];
    kp::Ref<GFile> uri(g_file_new_for_path(file.path));
    kp::Ref<GFileInfo> info(g_file_info_new());
    kp::CharPtr name(g_path_get_basename(file.path));
    kp::CharPtr type(g_content_type_guess(name.get(), nullptr, 0, nullptr));
    // The type comes from the mode saved by the scan, so the file is not read again and may be
    // gone by now.
    g_file_info_set_file_type(info.get(), S_ISLNK(file.mode)   ? G_FILE_TYPE_SYMBOLIC_LINK
                                          : S_ISDIR(file.mode) ? G_FILE_TYPE_DIRECTORY
                                                               : G_FILE_TYPE_REGULAR);
    if (S_ISLNK(file.mode))
      g_file_info_set_symlink_target(info.get(), kp::FileList::target(file));
    g_file_info_set_name(info.get(), name.get());
    g_file_info_set_attribute_string(info.get(), G_FILE_ATTRIBUTE_STANDARD_FAST_CONTENT_TYPE,
                                     type.get());
    g_file_info_set_attribute_uint64(info.get(), G_FILE_ATTRIBUTE_STANDARD_SIZE, file.size);
    g_file_info_set_attribute_uint32(info.get(), G_FILE_ATTRIBUTE_UNIX_MODE, file.mode);
    g_file_info_set_attribute_uint64(info.get(), G_FILE_ATTRIBUTE_TIME_MODIFIED, file.mtime);
    // Prepending turns the order round: files found as a, b, c come out as c, b, a.
    list = g_slist_prepend(list, kp_file_entry_new(uri.get(), info.get()));
  }
  return list;
}

void kp_user_files_list_files(const KpUserFiles *files, KpCategory category, kp::FileList &list)
{
  g_return_if_fail(files != NULL);
  g_return_if_fail(category != KP_CATEGORY_ALL);
  const kp::FileList &found = files->lists[kp_category_to_index(category)];
  // Runs backwards to give the same order as kp_user_files_get_file_entries. Counting from size
  // down to 1 and reading i - 1 keeps the unsigned index from wrapping below 0, and an empty list
  // skips the loop.
  for (size_t i = found.size(); i > 0; i--) {
    const kp::FileList::File &file = found[i - 1];
    list.add(file.path, file.size, file.mode, file.mtime,
             S_ISLNK(file.mode) ? kp::FileList::target(file) : nullptr);
  }
}

void kp_user_files_free(KpUserFiles *files)
{
  g_return_if_fail(files != NULL);
  g_slist_free_full(files->left_out, g_free);
  // The object was made with C++ new, so it must be deleted, not passed to g_free; the pointer
  // does that on return and runs the destructors of the lists.
  std::unique_ptr<KpUserFiles> owned(files);
}

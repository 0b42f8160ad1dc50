#include "kp-vfs-utils.h"

#include "keltor-mime.h"
#include "kp-holders.h"

#include <gio/gunixoutputstream.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

// A failed argument check: the usual critical warning, and an error for the
// caller's GError so that a FALSE never comes without a reason.
#define KP_CHECK_ARG(expr, error, code, val)                                                   \
  do {                                                                                         \
    if (G_UNLIKELY(!(expr))) {                                                                 \
      g_return_if_fail_warning(G_LOG_DOMAIN, G_STRFUNC, #expr);                                \
      g_set_error((error), G_IO_ERROR, (code), "%s: %s", G_STRFUNC, "invalid argument " #expr); \
      return (val);                                                                            \
    }                                                                                          \
  } while (0)

namespace {

constexpr int kUniqueCreateAttempts = 99;
constexpr int kUniqueMoveAttempts = 999;
constexpr int kTempFileAttempts = 100;
constexpr int kTempNameLength = 8;

// Information as the rest of the program reads it: the name's MIME type only,
// no content sniffing. The device and inode tell a directory met again.
constexpr const char *kInfoAttributes =
    G_FILE_ATTRIBUTE_STANDARD_TYPE "," G_FILE_ATTRIBUTE_STANDARD_NAME
    "," G_FILE_ATTRIBUTE_STANDARD_DISPLAY_NAME "," G_FILE_ATTRIBUTE_STANDARD_SIZE
    "," G_FILE_ATTRIBUTE_STANDARD_IS_SYMLINK "," G_FILE_ATTRIBUTE_STANDARD_SYMLINK_TARGET
    "," G_FILE_ATTRIBUTE_STANDARD_FAST_CONTENT_TYPE "," G_FILE_ATTRIBUTE_UNIX_MODE
    "," G_FILE_ATTRIBUTE_UNIX_DEVICE "," G_FILE_ATTRIBUTE_UNIX_INODE
    "," G_FILE_ATTRIBUTE_TIME_MODIFIED "," G_FILE_ATTRIBUTE_TIME_ACCESS;

bool name_taken(const kp::Error &error)
{
  return error.matches(G_IO_ERROR, G_IO_ERROR_EXISTS) ||
         error.matches(G_IO_ERROR, G_IO_ERROR_IS_DIRECTORY);
}

kp::Ref<GFileInfo> query_info(GFile *uri, const char *attributes, GError **error)
{
  return kp::Ref<GFileInfo>(
      g_file_query_info(uri, attributes, G_FILE_QUERY_INFO_NONE, nullptr, error));
}

void set_io_error_from_errno(GError **error, int err, const char *what, const char *path)
{
  g_set_error(error, G_IO_ERROR, g_io_error_from_errno(err), "%s %s: %s", what, path,
              g_strerror(err));
}

// Creates the file exclusively with the mode, as open(2) does it.
kp::Ref<GOutputStream> create_exclusive(GFile *file, guint32 mode, GError **error)
{
  kp::CharPtr path(g_file_get_path(file));
  if (!path) {
    kp::CharPtr uri(g_file_get_uri(file));
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "Not a local file: %s", uri.get());
    return nullptr;
  }
  kp::Fd fd(::open(path.get(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                   static_cast<mode_t>(mode)));
  if (!fd) {
    set_io_error_from_errno(error, errno, "Cannot create", path.get());
    return nullptr;
  }
  return kp::Ref<GOutputStream>(g_unix_output_stream_new(fd.release(), TRUE));
}

// The pieces of a short name around which its number goes: "photo(N).jpg",
// "archive(N).tar.gz", "notes(N)". The suffix is what the name's own MIME
// pattern matched after its leading '*'.
struct NumberedName {
  std::string stem;
  std::string suffix;

  explicit NumberedName(const char *name)
  {
    std::string whole(name);
    stem = whole;
    kp::CharPtr content_type(g_content_type_guess(name, nullptr, 0, nullptr));
    if (!content_type || g_content_type_is_unknown(content_type.get()))
      return;
    kp::CharPtr mime_type(g_content_type_get_mime_type(content_type.get()));
    if (!mime_type)
      return;
    GSList *patterns = keltor_mime_patterns_get_for_mime_type(mime_type.get(), nullptr);
    for (GSList *l = patterns; l != nullptr; l = l->next) {
      auto pattern = static_cast<const char *>(l->data);
      size_t length = std::strlen(pattern);
      if (length == 0 || !g_pattern_match_simple(pattern, name))
        continue;
      size_t suffix_length = std::min(length - 1, whole.size());
      stem = whole.substr(0, whole.size() - suffix_length);
      suffix = whole.substr(whole.size() - suffix_length);
      break;
    }
    g_slist_free_full(patterns, g_free);
  }

  std::string candidate(int n) const { return stem + "(" + std::to_string(n) + ")" + suffix; }
};

// Information of a directory being walked, to keep a link back to one of its
// own ancestors from sending the walk round in circles.
using DirectoryId = std::pair<guint32, guint64>;

DirectoryId directory_id(GFileInfo *info)
{
  return {g_file_info_get_attribute_uint32(info, G_FILE_ATTRIBUTE_UNIX_DEVICE),
          g_file_info_get_attribute_uint64(info, G_FILE_ATTRIBUTE_UNIX_INODE)};
}

// Visits every regular file at or below a path, links followed; what cannot
// be queried or listed is left out.
template <typename Visit>
void walk_directory(GFile *dir, GFileInfo *dir_info, std::vector<DirectoryId> &ancestors,
                    const Visit &visit)
{
  bool identified = g_file_info_has_attribute(dir_info, G_FILE_ATTRIBUTE_UNIX_INODE);
  DirectoryId id = directory_id(dir_info);
  for (const auto &a : ancestors)
    if (identified && a == id)
      return;
  kp::Ref<GFileEnumerator> enumerator(g_file_enumerate_children(
      dir, kInfoAttributes, G_FILE_QUERY_INFO_NONE, nullptr, nullptr));
  if (!enumerator)
    return;
  ancestors.push_back(identified ? id : DirectoryId{});
  for (;;) {
    kp::Error error;
    kp::Ref<GFileInfo> info(g_file_enumerator_next_file(enumerator.get(), nullptr, error.out()));
    if (!info) {
      if (error)
        continue;
      break;
    }
    switch (g_file_info_get_file_type(info.get())) {
      case G_FILE_TYPE_DIRECTORY: {
        kp::Ref<GFile> child(g_file_get_child(dir, g_file_info_get_name(info.get())));
        walk_directory(child.get(), info.get(), ancestors, visit);
        break;
      }
      case G_FILE_TYPE_REGULAR: {
        kp::Ref<GFile> child(g_file_get_child(dir, g_file_info_get_name(info.get())));
        visit(child.get(), info.get());
        break;
      }
      default:
        break;
    }
  }
  ancestors.pop_back();
}

kp::Ref<GFile> file_for_string(const char *text)
{
  if (text == nullptr || *text == '\0')
    return nullptr;
  kp::CharPtr scheme(g_uri_parse_scheme(text));
  return kp::Ref<GFile>(scheme ? g_file_new_for_uri(text) : g_file_new_for_path(text));
}

template <typename Visit>
void walk_paths(GList *paths, const Visit &visit)
{
  for (GList *l = paths; l != nullptr; l = l->next) {
    kp::Ref<GFile> uri = file_for_string(static_cast<const char *>(l->data));
    if (!uri)
      continue;
    kp::Ref<GFileInfo> info = query_info(uri.get(), kInfoAttributes, nullptr);
    if (!info)
      continue;
    switch (g_file_info_get_file_type(info.get())) {
      case G_FILE_TYPE_REGULAR:
        visit(uri.get(), info.get());
        break;
      case G_FILE_TYPE_DIRECTORY: {
        std::vector<DirectoryId> ancestors;
        walk_directory(uri.get(), info.get(), ancestors, visit);
        break;
      }
      default:
        break;
    }
  }
}

void entry_value_free(gpointer entry)
{
  kp_file_entry_free(static_cast<KpFileEntry *>(entry));
}

struct PatternSpecDeleter {
  void operator()(GPatternSpec *spec) const { g_pattern_spec_free(spec); }
};

bool remove_tree(GFile *uri, KpVfsUtilsProgressFunc callback, gpointer user_data,
                 GError **error)
{
  kp::Ref<GFileInfo> info(g_file_query_info(uri, G_FILE_ATTRIBUTE_STANDARD_TYPE,
                                            G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, error));
  if (!info)
    return false;
  if (g_file_info_get_file_type(info.get()) == G_FILE_TYPE_DIRECTORY) {
    kp::Ref<GFileEnumerator> enumerator(g_file_enumerate_children(
        uri, G_FILE_ATTRIBUTE_STANDARD_NAME, G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, error));
    if (!enumerator)
      return false;
    for (;;) {
      kp::Error next_error;
      kp::Ref<GFileInfo> child_info(
          g_file_enumerator_next_file(enumerator.get(), nullptr, next_error.out()));
      if (next_error) {
        next_error.propagate(error);
        return false;
      }
      if (!child_info)
        break;
      kp::Ref<GFile> child(g_file_get_child(uri, g_file_info_get_name(child_info.get())));
      if (!remove_tree(child.get(), callback, user_data, error))
        return false;
    }
  }
  if (callback != nullptr && !callback(user_data)) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CANCELLED, "Delete stopped");
    return false;
  }
  return g_file_delete(uri, nullptr, error);
}

}  // namespace

gboolean kp_vfs_utils_uri_get_timestamp(GFile *uri, time_t *timestamp, GError **error)
{
  if (timestamp != nullptr)
    *timestamp = 0;
  KP_CHECK_ARG(uri != NULL, error, G_IO_ERROR_INVALID_ARGUMENT, FALSE);
  kp::Ref<GFileInfo> info = query_info(uri, kInfoAttributes, error);
  if (!info)
    return FALSE;
  if (timestamp != nullptr)
    *timestamp = static_cast<time_t>(
        g_file_info_get_attribute_uint64(info.get(), G_FILE_ATTRIBUTE_TIME_MODIFIED));
  return TRUE;
}

gboolean kp_vfs_utils_uri_get_file_type(GFile *uri, GFileType *type, GError **error)
{
  if (type != nullptr)
    *type = G_FILE_TYPE_UNKNOWN;
  KP_CHECK_ARG(uri != NULL, error, G_IO_ERROR_INVALID_ARGUMENT, FALSE);
  kp::Ref<GFileInfo> info = query_info(uri, kInfoAttributes, error);
  if (!info)
    return FALSE;
  if (type != nullptr)
    *type = g_file_info_get_file_type(info.get());
  return TRUE;
}

namespace {

// Writes back only the fields asked for; the access time stays as it was.
gboolean set_time_and_mode(GFile *uri, const time_t *timestamp, const guint32 *mode,
                           GError **error)
{
  if (!query_info(uri, kInfoAttributes, error))
    return FALSE;
  kp::Ref<GFileInfo> changes(g_file_info_new());
  if (timestamp != nullptr) {
    guint64 seconds = *timestamp < 0 ? 0 : static_cast<guint64>(*timestamp);
    g_file_info_set_attribute_uint64(changes.get(), G_FILE_ATTRIBUTE_TIME_MODIFIED, seconds);
    g_file_info_set_attribute_uint32(changes.get(), G_FILE_ATTRIBUTE_TIME_MODIFIED_USEC, 0);
  }
  if (mode != nullptr)
    g_file_info_set_attribute_uint32(changes.get(), G_FILE_ATTRIBUTE_UNIX_MODE, *mode);
  return g_file_set_attributes_from_info(uri, changes.get(), G_FILE_QUERY_INFO_NONE, nullptr,
                                         error);
}

}  // namespace

gboolean kp_vfs_utils_uri_set_timestamp(GFile *uri, time_t timestamp, GError **error)
{
  KP_CHECK_ARG(uri != NULL, error, G_IO_ERROR_INVALID_ARGUMENT, FALSE);
  return set_time_and_mode(uri, &timestamp, nullptr, error);
}

gboolean kp_vfs_utils_uri_set_mode(GFile *uri, guint32 mode, GError **error)
{
  KP_CHECK_ARG(uri != NULL, error, G_IO_ERROR_INVALID_ARGUMENT, FALSE);
  return set_time_and_mode(uri, nullptr, &mode, error);
}

gboolean kp_vfs_utils_uri_set_timestamp_and_mode(GFile *uri, time_t timestamp, guint32 mode,
                                                 GError **error)
{
  KP_CHECK_ARG(uri != NULL, error, G_IO_ERROR_INVALID_ARGUMENT, FALSE);
  return set_time_and_mode(uri, &timestamp, &mode, error);
}

GFile *kp_vfs_utils_create_unique_dir(GFile *uri, guint32 mode)
{
  g_return_val_if_fail(uri != NULL, NULL);
  kp::CharPtr path(g_file_get_path(uri));
  if (!path)
    return nullptr;
  for (int n = 1; n <= kUniqueCreateAttempts; n++) {
    std::string candidate = std::string(path.get()) + "(" + std::to_string(n) + ")";
    if (::mkdir(candidate.c_str(), static_cast<mode_t>(mode)) == 0) {
      GFile *created = g_file_new_for_path(candidate.c_str());
      kp_vfs_utils_uri_set_mode(created, mode, nullptr);
      return created;
    }
    if (errno != EEXIST && errno != EISDIR)
      return nullptr;
  }
  return nullptr;
}

GFile *kp_vfs_utils_create_unique_file(GOutputStream **handle, GFile *uri, guint32 mode)
{
  g_return_val_if_fail(handle != NULL, NULL);
  *handle = nullptr;
  g_return_val_if_fail(uri != NULL, NULL);
  kp::Ref<GFile> parent(g_file_get_parent(uri));
  kp::CharPtr name(g_file_get_basename(uri));
  if (!parent || !name)
    return nullptr;
  NumberedName numbered(name.get());
  for (int n = 1; n <= kUniqueCreateAttempts; n++) {
    kp::Ref<GFile> candidate(g_file_get_child(parent.get(), numbered.candidate(n).c_str()));
    kp::Error error;
    kp::Ref<GOutputStream> stream = create_exclusive(candidate.get(), mode, error.out());
    if (stream) {
      *handle = stream.release();
      return candidate.release();
    }
    if (!name_taken(error))
      return nullptr;
  }
  return nullptr;
}

gboolean kp_vfs_utils_move_to_unique_uri(GFile *src_uri, GFile *base_uri, GFile **new_uri,
                                         GError **error)
{
  if (new_uri != nullptr)
    *new_uri = nullptr;
  KP_CHECK_ARG(src_uri != NULL, error, G_IO_ERROR_FAILED, FALSE);
  KP_CHECK_ARG(base_uri != NULL, error, G_IO_ERROR_FAILED, FALSE);
  kp::Ref<GFile> parent(g_file_get_parent(base_uri));
  kp::CharPtr name(g_file_get_basename(base_uri));
  if (!parent || !name) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                        "The base location has no parent directory");
    return FALSE;
  }
  NumberedName numbered(name.get());
  kp::Error last;
  for (int n = 1; n <= kUniqueMoveAttempts; n++) {
    kp::Ref<GFile> candidate(g_file_get_child(parent.get(), numbered.candidate(n).c_str()));
    if (g_file_move(src_uri, candidate.get(),
                    static_cast<GFileCopyFlags>(G_FILE_COPY_NOFOLLOW_SYMLINKS |
                                                G_FILE_COPY_ALL_METADATA),
                    nullptr, nullptr, nullptr, last.out())) {
      if (new_uri != nullptr)
        *new_uri = candidate.release();
      return TRUE;
    }
  }
  last.propagate(error);
  return FALSE;
}

gboolean kp_vfs_utils_create_temp_file(GOutputStream **handle, GFile *dir_uri, guint32 mode,
                                       GFile **file_uri, GError **error)
{
  KP_CHECK_ARG(handle != NULL, error, G_IO_ERROR_INVALID_ARGUMENT, FALSE);
  *handle = nullptr;
  if (file_uri != nullptr)
    *file_uri = nullptr;
  KP_CHECK_ARG(dir_uri != NULL, error, G_IO_ERROR_INVALID_ARGUMENT, FALSE);
  KP_CHECK_ARG(file_uri != NULL, error, G_IO_ERROR_INVALID_ARGUMENT, FALSE);
  kp::Error last;
  for (int attempt = 0; attempt < kTempFileAttempts; attempt++) {
    char name[kTempNameLength + 1];
    for (int i = 0; i < kTempNameLength; i++)
      name[i] = static_cast<char>(g_random_int_range(0, 2) == 1 ? g_random_int_range('A', 'Z' + 1)
                                                                : g_random_int_range('a', 'z' + 1));
    name[kTempNameLength] = '\0';
    kp::Ref<GFile> candidate(g_file_get_child(dir_uri, name));
    kp::Ref<GOutputStream> stream = create_exclusive(candidate.get(), mode, last.out());
    if (stream) {
      *handle = stream.release();
      *file_uri = candidate.release();
      return TRUE;
    }
    if (!name_taken(last))
      break;
  }
  last.propagate(error);
  return FALSE;
}

void kp_vfs_utils_count_files(GList *paths, int *count, guint64 *size)
{
  int files = 0;
  guint64 total = 0;
  walk_paths(paths, [&](GFile *, GFileInfo *info) {
    files++;
    total += static_cast<guint64>(g_file_info_get_size(info));
  });
  if (count != nullptr)
    *count = files;
  if (size != nullptr)
    *size = total;
}

namespace {

// What an entry keeps of a file's information: what the archive stores of
// it. A backup lists all files of a category at once, so the walk's full
// information (MIME type, display name, link target, device and inode,
// access time) is not kept with each.
kp::Ref<GFileInfo> entry_info(GFileInfo *info)
{
  kp::Ref<GFileInfo> kept(g_file_info_new());
  for (const char *attribute :
       {G_FILE_ATTRIBUTE_STANDARD_TYPE, G_FILE_ATTRIBUTE_STANDARD_NAME,
        G_FILE_ATTRIBUTE_STANDARD_SIZE, G_FILE_ATTRIBUTE_UNIX_MODE,
        G_FILE_ATTRIBUTE_TIME_MODIFIED}) {
    GFileAttributeType type;
    gpointer value = nullptr;
    if (g_file_info_get_attribute_data(info, attribute, &type, &value, nullptr))
      g_file_info_set_attribute(kept.get(), attribute, type, value);
  }
  return kept;
}

}  // namespace

GHashTable *kp_vfs_utils_get_file_entries(GList *paths)
{
  GHashTable *table = g_hash_table_new_full(g_file_hash, reinterpret_cast<GEqualFunc>(g_file_equal),
                                            g_object_unref, entry_value_free);
  walk_paths(paths, [&](GFile *file, GFileInfo *info) {
    if (!g_hash_table_contains(table, file))
      g_hash_table_insert(table, g_object_ref(file),
                          kp_file_entry_new(file, entry_info(info).get()));
  });
  return table;
}

GSList *kp_vfs_utils_get_file_entries_filtered(GList *paths, GList *exclusions)
{
  GHashTable *table = kp_vfs_utils_get_file_entries(paths);
  std::vector<std::unique_ptr<GPatternSpec, PatternSpecDeleter>> specs;
  for (GList *l = exclusions; l != nullptr; l = l->next)
    if (l->data != nullptr)
      specs.emplace_back(g_pattern_spec_new(static_cast<const char *>(l->data)));
  GSList *list = nullptr;
  GHashTableIter iter;
  gpointer key;
  gpointer value;
  g_hash_table_iter_init(&iter, table);
  while (g_hash_table_iter_next(&iter, &key, &value)) {
    // Each path is made once and tried against every pattern.
    bool excluded = false;
    if (!specs.empty()) {
      kp::CharPtr path(g_file_get_path(G_FILE(key)));
      for (const auto &spec : specs)
        excluded = excluded || (path && g_pattern_spec_match_string(spec.get(), path.get()));
    }
    if (!excluded)
      list = g_slist_prepend(list, kp_file_entry_dup(static_cast<KpFileEntry *>(value)));
  }
  g_hash_table_destroy(table);
  return g_slist_reverse(list);
}

void kp_vfs_utils_list_files_filtered(GList *paths, GList *exclusions, kp::FileList &list)
{
  // The same table as kp_vfs_utils_get_file_entries, keyed by the paths
  // themselves: a local file's hash is its path's, so the same files go in
  // in the same order and come out in the same order.
  size_t first = list.size();
  std::unique_ptr<GHashTable, void (*)(GHashTable *)> table(
      g_hash_table_new(g_str_hash, g_str_equal), g_hash_table_destroy);
  walk_paths(paths, [&](GFile *file, GFileInfo *info) {
    const char *path = g_file_peek_path(file);
    if (path == nullptr || g_hash_table_contains(table.get(), path))
      return;
    guint index = static_cast<guint>(list.size());
    list.add(file, info);
    g_hash_table_insert(table.get(), const_cast<char *>(list[index].path),
                        GUINT_TO_POINTER(index));
  });
  std::vector<std::unique_ptr<GPatternSpec, PatternSpecDeleter>> specs;
  for (GList *l = exclusions; l != nullptr; l = l->next)
    if (l->data != nullptr)
      specs.emplace_back(g_pattern_spec_new(static_cast<const char *>(l->data)));
  std::vector<guint32> order;
  order.reserve(g_hash_table_size(table.get()));
  GHashTableIter iter;
  gpointer key;
  gpointer value;
  g_hash_table_iter_init(&iter, table.get());
  while (g_hash_table_iter_next(&iter, &key, &value)) {
    auto path = static_cast<const char *>(key);
    bool excluded = std::any_of(specs.begin(), specs.end(), [&](const auto &spec) {
      return g_pattern_spec_match_string(spec.get(), path);
    });
    if (!excluded)
      order.push_back(GPOINTER_TO_UINT(value));
  }
  table.reset();
  list.reorder(first, order);
}

gboolean kp_vfs_utils_remove_directory(GFile *uri, KpVfsUtilsProgressFunc callback,
                                       gpointer user_data, GError **error)
{
  KP_CHECK_ARG(uri != NULL, error, G_IO_ERROR_INVALID_ARGUMENT, FALSE);
  return remove_tree(uri, callback, user_data, error);
}

gboolean kp_vfs_utils_write(GOutputStream *handle, gconstpointer buffer, guint64 length,
                            GError **error)
{
  KP_CHECK_ARG(handle != NULL, error, G_IO_ERROR_INVALID_ARGUMENT, FALSE);
  KP_CHECK_ARG(buffer != NULL, error, G_IO_ERROR_INVALID_ARGUMENT, FALSE);
  auto bytes = static_cast<const guint8 *>(buffer);
  while (length > 0) {
    gsize chunk = static_cast<gsize>(MIN(length, static_cast<guint64>(G_MAXSSIZE)));
    gssize written = g_output_stream_write(handle, bytes, chunk, nullptr, error);
    if (written < 0)
      return FALSE;
    if (written == 0) {
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "The stream took no bytes");
      return FALSE;
    }
    bytes += written;
    length -= static_cast<guint64>(written);
  }
  return TRUE;
}

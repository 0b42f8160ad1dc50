/*
 * Builds one process-wide table of the paths that applications declare for backup and answers
 * queries about it. Initialisation reads the XML ".conf" files of a system directory, then those
 * below the install home under stricter path checks, and stores each accepted element as an entry
 * keyed by its path. A last pass hides or removes entries that lie below another of the same kind.
 * Queries either look up a path and its ancestors in the table or go through it to give sorted
 * lists by category, on which the counting functions rest. Shutdown frees the table, so a pointer
 * obtained before it must not be used afterwards.
 */
#include "kp-backup-locations.h"

#include <gio/gio.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <memory>
#include <string>

#include "kp-config.h"
#include "kp-holders.h"
#include "kp-xml.h"
#include "kp-utils.h"
#include "kp-vfs-utils.h"

namespace {

constexpr char kDefaultConfigDir[] = "/etc/vesk-backup";
constexpr char kApplicationsDir[] = "applications";
constexpr char kInstallConfigDir[] = "etc/vesk-backup/applications";

// One declared path. The table holds one reference, and the redundancy pass takes a second while
// it works. A hidden entry is left out of the lists but is still found by path lookups.
struct Entry {
  int ref_count;
  char *path;
  KpCategory category;
  gboolean is_dir;
  gboolean is_auto;
  gboolean is_exclusion;
  gboolean hidden;
};

Entry *entry_ref(Entry *entry)
{
  entry->ref_count++;
  return entry;
}

// Takes a gpointer so that it can serve as the destroy function of both the hash table and the
// snapshot list.
void entry_unref(gpointer data)
{
  Entry *entry = static_cast<Entry *>(data);
  if (--entry->ref_count > 0)
    return;
  g_free(entry->path);
  g_free(entry);
}

// xmlGetProp returns a new string, which the holder takes over; the holder is empty when the
// attribute is missing, which callers test before they use the text.
kp::XmlText get_attribute(const xmlNode *node, const char *name)
{
  return kp::XmlText(xmlGetProp(node, reinterpret_cast<const xmlChar *>(name)));
}

const char *text_of(const kp::XmlText &text)
{
  return reinterpret_cast<const char *>(text.get());
}

// The category keywords are compared exactly, without the warning that
// kp_category_from_string gives: a bad attribute has a message of its own.
KpCategory category_from_keyword(const char *keyword)
{
  for (guint index = 0; index < KP_CATEGORY_COUNT; index++) {
    KpCategory category = kp_category_from_index(index);
    if (std::strcmp(kp_category_to_non_translated_string(category), keyword) == 0)
      return category;
  }
  // 0 is no category bit, so the caller can tell an unknown keyword from a match.
  return 0;
}

// Whether path is prefix itself or lies below it.
bool is_below(const std::string &path, std::string prefix)
{
  // An empty prefix would otherwise match every absolute path, since the comparison of no
  // characters succeeds and path[0] is '/'.
  if (prefix.empty())
    return false;
  // With prefix "/home/user/" the test below would look one character too far: in "/home/user/doc"
  // it would find 'd' where it expects '/'. A lone "/" is kept and handled on its own.
  while (prefix.size() > 1 && prefix.back() == '/')
    prefix.pop_back();
  if (prefix == "/")
    return true;
  // The character after the prefix must be a separator: "/home/user" covers "/home/user/doc" but
  // not "/home/username", where that character is 'n'.
  return path.compare(0, prefix.size(), prefix) == 0 &&
         (path.size() == prefix.size() || path[prefix.size()] == '/');
}

bool has_dot_component(const std::string &path)
{
  size_t start = 0;
  // For "/a/.." the components are "", "a" and "..", and the last one gives TRUE. Names that
  // merely contain dots, such as "..a", pass. After the last component start becomes size + 1,
  // which ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos)
      end = path.size();
    std::string component = path.substr(start, end - start);
    if (component == "." || component == "..")
      return true;
    start = end + 1;
  }
  return false;
}

// Installed applications may only name their own data: paths in the home
// directory or the install home, and no "." or ".." steps that lead out of them.
bool is_allowed_third_party_path(const std::string &path)
{
  if (has_dot_component(path))
    return false;
  kp::CharPtr install_home(kp_utils_get_install_home());
  return is_below(path, g_get_home_dir()) ||
         (install_home && is_below(path, install_home.get()));
}

// Turns one element into a table entry. A missing type, an unknown category, a bad auto value or a
// refused path drops this element alone; the caller goes on with the next one.
void add_element(KpBackupLocations *locations, const xmlNode *node, bool third_party)
{
  gboolean is_exclusion = kp::xml_is_element(node, "exclusion");
  if (is_exclusion && xmlHasProp(node, reinterpret_cast<const xmlChar *>("auto")) != nullptr)
    g_warning("Invalid property auto in locations config for exclusion.");

  kp::XmlText type = get_attribute(node, "type");
  if (!type) {
    g_warning("No type in locations config.");
    return;
  }
  // Any type other than exactly "dir" counts as a single file.
  gboolean is_dir = std::strcmp(text_of(type), "dir") == 0;

  // This default holds when the attribute is absent; one that is present with an unknown keyword
  // drops the element instead.
  KpCategory category = KP_CATEGORY_OTHER;
  kp::XmlText category_text = get_attribute(node, "category");
  if (category_text) {
    category = category_from_keyword(text_of(category_text));
    if (category == 0) {
      g_warning("Invalid property category in locations config.");
      return;
    }
  }

  gboolean is_auto = FALSE;
  kp::XmlText auto_text = get_attribute(node, "auto");
  // The value must be exactly "true" or "false": "yes" or "TRUE" drops the whole element, while a
  // missing attribute means FALSE.
  if (auto_text) {
    if (std::strcmp(text_of(auto_text), "true") == 0) {
      is_auto = TRUE;
    } else if (std::strcmp(text_of(auto_text), "false") != 0) {
      g_warning("Invalid property auto in locations config.");
      return;
    }
  }

  kp::XmlText content(xmlNodeGetContent(node));
  kp::CharPtr path(kp_utils_parse_path(content ? text_of(content) : ""));
  if (!path)
    return;
  // The check is made on the parsed path, the same string that is stored, and not on the raw text
  // of the element.
  if (third_party && !is_allowed_third_party_path(path.get())) {
    g_warning("Third-party applications must not have system paths listed:\n %s", path.get());
    return;
  }
  _kp_backup_locations_add_location(locations, path.get(), category, is_dir, is_auto,
                                    is_exclusion);
}

void read_file(KpBackupLocations *locations, const char *file, bool third_party)
{
  // Network access is off and the parser's own messages are suppressed, so a file that is missing
  // or not well-formed is passed over silently.
  kp::XmlDoc doc(xmlReadFile(file, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR |
                                            XML_PARSE_NOWARNING));
  if (!doc)
    return;
  const xmlNode *root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || !kp::xml_is_element(root, "backup-configuration"))
    return;
  // Takes the first "locations" child of the root; a second one in the same file is not read.
  const xmlNode *list = root->children;
  while (list != nullptr && !kp::xml_is_element(list, "locations"))
    list = list->next;
  if (list == nullptr)
    return;
  for (const xmlNode *node = list->children; node != nullptr; node = node->next) {
    if (kp::xml_is_element(node, "location") || kp::xml_is_element(node, "exclusion"))
      add_element(locations, node, third_party);
  }
}

void read_directory(KpBackupLocations *locations, const char *dir, bool third_party)
{
  g_return_if_fail(dir != NULL);
  g_return_if_fail(dir[0] == '/');

  // The conversion can fail even for an absolute path, hence the warning instead of an assertion.
  kp::CharPtr uri(g_filename_to_uri(dir, nullptr, nullptr));
  if (!uri) {
    g_warning("Invalid config path: %s", dir);
    return;
  }
  kp::Ref<GFile> directory(g_file_new_for_uri(uri.get()));
  kp_vfs_utils_for_each_child(directory.get(), [&](GFileInfo *info) {
    const char *name = g_file_info_get_name(info);
    if (g_file_info_get_file_type(info) == G_FILE_TYPE_REGULAR &&
        g_str_has_suffix(name, ".conf")) {
      kp::CharPtr file(g_build_filename(dir, name, nullptr));
      read_file(locations, file.get(), third_party);
    }
    return true;
  });
}

// Calls visit for path itself (when with_self) and for each ancestor of path
// up to, not including, "/", nearest first, until visit returns true.
template <typename Visit>
bool walk_ancestors(const char *path, bool with_self, Visit visit)
{
  // For "/a/b/c" the visits are "/a/b/c" (with_self), "/a/b" and "/a"; the next slash is at index
  // 0 and ends the walk. A path with a trailing slash, "/a/b/", has "/a/b" as its first ancestor.
  std::string current = path;
  if (with_self && visit(current))
    return true;
  for (;;) {
    size_t slash = current.rfind('/');
    if (slash == std::string::npos || slash == 0)
      return false;
    current.resize(slash);
    if (visit(current))
      return true;
  }
}

gint compare_strings(gconstpointer a, gconstpointer b)
{
  return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

void free_string_list(GList *list)
{
  g_list_free_full(list, g_free);
}

char *exclusion_pattern(const Entry *entry)
{
  if (!entry->is_dir || g_str_has_suffix(entry->path, "/*"))
    return g_strdup(entry->path);
  if (g_str_has_suffix(entry->path, "/"))
    return g_strconcat(entry->path, "*", nullptr);
  return g_strconcat(entry->path, "/*", nullptr);
}

}  // namespace

// Maps a path to its Entry. The table owns a copy of the key of its own, apart from the path
// inside the entry.
struct _KpBackupLocations {
  GHashTable *entries;
};

// NULL before initialisation and after shutdown, which makes a new initialisation possible.
static KpBackupLocations *the_locations = nullptr;

// Refuses a second call while a table exists, so that pointers already handed out stay valid.
gboolean _kp_backup_locations_init_empty(void)
{
  if (the_locations != nullptr) {
    g_warning("Locations already inited.");
    return FALSE;
  }
  the_locations = g_new0(KpBackupLocations, 1);
  the_locations->entries = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, entry_unref);
  return TRUE;
}

void kp_backup_locations_init(const char *config_dir)
{
  if (!_kp_backup_locations_init_empty())
    return;
  kp::CharPtr system_dir(
      g_build_filename(config_dir != nullptr ? config_dir : kDefaultConfigDir, kApplicationsDir,
                       nullptr));
  // The system files go first because the first entry for a path wins: an application that names
  // the same path again cannot change its category or flags.
  read_directory(the_locations, system_dir.get(), false);
  kp::CharPtr install_home(kp_utils_get_install_home());
  if (install_home) {
    kp::CharPtr install_dir(g_build_filename(install_home.get(), kInstallConfigDir, nullptr));
    read_directory(the_locations, install_dir.get(), true);
  }
  // Runs once both directories are read, so that an entry from one file can be found redundant
  // because of an entry from another.
  _kp_backup_locations_remove_redundancies(the_locations);
}

// The result is borrowed, and NULL before initialisation. The list function accepts NULL and gives
// an empty list; the other queries reject it.
KpBackupLocations *kp_backup_locations_get(void)
{
  return the_locations;
}

void kp_backup_locations_shutdown(void)
{
  if (the_locations == nullptr)
    return;
  g_hash_table_destroy(the_locations->entries);
  g_free(the_locations);
  the_locations = nullptr;
}

gboolean _kp_backup_locations_add_location(KpBackupLocations *locations, const char *path,
                                           KpCategory category, gboolean is_dir,
                                           gboolean is_auto, gboolean is_exclusion)
{
  g_return_val_if_fail(locations != NULL, FALSE);
  g_return_val_if_fail(path != NULL, FALSE);

  if (path[0] != '/') {
    g_warning("Path is not absolute: %s", path);
    return FALSE;
  }
  // A duplicate keeps the first entry and still returns TRUE; FALSE is for unusable arguments.
  // Keys are compared as exact strings, so "/a" and "/a/" are two entries here.
  if (g_hash_table_contains(locations->entries, path)) {
    g_warning("Got duplicate path in configuration:\n%s", path);
    return TRUE;
  }
  Entry *entry = g_new0(Entry, 1);
  entry->ref_count = 1;
  entry->path = g_strdup(path);
  entry->category = category;
  entry->is_dir = is_dir;
  entry->is_auto = is_auto;
  entry->is_exclusion = is_exclusion;
  g_hash_table_insert(locations->entries, g_strdup(path), entry);
  return TRUE;
}

// The order of the entries does not matter: with "/a", "/a/b" and "/a/b/c" all of one kind, "/a/b"
// may go first, and the walk from "/a/b/c" still reaches "/a".
void _kp_backup_locations_remove_redundancies(KpBackupLocations *locations)
{
  g_return_if_fail(locations != NULL);

  // The loop removes entries from the table, which must not happen during a hash table iteration,
  // so it works on a list. The extra references keep each entry and its path alive after removal,
  // until the list is freed.
  GList *snapshot = g_hash_table_get_values(locations->entries);
  for (GList *l = snapshot; l != nullptr; l = l->next)
    entry_ref(static_cast<Entry *>(l->data));
  for (GList *l = snapshot; l != nullptr; l = l->next) {
    Entry *entry = static_cast<Entry *>(l->data);
    if (g_hash_table_lookup(locations->entries, entry->path) != entry)
      continue;
    bool covered = walk_ancestors(entry->path, false, [&](const std::string &ancestor) {
      auto *other = static_cast<Entry *>(g_hash_table_lookup(locations->entries, ancestor.c_str()));
      // A location is made redundant by a location and an exclusion by an exclusion; an exclusion
      // below a location has to stay, as it takes something away from it.
      return other != nullptr && other->is_exclusion == entry->is_exclusion;
    });
    if (!covered)
      continue;
    // Removing an auto entry would lose its flag for the auto-restore lookup. Hiding it keeps the
    // flag while the lists leave the path to its ancestor.
    if (entry->is_auto)
      entry->hidden = TRUE;
    else
      g_hash_table_remove(locations->entries, entry->path);
  }
  g_list_free_full(snapshot, entry_unref);
}

// Locations come back as file URIs but exclusions as plain path patterns. The caller owns the list
// and its strings; a path that does not convert to a URI is left out.
GList *kp_backup_locations_get_uris(KpBackupLocations *locations, KpCategory categories,
                                    gboolean exclusions)
{
  if (locations == nullptr)
    return nullptr;
  GList *result = nullptr;
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init(&iter, locations->entries);
  while (g_hash_table_iter_next(&iter, nullptr, &value)) {
    const Entry *entry = static_cast<const Entry *>(value);
    // Comparing both sides with FALSE first makes any non-zero gboolean count as TRUE.
    if (entry->hidden || !(entry->category & categories) ||
        (entry->is_exclusion != FALSE) != (exclusions != FALSE))
      continue;
    char *text = entry->is_exclusion ? exclusion_pattern(entry)
                                     : g_filename_to_uri(entry->path, nullptr, nullptr);
    if (text != nullptr)
      result = g_list_prepend(result, text);
  }
  // Hash table order is arbitrary; sorting gives the same list for the same entries.
  return g_list_sort(result, compare_strings);
}

gboolean kp_backup_locations_is_auto_restore(KpBackupLocations *locations, const char *path)
{
  g_return_val_if_fail(locations != NULL, FALSE);
  g_return_val_if_fail(path != NULL, FALSE);

  // The walk goes on past entries that are not auto, so one auto entry at any level above the path
  // is enough. Hidden entries count too.
  return walk_ancestors(path, true, [&](const std::string &candidate) {
    auto *entry = static_cast<Entry *>(g_hash_table_lookup(locations->entries, candidate.c_str()));
    return entry != nullptr && entry->is_auto;
  });
}

gboolean kp_backup_locations_is_included(KpBackupLocations *locations, const char *path)
{
  g_return_val_if_fail(locations != NULL, FALSE);
  g_return_val_if_fail(path != NULL, FALSE);

  return walk_ancestors(path, true, [&](const std::string &candidate) {
    return g_hash_table_contains(locations->entries, candidate.c_str()) != FALSE;
  });
}

void kp_backup_locations_count_data(KpBackupLocations *locations, KpCategory categories,
                                    gint *num_files, guint64 *size)
{
  g_return_if_fail(locations != NULL);
  g_return_if_fail(num_files != NULL);
  g_return_if_fail(size != NULL);
  // The full variant requires a place for this value, which is dropped here.
  guint64 path_bytes = 0;
  kp_backup_locations_count_data_full(locations, categories, num_files, size, &path_bytes);
}

// Counts the locations, subtracts the exclusions, then counts the settings directory. A number of
// files above G_MAXINT is reported as G_MAXINT, since the out parameter is a signed int.
void kp_backup_locations_count_data_full(KpBackupLocations *locations, KpCategory categories,
                                         gint *num_files, guint64 *size, guint64 *path_bytes)
{
  g_return_if_fail(locations != NULL);
  g_return_if_fail(num_files != NULL);
  g_return_if_fail(size != NULL);
  g_return_if_fail(path_bytes != NULL);

  KpVfsUtilsCount counted;
  GList *paths = kp_backup_locations_get_uris(locations, categories, FALSE);
  kp_vfs_utils_count(paths, counted);
  free_string_list(paths);

  // Only single excluded files that exist count here; an excluded file outside
  // every location must not drive the totals below zero.
  KpVfsUtilsCount excluded;
  GList *patterns = kp_backup_locations_get_uris(locations, categories, TRUE);
  kp_vfs_utils_count(patterns, excluded);
  free_string_list(patterns);
  // Each total is held at 0 on its own: 10 files less 3 excluded give 7, while 2 less 3 give 0
  // instead of wrapping around or going negative.
  counted.files = excluded.files < counted.files ? counted.files - excluded.files : 0;
  counted.bytes = excluded.bytes < counted.bytes ? counted.bytes - excluded.bytes : 0;
  counted.path_bytes =
      excluded.path_bytes < counted.path_bytes ? counted.path_bytes - excluded.path_bytes : 0;

  KpConfig *config = kp_config_get();
  // This directory comes from the configuration, not from the table, and is counted after the
  // subtraction so that exclusions do not reduce it.
  GFile *gconf_dir = (categories & KP_CATEGORY_SETTINGS) && config != nullptr
                         ? kp_config_get_gconf_dir(config)
                         : nullptr;
  if (gconf_dir != nullptr) {
    kp::CharPtr uri(g_file_get_uri(gconf_dir));
    // A one-element list on the stack that borrows the URI; it must not go to free_string_list,
    // which would free both.
    GList one = {uri.get(), nullptr, nullptr};
    kp_vfs_utils_count(&one, counted);
  }

  *num_files = counted.files > G_MAXINT ? G_MAXINT : static_cast<gint>(counted.files);
  *size = counted.bytes;
  *path_bytes = counted.path_bytes;
}

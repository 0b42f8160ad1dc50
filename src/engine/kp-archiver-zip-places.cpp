/*
 * Decides, for one category, where a restore may write. The constructor turns the category's
 * backup locations, fixed extra directories and the helper's table into lists of trimmed path
 * strings, and notes the cards' backups directories both by path and by device and inode. The
 * archive walk then asks where() about each child path before acting on it, and is_refused() about
 * a directory once it is open. The lists are filled only during construction, so answers follow
 * the locations and mounts as they stood then.
 */
#include "kp-archiver-zip-places.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "kp-holders.h"
#include "kp-user-files.h"

namespace kp::restore {

namespace {

constexpr const char *kBookmarksDir = "/usr/share/vesk-bookmarks";
constexpr const char *kSystemFiles[] = {"/etc/vesk-af-init/locale", "/etc/bluetooth/name",
                                        "/etc/localtime"};
constexpr const char *kSystemDirs[] = {"/var/lib/bluetooth",
                                       "/var/lib/keltor-application-manager"};
constexpr const char *kCardVariables[] = {"MMC_MOUNTPOINT", "INTERNAL_MMC_MOUNTPOINT"};

// The categories that documents are sorted into by their type.
constexpr KpCategory kDocumentCategories = KP_CATEGORY_EMAILS | KP_CATEGORY_CONTACTS |
                                           KP_CATEGORY_DOCUMENTS | KP_CATEGORY_MEDIA |
                                           KP_CATEGORY_BOOKMARKS | KP_CATEGORY_OTHER;

// A path without a trailing '/', "" for the root.
std::string trimmed(const char *path)
{
  std::string p(path);
  // "/media/card//" becomes "/media/card" and "/" becomes "", the form in which the comparisons
  // below expect both of their arguments.
  while (!p.empty() && p.back() == '/')
    p.pop_back();
  return p;
}

// Whether path is dir or lies below it ("" is the root, which holds all).
bool at_or_below(const std::string &path, const std::string &dir)
{
  // The character after the prefix must be a slash: with dir "/a/b", "/a/b/c" passes, but "/a/bc"
  // has 'c' at index 4 and does not.
  return dir.empty() || path == dir ||
         (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
          path[dir.size()] == '/');
}

bool strictly_below(const std::string &path, const std::string &dir)
{
  return path != dir && at_or_below(path, dir);
}

void add_file(std::vector<std::string> &places, GFile *file)
{
  kp::CharPtr path(file != nullptr ? g_file_get_path(file) : nullptr);
  if (path)
    places.push_back(trimmed(path.get()));
}

}  // namespace

// The category is compared whole, so pass a single category, not a mask of several.
bool is_helper_destination(KpCategory category, const char *path)
{
  std::string p = trimmed(path);
  if (category == KP_CATEGORY_BOOKMARKS)
    return strictly_below(p, kBookmarksDir);
  if (category != KP_CATEGORY_SETTINGS && category != KP_CATEGORY_APPLICATIONS)
    return false;
  for (const char *file : kSystemFiles)
    if (p == file)
      return true;
  for (const char *dir : kSystemDirs)
    if (strictly_below(p, dir))
      return true;
  return false;
}

Places::Places(KpBackupLocations *locations, KpCategory category, GFile *gconf_dir)
{
  GList *uris = kp_backup_locations_get_uris(locations, category, FALSE);
  for (GList *l = uris; l != nullptr; l = l->next) {
    kp::CharPtr path(g_filename_from_uri(static_cast<const char *>(l->data), nullptr, nullptr));
    // A location whose URI gives no local filename adds no place.
    if (path)
      inside_.push_back(trimmed(path.get()));
  }
  g_list_free_full(uris, g_free);
  if ((category & kDocumentCategories) != 0) {
    kp::Ref<GFile> documents(kp_user_files_get_documents_dir());
    add_file(inside_, documents.get());
  }
  if (category == KP_CATEGORY_SETTINGS)
    add_file(inside_, gconf_dir);

  if (category == KP_CATEGORY_BOOKMARKS)
    helper_dirs_.emplace_back(kBookmarksDir);
  if (category == KP_CATEGORY_SETTINGS || category == KP_CATEGORY_APPLICATIONS) {
    helper_files_.assign(std::begin(kSystemFiles), std::end(kSystemFiles));
    helper_dirs_.assign(std::begin(kSystemDirs), std::end(kSystemDirs));
  }

  // The cards' backups directories, by path as the device names the cards
  // and by identity, whatever path reaches them.
  for (const char *variable : kCardVariables) {
    const char *card = g_getenv(variable);
    // A relative value is skipped, since canonicalizing it would resolve it against the current
    // directory.
    if (card == nullptr || !g_path_is_absolute(card))
      continue;
    kp::CharPtr backups(g_build_filename(card, "backups", nullptr));
    // This removes "." and ".." but resolves no symbolic links, which is why the identity is noted
    // as well.
    kp::CharPtr canonical(g_canonicalize_filename(backups.get(), nullptr));
    refused_.push_back(trimmed(canonical.get()));
    struct stat st;
    if (::stat(backups.get(), &st) == 0)
      refused_ids_.emplace_back(st.st_dev, st.st_ino);
  }
}

// The order of the checks matters: a refused path stays OUTSIDE even within a place, and ABOVE
// comes last with the arguments swapped, asking whether a place lies below the path. For settings,
// "/etc" is thus at least ABOVE, through "/etc/localtime". The path is not trimmed here, so it
// must come without a trailing slash.
Where Places::where(const std::string &path) const
{
  for (const std::string &refused : refused_)
    if (at_or_below(path, refused))
      return Where::OUTSIDE;
  for (const std::string &file : helper_files_)
    if (path == file)
      return Where::HELPER;
  for (const std::string &dir : helper_dirs_)
    if (strictly_below(path, dir))
      return Where::HELPER;
  for (const std::string &place : inside_)
    if (at_or_below(path, place))
      return Where::INSIDE;
  // A helper's directory itself is passed through too: the helper makes
  // what it needs below it.
  for (const auto *list : {&inside_, &helper_files_, &helper_dirs_})
    for (const std::string &place : *list)
      if (at_or_below(place, path))
        return Where::ABOVE;
  return Where::OUTSIDE;
}

bool Places::is_refused(int fd) const
{
  struct stat st;
  if (refused_ids_.empty() || ::fstat(fd, &st) != 0)
    return false;
  // Inode numbers are unique only within one file system, so the device must match too.
  for (const auto &[dev, ino] : refused_ids_)
    if (st.st_dev == dev && st.st_ino == ino)
      return true;
  return false;
}

}  // namespace kp::restore

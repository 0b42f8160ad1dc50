/*
 * Keeps a set of normalised paths and tells, for a path met on a walk, whether it is chosen or
 * leads to a chosen one. Adding a path updates the list, the map from path to position and the set
 * of folders above together, and the queries rely on the three agreeing. Matching climbs from the
 * given path towards "/" with one hash lookup per level, so its cost follows the depth of the
 * path, not the number chosen.
 */
#include "kp-restore-selection.h"

#include <atomic>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kp-holders.h"
#include "kp-vfs-utils.h"

struct _KpRestoreSelection {
  std::atomic<int> refs{1};
  std::vector<std::string> paths;
  std::unordered_map<std::string, guint> index;
  // Every folder above a path: the walk passes through them.
  std::unordered_set<std::string> above;
};

namespace {

// The folder that holds the path; "/" for a path just below the root. The
// path is a normalised one other than "/".
std::string_view parent_of(std::string_view path)
{
  size_t slash = path.rfind('/');
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

}  // namespace

KpRestoreSelection *kp_restore_selection_new(void) { return new KpRestoreSelection; }

KpRestoreSelection *kp_restore_selection_ref(KpRestoreSelection *selection)
{
  g_return_val_if_fail(selection != NULL, NULL);
  selection->refs.fetch_add(1);
  return selection;
}

void kp_restore_selection_unref(KpRestoreSelection *selection)
{
  if (selection != nullptr && selection->refs.fetch_sub(1) == 1)
    delete selection;
}

char *kp_restore_selection_normalise(const char *path)
{
  g_return_val_if_fail(path != NULL, NULL);
  kp::CharPtr cwd(path[0] != '/' ? g_get_current_dir() : nullptr);
  return g_strdup(kp_vfs_utils_link_destination(cwd ? cwd.get() : "/", path).c_str());
}

guint kp_restore_selection_add(KpRestoreSelection *selection, const char *path)
{
  g_return_val_if_fail(selection != NULL, 0);
  g_return_val_if_fail(path != NULL, 0);
  kp::CharPtr normal(kp_restore_selection_normalise(path));
  std::string key(normal.get());
  // The size is taken before the push below, so the mapped number is the position the path gets
  // there. A duplicate leaves the map as it was and gives back the earlier position.
  auto [at, added] = selection->index.emplace(key, static_cast<guint>(selection->paths.size()));
  if (!added)
    return at->second;
  selection->paths.push_back(key);
  // "/a/b/c" records "/a/b", "/a" and "/". A folder already in the set had its own parents added
  // with it, so the climb can stop there.
  for (std::string_view dir = key; dir != "/";) {
    dir = parent_of(dir);
    if (!selection->above.emplace(dir).second)
      break;
  }
  return at->second;
}

guint kp_restore_selection_get_n_paths(const KpRestoreSelection *selection)
{
  g_return_val_if_fail(selection != NULL, 0);
  return static_cast<guint>(selection->paths.size());
}

const char *kp_restore_selection_get_path(const KpRestoreSelection *selection, guint index)
{
  g_return_val_if_fail(selection != NULL, NULL);
  return index < selection->paths.size() ? selection->paths[index].c_str() : nullptr;
}

gboolean kp_restore_selection_match(const KpRestoreSelection *selection, const char *path,
                                    gboolean *found)
{
  g_return_val_if_fail(selection != NULL, FALSE);
  g_return_val_if_fail(path != NULL, FALSE);
  gboolean matched = FALSE;
  std::string key(path);
  for (;;) {
    auto at = selection->index.find(key);
    if (at != selection->index.end()) {
      matched = TRUE;
      // Without found the first hit settles it. With found the climb goes on, since chosen paths
      // may nest: "/a" and "/a/b" both hold "/a/b/c". Entries are only ever set to TRUE, so the
      // caller clears the array beforehand.
      if (found == nullptr)
        return TRUE;
      found[at->second] = TRUE;
    }
    if (key == "/" || key.empty())
      return matched;
    key.resize(parent_of(key).size());
  }
}

gboolean kp_restore_selection_leads_into(const KpRestoreSelection *selection, const char *path)
{
  g_return_val_if_fail(selection != NULL, FALSE);
  g_return_val_if_fail(path != NULL, FALSE);
  return selection->above.count(path) != 0 || kp_restore_selection_match(selection, path, nullptr);
}

gboolean kp_restore_selection_path_is_within(const char *path, const char *within)
{
  g_return_val_if_fail(path != NULL && within != NULL, FALSE);
  std::string_view p(path), w(within);
  if (w == "/")
    return p.size() > 0 && p[0] == '/';
  // The byte after the prefix must be a slash, or "/a/bc" would count as within "/a/b".
  return p.substr(0, w.size()) == w && (p.size() == w.size() || p[w.size()] == '/');
}

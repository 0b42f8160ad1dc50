// One scan of the user's documents directory ($MYDOCSDIR), the files sorted
// into categories by MIME type. Built in the UI thread, then only read (also
// by the archiver's worker thread), so it needs no lock.
#pragma once

#include "kp-category.h"
#include "kp-file-entry.h"

#include <glib.h>

G_BEGIN_DECLS

// Arrays indexed by kp_category_to_index. For each index, counts holds the
// length of the list and sizes the sum of its files' sizes; a category
// outside the set asked for has an empty list, 0 and 0. The lists hold the
// entries in the order found (compact: the documents may number a hundred
// thousand): files, links within the documents (by their name's type) and
// empty folders (with the documents); entries are given newest found first.
typedef struct _KpUserFiles KpUserFiles;
struct _KpUserFiles {
  kp::FileList lists[KP_CATEGORY_COUNT];
  guint64 sizes[KP_CATEGORY_COUNT] = {};
  int counts[KP_CATEGORY_COUNT] = {};
  // The lengths of the files' paths summed (what their names take in an archive).
  guint64 path_bytes[KP_CATEGORY_COUNT] = {};
  // Paths (char *) in the documents that the scan met but could not take:
  // special files, directories it could not open, entries it could not read,
  // whatever their category. Each is logged.
  GSList *left_out = nullptr;
};

// The documents directory ($MYDOCSDIR, a path or a URI, or the default),
// new; NULL (logged) when it is no valid location.
GFile *kp_user_files_get_documents_dir(void);
// Never NULL.
KpUserFiles *kp_user_files_new(KpCategory categories);
guint64 kp_user_files_get_size(const KpUserFiles *files, KpCategory categories);
int kp_user_files_get_num_files(const KpUserFiles *files, KpCategory categories);
guint64 kp_user_files_get_path_bytes(const KpUserFiles *files, KpCategory categories);
// New list of new entries for one category's files (links and empty
// folders, by their type, too), newest found first, with their type, name,
// size, mode, time, MIME type and a link's target; free it with
// kp_file_entry_free_list.
GSList *kp_user_files_get_file_entries(const KpUserFiles *files, KpCategory category);
void kp_user_files_free(KpUserFiles *files);

G_END_DECLS

// Appends one category's files to list, newest found first (the order of
// kp_user_files_get_file_entries).
void kp_user_files_list_files(const KpUserFiles *files, KpCategory category, kp::FileList &list);

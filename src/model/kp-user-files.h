// One scan of the user's documents directory ($MYDOCSDIR), the files sorted
// into categories by MIME type. Built in the UI thread, then only read (also
// by the archiver's worker thread), so it needs no lock.
#pragma once

#include "kp-category.h"
#include "kp-file-entry.h"

#include <glib.h>

G_BEGIN_DECLS

// Arrays indexed by kp_category_to_index. For each index, counts holds the
// length of entries and sizes the sum of its files' sizes; a category outside
// the set asked for has an empty list, 0 and 0.
typedef struct _KpUserFiles KpUserFiles;
struct _KpUserFiles {
  GSList *entries[KP_CATEGORY_COUNT];  // KpFileEntry, newest found first
  guint64 sizes[KP_CATEGORY_COUNT];
  int counts[KP_CATEGORY_COUNT];
};

// Never NULL.
KpUserFiles *kp_user_files_new(KpCategory categories);
guint64 kp_user_files_get_size(const KpUserFiles *files, KpCategory categories);
int kp_user_files_get_num_files(const KpUserFiles *files, KpCategory categories);
// New list of duplicates of one category's entries, in stored order; free it
// with kp_file_entry_free_list.
GSList *kp_user_files_get_file_entries(const KpUserFiles *files, KpCategory category);
void kp_user_files_free(KpUserFiles *files);

G_END_DECLS

// Appends one category's files to list, in stored order (the order of
// kp_user_files_get_file_entries).
void kp_user_files_list_files(const KpUserFiles *files, KpCategory category, kp::FileList &list);

// One file's location with the file information read for it. Lists of entries
// (GSList, owning their entries) are what the archive writer walks.
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

// A plain record, not reference counted. Duplicates share the GFile and the
// GFileInfo (one more reference each); nobody changes the information after
// the entry is made.
typedef struct _KpFileEntry KpFileEntry;
struct _KpFileEntry {
  GFile *uri;
  GFileInfo *file_info;
};

KpFileEntry *kp_file_entry_new(GFile *uri, GFileInfo *file_info);
KpFileEntry *kp_file_entry_dup(const KpFileEntry *entry);
void kp_file_entry_free(KpFileEntry *entry);
void kp_file_entry_free_list(GSList *list);
GFile *kp_file_entry_get_uri(const KpFileEntry *entry);
GFileInfo *kp_file_entry_get_file_info(const KpFileEntry *entry);
// Debugging aid: " <directory>/<name> (<MIME type>)" on standard output.
void kp_file_entry_print(const KpFileEntry *entry);

G_END_DECLS

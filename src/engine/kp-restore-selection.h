// The files and folders a restore is limited to: paths as they are restored
// on the device, each meaning a file or everything below a folder. The front
// ends fill it; the restore's walk asks it which entries and folders it
// wants. Paths are bytes, as the file system has them.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

typedef struct _KpRestoreSelection KpRestoreSelection;

// Empty; atomically counted, so that a worker thread may hold it. It is not
// to be changed once a restore has been given it.
KpRestoreSelection *kp_restore_selection_new(void);
KpRestoreSelection *kp_restore_selection_ref(KpRestoreSelection *selection);
void kp_restore_selection_unref(KpRestoreSelection *selection);

// The path as the selection keeps it: absolute (a relative one is taken from
// the current directory), without "." and ".." parts and without repeated or
// trailing slashes ("/" stays "/"). Free with g_free.
char *kp_restore_selection_normalise(const char *path);
// Adds the normalised path (a path given twice counts once); its index.
guint kp_restore_selection_add(KpRestoreSelection *selection, const char *path);
guint kp_restore_selection_get_n_paths(const KpRestoreSelection *selection);
// The normalised path of that index, borrowed; NULL past the end.
const char *kp_restore_selection_get_path(const KpRestoreSelection *selection, guint index);

// Whether the file (a normalised path) is one of the paths or lies below
// one. found, when not NULL, is an array of kp_restore_selection_get_n_paths
// booleans: each path that holds the file gets TRUE.
gboolean kp_restore_selection_match(const KpRestoreSelection *selection, const char *path,
                                    gboolean *found);
// Whether the walk needs to enter the folder (a normalised path): it is one
// of the paths, lies below one, or holds one.
gboolean kp_restore_selection_leads_into(const KpRestoreSelection *selection, const char *path);

// Whether path (normalised) is within (normalised): the same path, or below it.
gboolean kp_restore_selection_path_is_within(const char *path, const char *within);

G_END_DECLS

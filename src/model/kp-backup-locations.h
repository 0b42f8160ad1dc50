// The process-wide table of backup locations: which paths, and which
// exclusion patterns, make up each category. It is read once at start-up from
// the location files ("*.conf") in "<config dir>/applications" (the system's)
// and "<install home>/etc/vesk-backup/applications" (installed applications',
// which may name only paths below the home directory or the install home).
#pragma once

#include <glib.h>

#include "kp-category.h"

G_BEGIN_DECLS

typedef struct _KpBackupLocations KpBackupLocations;

// config_dir NULL means "/etc/vesk-backup".
void kp_backup_locations_init(const char *config_dir);
KpBackupLocations *kp_backup_locations_get(void);
void kp_backup_locations_shutdown(void);

// A new sorted GList of new strings for the visible entries of the set: with
// exclusions FALSE the locations as "file://" URIs, with TRUE the exclusion
// patterns as plain paths ("<dir>/*" for a directory).
GList *kp_backup_locations_get_uris(KpBackupLocations *locations, KpCategory categories,
                                    gboolean exclusions);
// Whether a restored file at path (a local path) may replace a newer one
// without asking: it is, or lies below, an entry marked auto.
gboolean kp_backup_locations_is_auto_restore(KpBackupLocations *locations, const char *path);
// Whether path or one of its ancestors (not "/") is an entry of any kind.
gboolean kp_backup_locations_is_included(KpBackupLocations *locations, const char *path);
// The files and bytes a backup of the set will hold, the configuration
// database directory included for settings.
void kp_backup_locations_count_data(KpBackupLocations *locations, KpCategory categories,
                                    gint *num_files, guint64 *size);
// The same, and the lengths of the files' paths summed (what their names take
// in the archives).
void kp_backup_locations_count_data_full(KpBackupLocations *locations, KpCategory categories,
                                         gint *num_files, guint64 *size, guint64 *path_bytes);

// Steps of kp_backup_locations_init.
gboolean _kp_backup_locations_init_empty(void);
gboolean _kp_backup_locations_add_location(KpBackupLocations *locations, const char *path,
                                           KpCategory category, gboolean is_dir,
                                           gboolean is_auto, gboolean is_exclusion);
void _kp_backup_locations_remove_redundancies(KpBackupLocations *locations);

G_END_DECLS

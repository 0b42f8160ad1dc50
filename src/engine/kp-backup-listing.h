// What a backup holds, file by file, read from the central directories of its
// category archives (through the decrypting stream of a protected backup)
// without extracting anything: for each file its category, the path it is
// restored to, its size, time and mode. An archive that cannot be read whole
// gives what the restore can give back of it (read as the restore reads it:
// from its local headers when its directory is lost), and its category is
// marked damaged.
#pragma once

#include <glib.h>

#include "kp-backup-info.h"
#include "kp-category.h"

G_BEGIN_DECLS

typedef struct _KpBackupListing KpBackupListing;

typedef struct {
  const char *path;  // absolute, as restored; bytes, as the archive holds them
  guint64 size;
  gint64 mtime;      // seconds since the epoch; -1 when the archive does not tell
  guint32 mode;      // permission bits
  KpCategory category;
} KpBackupListingFile;

// The files of the categories (those the backup holds among them), read
// now. NULL with the error set when nothing can be listed:
// KP_ERROR_RESTORE_WRONG_PASSWORD when the backup is protected and the
// password (NULL: none given) does not open it, KP_ERROR_RESTORE_CARD_REMOVED
// when its directory is gone.
KpBackupListing *kp_backup_listing_new(KpBackupInfo *info, KpCategory categories,
                                       const char *password, GError **error);
void kp_backup_listing_free(KpBackupListing *listing);

// The files in category index order, within a category by path, where a
// folder's files follow one another with those of its folders: "/" sorts
// before any other byte.
guint kp_backup_listing_get_n_files(const KpBackupListing *listing);
const KpBackupListingFile *kp_backup_listing_get_file(const KpBackupListing *listing, guint index);
// The files of the category that lie at or below the normalised path
// (kp_restore_selection_normalise; "/" for all): indexes first to end.
void kp_backup_listing_find(const KpBackupListing *listing, KpCategory category,
                            const char *path, guint *first, guint *end);

// The categories whose archives could not be read whole (missing, not
// decrypting whole, without their directory, with damaged entries): what is
// listed of them is what could be read. The detail is an English diagnostic
// ("" for others).
KpCategory kp_backup_listing_get_damaged(const KpBackupListing *listing);
const char *kp_backup_listing_get_damage(const KpBackupListing *listing, KpCategory category);

// How the listing orders two paths (strcmp-like).
int kp_backup_listing_compare_paths(const char *a, const char *b);

G_END_DECLS

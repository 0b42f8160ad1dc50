// The zip archiver: writes a backup as one zip archive per category below
// "Root" (optionally through the encrypting stream) and restores it.
#pragma once

#include "kp-archiver.h"
#include "kp-backup-info.h"
#include "kp-restore-selection.h"
#include "kp-user-files.h"

G_BEGIN_DECLS

#define KP_TYPE_ARCHIVER_ZIP (kp_archiver_zip_get_type())
#define KP_ARCHIVER_ZIP(o) (G_TYPE_CHECK_INSTANCE_CAST((o), KP_TYPE_ARCHIVER_ZIP, KpArchiverZip))
#define KP_IS_ARCHIVER_ZIP(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), KP_TYPE_ARCHIVER_ZIP))

typedef struct _KpArchiverZip KpArchiverZip;
typedef struct _KpArchiverZipClass KpArchiverZipClass;
typedef struct _KpArchiverZipPrivate KpArchiverZipPrivate;

struct _KpArchiverZip {
  KpArchiver parent;
  KpArchiverZipPrivate *priv;
};

struct _KpArchiverZipClass {
  KpArchiverClass parent_class;
};

GType kp_archiver_zip_get_type(void);

KpArchiver *kp_archiver_zip_new_backup(KpBackupInfo *backup_info, KpUserFiles *user_files,
                                       int total_files, guint64 total_size,
                                       const char *password);
// The wait at the start of a backup in which a cancel writes nothing
// (KP_BACKEND_DEFAULT_BACKUP_WAIT_MS unless set); set it before the pack
// thread starts.
void kp_archiver_zip_set_start_wait(KpArchiverZip *archiver, guint milliseconds);
// How a backup replaces an existing backup of the same name: by default the
// new one is written beside it and swapped in once complete, so that any
// failure or cancel leaves the old one as it was; in place (when the card
// has room only with the old one's space) the old one is removed once
// writing starts. Set it before the pack thread starts.
void kp_archiver_zip_set_replace_in_place(KpArchiverZip *archiver, gboolean in_place);
// After the thread's end: whether the old backup of the same name was
// removed before the new one was complete.
gboolean kp_archiver_zip_get_old_backup_removed(KpArchiverZip *archiver);
// The room that a backup takes on a card beyond the data itself is bounded
// with this margin too, as the design has always kept it.
#define KP_ARCHIVER_ZIP_SPACE_MARGIN 65536
// An upper bound of the room on a card that a backup takes, compressed or
// not: num_files files of size bytes in all, whose local paths take
// path_bytes, in one archive per category of the set, encrypted or not, on a
// file system that allocates in blocks of block_size bytes. Each file counts
// at its full size and what deflate may add to it, with its entry's headers,
// its name twice, its descriptor and its central-directory record; each
// archive with its end records, the cipher's vector and padding, and its
// last block; the metadata, the directory and the margin above.
guint64 kp_archiver_zip_get_space_bound(int num_files, guint64 size, guint64 path_bytes,
                                        KpCategory categories, gboolean is_protected,
                                        guint64 block_size);

// The room the backup was judged to need (kp_archiver_zip_get_space_bound);
// set it before the pack thread starts.
void kp_archiver_zip_set_space_needed(KpArchiverZip *archiver, guint64 needed);
// After the thread's end: whether the backup failed because the card ran
// out of room, with the free space measured then and what was still needed
// of the room set above (either out may be NULL).
gboolean kp_archiver_zip_get_ran_out(KpArchiverZip *archiver, guint64 *free_space,
                                     guint64 *needed);

KpArchiver *kp_archiver_zip_new_restore(KpBackupInfo *backup_info, KpCategory categories,
                                        const char *password);
// Limits a restore to the files and folders of the selection (a reference is
// taken); set it before the unpack thread starts.
void kp_archiver_zip_set_restore_selection(KpArchiverZip *archiver,
                                           KpRestoreSelection *selection);
// After the thread's end: the paths of the selection that none of the
// restored categories held (char *), in the selection's order. Never NULL.
GPtrArray *kp_archiver_zip_get_not_found(KpArchiverZip *archiver);

G_END_DECLS

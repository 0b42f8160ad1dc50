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

// Shared by the two halves of the zip archiver: kp-archiver-zip.cpp (the
// class and writing a backup) and kp-archiver-zip-restore.cpp (restoring).
#pragma once

#include <gio/gio.h>

#include "kp-archiver-zip.h"
#include "kp-backup-locations.h"
#include "kp-restore-transform.h"

#define KP_ARCHIVER_ZIP_BUFFER_SIZE 4096

struct _KpArchiverZipPrivate {
  KpBackupInfo *backup_info;
  KpBackupLocations *locations;
  KpUserFiles *user_files;
  GFile *gconf_dir;
  guint8 *buffer;
  KpCategory categories;
  KpCategory completed_categories;
  char *password;
  gboolean is_restore;
  guint start_wait_ms;
  // Backup only: how an existing backup of the same name is replaced, and
  // whether it was removed before the new one was complete.
  gboolean replace_in_place;
  gboolean old_backup_removed;
  // Backup only: the room the backup was judged to need, and when the card
  // ran out, the free space then and what was still needed.
  guint64 space_needed;
  gboolean writing;  // into the staging directory, which backup_info is now
  gboolean ran_out;
  guint64 ran_out_free;
  guint64 ran_out_needed;
  KpRestoreTransform *restore_transform;
  // Restore only: the files and folders it is limited to (NULL: all), and
  // the paths of it that the backup did not hold.
  KpRestoreSelection *selection;
  GPtrArray *not_found;
};

gpointer archiver_zip_pack_thread_func(gpointer archiver);
gpointer archiver_zip_unpack_thread_func(gpointer archiver);

// Checking a backup without restoring it: a worker thread reads each of its
// category archives in full the way a restore reads them (decrypting stream,
// zip reader, the length and CRC-32 of every entry), compares what they hold
// with the metadata and writes nothing. The backend runs it
// (kp_backend_start_check); its outcome is a KpCheckResult.
#pragma once

#include <glib-object.h>

#include "kp-archiver.h"
#include "kp-backup-info.h"
#include "kp-category.h"

G_BEGIN_DECLS

// What is wrong with one category's archive.
typedef enum {
  KP_CHECK_INTACT = 0,
  // The archive is missing or cannot be read.
  KP_CHECK_UNREADABLE = 1,
  // The protected archive does not decrypt to a well-formed stream.
  KP_CHECK_UNDECRYPTABLE = 2,
  // The zip directory cannot be read.
  KP_CHECK_NOT_AN_ARCHIVE = 3,
  // A file in it has no record, the wrong length or checksum, or unreadable data.
  KP_CHECK_DAMAGED_FILE = 4,
  // It holds another number or amount of files than the metadata tells.
  KP_CHECK_OTHER_FILES = 5,
} KpCheckProblem;

// The outcome of a check, per category of the backup. Made by the worker,
// read by the UI thread once the check has finished; atomically counted.
typedef struct _KpCheckResult KpCheckResult;

KpCheckResult *kp_check_result_ref(KpCheckResult *result);
void kp_check_result_unref(KpCheckResult *result);
// The categories whose archives were read to the end, intact or not.
KpCategory kp_check_result_get_checked(KpCheckResult *result);
KpCategory kp_check_result_get_damaged(KpCheckResult *result);
KpCheckProblem kp_check_result_get_problem(KpCheckResult *result, KpCategory category);
// An English diagnostic for the log and the command line ("" when intact).
const char *kp_check_result_get_detail(KpCheckResult *result, KpCategory category);
// The damaged file's path as the backup would restore it, for
// KP_CHECK_DAMAGED_FILE; NULL otherwise.
const char *kp_check_result_get_file(KpCheckResult *result, KpCategory category);

#define KP_TYPE_ARCHIVER_CHECK (kp_archiver_check_get_type())
#define KP_ARCHIVER_CHECK(o) \
  (G_TYPE_CHECK_INSTANCE_CAST((o), KP_TYPE_ARCHIVER_CHECK, KpArchiverCheck))
#define KP_IS_ARCHIVER_CHECK(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), KP_TYPE_ARCHIVER_CHECK))

typedef struct _KpArchiverCheck KpArchiverCheck;
typedef struct _KpArchiverCheckClass KpArchiverCheckClass;
typedef struct _KpArchiverCheckPrivate KpArchiverCheckPrivate;

struct _KpArchiverCheck {
  KpArchiver parent;
  KpArchiverCheckPrivate *priv;
};

struct _KpArchiverCheckClass {
  KpArchiverClass parent_class;
};

GType kp_archiver_check_get_type(void);

// A check of every category the backup holds; its thread is the archiver's
// unpack thread. The password (NULL for an unprotected backup) is copied.
// Progress counts the files and bytes read against the metadata's amounts;
// the end is a finished event, an error event (the card went), or, after a
// cancel, the backend's confirmation.
KpArchiver *kp_archiver_check_new(KpBackupInfo *info, const char *password);
// The outcome, with a new reference, once the finished event is out; NULL before.
KpCheckResult *kp_archiver_check_get_result(KpArchiverCheck *archiver);

G_END_DECLS

/*
 * Runs one backup, restore or check at a time, with the work done in an archiver's thread. Each
 * start function checks the state and the card, locks the backup, sets up the run and starts the
 * worker. The worker's events pass through one global queue, and an idle callback per event turns
 * them into signals in the UI thread. For a conflict the worker blocks until the UI's answer is
 * stored in a shared variable. A run ends in backend_reset, which releases the archiver and the
 * locks, while the results stay readable until the next run begins.
 */
#include "kp-backend.h"

#include "kp-archiver-check.h"
#include "kp-archiver-zip.h"
#include "kp-backup-locations.h"
#include "kp-error-utils.h"
#include "kp-holders.h"
#include "kp-log.h"
#include "kp-marshal.h"
#include "kp-target-manager.h"
#include "kp-utils-state.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace {

// Indexes into the array of signal ids below; N_SIGNALS must stay last, as it gives the array its
// size.
enum {
  SIGNAL_FINALIZING,
  SIGNAL_PROGRESS,
  SIGNAL_CONFLICT,
  SIGNAL_ERROR,
  SIGNAL_FINISHED,
  SIGNAL_CANCELLED,
  SIGNAL_CONFLICT_ABORTED,
  N_SIGNALS
};

guint signals[N_SIGNALS];

// The watchdog of a cancelled restore fires after 30 seconds. A clock that shows more than 300
// seconds by then must have been set forward, since the wait itself was far shorter.
constexpr guint kWatchdogPeriodMs = 30000;
constexpr time_t kWatchdogJumpSeconds = 300;

// There is one backend per process, which is why the queue and the conflict answer can be globals
// too.
KpBackend *g_instance = nullptr;
// Filled by the worker and emptied in the UI thread; it owns the events in it and frees those left
// over when it is destroyed.
GAsyncQueue *g_event_queue = nullptr;

// The conflict hand-over between the worker and the UI thread.
GMutex g_response_mutex;
// Signalled when g_response has been given a value other than KP_CONFLICT_RESPONSE_NONE.
GCond g_response_cond;
// Guarded by g_response_mutex. KP_CONFLICT_RESPONSE_NONE means that no answer is waiting to be
// fetched.
int g_response = KP_CONFLICT_RESPONSE_NONE;

}  // namespace

struct _KpBackendPrivate {
  KpTargetManager *target_manager;
  // Set only during a run. It holds a reference to this backend, so it must be released for the
  // backend to be freed.
  KpArchiver *archiver;
  KpTarget *target;
  KpBackupInfo *backup_info;
  KpBackupLocations *locations;
  int state;
  gboolean cancel_requested;
  // Set only while the "error" signal is being emitted; the reset that follows clears it.
  GError *error;
  guint watchdog_source;
  time_t watchdog_start;
  gboolean watchdog_retried;
  GTimer *timer;
  // Non-NULL only while kp_backend_cancel waits in its nested loop.
  GMainLoop *cancel_loop;
  guint64 processed_size;
  int processed_files;
  KpRestoreFailure *restore_failure;
  KpCategory written_categories;
  KpCheckResult *check_result;
  // These three lists are never NULL: each run starts with empty ones and may swap in the
  // archiver's own at its end.
  GPtrArray *left_out;
  GPtrArray *damaged;
  GPtrArray *not_found;
  KpRestoreTally tally;
  guint backup_wait_ms;
  // Set by the space check or its setter and kept from run to run, as are the wait, the automatic
  // flag and the space needed.
  gboolean replace_in_place;
  gboolean automatic;
  gboolean old_backup_removed;
  // The room that the space check judged the next backup to need, and when
  // the last one ran out of room, the free space then and what it still
  // needed.
  guint64 space_needed;
  gboolean ran_out;
  guint64 ran_out_free;
  guint64 ran_out_needed;
  // Hold the backup directory's lock and (for a backup) its staging
  // directory's for the whole run, -1 when idle.
  int lock_fd;
  int staging_lock_fd;
};

G_DEFINE_TYPE_WITH_PRIVATE(KpBackend, kp_backend, G_TYPE_OBJECT)

static void backend_reset(KpBackend *backend)
{
  // Ends a run and makes the backend idle. It leaves the counts, the lists, the failure and the
  // check result alone, since the UI reads them after the run; begin_operation clears them.
  KpBackendPrivate *priv = backend->priv;
  priv->cancel_requested = FALSE;
  g_clear_error(&priv->error);
  if (priv->watchdog_source != 0) {
    g_source_remove(priv->watchdog_source);
    priv->watchdog_source = 0;
  }
  // This must come before the archiver is released and the state is changed. The state also makes
  // the cast valid, as only a check uses another type of archiver. Because the values are fetched
  // here, their getters give them only after the handlers of "finished" or "error" have returned.
  if (priv->archiver != nullptr && priv->state == KP_BACKEND_STATE_BACKUP) {
    auto *zip = KP_ARCHIVER_ZIP(priv->archiver);
    priv->old_backup_removed = kp_archiver_zip_get_old_backup_removed(zip);
    priv->ran_out = kp_archiver_zip_get_ran_out(zip, &priv->ran_out_free, &priv->ran_out_needed);
  }
  g_clear_object(&priv->archiver);
  g_clear_object(&priv->target);
  g_clear_pointer(&priv->backup_info, kp_backup_info_unref);
  priv->state = KP_BACKEND_STATE_IDLE;
  // Closing the descriptors gives up the locks; -1 marks them as no longer held, so a second reset
  // closes nothing.
  for (int *fd : {&priv->lock_fd, &priv->staging_lock_fd}) {
    if (*fd >= 0)
      close(*fd);
    *fd = -1;
  }
}

static void kp_backend_finalize(GObject *object)
{
  KpBackend *backend = KP_BACKEND(object);
  KpBackendPrivate *priv = backend->priv;
  if (priv->state != KP_BACKEND_STATE_IDLE)
    kp_log_error("Finalizing backend when not ready.");
  // Releases whatever a run still holds; after that only the results and the globals are left to
  // free.
  backend_reset(backend);
  g_clear_pointer(&priv->restore_failure, kp_restore_failure_unref);
  g_clear_pointer(&priv->check_result, kp_check_result_unref);
  g_ptr_array_unref(priv->left_out);
  g_ptr_array_unref(priv->damaged);
  g_ptr_array_unref(priv->not_found);
  g_timer_destroy(priv->timer);
  g_clear_pointer(&g_event_queue, g_async_queue_unref);
  if (g_instance == backend)
    g_instance = nullptr;
  G_OBJECT_CLASS(kp_backend_parent_class)->finalize(object);
}

static void kp_backend_class_init(KpBackendClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->finalize = kp_backend_finalize;
  GType type = G_TYPE_FROM_CLASS(klass);

  signals[SIGNAL_FINALIZING] = g_signal_new("finalizing", type, G_SIGNAL_RUN_LAST, 0, nullptr,
                                            nullptr, g_cclosure_marshal_VOID__VOID, G_TYPE_NONE, 0);
  signals[SIGNAL_PROGRESS] =
      g_signal_new("progress", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                   kp_marshal_VOID__INT_INT_INT_INT, G_TYPE_NONE, 4, G_TYPE_INT, G_TYPE_INT,
                   G_TYPE_INT, G_TYPE_INT);
  // The one signal with a return value: the handler's answer to the conflict. No accumulator is
  // given, so with several handlers the last one to run decides. The file is passed as a plain
  // pointer, so a handler that keeps it must take its own reference.
  signals[SIGNAL_CONFLICT] =
      g_signal_new("conflict", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                   kp_marshal_INT__ENUM_POINTER_LONG_LONG, G_TYPE_INT, 4,
                   KP_TYPE_EVENT_CONFLICT_TYPE, G_TYPE_POINTER, G_TYPE_LONG, G_TYPE_LONG);
  // The error travels as a plain pointer too and is freed right after the emission; a handler that
  // needs it later must copy it.
  signals[SIGNAL_ERROR] = g_signal_new("error", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                       g_cclosure_marshal_VOID__POINTER, G_TYPE_NONE, 1,
                                       G_TYPE_POINTER);
  signals[SIGNAL_FINISHED] = g_signal_new("finished", type, G_SIGNAL_RUN_LAST, 0, nullptr,
                                          nullptr, g_cclosure_marshal_VOID__VOID, G_TYPE_NONE, 0);
  signals[SIGNAL_CANCELLED] = g_signal_new("cancelled", type, G_SIGNAL_RUN_LAST, 0, nullptr,
                                           nullptr, g_cclosure_marshal_VOID__VOID, G_TYPE_NONE, 0);
  signals[SIGNAL_CONFLICT_ABORTED] =
      g_signal_new("conflict_aborted", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                   g_cclosure_marshal_VOID__VOID, G_TYPE_NONE, 0);
}

static void kp_backend_init(KpBackend *backend)
{
  backend->priv = static_cast<KpBackendPrivate *>(kp_backend_get_instance_private(backend));
  backend->priv->timer = g_timer_new();
  backend->priv->left_out = g_ptr_array_new_with_free_func(g_free);
  backend->priv->damaged = g_ptr_array_new_with_free_func(g_free);
  backend->priv->not_found = g_ptr_array_new_with_free_func(g_free);
  // g_timer_new starts the timer at once; stopped here, it shows next to no time until a run
  // starts it again.
  g_timer_stop(backend->priv->timer);
  backend->priv->backup_wait_ms = KP_BACKEND_DEFAULT_BACKUP_WAIT_MS;
  backend->priv->lock_fd = -1;
  backend->priv->staging_lock_fd = -1;
  g_event_queue = g_async_queue_new_full(reinterpret_cast<GDestroyNotify>(kp_event_free));
}

KpBackend *kp_backend_new(void)
{
  // g_error aborts the process: a second instance would replace the global queue while the first
  // still uses it.
  if (g_instance != nullptr)
    g_error("You are only allowed to create one global instance of the manager.");
  auto *backend = static_cast<KpBackend *>(g_object_new(KP_TYPE_BACKEND, nullptr));
  g_instance = backend;
  // Clears an answer left from an earlier instance, which the first conflict would otherwise take
  // as its own.
  g_mutex_lock(&g_response_mutex);
  g_response = KP_CONFLICT_RESPONSE_NONE;
  g_mutex_unlock(&g_response_mutex);
  backend->priv->locations = kp_backup_locations_get();
  backend->priv->target_manager = kp_target_manager_get();
  return backend;
}

void kp_backend_set_backup_wait(KpBackend *backend, guint milliseconds)
{
  g_return_if_fail(KP_IS_BACKEND(backend));
  backend->priv->backup_wait_ms = milliseconds;
}

void kp_backend_set_automatic(KpBackend *backend, gboolean automatic)
{
  g_return_if_fail(KP_IS_BACKEND(backend));
  backend->priv->automatic = automatic;
}

void kp_backend_set_replace_in_place(KpBackend *backend, gboolean in_place)
{
  g_return_if_fail(KP_IS_BACKEND(backend));
  backend->priv->replace_in_place = in_place;
}

// A location counts as a mounted card unless it lies on the root file system.
static gboolean is_mounted(GFile *location)
{
  kp::CharPtr path(location != nullptr ? g_file_get_path(location) : nullptr);
  // Compares device numbers: a mount point with nothing mounted on it is a plain directory of the
  // root file system and so has the same number as "/".
  struct stat root_stat {}, path_stat {};
  dev_t root_dev = stat("/", &root_stat) == 0 ? root_stat.st_dev : 0;
  dev_t path_dev = path && stat(path.get(), &path_stat) == 0 ? path_stat.st_dev : 0;
  if (root_dev == path_dev) {
    kp_log_warning("Extra check for mounted: no card.");
    return FALSE;
  }
  return TRUE;
}

static gboolean is_uri_mounted(const char *uri)
{
  kp::Ref<GFile> file(uri != nullptr ? g_file_new_for_uri(uri) : nullptr);
  return is_mounted(file.get());
}

static gboolean fail_start(GError **error, int code, const char *message)
{
  // One message serves both the log and the error, and the fixed FALSE lets a caller refuse in a
  // single return statement.
  kp_log_warning("%s", message);
  g_set_error_literal(error, KP_ERROR, code, message);
  return FALSE;
}

// Another operation on the same backup is refused before anything is touched.
// Any other failure to lock is left to the archiver, which reports it as it
// meets it (a read-only or full card).
static gboolean take_lock(int *held, int fd, const GError *lock_error, GError **error)
{
  // There are three outcomes: the lock is held; another operation has it and the start is refused;
  // or locking failed otherwise and the run goes on with the descriptor still -1. A directory that
  // does not exist yet is not logged, as that is normal for a new backup.
  if (fd >= 0) {
    *held = fd;
    return TRUE;
  }
  if (g_error_matches(lock_error, G_IO_ERROR, G_IO_ERROR_BUSY))
    return fail_start(error, KP_ERROR_IN_USE, lock_error->message);
  if (lock_error != nullptr && !g_error_matches(lock_error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND))
    kp_log_warning("Couldn't lock the backup: %s", lock_error->message);
  return TRUE;
}

static gboolean lock_backup(KpBackend *backend, KpBackupInfo *info, GError **error)
{
  kp::Error lock_error;
  int fd = kp_backup_info_lock(info, FALSE, lock_error.out());
  return take_lock(&backend->priv->lock_fd, fd, lock_error.get(), error);
}

// A backup holds the backup it replaces, if there is one, and its staging
// directory, where it is written.
static gboolean lock_new_backup(KpBackend *backend, KpBackupInfo *info, GError **error)
{
  if (!lock_backup(backend, info, error))
    return FALSE;
  kp::Error lock_error;
  int fd = kp_backup_info_lock_staging(info, lock_error.out());
  if (take_lock(&backend->priv->staging_lock_fd, fd, lock_error.get(), error))
    return TRUE;
  // The caller returns without a backend_reset when this fails, so the first lock has to be given
  // up here or the backup would stay locked.
  close(backend->priv->lock_fd);
  backend->priv->lock_fd = -1;
  return FALSE;
}

static void begin_operation(KpBackend *backend, KpTarget *target, KpBackupInfo *info, int state)
{
  // Called once nothing can refuse the run any more but a failing archiver or thread start. From
  // here on the backend counts as busy, so each later failure must go through backend_reset.
  KpBackendPrivate *priv = backend->priv;
  priv->target = KP_TARGET(g_object_ref(target));
  priv->backup_info = kp_backup_info_ref(info);
  priv->state = state;
  priv->cancel_requested = FALSE;
  priv->processed_size = 0;
  priv->processed_files = 0;
  g_clear_pointer(&priv->restore_failure, kp_restore_failure_unref);
  priv->written_categories = 0;
  g_clear_pointer(&priv->check_result, kp_check_result_unref);
  // The lists are replaced and not emptied, because the old arrays may be shared with whoever took
  // a reference to them.
  g_ptr_array_unref(priv->left_out);
  priv->left_out = g_ptr_array_new_with_free_func(g_free);
  g_ptr_array_unref(priv->damaged);
  priv->damaged = g_ptr_array_new_with_free_func(g_free);
  g_ptr_array_unref(priv->not_found);
  priv->not_found = g_ptr_array_new_with_free_func(g_free);
  priv->tally = KpRestoreTally{};
}

static void adopt_archiver(KpBackend *backend, KpArchiver *archiver)
{
  // Takes over the caller's reference to the archiver. The archiver must know its backend before
  // the thread starts, since the worker's events go through it.
  if (archiver != nullptr)
    kp_archiver_set_backend(archiver, backend);
  backend->priv->archiver = archiver;
  g_timer_start(backend->priv->timer);
}

// The backup directory is removed as a whole when a backup fails, so its name
// must be one new element inside the backups directory: "." or ".." would
// make it the backups directory itself or the card's root.
static gboolean is_valid_backup_name(const char *name)
{
  // For example "a/b" is refused, as it would lie one level deeper, and an empty name would mean
  // the backups directory.
  return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
         strchr(name, G_DIR_SEPARATOR) == nullptr && !kp_backup_info_is_reserved_name(name);
}

gboolean kp_backend_start_backup(KpBackend *backend, KpTarget *target, KpUserFiles *user_files,
                                 const char *name, const char *password, glong timestamp,
                                 KpCategory categories, int total_files, guint64 total_size,
                                 GError **error)
{
  g_return_val_if_fail(KP_IS_BACKEND(backend), FALSE);
  g_return_val_if_fail(name != NULL, FALSE);
  g_return_val_if_fail(KP_IS_TARGET(target), FALSE);
  KpBackendPrivate *priv = backend->priv;
  // The error is set while "error" is emitted, so a handler of that signal must not start an
  // operation directly; it has to wait until the handler has returned. The same holds for the
  // other start functions.
  g_assert(priv->error == NULL);

  if (priv->state != KP_BACKEND_STATE_IDLE)
    return fail_start(error, KP_ERROR_BACKUP_FAILED, "Backup, backend is busy");
  if (!is_uri_mounted(kp_target_get_uri(target)))
    return fail_start(error, KP_ERROR_BACKUP_NO_CARD, "No memory card found");
  if (!is_valid_backup_name(name))
    return fail_start(error, KP_ERROR_BACKUP_FAILED, "Backup, invalid name");
  // An empty password counts as none, so the backup is marked as unprotected below and written
  // without encryption.
  if (password != nullptr && password[0] == '\0')
    password = nullptr;

  kp::Ref<GFile> backups(g_file_new_for_uri(kp_target_get_backups_uri(target)));
  // Without the NOFOLLOW flag the query would report what the link points to, and this comparison
  // could never match.
  if (g_file_query_file_type(backups.get(), G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr) ==
      G_FILE_TYPE_SYMBOLIC_LINK)
    return fail_start(error, KP_ERROR_BACKUP_FAILED, "Backup, backups directory is a link");
  kp::Ref<GFile> dir(g_file_get_child(backups.get(), name));
  KpBackupInfo *info = kp_backup_info_new(dir.get(), timestamp, password != nullptr, password,
                                          kp_utils_get_device_version(), categories);
  kp_backup_info_set_is_automatic(info, priv->automatic);
  // Locking comes before begin_operation, so a refused start leaves the state idle and the last
  // run's results as they were.
  if (!lock_new_backup(backend, info, error)) {
    kp_backup_info_unref(info);
    return FALSE;
  }
  begin_operation(backend, target, info, KP_BACKEND_STATE_BACKUP);
  KpArchiver *archiver =
      kp_archiver_zip_new_backup(info, user_files, total_files, total_size, password);
  // These options must be in place before the thread starts. The last two come from the latest
  // kp_backend_check_backup_space and are not reset between runs, so the check belongs before each
  // backup.
  if (archiver != nullptr) {
    kp_archiver_zip_set_start_wait(KP_ARCHIVER_ZIP(archiver), priv->backup_wait_ms);
    kp_archiver_zip_set_replace_in_place(KP_ARCHIVER_ZIP(archiver), priv->replace_in_place);
    kp_archiver_zip_set_space_needed(KP_ARCHIVER_ZIP(archiver), priv->space_needed);
  }
  priv->old_backup_removed = FALSE;
  priv->ran_out = FALSE;
  adopt_archiver(backend, archiver);
  // begin_operation took a reference of its own, so the local one can go.
  kp_backup_info_unref(info);

  if (priv->archiver != nullptr && kp_archiver_pack_start_thread(priv->archiver))
    return TRUE;
  // No worker exists that could report an end, so the start itself has to release the locks and go
  // back to idle.
  backend_reset(backend);
  return fail_start(error, KP_ERROR_BACKUP_FAILED, "Couldn't start backup");
}

gboolean kp_backend_start_restore(KpBackend *backend, KpBackupInfo *info, const char *password,
                                  KpCategory categories, GError **error)
{
  return kp_backend_start_restore_selection(backend, info, password, categories, nullptr, error);
}

gboolean kp_backend_start_restore_selection(KpBackend *backend, KpBackupInfo *info,
                                            const char *password, KpCategory categories,
                                            KpRestoreSelection *selection, GError **error)
{
  g_return_val_if_fail(KP_IS_BACKEND(backend), FALSE);
  g_return_val_if_fail(info != NULL, FALSE);
  KpBackendPrivate *priv = backend->priv;
  g_assert(priv->error == NULL);

  if (priv->state != KP_BACKEND_STATE_IDLE)
    return fail_start(error, KP_ERROR_RESTORE_FAILED, "restore, backend is busy");
  if (password != nullptr && password[0] == '\0')
    password = nullptr;

  KpTarget *target = kp_target_manager_get_target_from_backup(priv->target_manager, info);
  if (target == nullptr) {
    // No target knows the backup. If its location is still on a mounted card, the backup itself is
    // gone; otherwise the card is, and the user gets a different error.
    if (is_mounted(kp_backup_info_get_uri(info)))
      return fail_start(error, KP_ERROR_RESTORE_FAILED, "Backup not found, deleted?");
    return fail_start(error, KP_ERROR_RESTORE_NO_CARD, "No memory card found");
  }
  if (!is_uri_mounted(kp_target_get_uri(target)))
    return fail_start(error, KP_ERROR_RESTORE_NO_CARD, "No memory card found");
  if (!lock_backup(backend, info, error))
    return FALSE;

  begin_operation(backend, target, info, KP_BACKEND_STATE_RESTORE);
  KpArchiver *archiver = kp_archiver_zip_new_restore(info, categories, password);
  // Has to precede the thread start, as the worker reads the selection without a lock.
  kp_archiver_zip_set_restore_selection(KP_ARCHIVER_ZIP(archiver), selection);
  adopt_archiver(backend, archiver);

  if (kp_archiver_unpack_start_thread(priv->archiver))
    return TRUE;
  backend_reset(backend);
  return fail_start(error, KP_ERROR_RESTORE_FAILED, "Couldn't start restore");
}

gboolean kp_backend_start_check(KpBackend *backend, KpBackupInfo *info, const char *password,
                                GError **error)
{
  g_return_val_if_fail(KP_IS_BACKEND(backend), FALSE);
  g_return_val_if_fail(info != NULL, FALSE);
  KpBackendPrivate *priv = backend->priv;
  g_assert(priv->error == NULL);

  if (priv->state != KP_BACKEND_STATE_IDLE)
    return fail_start(error, KP_ERROR_GENERAL, "check, backend is busy");
  if (password != nullptr && password[0] == '\0')
    password = nullptr;
  KpTarget *target = kp_target_manager_get_target_from_backup(priv->target_manager, info);
  if (target == nullptr || !is_uri_mounted(kp_target_get_uri(target)))
    return fail_start(error, KP_ERROR_RESTORE_NO_CARD, "No memory card found");
  // A wrong password would read as damage in every archive.
  if (kp_backup_info_get_is_protected(info) &&
      (password == nullptr || !kp_backup_info_check_password(info, password)))
    return fail_start(error, KP_ERROR_RESTORE_WRONG_PASSWORD, "Incorrect password");
  // Taken after the password check, so a mistyped password never touches the lock.
  if (!lock_backup(backend, info, error))
    return FALSE;

  begin_operation(backend, target, info, KP_BACKEND_STATE_CHECK);
  adopt_archiver(backend, kp_archiver_check_new(info, password));
  // A check runs through the unpack entry of its archiver class, as it reads a backup like a
  // restore does.
  if (kp_archiver_unpack_start_thread(priv->archiver))
    return TRUE;
  backend_reset(backend);
  return fail_start(error, KP_ERROR_GENERAL, "Couldn't start check");
}

static void hand_response_to_worker(int response)
{
  // The value is stored under the mutex before the signal. If the worker is not waiting yet, it
  // finds the value there when it gets to its test, so no answer is lost.
  g_mutex_lock(&g_response_mutex);
  g_response = response;
  g_cond_signal(&g_response_cond);
  g_mutex_unlock(&g_response_mutex);
}

void kp_backend_respond_to_conflict(KpBackend *backend, int response)
{
  g_return_if_fail(KP_IS_BACKEND(backend));
  // An answer outside a conflict would stay in g_response and be taken for the next conflict, so
  // it is dropped.
  if (backend->priv->state != KP_BACKEND_STATE_CONFLICT)
    return;
  hand_response_to_worker(response);
}

// Called from the worker thread, which blocks here until the UI thread has answered. It must not
// run in the UI thread, which would then wait for itself.
int kp_backend_wait_for_conflict_response(KpBackend *backend)
{
  g_return_val_if_fail(KP_IS_BACKEND(backend), KP_CONFLICT_RESPONSE_CANCEL);
  g_mutex_lock(&g_response_mutex);
  // The loop is needed because a condition wait may wake without a signal; it also skips the wait
  // when the answer is already there.
  while (g_response == KP_CONFLICT_RESPONSE_NONE)
    g_cond_wait(&g_response_cond, &g_response_mutex);
  int response = g_response;
  // Consumes the answer, so that the next conflict waits for one of its own.
  g_response = KP_CONFLICT_RESPONSE_NONE;
  g_mutex_unlock(&g_response_mutex);
  return response;
}

static gboolean quit_cancel_loop(gpointer data)
{
  auto *backend = static_cast<KpBackend *>(data);
  // The loop is NULL when a confirmation comes with no cancel waiting; there is nothing to end
  // then.
  if (backend->priv->cancel_loop != nullptr)
    g_main_loop_quit(backend->priv->cancel_loop);
  return G_SOURCE_REMOVE;
}

void kp_backend_confirm_cancel(KpBackend *backend)
{
  // Can be called from any thread, as the loop is ended from an idle callback in the UI thread.
  // The callback cannot run before the UI thread returns to a main loop, so a quick confirmation
  // is not lost. Its priority is above that of the event idles, so events still queued are met
  // only after the cancel has gone ahead.
  g_idle_add_full(G_PRIORITY_HIGH_IDLE, quit_cancel_loop, g_object_ref(backend), g_object_unref);
}

static void handle_conflict(KpBackend *backend, KpEvent *event)
{
  KpBackendPrivate *priv = backend->priv;
  // The worker is blocked until it has an answer, even when the user has already cancelled, so it
  // gets one at once without troubling the UI.
  if (priv->state != KP_BACKEND_STATE_RESTORE || priv->cancel_requested) {
    hand_response_to_worker(KP_CONFLICT_RESPONSE_CANCEL);
    return;
  }
  KpEventConflictType type;
  GFile *uri = nullptr;
  glong existing_time = 0, backup_time = 0;
  kp_event_get_conflict(event, &type, &uri, &existing_time, &backup_time);
  // Takes over the reference from the event and drops it when the function returns.
  kp::Ref<GFile> uri_ref(uri);

  // In this state kp_backend_respond_to_conflict accepts an answer, and kp_backend_cancel asks the
  // UI to abort the conflict instead of waiting for a worker that is itself waiting.
  priv->state = KP_BACKEND_STATE_CONFLICT;
  int response = KP_CONFLICT_RESPONSE_NONE;
  g_signal_emit(backend, signals[SIGNAL_CONFLICT], 0, type, uri, existing_time, backup_time,
                &response);
  // The range test relies on the order of the enum, with the valid answers running from YES to
  // CANCEL.
  if (response < KP_CONFLICT_RESPONSE_YES || response > KP_CONFLICT_RESPONSE_CANCEL) {
    // Without an answer the worker would wait for ever; keeping the device's
    // item loses nothing.
    kp_log_warning("No valid answer to a conflict (%d), skipping the item", response);
    response = KP_CONFLICT_RESPONSE_NO;
  }
  // Must come before the state goes back to RESTORE, as an answer is accepted only during a
  // conflict.
  kp_backend_respond_to_conflict(backend, response);
  // After a CANCEL the state stays at CONFLICT until the worker reports its end: later progress is
  // then ignored, and a finished event does not set the restored flag.
  if (response != KP_CONFLICT_RESPONSE_CANCEL)
    priv->state = KP_BACKEND_STATE_RESTORE;
}

// The worker has reported its end: what it left out, and what a restore
// did, are the UI thread's now.
static void take_left_out(KpBackend *backend)
{
  KpBackendPrivate *priv = backend->priv;
  g_ptr_array_unref(priv->left_out);
  // A reference is enough, since the worker adds nothing more; it keeps the array alive when the
  // reset releases the archiver. The tally is part of the archiver's private data and so is
  // copied.
  priv->left_out = g_ptr_array_ref(kp_archiver_get_left_out(priv->archiver));
  g_ptr_array_unref(priv->damaged);
  priv->damaged = g_ptr_array_ref(kp_archiver_get_damaged(priv->archiver));
  priv->tally = *kp_archiver_get_restore_tally(priv->archiver);
  // A check has no selection, so its list stays the empty one from begin_operation.
  if (KP_IS_ARCHIVER_ZIP(priv->archiver)) {
    g_ptr_array_unref(priv->not_found);
    priv->not_found = g_ptr_array_ref(kp_archiver_zip_get_not_found(KP_ARCHIVER_ZIP(priv->archiver)));
  }
}

static void handle_finished(KpBackend *backend, KpEvent *event)
{
  KpBackendPrivate *priv = backend->priv;
  g_timer_stop(priv->timer);
  KpRestoreFailure *failure = nullptr;
  kp_event_get_finished(event, &priv->processed_size, &priv->processed_files, &failure,
                        &priv->written_categories);
  g_clear_pointer(&priv->restore_failure, kp_restore_failure_unref);
  priv->restore_failure = failure;
  if (priv->archiver != nullptr)
    take_left_out(backend);
  // begin_operation has cleared the old result, so nothing is overwritten here.
  if (priv->state == KP_BACKEND_STATE_CHECK && priv->archiver != nullptr)
    priv->check_result = kp_archiver_check_get_result(KP_ARCHIVER_CHECK(priv->archiver));

  if (priv->state == KP_BACKEND_STATE_BACKUP)
    kp_utils_set_last_backup(kp_backup_info_get_name(priv->backup_info),
                             kp_target_get_display_name(priv->target),
                             kp_backup_info_get_timestamp(priv->backup_info));
  // Emitted while the state is still that of the run: handlers can read the results, but a new
  // start is refused as busy until they have returned.
  g_signal_emit(backend, signals[SIGNAL_FINISHED], 0);
  // The worker may complete just as the user cancels. The nested loop of kp_backend_cancel must
  // still be ended, and a restore in that case leaves the flags below untouched. The confirmation
  // only queues a callback, so the reset below happens first and the cancel then finds no
  // archiver.
  if (priv->archiver != nullptr && kp_archiver_get_cancelled(priv->archiver)) {
    kp_backend_confirm_cancel(backend);
  } else if (priv->state == KP_BACKEND_STATE_RESTORE) {
    kp_backend_add_restored_flag();
    kp_backend_remove_startup_flag();
  }
  backend_reset(backend);
}

static gboolean handle_event(gpointer data)
{
  auto *backend = static_cast<KpBackend *>(data);
  KpBackendPrivate *priv = backend->priv;
  // Does not block: each idle callback is added after its event was queued and takes exactly one.
  // The queue also keeps the events in the order in which the worker sent them.
  KpEvent *event = static_cast<KpEvent *>(g_async_queue_pop(g_event_queue));

  // Events that arrive after the run has ended, such as progress sent just before a cancel took
  // effect, are freed without being reported.
  if (priv->state != KP_BACKEND_STATE_IDLE) {
    switch (kp_event_get_type(event)) {
      case KP_EVENT_PROGRESS: {
        // During a conflict, or after it was answered with CANCEL, progress is not passed on.
        if (priv->state != KP_BACKEND_STATE_BACKUP && priv->state != KP_BACKEND_STATE_RESTORE &&
            priv->state != KP_BACKEND_STATE_CHECK)
          break;
        gboolean finalizing = FALSE;
        int processed = 0, total = 0, percent = 0;
        KpCategory category = 0;
        kp_event_get_progress(event, &finalizing, &processed, &total, &percent, &category);
        if (finalizing)
          g_signal_emit(backend, signals[SIGNAL_FINALIZING], 0);
        else
          g_signal_emit(backend, signals[SIGNAL_PROGRESS], 0, processed, total,
                        CLAMP(percent, 0, 100), static_cast<int>(category));
        break;
      }
      case KP_EVENT_CONFLICT:
        handle_conflict(backend, event);
        break;
      case KP_EVENT_ERROR: {
        GError *error = nullptr;
        kp_event_get_error(event, &error);
        priv->cancel_requested = FALSE;
        // The backend now owns the error. It is stored before the emission, so
        // kp_backend_get_error works in the handlers.
        priv->error = error;
        g_signal_emit(backend, signals[SIGNAL_ERROR], 0, priv->error);
        // A failure also ends a cancel that is waiting, which would otherwise stay in its nested
        // loop.
        if (priv->archiver != nullptr && kp_archiver_get_cancelled(priv->archiver))
          kp_backend_confirm_cancel(backend);
        backend_reset(backend);
        break;
      }
      case KP_EVENT_FINISHED:
        handle_finished(backend, event);
        break;
      case KP_EVENT_CANCELLED:
        // The reset comes before the signal here, unlike for "finished" and "error", so a handler
        // may start a new operation at once.
        backend_reset(backend);
        g_signal_emit(backend, signals[SIGNAL_CANCELLED], 0);
        break;
    }
  }
  kp_event_free(event);
  return G_SOURCE_REMOVE;
}

void kp_backend_push_event(KpBackend *backend, KpEvent *event)
{
  // The event is queued before its idle is added; the other way round, handle_event could block
  // the UI thread on an empty queue. The event belongs to the queue from here on and is freed by
  // handle_event.
  g_async_queue_push(g_event_queue, event);
  // The idle holds the backend so that it outlives the events still queued.
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, handle_event, g_object_ref(backend), g_object_unref);
}

static gboolean watchdog_cb(gpointer data)
{
  // Runs in the nested loop of kp_backend_cancel when a cancelled restore has not stopped in time,
  // for example because its worker is stuck in a file operation.
  auto *backend = static_cast<KpBackend *>(data);
  KpBackendPrivate *priv = backend->priv;
  time_t now = time(nullptr);
  // The clock is tested once only; on the second firing the device is rebooted whatever it shows.
  // With a start at 1000, a firing at 1030 reboots, while 1400 is past 1000 + 300 and 900 is
  // before the start, so either of these gives the worker one more period.
  if (!priv->watchdog_retried) {
    const char *why = nullptr;
    if (now < priv->watchdog_start)
      why = "Watchdog, time set back, try again";
    else if (now > priv->watchdog_start + kWatchdogJumpSeconds)
      why = "Watchdog, time set forward, try again";
    if (why != nullptr) {
      kp_log_info("%s", why);
      priv->watchdog_start = now;
      priv->watchdog_retried = TRUE;
      return G_SOURCE_CONTINUE;
    }
  }
  kp_log_info("Watchdog, rebooting");
  kp_utils_send_reboot_message();
  kill(getpid(), SIGTERM);
  // Returning G_SOURCE_REMOVE destroys the source, so the id is cleared to keep the cancel or the
  // reset from removing it again, should the process still be running then.
  priv->watchdog_source = 0;
  return G_SOURCE_REMOVE;
}

gboolean kp_backend_cancel(KpBackend *backend)
{
  g_return_val_if_fail(KP_IS_BACKEND(backend), FALSE);
  KpBackendPrivate *priv = backend->priv;
  // Refuses a second cancel, which could otherwise come from a handler inside the nested loop and
  // start another loop on top of it.
  if (priv->cancel_requested)
    return FALSE;
  switch (priv->state) {
    case KP_BACKEND_STATE_IDLE:
      return FALSE;
    case KP_BACKEND_STATE_CONFLICT:
      // The worker is blocked on the answer, so waiting for it here would not end. The handlers
      // are told to abort the question instead, and the answer they then give decides how the
      // restore goes on.
      g_signal_emit(backend, signals[SIGNAL_CONFLICT_ABORTED], 0);
      return FALSE;
    default:
      priv->cancel_requested = TRUE;
  }
  // The worker polls this flag and stops by itself; nothing here ends the thread by force.
  if (priv->archiver != nullptr)
    kp_archiver_set_cancelled(priv->archiver);
  // Only a restore gets the watchdog; a backup or check that is cancelled is waited for without a
  // limit.
  if (priv->state == KP_BACKEND_STATE_RESTORE && priv->archiver != nullptr) {
    kp_log_info("Setting up cancellation watchdog");
    priv->watchdog_retried = FALSE;
    priv->watchdog_start = time(nullptr);
    priv->watchdog_source = g_timeout_add(kWatchdogPeriodMs, watchdog_cb, backend);
  }

  // Events keep being handled in the nested loop until the worker confirms.
  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  priv->cancel_loop = loop;
  g_main_loop_run(loop);
  priv->cancel_loop = nullptr;
  g_main_loop_unref(loop);

  // The worker has answered, so the watchdog must go before it can fire and reboot the device.
  if (priv->watchdog_source != 0) {
    g_source_remove(priv->watchdog_source);
    priv->watchdog_source = 0;
  }
  // The archiver is gone if a finished or error event was handled in the nested loop: that path
  // has already taken the results and reset the backend. Otherwise they are collected here, before
  // the reset releases the archiver.
  if (priv->archiver != nullptr) {
    // A cancelled backup is still recorded as the last one if at least one file was processed.
    if (priv->state == KP_BACKEND_STATE_BACKUP && priv->target != nullptr &&
        priv->backup_info != nullptr && kp_archiver_get_processed_files(priv->archiver) > 0)
      kp_utils_set_last_backup(kp_backup_info_get_name(priv->backup_info),
                               kp_target_get_display_name(priv->target),
                               kp_backup_info_get_timestamp(priv->backup_info));
    priv->processed_size = kp_archiver_get_processed_size(priv->archiver);
    priv->processed_files = kp_archiver_get_processed_files(priv->archiver);
    g_clear_pointer(&priv->restore_failure, kp_restore_failure_unref);
    // The getter returns a new reference, which the backend keeps; the old one was released just
    // before.
    priv->restore_failure = kp_archiver_get_restore_failure(priv->archiver);
    priv->written_categories = kp_archiver_get_written_categories(priv->archiver);
    take_left_out(backend);
  }
  backend_reset(backend);
  // Sent after the reset, so the backend is idle and ready for a new start when the handlers run.
  g_signal_emit(backend, signals[SIGNAL_CANCELLED], 0);
  return TRUE;
}

int kp_backend_get_state(KpBackend *backend)
{
  g_return_val_if_fail(KP_IS_BACKEND(backend), 0);
  return backend->priv->state;
}

int kp_backend_get_elapsed_time(KpBackend *backend)
{
  g_return_val_if_fail(KP_IS_BACKEND(backend), 0);
  // Adding 0.5 before the cut rounds to the nearest second: 12.4 gives 12 and 12.6 gives 13.
  return static_cast<int>(g_timer_elapsed(backend->priv->timer, nullptr) + 0.5);
}

guint64 kp_backend_get_processed_size(KpBackend *backend)
{
  g_return_val_if_fail(KP_IS_BACKEND(backend), 0);
  return backend->priv->processed_size;
}

int kp_backend_get_processed_files(KpBackend *backend)
{
  g_return_val_if_fail(KP_IS_BACKEND(backend), 0);
  return backend->priv->processed_files;
}

KpRestoreFailure *kp_backend_get_restore_failure(KpBackend *backend)
{
  g_return_val_if_fail(KP_IS_BACKEND(backend), nullptr);
  // Borrowed, unlike the result of the archiver's getter: the caller must not release it, and it
  // is valid until the next run begins. The same goes for the lists and the check result below.
  return backend->priv->restore_failure;
}

KpCategory kp_backend_get_written_categories(KpBackend *backend)
{
  g_return_val_if_fail(KP_IS_BACKEND(backend), 0);
  return backend->priv->written_categories;
}

GPtrArray *kp_backend_get_left_out(KpBackend *backend)
{
  g_return_val_if_fail(KP_IS_BACKEND(backend), nullptr);
  return backend->priv->left_out;
}

gboolean kp_backend_save_last_restore(KpBackend *backend)
{
  g_return_val_if_fail(KP_IS_BACKEND(backend), FALSE);
  KpBackendPrivate *priv = backend->priv;
  // Saves the size from the tally and not the processed size, as the latter also counts files that
  // were handled without being restored.
  if (kp_utils_set_last_restore(priv->restore_failure, priv->written_categories,
                                priv->tally.restored_size))
    return TRUE;
  kp_log_error("Couldn't save restore state, probably full disk.");
  return FALSE;
}

GPtrArray *kp_backend_get_damaged(KpBackend *backend)
{
  g_return_val_if_fail(KP_IS_BACKEND(backend), nullptr);
  return backend->priv->damaged;
}

GPtrArray *kp_backend_get_not_found(KpBackend *backend)
{
  g_return_val_if_fail(KP_IS_BACKEND(backend), nullptr);
  return backend->priv->not_found;
}

const KpRestoreTally *kp_backend_get_restore_tally(KpBackend *backend)
{
  g_return_val_if_fail(KP_IS_BACKEND(backend), nullptr);
  // Points into the backend, and the next run overwrites it.
  return &backend->priv->tally;
}

KpCheckResult *kp_backend_get_check_result(KpBackend *backend)
{
  g_return_val_if_fail(KP_IS_BACKEND(backend), nullptr);
  return backend->priv->check_result;
}

const GError *kp_backend_get_error(KpBackend *backend)
{
  g_return_val_if_fail(KP_IS_BACKEND(backend), nullptr);
  return backend->priv->error;
}

gboolean kp_backend_get_old_backup_removed(KpBackend *backend)
{
  g_return_val_if_fail(KP_IS_BACKEND(backend), FALSE);
  return backend->priv->old_backup_removed;
}

gboolean kp_backend_get_space_shortfall(KpBackend *backend, guint64 *free_space,
                                        guint64 *needed_space)
{
  g_return_val_if_fail(KP_IS_BACKEND(backend), FALSE);
  KpBackendPrivate *priv = backend->priv;
  // Without a shortfall both outs keep what the caller put there, so they may be read only after
  // TRUE.
  if (!priv->ran_out)
    return FALSE;
  if (free_space != nullptr)
    *free_space = priv->ran_out_free;
  if (needed_space != nullptr)
    *needed_space = priv->ran_out_needed;
  return TRUE;
}

void kp_backend_count_backup(KpBackend *backend, KpCategory categories,
                             const KpUserFiles *user_files, KpBackupAmount *amount)
{
  g_return_if_fail(KP_IS_BACKEND(backend));
  g_return_if_fail(amount != NULL);
  *amount = KpBackupAmount{};
  // Summed in 64 bits, as the counts of several categories may exceed an int: two of 1500000000
  // make 3000000000, which is cut to G_MAXINT at the end.
  gint64 files = 0;
  for (guint i = 0; i < KP_CATEGORY_COUNT; i++) {
    // Gives the category's bit, or 0 if it was not asked for. Counting one category at a time
    // shows which of them have files at all.
    KpCategory category = kp_category_from_index(i) & categories;
    if (category == 0)
      continue;
    int category_files = 0;
    guint64 size = 0, path_bytes = 0;
    kp_backup_locations_count_data_full(backend->priv->locations, category, &category_files,
                                        &size, &path_bytes);
    if (user_files != nullptr) {
      category_files += kp_user_files_get_num_files(user_files, category);
      size += kp_user_files_get_size(user_files, category);
      path_bytes += kp_user_files_get_path_bytes(user_files, category);
    }
    // An empty category is left out of the set, because the space bound adds the cost of one
    // archive for each category in it.
    if (category_files == 0)
      continue;
    files += category_files;
    amount->size += size;
    amount->path_bytes += path_bytes;
    amount->categories |= category;
  }
  amount->files = files > G_MAXINT ? G_MAXINT : static_cast<int>(files);
}

// The size of the blocks the card allocates files in; 1 when unknown.
static guint64 block_size_of(GFile *location)
{
  kp::CharPtr path(g_file_get_path(location));
  struct statvfs st {};
  if (!path || statvfs(path.get(), &st) != 0)
    return 1;
  // f_frsize is the unit in which the file system counts its blocks; f_bsize stands in when it is
  // not given, and the result is never 0.
  guint64 block = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return block != 0 ? block : 1;
}

gboolean kp_backend_check_backup_space(KpBackend *backend, KpTarget *target, const char *name,
                                       gboolean is_protected, const KpBackupAmount *amount,
                                       guint64 *free_space, guint64 *needed_space,
                                       GError **error)
{
  g_return_val_if_fail(KP_IS_BACKEND(backend), FALSE);
  g_return_val_if_fail(KP_IS_TARGET(target), FALSE);
  g_return_val_if_fail(name != NULL, FALSE);
  g_return_val_if_fail(amount != NULL, FALSE);
  KpBackendPrivate *priv = backend->priv;
  // Both outs are cleared first, so they hold 0 if the backup turns out to be in use.
  if (free_space != nullptr)
    *free_space = 0;
  if (needed_space != nullptr)
    *needed_space = 0;

  kp::Ref<GFile> backups(g_file_new_for_uri(kp_target_get_backups_uri(target)));
  kp::Ref<GFile> dir(g_file_get_child(backups.get(), name));
  // A temporary description that only serves to find the existing backup of that name, so it needs
  // neither a timestamp nor the password.
  kp::Unique<KpBackupInfo, kp_backup_info_unref> info(
      kp_backup_info_new(dir.get(), 0, is_protected, nullptr, nullptr, amount->categories));
  // Another backup of the name is not judged by the room it takes meanwhile.
  if (kp_backup_info_is_in_use(info.get()))
    return fail_start(error, KP_ERROR_IN_USE, "The backup is in use");

  kp::Ref<GFile> root(g_file_new_for_uri(kp_target_get_uri(target)));
  guint64 needed = kp_archiver_zip_get_space_bound(amount->files, amount->size,
                                                   amount->path_bytes, amount->categories,
                                                   is_protected, block_size_of(root.get()));
  guint64 available = kp_target_calculate_free_space(target);
  guint64 replaced = kp_backup_info_get_disk_usage(info.get());
  if (free_space != nullptr)
    *free_space = available;
  if (needed_space != nullptr)
    *needed_space = needed;
  // Kept for the next kp_backend_start_backup, which hands it to the archiver; that is why this
  // check has a lasting effect on the backend.
  priv->space_needed = needed;
  // With 100 MB needed and 120 MB free, the new backup fits beside the old one, which then stays
  // until the new one is complete. An exact fit does not count as enough.
  if (available > needed) {
    priv->replace_in_place = FALSE;
    return TRUE;
  }
  // Without room for both, the old backup goes when the new one starts;
  // only where the new one surely fits in its room.
  if (replaced > 0 && available + replaced > needed) {
    priv->replace_in_place = TRUE;
    return TRUE;
  }
  g_set_error_literal(error, KP_ERROR, KP_ERROR_BACKUP_NO_SPACE, "No space");
  return FALSE;
}

void kp_backend_count_data(KpBackend *backend, KpCategory categories, int *num_files,
                           guint64 *size)
{
  g_return_if_fail(KP_IS_BACKEND(backend));
  // Counts the data of the known locations only; kp_backend_count_backup adds the user's files as
  // well.
  kp_backup_locations_count_data(backend->priv->locations, categories, num_files, size);
}

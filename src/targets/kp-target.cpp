/*
 * Holds one place that backups are kept in: its root URI, the backups directory below it, and a
 * cached list of the backups found there. The list is read on the first call of
 * kp_target_get_backups and dropped when a change on disk is noticed. Changes arrive through file
 * monitors, one on the backups directory and one for each backup directory in it; their handlers
 * drop the cache first and then emit "backups-changed", so that listeners who ask again get a
 * fresh list. Preparing for a backup and removing one work on the disk directly, with locks that
 * keep them off backups in use.
 */
#include "kp-target.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "kp-error-utils.h"
#include "kp-holders.h"
#include "kp-log.h"

namespace {

constexpr char kMetadataName[] = "backup.metadata";

enum {
  PROP_0,
  PROP_DISPLAY_NAME,
  PROP_URI,
  PROP_BACKUPS_LOCATION,
  PROP_IS_AVAILABLE,
  PROP_IS_READ_ONLY,
  PROP_IS_PERSISTENT,
};

enum { SIGNAL_BACKUPS_CHANGED, SIGNAL_COUNT };

guint signals[SIGNAL_COUNT];

struct KpTargetPrivate {
  char *display_name;
  char *uri;
  char *backups_uri;
  // Null when no monitor could be had; the target then works without hearing of new or deleted
  // backups.
  GFileMonitor *location_monitor;
  // Directory URI in the common form (owned) -> its GFileMonitor (owned).
  GHashTable *backup_monitors;
  // Owned together with its infos, and meaningful just while backups_loaded is set.
  GList *backups;
  // Needed next to the list because null also stands for a list that was read and found empty.
  gboolean backups_loaded;
  gboolean is_available;
  gboolean is_read_only;
  gboolean is_persistent;
};

}  // namespace

G_DEFINE_TYPE_WITH_PRIVATE(KpTarget, kp_target, G_TYPE_OBJECT)

namespace {

KpTargetPrivate *priv_of(KpTarget *target)
{
  return static_cast<KpTargetPrivate *>(kp_target_get_instance_private(target));
}

using Enumerator = kp::Ref<GFileEnumerator>;
using Info = kp::Ref<GFileInfo>;

// Gives an empty holder when the directory is missing or unreadable. Links are reported as links,
// so callers that test for a directory do not descend into them.
Enumerator list_dir(GFile *dir)
{
  return Enumerator(g_file_enumerate_children(dir, G_FILE_ATTRIBUTE_STANDARD_NAME
                                              "," G_FILE_ATTRIBUTE_STANDARD_TYPE,
                                              G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr,
                                              nullptr));
}

// The end of the directory and a read error both give an empty holder, so the loops using this
// stop quietly at either.
Info next_entry(GFileEnumerator *enumerator)
{
  return Info(g_file_enumerator_next_file(enumerator, nullptr, nullptr));
}

// Directory URIs are compared, and kept as keys, with exactly one trailing '/'.
std::string common_form(const char *uri)
{
  std::string text(uri);
  if (text.empty() || text.back() != '/')
    text += '/';
  return text;
}

std::string common_form(GFile *file)
{
  kp::CharPtr uri(g_file_get_uri(file));
  return common_form(uri.get());
}

kp::Ref<GFile> backups_file(KpTarget *target)
{
  return kp::Ref<GFile>(g_file_new_for_uri(priv_of(target)->backups_uri));
}

// A backups directory that is a symbolic link would take listing, writing and
// deleting wherever it points, so it is treated as none at all.
bool is_link(GFile *file)
{
  return g_file_query_file_type(file, G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr) ==
         G_FILE_TYPE_SYMBOLIC_LINK;
}

// The next kp_target_get_backups reads the disk again. Infos taken from the old list without a
// reference must not be used after this.
void drop_backups(KpTarget *target)
{
  KpTargetPrivate *priv = priv_of(target);
  kp_backup_info_list_free(priv->backups);
  priv->backups = nullptr;
  priv->backups_loaded = FALSE;
}

void emit_backups_changed(KpTarget *target)
{
  g_signal_emit(target, signals[SIGNAL_BACKUPS_CHANGED], 0);
}

// Also the table's value destructor, so dropping a table entry stops its monitor. Cancelling
// before the unref ends the events even if someone else still holds the monitor.
void cancel_monitor(gpointer monitor)
{
  g_file_monitor_cancel(G_FILE_MONITOR(monitor));
  g_object_unref(monitor);
}

void backup_monitor_changed(GFileMonitor *monitor, GFile *file, GFile *, GFileMonitorEvent event,
                            KpTarget *target)
{
  if (event != G_FILE_MONITOR_EVENT_CHANGED && event != G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT &&
      event != G_FILE_MONITOR_EVENT_DELETED && event != G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED)
    return;
  kp::CharPtr name(g_file_get_basename(file));
  if (name == nullptr || std::strcmp(name.get(), kMetadataName) != 0)
    return;
  kp::Ref<GFile> dir(g_file_get_parent(file));
  if (!dir)
    return;
  std::string key = common_form(dir.get());
  // An event can still come from a monitor that was since replaced or removed; it counts only when
  // the table holds this very monitor for the directory.
  if (g_hash_table_lookup(priv_of(target)->backup_monitors, key.c_str()) != monitor)
    return;
  drop_backups(target);
  emit_backups_changed(target);
}

// Watches one backup directory and keeps the monitor in the table; false
// (with the warning logged) when the monitor cannot be had.
bool add_backup_monitor(KpTarget *target, GFile *dir, const std::string &key)
{
  kp::Error error;
  GFileMonitor *monitor = g_file_monitor_directory(dir, G_FILE_MONITOR_NONE, nullptr, error.out());
  if (monitor == nullptr) {
    kp::CharPtr uri(g_file_get_uri(dir));
    kp_log_warning("Could not add monitor for backup with uri:'%s', %s", uri.get(),
                   error.message());
    return false;
  }
  // Tied to the target's life: GObject drops the connection when the target goes, so the handler
  // never runs with a dead one.
  g_signal_connect_object(monitor, "changed", G_CALLBACK(backup_monitor_changed), target,
                          static_cast<GConnectFlags>(0));
  g_hash_table_replace(priv_of(target)->backup_monitors, g_strdup(key.c_str()), monitor);
  return true;
}

// Finds backup directories that are not watched yet and starts watching them. Those already in the
// table are skipped, so running it again over watched directories reports nothing.
void rescan(KpTarget *target)
{
  kp::Ref<GFile> backups = backups_file(target);
  Enumerator entries = list_dir(backups.get());
  if (!entries)
    return;
  bool seen_new_dir = false, found_new_backup = false;
  while (Info entry = next_entry(entries.get())) {
    if (g_file_info_get_file_type(entry.get()) != G_FILE_TYPE_DIRECTORY)
      continue;
    kp::Ref<GFile> dir(g_file_get_child(backups.get(), g_file_info_get_name(entry.get())));
    std::string key = common_form(dir.get());
    if (g_hash_table_contains(priv_of(target)->backup_monitors, key.c_str()))
      continue;
    // A failure is not fatal: the directory still counts as new now, and again at the next scan,
    // because it is missing from the table.
    add_backup_monitor(target, dir.get(), key);
    Enumerator inner = list_dir(dir.get());
    if (!inner)
      continue;
    seen_new_dir = true;
    while (Info file = next_entry(inner.get()))
      if (g_file_info_get_file_type(file.get()) != G_FILE_TYPE_DIRECTORY &&
          std::strcmp(g_file_info_get_name(file.get()), kMetadataName) == 0)
        found_new_backup = true;
  }
  // Two separate answers: a new readable directory makes the cached list stale, but listeners are
  // told only if one of them holds a metadata file.
  if (seen_new_dir)
    drop_backups(target);
  if (found_new_backup)
    emit_backups_changed(target);
}

void location_monitor_changed(GFileMonitor *monitor, GFile *file, GFile *,
                              GFileMonitorEvent event, KpTarget *target)
{
  KpTargetPrivate *priv = priv_of(target);
  if (monitor != priv->location_monitor)
    return;
  std::string key = common_form(file);
  bool is_backups_dir = key == common_form(priv->backups_uri);
  if (event == G_FILE_MONITOR_EVENT_DELETED) {
    if (is_backups_dir)
      return;
    g_hash_table_remove(priv->backup_monitors, key.c_str());
    drop_backups(target);
    emit_backups_changed(target);
  } else if (event == G_FILE_MONITOR_EVENT_CREATED) {
    // When the backups directory itself appears, directories may already have been made in it, so
    // it is scanned instead of waiting for their events.
    if (is_backups_dir) {
      rescan(target);
    } else if (!g_hash_table_contains(priv->backup_monitors, key.c_str()) &&
               add_backup_monitor(target, file, key)) {
      drop_backups(target);
      emit_backups_changed(target);
    }
  }
}

void target_set_uri(KpTarget *target, const char *uri)
{
  g_return_if_fail(uri != NULL && uri[0] != '\0');
  KpTargetPrivate *priv = priv_of(target);
  // Compares pointers, not text: handing the target its own string back would have it freed before
  // it is copied.
  if (priv->uri == uri)
    return;
  g_free(priv->uri);
  priv->uri = g_strdup(uri);
  g_object_notify(G_OBJECT(target), "uri");
}

void target_set_is_persistent(KpTarget *target, gboolean is_persistent)
{
  KpTargetPrivate *priv = priv_of(target);
  if (priv->is_persistent == is_persistent)
    return;
  priv->is_persistent = is_persistent;
  g_object_notify(G_OBJECT(target), "is-persistent");
}

// A backups location must be the root itself or lie below it: "/media/mmc10"
// is not below "/media/mmc1".
bool is_below_root(const char *root, const char *uri)
{
  if (!g_str_has_prefix(uri, root))
    return false;
  size_t length = std::strlen(root);
  return uri[length] == '\0' || uri[length] == '/' || (length > 0 && root[length - 1] == '/');
}

// Deletes a directory depth-first without following symbolic links; true when
// the directory itself is gone.
// Deletes all it can; the first failure is the one told.
bool delete_tree(GFile *dir, GError **error)
{
  Enumerator entries(g_file_enumerate_children(
      dir, G_FILE_ATTRIBUTE_STANDARD_NAME "," G_FILE_ATTRIBUTE_STANDARD_TYPE,
      G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, error));
  if (!entries)
    return false;
  kp::Error first;
  while (Info entry = next_entry(entries.get())) {
    kp::Ref<GFile> child(g_file_get_child(dir, g_file_info_get_name(entry.get())));
    kp::Error failed;
    // A link to a directory has the link type, so it takes the other branch and only the link
    // goes.
    if (g_file_info_get_file_type(entry.get()) == G_FILE_TYPE_DIRECTORY)
      delete_tree(child.get(), failed.out());
    else
      g_file_delete(child.get(), nullptr, failed.out());
    if (failed && !first)
      first = std::move(failed);
  }
  // Tried even after a child failed. The second error is then thrown away to keep the first, and
  // the result is false even if the directory did go.
  if (!g_file_delete(dir, nullptr, first ? nullptr : first.out()) || first) {
    g_propagate_error(error, first.release());
    return false;
  }
  return true;
}

// Whether this process may remove entries of the directory: its file system
// and its permissions are asked before anything is deleted, so that a card
// that refuses leaves the backup whole. 0, or errno.
int refuses_removal(const char *dir)
{
  // Removing an entry takes write and search permission on the directory. AT_EACCESS checks the
  // effective user, as the deletes themselves will, and a read-only file system answers EROFS.
  return faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

void kp_target_set_property(GObject *object, guint prop_id, const GValue *value,
                            GParamSpec *pspec)
{
  KpTarget *target = KP_TARGET(object);
  switch (prop_id) {
    case PROP_DISPLAY_NAME:
      kp_target_set_display_name(target, g_value_get_string(value));
      break;
    case PROP_URI:
      target_set_uri(target, g_value_get_string(value));
      break;
    case PROP_BACKUPS_LOCATION:
      // Called at construction too, with null when no location was given; the setter then builds
      // the default.
      kp_target_set_backups_uri(target, g_value_get_string(value));
      break;
    case PROP_IS_AVAILABLE:
      kp_target_set_is_available(target, g_value_get_boolean(value));
      break;
    case PROP_IS_READ_ONLY:
      kp_target_set_is_read_only(target, g_value_get_boolean(value));
      break;
    case PROP_IS_PERSISTENT:
      target_set_is_persistent(target, g_value_get_boolean(value));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
      break;
  }
}

void kp_target_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  KpTargetPrivate *priv = priv_of(KP_TARGET(object));
  switch (prop_id) {
    case PROP_DISPLAY_NAME:
      g_value_set_string(value, priv->display_name);
      break;
    case PROP_URI:
      g_value_set_string(value, priv->uri);
      break;
    case PROP_BACKUPS_LOCATION:
      g_value_set_string(value, priv->backups_uri);
      break;
    case PROP_IS_AVAILABLE:
      g_value_set_boolean(value, priv->is_available);
      break;
    case PROP_IS_READ_ONLY:
      g_value_set_boolean(value, priv->is_read_only);
      break;
    case PROP_IS_PERSISTENT:
      g_value_set_boolean(value, priv->is_persistent);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
      break;
  }
}

void kp_target_finalize(GObject *object)
{
  KpTargetPrivate *priv = priv_of(KP_TARGET(object));
  g_hash_table_destroy(priv->backup_monitors);
  if (priv->location_monitor != nullptr)
    cancel_monitor(priv->location_monitor);
  kp_backup_info_list_free(priv->backups);
  g_free(priv->display_name);
  g_free(priv->uri);
  g_free(priv->backups_uri);
  G_OBJECT_CLASS(kp_target_parent_class)->finalize(object);
}

}  // namespace

static void kp_target_class_init(KpTargetClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = kp_target_set_property;
  object_class->get_property = kp_target_get_property;
  object_class->finalize = kp_target_finalize;

  // Installed in identifier order, so that at construction the URI is in
  // place before the backups location, whose default is built from it.
  g_object_class_install_property(
      object_class, PROP_DISPLAY_NAME,
      g_param_spec_string("display-name", "Display Name", "Friendly name to represent the target",
                          nullptr, G_PARAM_READWRITE));
  // Construct-only, so the URI by which the manager matches cards cannot change during a target's
  // life.
  g_object_class_install_property(
      object_class, PROP_URI,
      g_param_spec_string("uri", "URI", "The URI of this target", nullptr,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY)));
  // G_PARAM_CONSTRUCT makes GObject call the setter for every new target, which is what fills in
  // the default location and starts the monitors.
  g_object_class_install_property(
      object_class, PROP_BACKUPS_LOCATION,
      g_param_spec_string("backups-location", "Backups Location",
                          "The directory used to keep all backups stored in (default = ./Backups)",
                          nullptr,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT)));
  g_object_class_install_property(
      object_class, PROP_IS_AVAILABLE,
      g_param_spec_boolean("is-available", "Is available",
                           "If the target available to backup to and restore from?", FALSE,
                           static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT)));
  g_object_class_install_property(
      object_class, PROP_IS_READ_ONLY,
      g_param_spec_boolean("is-read-only", "Is Read Only",
                           "Is the target read only and can only be restored from?", FALSE,
                           static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT)));
  g_object_class_install_property(
      object_class, PROP_IS_PERSISTENT,
      g_param_spec_boolean("is-persistent", "Is Persistent",
                           "Is the target kept by the manager even when unmounted?", FALSE,
                           static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY)));

  signals[SIGNAL_BACKUPS_CHANGED] =
      g_signal_new("backups-changed", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr,
                   nullptr, g_cclosure_marshal_VOID__VOID, G_TYPE_NONE, 0);
}

static void kp_target_init(KpTarget *target)
{
  // Has to exist before the properties are set, since setting the backups location during
  // construction already scans into it.
  priv_of(target)->backup_monitors =
      g_hash_table_new_full(g_str_hash, g_str_equal, g_free, cancel_monitor);
}

KpTarget *kp_target_new(const char *uri_str)
{
  g_return_val_if_fail(uri_str != NULL && uri_str[0] != '\0', nullptr);
  return KP_TARGET(g_object_new(KP_TYPE_TARGET, "uri", uri_str, nullptr));
}

// Borrowed: the next change of the name frees the string. Null while no name was set.
const char *kp_target_get_display_name(KpTarget *target)
{
  g_return_val_if_fail(KP_IS_TARGET (target), nullptr);
  return priv_of(target)->display_name;
}

const char *kp_target_get_uri(KpTarget *target)
{
  g_return_val_if_fail(KP_IS_TARGET (target), nullptr);
  return priv_of(target)->uri;
}

const char *kp_target_get_backups_uri(KpTarget *target)
{
  g_return_val_if_fail(KP_IS_TARGET (target), nullptr);
  return priv_of(target)->backups_uri;
}

gboolean kp_target_get_is_available(KpTarget *target)
{
  g_return_val_if_fail(KP_IS_TARGET (target), FALSE);
  return priv_of(target)->is_available;
}

gboolean kp_target_get_is_read_only(KpTarget *target)
{
  g_return_val_if_fail(KP_IS_TARGET (target), FALSE);
  return priv_of(target)->is_read_only;
}

gboolean kp_target_get_is_persistent(KpTarget *target)
{
  g_return_val_if_fail(KP_IS_TARGET (target), FALSE);
  return priv_of(target)->is_persistent;
}

void kp_target_set_display_name(KpTarget *target, const char *display_name)
{
  g_return_if_fail(KP_IS_TARGET (target));
  g_return_if_fail(display_name != NULL && display_name[0] != '\0');
  KpTargetPrivate *priv = priv_of(target);
  if (priv->display_name == display_name)
    return;
  g_free(priv->display_name);
  priv->display_name = g_strdup(display_name);
  g_object_notify(G_OBJECT(target), "display-name");
}

void kp_target_set_is_available(KpTarget *target, gboolean is_available)
{
  g_return_if_fail(KP_IS_TARGET (target));
  KpTargetPrivate *priv = priv_of(target);
  if (priv->is_available == is_available)
    return;
  priv->is_available = is_available;
  g_object_notify(G_OBJECT(target), "is-available");
}

void kp_target_set_is_read_only(KpTarget *target, gboolean is_read_only)
{
  g_return_if_fail(KP_IS_TARGET (target));
  KpTargetPrivate *priv = priv_of(target);
  if (priv->is_read_only == is_read_only)
    return;
  priv->is_read_only = is_read_only;
  g_object_notify(G_OBJECT(target), "is-read-only");
}

// Null selects the default directory "backups" under the root. A location outside the root is
// logged and refused, and the former one stays in use. Otherwise the monitor moves to the new
// directory, which is then scanned.
void kp_target_set_backups_uri(KpTarget *target, const char *uri)
{
  g_return_if_fail(KP_IS_TARGET (target));
  KpTargetPrivate *priv = priv_of(target);
  g_return_if_fail(priv->uri != NULL);
  if (uri != nullptr && !is_below_root(priv->uri, uri)) {
    kp_log_warning("Backups location must be below the root uri");
    return;
  }

  char *location = uri != nullptr ? g_strdup(uri)
                   : g_str_has_suffix(priv->uri, "/")
                       ? g_strconcat(priv->uri, "backups", nullptr)
                       : g_strconcat(priv->uri, "/backups", nullptr);
  g_free(priv->backups_uri);
  priv->backups_uri = location;
  g_object_notify(G_OBJECT(target), "backups-location");

  if (priv->location_monitor != nullptr)
    cancel_monitor(std::exchange(priv->location_monitor, nullptr));
  kp::Ref<GFile> backups = backups_file(target);
  // The directory may not exist yet; location_monitor_changed handles its creation.
  priv->location_monitor =
      g_file_monitor_directory(backups.get(), G_FILE_MONITOR_NONE, nullptr, nullptr);
  if (priv->location_monitor == nullptr)
    kp_log_warning("Could not add monitor for backups location with uri:'%s'.", priv->backups_uri);
  else
    g_signal_connect_object(priv->location_monitor, "changed",
                            G_CALLBACK(location_monitor_changed), target,
                            static_cast<GConnectFlags>(0));
  rescan(target);
}

// Reads the disk once and then answers from the cache until the cache is dropped. The list and its
// infos stay the target's.
GList *kp_target_get_backups(KpTarget *target)
{
  g_return_val_if_fail(KP_IS_TARGET (target), nullptr);
  KpTargetPrivate *priv = priv_of(target);
  if (!priv->backups_loaded) {
    kp::Ref<GFile> backups = backups_file(target);
    priv->backups = is_link(backups.get()) ? nullptr : kp_backup_info_list_get(backups.get());
    priv->backups_loaded = TRUE;
  }
  return priv->backups;
}

// Goes to the disk each time, past the cache. The caller owns a reference to the result and has to
// release it.
KpBackupInfo *kp_target_get_backup_by_name(KpTarget *target, const char *name)
{
  g_return_val_if_fail(KP_IS_TARGET (target), nullptr);
  g_return_val_if_fail(name != NULL && name[0] != '\0', nullptr);
  kp::Ref<GFile> backups = backups_file(target);
  return is_link(backups.get()) ? nullptr : kp_backup_info_list_get_by_name(backups.get(), name);
}

guint64 kp_target_calculate_free_space(KpTarget *target)
{
  g_return_val_if_fail(KP_IS_TARGET (target), 0);
  KpTargetPrivate *priv = priv_of(target);
  // Asks about the root, because the backups directory may not exist yet.
  kp::Ref<GFile> root(g_file_new_for_uri(priv->uri));
  kp::Error error;
  Info info(g_file_query_filesystem_info(root.get(), G_FILE_ATTRIBUTE_FILESYSTEM_FREE, nullptr,
                                         error.out()));
  if (!info) {
    kp_log_warning("Could not calculate free space for uri:'%s', error:%d->'%s'", priv->uri,
                   error->code, error.message());
    return 0;
  }
  return g_file_info_get_attribute_uint64(info.get(), G_FILE_ATTRIBUTE_FILESYSTEM_FREE);
}

// Refuses a linked backups directory before touching anything, then clears what interrupted
// backups left behind, and last makes sure that the directory exists. Files that cannot be cleaned
// up are no reason to fail.
gboolean kp_target_prepare_for_backup(KpTarget *target, GError **error)
{
  g_return_val_if_fail(KP_IS_TARGET (target), FALSE);
  kp::Ref<GFile> backups = backups_file(target);
  if (is_link(backups.get())) {
    kp_log_warning("The backups directory is a symbolic link");
    g_set_error_literal(error, KP_ERROR, KP_ERROR_BACKUP_FAILED,
                        "The backups directory is a symbolic link");
    return FALSE;
  }

  kp_backup_info_remove_leftovers(backups.get());
  // Leftover temporary files of an interrupted archive write.
  if (Enumerator entries = list_dir(backups.get())) {
    while (Info entry = next_entry(entries.get())) {
      if (g_file_info_get_file_type(entry.get()) != G_FILE_TYPE_DIRECTORY)
        continue;
      kp::Ref<GFile> dir(g_file_get_child(backups.get(), g_file_info_get_name(entry.get())));
      // The files of a backup still being written belong to its writer.
      kp::CharPtr dir_path(g_file_get_path(dir.get()));
      // O_NOFOLLOW refuses a link put in the directory's place after it was listed. A backup
      // without a local path gives -1 and is skipped.
      kp::Fd lock(dir_path ? open(dir_path.get(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                           : -1);
      // Does not wait: a lock held by someone else fails at once and the directory is left alone.
      // Our own lock lasts as long as the descriptor and so covers the deletes below.
      if (lock.get() < 0 || flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
        continue;
      Enumerator inner = list_dir(dir.get());
      if (!inner)
        continue;
      while (Info file = next_entry(inner.get())) {
        if (!g_str_has_prefix(g_file_info_get_name(file.get()), ".gsf"))
          continue;
        kp::Ref<GFile> leftover(g_file_get_child(dir.get(), g_file_info_get_name(file.get())));
        // Errors are dropped; a leftover that stays does not stop the new backup.
        g_file_delete(leftover.get(), nullptr, nullptr);
      }
    }
  }

  if (g_file_query_file_type(backups.get(), G_FILE_QUERY_INFO_NONE, nullptr) ==
      G_FILE_TYPE_DIRECTORY)
    return TRUE;

  kp::CharPtr path(g_file_get_path(backups.get()));
  int code = G_IO_ERROR_NOT_SUPPORTED;
  if (path != nullptr) {
    if (g_mkdir(path.get(), 0700) == 0)
      return TRUE;
    int saved = errno;
    // Someone else made it since the check above, which is as good.
    if (saved == EEXIST && g_file_test(path.get(), G_FILE_TEST_IS_DIR))
      return TRUE;
    code = g_io_error_from_errno(saved);
  }

  // Picks the reason to report: EROFS becomes G_IO_ERROR_READ_ONLY and then
  // KP_ERROR_BACKUP_READ_ONLY, while codes not listed keep the general kind.
  KpError kind = KP_ERROR_BACKUP_FAILED;
  const char *message = "Failed to access backup dir";
  if (code == G_IO_ERROR_READ_ONLY) {
    kind = KP_ERROR_BACKUP_READ_ONLY;
    message = "Memory card read-only";
  } else if (code == G_IO_ERROR_PERMISSION_DENIED) {
    kind = KP_ERROR_BACKUP_PERMISSION_DENIED;
    message = "Memory card, permission denied";
  } else if (code == G_IO_ERROR_NO_SPACE) {
    kind = KP_ERROR_BACKUP_NO_SPACE;
    message = "No space on memory card";
  }
  kp_log_warning("%s", message);
  g_set_error_literal(error, KP_ERROR, kind, message);
  return FALSE;
}

gboolean kp_target_remove_backup(KpTarget *target, KpBackupInfo *info)
{
  return kp_target_remove_backup_full(target, info, nullptr);
}

// Everything that can refuse is asked before the first delete: the name, a linked directory, the
// lock, the type, the permissions. Then the metadata goes, the rest of the directory, the cached
// entry and last the backups directory if that is empty.
gboolean kp_target_remove_backup_full(KpTarget *target, KpBackupInfo *info, GError **error)
{
  g_return_val_if_fail(KP_IS_TARGET (target), FALSE);
  g_return_val_if_fail(info != NULL, FALSE);
  const char *name = kp_backup_info_get_name(info);
  // The system's reason, when it gave one, is the error's code.
  auto fail = [&](const char *why, int code = -1) {
    // Zero is a real code (G_IO_ERROR_FAILED), so -1 marks "no code": fail("no directory",
    // G_IO_ERROR_NOT_FOUND) lands in G_IO_ERROR, fail("not a backup name") in KP_ERROR.
    g_set_error(error, code >= 0 ? G_IO_ERROR : KP_ERROR, code >= 0 ? code : KP_ERROR_GENERAL,
                "Could not delete the backup '%s': %s", name != nullptr ? name : "", why);
    return FALSE;
  };
  // Only one path component below the backups directory may ever be deleted.
  if (name == nullptr || name[0] == '\0' || std::strcmp(name, ".") == 0 ||
      std::strcmp(name, "..") == 0 || std::strchr(name, '/') != nullptr) {
    kp_log_warning("Not a backup name: '%s'", name != nullptr ? name : "");
    return fail("not a backup name");
  }

  kp::Ref<GFile> backups = backups_file(target);
  if (is_link(backups.get()))
    return fail("the backups directory is a link");
  kp::Ref<GFile> dir(g_file_get_child(backups.get(), name));
  kp::Error lock_error;
  // Stays in scope to the end of the method, so the lock covers the whole removal.
  kp::Fd lock(kp_backup_info_lock(info, FALSE, lock_error.out()));
  // Only a backup in use stops the removal here; if the lock fails for another reason, the checks
  // below decide.
  if (g_error_matches(lock_error.get(), G_IO_ERROR, G_IO_ERROR_BUSY)) {
    kp_log_warning("Not deleting: %s", lock_error.message());
    g_set_error_literal(error, KP_ERROR, KP_ERROR_IN_USE, lock_error.message());
    return FALSE;
  }
  // A symbolic link in place of the backup is not followed into what it points at.
  if (g_file_query_file_type(dir.get(), G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr) !=
      G_FILE_TYPE_DIRECTORY)
    return fail("no directory", G_IO_ERROR_NOT_FOUND);
  kp::CharPtr backups_path(g_file_get_path(backups.get()));
  kp::CharPtr dir_path(g_file_get_path(dir.get()));
  // Both levels count: emptying the backup needs rights on its own directory, removing that
  // directory needs them on its parent. A location without a local path is not checked.
  for (const char *path : {backups_path.get(), dir_path.get()}) {
    if (int refused = path != nullptr ? refuses_removal(path) : 0) {
      kp_log_warning("Not deleting %s: %s", dir_path.get(), g_strerror(refused));
      return fail(g_strerror(refused), g_io_error_from_errno(refused));
    }
  }
  // The metadata goes first: a delete cut short by a failing card leaves a
  // backup that is no longer listed as whole, never one listed as whole that
  // lacks some of its archives. When the metadata cannot go, nothing does.
  kp::Ref<GFile> metadata(g_file_get_child(dir.get(), kMetadataName));
  kp::Error metadata_error;
  // Missing metadata is accepted, so a removal that was cut short can be run again to finish it.
  if (!g_file_delete(metadata.get(), nullptr, metadata_error.out()) &&
      !metadata_error.matches(G_IO_ERROR, G_IO_ERROR_NOT_FOUND))
    return fail(metadata_error.message(), metadata_error->code);
  kp::Error tree_error;
  if (!delete_tree(dir.get(), tree_error.out()))
    return fail(tree_error.message(), tree_error->code);

  KpTargetPrivate *priv = priv_of(target);
  // Looks for this very info, not one of the same name; the unref gives back the list's reference.
  // No signal is sent from here: the deletions come back through the monitors.
  if (GList *link = g_list_find(priv->backups, info)) {
    priv->backups = g_list_delete_link(priv->backups, link);
    kp_backup_info_unref(info);
  }
  // Succeeds just when nothing is left inside, as a directory with entries cannot be deleted;
  // kp_target_prepare_for_backup makes it again.
  g_file_delete(backups.get(), nullptr, nullptr);
  return TRUE;
}

// The record of one backup on a target: its directory, when it was made,
// whether its archives are protected by a password, the device software it
// was made on, and the categories it holds with their file counts and sizes.
// The directory holds "backup.metadata" and one "<category>.zip" per category.
#pragma once

#include <gio/gio.h>
#include <glib-object.h>
#include <time.h>

#include "kp-category.h"

G_BEGIN_DECLS

typedef struct _KpBackupInfo KpBackupInfo;

/* Boxed type "KpBackupInfoType": copying shares the record (ref/unref). */
#define KP_TYPE_BACKUP_INFO (kp_backup_info_get_type())
GType kp_backup_info_get_type(void);

/* Life cycle. The record takes its own reference on uri and copies the
 * strings; the name is the unescaped last component of uri. */
KpBackupInfo *kp_backup_info_new(GFile *uri, time_t timestamp, gboolean is_protected,
                                 const char *password, const char *device_version,
                                 KpCategory categories);
KpBackupInfo *kp_backup_info_dup(KpBackupInfo *info);
KpBackupInfo *kp_backup_info_ref(KpBackupInfo *info);
void kp_backup_info_unref(KpBackupInfo *info);

/* Fields. Getters return borrowed values. */
void kp_backup_info_set_timestamp(KpBackupInfo *info, time_t timestamp);
void kp_backup_info_set_categories(KpBackupInfo *info, KpCategory categories);
void kp_backup_info_set_is_protected(KpBackupInfo *info, gboolean is_protected);
void kp_backup_info_set_password(KpBackupInfo *info, const char *password);
/* Whether the automatic backup made it (the metadata's "automatic" element,
 * which readers that do not know it pass over): only such a backup is ever
 * removed to keep the number of automatic backups. */
void kp_backup_info_set_is_automatic(KpBackupInfo *info, gboolean is_automatic);
gboolean kp_backup_info_get_is_automatic(KpBackupInfo *info);

const char *kp_backup_info_get_name(KpBackupInfo *info);
GFile *kp_backup_info_get_uri(KpBackupInfo *info);
time_t kp_backup_info_get_timestamp(KpBackupInfo *info);
const char *kp_backup_info_get_password(KpBackupInfo *info);
const char *kp_backup_info_get_device_version(KpBackupInfo *info);
KpCategory kp_backup_info_get_categories(KpBackupInfo *info);
gboolean kp_backup_info_get_is_protected(KpBackupInfo *info);

/* Amounts of one category (never KP_CATEGORY_ALL); either out may be NULL. */
void kp_backup_info_set_data_amount(KpBackupInfo *info, KpCategory category, guint64 size,
                                    gint num_files);
void kp_backup_info_get_data_amount(KpBackupInfo *info, KpCategory category, guint64 *size,
                                    gint *num_files);
/* Sums over a set of categories; the record's own category set is not consulted. */
guint64 kp_backup_info_get_size_for_categories(KpBackupInfo *info, KpCategory categories);
guint64 kp_backup_info_get_size(KpBackupInfo *info);
gint kp_backup_info_get_num_files_for_categories(KpBackupInfo *info, KpCategory categories);
gint kp_backup_info_get_num_files(KpBackupInfo *info);
/* Sets the amounts of every category in the set to 0; the set is unchanged. */
void kp_backup_info_reset_categories(KpBackupInfo *info, KpCategory categories);
/* FALSE when the metadata held the time, or a size or number of files of one
 * of the categories, out of range or not as a number: such a value reads as
 * 0 and is unknown until it is set. */
gboolean kp_backup_info_get_timestamp_is_known(KpBackupInfo *info);
gboolean kp_backup_info_get_size_is_known(KpBackupInfo *info, KpCategory categories);
gboolean kp_backup_info_get_num_files_is_known(KpBackupInfo *info, KpCategory categories);
void kp_backup_info_print(KpBackupInfo *info);

/* Local path of the category's archive, "<dir>/<keyword>.zip"; free with g_free. */
char *kp_backup_info_get_category_archive_path(KpBackupInfo *info, KpCategory category);

/* Directory and file operations, G_IO_ERROR on failure. create_dir succeeds
 * over an existing directory and fails with G_IO_ERROR_EXISTS over a file. */
gboolean kp_backup_info_create_dir(KpBackupInfo *info, GError **error);
gboolean kp_backup_info_remove_dir(KpBackupInfo *info, GError **error);
/* The metadata is flushed to storage with its directory entry; the caller
 * flushes the archives it lists first. */
gboolean kp_backup_info_write_metadata(KpBackupInfo *info, GError **error);

/* Takes the exclusive advisory lock of the backup's directory (created first
 * when create is TRUE) and returns the descriptor that holds it; closing it
 * releases the lock. -1 with G_IO_ERROR_BUSY while another operation holds
 * it, with another G_IO_ERROR code when the directory cannot be opened (a
 * symbolic link is never followed). */
int kp_backup_info_lock(KpBackupInfo *info, gboolean create, GError **error);

/* Whether the backup's directory holds a metadata file, valid or not. */
gboolean kp_backup_info_has_metadata(KpBackupInfo *info);
/* Empties the backup's directory, the metadata first, so that the backup is
 * no longer listed as it was once anything of it is gone. */
gboolean kp_backup_info_clear_dir(KpBackupInfo *info, GError **error);

/* A backup directory whose metadata is missing or does not read is a damaged
 * backup (an empty directory is none): its categories are those of the
 * archives it holds, it is protected when they are encrypted, and its time
 * and amounts are unknown. Only a complete backup ever takes a name, so such
 * a directory is never one being written. */
gboolean kp_backup_info_get_is_damaged(KpBackupInfo *info);
/* The room that the backup's directory takes on its card, in bytes. */
guint64 kp_backup_info_get_disk_usage(KpBackupInfo *info);

/* Every backup is written in a staging directory beside the one it is
 * named by, which is never listed, and put in place complete. lock_staging
 * makes that directory (when missing) and returns the descriptor that holds
 * its lock (-1, with G_IO_ERROR_BUSY while another operation holds it).
 * is_in_use tells whether another operation holds the backup or its staging
 * directory. begin_staging makes sure the staging directory is there and
 * empty (the caller holds its lock) and gives in *staged a new record with
 * info's fields for it. end_staging gives the complete backup written there
 * info's name: a rename when the name is free, else an exchange with the
 * backup there, which is then removed; on failure the name keeps what it
 * had and the caller removes the staging directory. */
int kp_backup_info_lock_staging(KpBackupInfo *info, GError **error);
gboolean kp_backup_info_is_in_use(KpBackupInfo *info);
gboolean kp_backup_info_begin_staging(KpBackupInfo *info, KpBackupInfo **staged, GError **error);
gboolean kp_backup_info_end_staging(KpBackupInfo *info, KpBackupInfo *staged, GError **error);

/* Names that the backups directory keeps for staging; no backup takes one. */
gboolean kp_backup_info_is_reserved_name(const char *name);
/* Before a backup to a card: settles what a crash left of the staging
 * directories that no operation holds: a complete backup whose name is free
 * takes it, the rest is removed. Backup directories are left alone, damaged
 * ones too. */
void kp_backup_info_remove_leftovers(GFile *backups_uri);

/* TRUE when the password opens every existing archive of a protected
 * backup (one too short to hold a block cannot tell and is passed over); an
 * unprotected backup always passes. */
gboolean kp_backup_info_check_password(KpBackupInfo *info, const char *password);

/* The backups below a directory, damaged ones included, a new GList of new
 * records, newest first. */
GList *kp_backup_info_list_get(GFile *uri);
void kp_backup_info_list_free(GList *list);
/* The backup in the sub-directory name of root_uri, or NULL when it is none. */
KpBackupInfo *kp_backup_info_list_get_by_name(GFile *root_uri, const char *name);

G_END_DECLS

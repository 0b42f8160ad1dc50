// The program's error domain and the messages the user sees for its codes.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

#define KP_ERROR (kp_error_quark())

typedef enum {
  KP_ERROR_GENERAL = 0,
  KP_ERROR_BACKUP_NO_CARD = 1,
  KP_ERROR_BACKUP_READ_ONLY = 2,
  KP_ERROR_BACKUP_NO_SPACE = 3,
  KP_ERROR_BACKUP_CARD_REMOVED = 4,
  KP_ERROR_BACKUP_FAILED = 5,
  KP_ERROR_RESTORE_NO_CARD = 6,
  KP_ERROR_RESTORE_NO_SPACE = 7,
  KP_ERROR_RESTORE_CARD_REMOVED = 8,
  KP_ERROR_RESTORE_CORRUPT = 9,
  KP_ERROR_RESTORE_WRONG_PASSWORD = 10,
  KP_ERROR_RESTORE_FAILED = 11,
  // Another backup, restore, verify or delete holds the backup.
  KP_ERROR_IN_USE = 12,
  // The card is writable, but not by this user (KP_ERROR_BACKUP_READ_ONLY
  // is a card that refuses writing to anyone).
  KP_ERROR_BACKUP_PERMISSION_DENIED = 13,
} KpError;

// The quark of "kp-error-quark"; safe from any thread.
GQuark kp_error_quark(void);

// Translated message for the error (owned by the catalogue). NULL or an error of
// another domain gives the general error text.
const char *kp_error_utils_get_message(const GError *error);
// Translated message for an error that ended or refused the check of a
// backup (owned by the catalogue).
const char *kp_error_utils_get_check_message(const GError *error);
// Translated message for an error of a backup's delete
// (kp_target_remove_backup_full): in use, a read-only card, no permission, or
// that it could not be deleted (owned by the catalogue).
const char *kp_error_utils_get_delete_message(const GError *error);
// For a KP_ERROR_BACKUP_NO_SPACE error: the translated message with the two
// sizes (card free space, then space needed) as text. A new string, or NULL.
char *kp_error_utils_get_no_space_message(const GError *error, guint64 first_size,
                                          guint64 second_size);

G_END_DECLS

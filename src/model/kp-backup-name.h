// The names of backups: the one rule that the window and the command line
// apply to the name of a new backup, what each refusal tells the user, and
// how a name read from a card is shown.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* The longest name, in characters, that a backup is given. */
#define KP_BACKUP_NAME_MAX_CHARS 50
/* Characters that no backup name holds, in the order the refusal lists them:
 * those of a path and those that a memory card's FAT file system refuses. */
#define KP_BACKUP_NAME_FORBIDDEN_CHARS "?\"/\\*<>:|"

typedef enum {
  KP_BACKUP_NAME_OK,
  KP_BACKUP_NAME_BLANK,
  KP_BACKUP_NAME_TOO_LONG,
  KP_BACKUP_NAME_FORBIDDEN_CHARS_FOUND,
  KP_BACKUP_NAME_CONTROL_CHARS_FOUND,
  KP_BACKUP_NAME_NOT_UTF8,
  /* FAT drops a final full stop, so the card would list another name. */
  KP_BACKUP_NAME_ENDS_WITH_DOT,
  /* The names that the backups directory keeps for its own use. */
  KP_BACKUP_NAME_RESERVED,
} KpBackupNameProblem;

typedef enum {
  /* The name of a backup to be made: the whole rule. */
  KP_BACKUP_NAME_NEW,
  /* The name of a backup that is on a card, which may have been made by
   * other means: it need only name one directory in the backups directory. */
  KP_BACKUP_NAME_EXISTING,
} KpBackupNameUse;

/* Checks a name given by the user. Leading and trailing white space is no
 * part of a name: the rest is checked and, when it passes and name is not
 * NULL, returned in *name as a new string. */
KpBackupNameProblem kp_backup_name_check(const char *text, KpBackupNameUse use, char **name);

/* What the user is told of a refused name: a new string. */
char *kp_backup_name_get_message(KpBackupNameProblem problem);

/* A name (or a path) as it was read from a card, fit to be shown: a new
 * UTF-8 string in which the bytes that are no UTF-8 text, the control
 * characters and the backslash are written as C escapes. */
char *kp_backup_name_to_display(const char *name);

G_END_DECLS

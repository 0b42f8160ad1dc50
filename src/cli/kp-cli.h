// Shared pieces of vesk-backup-cli: the parsed command line, the exit
// statuses, finding cards and backups, passwords, and the commands.
#pragma once

#include <glib.h>

#include <memory>
#include <string>
#include <vector>

#include "kp-backend.h"
#include "kp-backup-info.h"
#include "kp-category.h"
#include "kp-holders.h"
#include "kp-target.h"
#include "kp-user-files.h"
#include "kp-utils.h"

namespace kp::cli {

enum Status {
  STATUS_DONE = 0,
  STATUS_FAILED = 1,
  STATUS_USAGE = 2,
  // Completed, but some files could not be read or entries were skipped.
  STATUS_LEFT_OUT = 3,
  STATUS_CANCELLED = 130,
};

enum class Card { ANY, INTERNAL, EXTERNAL };

enum class OnConflict { ASK, OVERWRITE, SKIP, CANCEL };

struct Options {
  std::string command;
  std::string name;
  Card card = Card::ANY;
  KpCategory categories = KP_CATEGORY_ALL;
  bool categories_given = false;
  std::string password_file;
  bool password_file_given = false;
  bool replace = false;
  OnConflict on_conflict = OnConflict::ASK;
  bool json = false;
  // schedule: the words and numbers given (empty or -1: keep the saved one);
  // --card any is for schedule only.
  bool card_given = false;
  std::string schedule;
  int keep = -1;
  int remind = -1;
  // auto: make one whether or not it is due.
  bool now = false;
  // ls: the PATH words; restore: the --path values.
  std::vector<std::string> paths;
};

// Messages for the user: results on standard output, complaints on standard
// error, each also logged when the application would log it.
void say(const char *format, ...) G_GNUC_PRINTF(1, 2);
void complain(const char *format, ...) G_GNUC_PRINTF(1, 2);

// Whether standard input and standard error are a terminal, so that the
// command may ask and draw.
bool interactive();
bool stderr_is_terminal();

// A password read from a file ("-" is standard input: its first line without
// the newline) or from a prompt without echo. Wiped when it goes.
class Password {
 public:
  Password() = default;
  Password(const Password &) = delete;
  Password &operator=(const Password &) = delete;
  ~Password();
  const char *get() const { return given_ ? text_.c_str() : nullptr; }
  bool given() const { return given_; }
  void set(std::string &&text);

 private:
  std::string text_;
  bool given_ = false;
};

// Reads the password of --password-file; FALSE with a message when it cannot.
bool read_password_file(const std::string &file, Password *password);
// Asks on the terminal without echo; FALSE when there is no answer.
bool prompt_password(const char *prompt, Password *password);
// The password of a protected backup (none for an unprotected one), from
// --password-file or a prompt, checked against the backup's archives before
// anything is written: STATUS_DONE, or STATUS_FAILED after telling the user
// why, or STATUS_CANCELLED when the prompt went unanswered and interrupted
// (may be null) says that Ctrl-C was pressed.
Status read_backup_password(KpBackupInfo *info, const Options &options, Password *password,
                            bool (*interrupted)());

// The mounted cards in the manager's order (internal card first).
std::vector<KpTarget *> mounted_cards();
// The card of a --card choice, or nullptr.
KpTarget *card_of(Card card);
// Tells the user that the card of a --card choice is not there.
void complain_card_not_mounted(Card card);
using BackupPtr = std::unique_ptr<KpBackupInfo, void (*)(KpBackupInfo *)>;
// The backup of options.name on the card of options.card (any card when
// none is given) and its card, for a command that needs it: STATUS_DONE, or
// after telling the user, STATUS_FAILED when there is no card (no_card_text)
// or no such backup, STATUS_USAGE when both cards hold one of the name.
Status open_backup(const Options &options, const char *no_card_text, BackupPtr *info,
                   KpTarget **target);
// Takes the backup's lock into *lock; false, having told the user, while
// another operation holds the backup.
bool lock_backup(KpBackupInfo *info, kp::Fd *lock);
// A name or path as one field of a line: bytes that are no UTF-8 text,
// control characters and the backslash written as C escapes.
std::string escaped(const char *name);
// A backup as a line of `list`: card, name, time, size, protection and
// categories, tab-separated.
std::string list_line(KpTarget *card, KpBackupInfo *info);
// A text as a JSON string: bytes that are no UTF-8 text become U+FFFD,
// control characters are escaped.
std::string json_string(const char *text);
// The category keywords of a set, comma-separated.
std::string category_keywords(KpCategory categories);

// The message of an error, on standard error and in the log; the no-space
// one with both sizes.
void report_error(const GError *error, guint64 free_space, guint64 needed_space);

struct UserFilesDeleter {
  void operator()(KpUserFiles *files) const { kp_user_files_free(files); }
};

// What a backup of the categories takes: the files of the locations and the
// documents, their bytes, the lengths of their paths and the categories that
// hold any.
struct BackupData {
  std::unique_ptr<KpUserFiles, UserFilesDeleter> user_files;
  KpBackupAmount amount{};
};
BackupData count_backup_data(KpBackend *backend, KpCategory categories);

// A backup about to be made, and the free space and the room it needs.
struct BackupRequest {
  KpTarget *target;
  std::string name;
  const char *password;
  time_t time;
  KpCategory categories;
  BackupData *data;
  guint64 free_space;
  guint64 needed;
};
// The backend's space check of the request, which fills in its figures
// (kp_backend_check_backup_space): false with the error when it cannot start.
bool check_backup_space(KpBackend *backend, BackupRequest *request, GError **error);
// Starts it, runs it to its end and reports the outcome as `backup` does:
// STATUS_DONE, STATUS_LEFT_OUT, STATUS_FAILED or STATUS_CANCELLED. A card that
// ran out of room meanwhile is told with the figures of then.
int run_backup(KpBackend *backend, BackupRequest &request);

// Ctrl-C, watched while one lives (from the first question on, so that it
// is never lost), cancels the backend's operation once that runs.
class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch &) = delete;
  InterruptWatch &operator=(const InterruptWatch &) = delete;

  // Whether Ctrl-C was pressed before anything started.
  static bool pending();

 private:
  guint source_;
};

// "backup_start" and "backup_finish" always go as a pair.
class BackupAnnounced {
 public:
  BackupAnnounced() { kp_utils_send_backup_signal("backup_start"); }
  ~BackupAnnounced() { kp_utils_send_backup_signal("backup_finish"); }
  BackupAnnounced(const BackupAnnounced &) = delete;
  BackupAnnounced &operator=(const BackupAnnounced &) = delete;
};

// Whether a delete was refused for a reason the user can act on (in use, a
// read-only card, no permission), which kp_error_utils_get_delete_message
// words; nothing was deleted then.
bool delete_refused(const GError *error);

// The backup of options, the categories of options it holds and, for a
// protected one, its password checked: what ls and restore begin with.
// STATUS_DONE, or the status to end with once the user has been told why
// (a category asked for that it lacks included).
Status open_backup_to_read(const Options &options, BackupPtr *info, KpTarget **target,
                           KpCategory *categories, Password *password, bool (*interrupted)());

// A PATH of ls or restore --path as the listing knows it: the path as typed,
// or else as ls printed it (its escapes undone), normalised; the categories
// that hold files at or below it (0: not in the backup).
struct GivenPath {
  std::string given;
  std::string normal;
  KpCategory categories;
};
std::vector<GivenPath> find_paths(const struct _KpBackupListing *listing, KpCategory categories,
                                  const std::vector<std::string> &given);
// Names a PATH that the backup does not hold, on standard error.
void report_not_in_backup(const std::string &path);

int command_list(const Options &options);
int command_backup(KpBackend *backend, const Options &options);
int command_restore(KpBackend *backend, const Options &options);
int command_ls(const Options &options);
int command_delete(const Options &options);
int command_verify(KpBackend *backend, const Options &options);
int command_schedule(const Options &options);
int command_auto(KpBackend *backend, const Options &options);

}  // namespace kp::cli

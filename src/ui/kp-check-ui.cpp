/*
 * Checks an existing backup and tells the user what was found. kp_check_ui_start finds the card,
 * asks for a password if the backup is protected, starts the backend's check and runs the progress
 * note until a backend signal, Cancel or the card's removal ends it. The callbacks only update the
 * note or end its run; the result is fetched from the backend afterwards. outcome_text turns that
 * result into one note, with a line for each damaged category.
 */
#include "kp-check-ui.h"

#include <string>

#include "keltor.h"
#include "kp-error-utils.h"
#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-log.h"
#include "kp-target-manager.h"
#include "kp-ui.h"
#include "kp-utils.h"

namespace {

// The progress note's run ends with these when the backend reports.
constexpr gint kResponseError = 2;
// Positive, so that they stay apart from GTK's own negative response ids.
constexpr gint kResponseFinished = 3;
constexpr gint kResponseCancelled = 4;

using PasswordPtr = kp::Unique<char, kp_utils_password_free>;
using ProgressPtr = kp::Unique<KpUiProgressDialog, kp_ui_progress_dialog_destroy>;

// Waits for the user's answer and destroys the note itself.
void show_note(GtkWindow *parent, const char *text)
{
  GtkWidget *note = keltor_note_new_information(parent, text);
  gtk_dialog_run(GTK_DIALOG(note));
  gtk_widget_destroy(note);
}

// The log gets the error's own message, or an empty line when there is no error; the user gets the
// wording meant for checks.
void show_error(GtkWindow *parent, const GError *error)
{
  kp_log_error("%s", error != nullptr ? error->message : "");
  show_note(parent, kp_error_utils_get_check_message(error));
}

// The reasons that need no file name. KP_CHECK_DAMAGED_FILE is worded in outcome_text, because its
// message names the file.
const char *problem_text(KpCheckProblem problem)
{
  switch (problem) {
    case KP_CHECK_UNREADABLE:
      return _("back_fi_check_unreadable");
    case KP_CHECK_UNDECRYPTABLE:
      return _("back_fi_check_undecryptable");
    case KP_CHECK_NOT_AN_ARCHIVE:
      return _("back_fi_check_not_an_archive");
    case KP_CHECK_OTHER_FILES:
      return _("back_fi_check_other_files");
    default:
      return "";
  }
}

// Begins with the line break, so a line can be put straight after the heading or after another
// line.
std::string problem_line(const char *what, const char *why)
{
  kp::CharPtr line(g_strdup_printf(_("back_fi_check_category_problem"), what, why));
  return std::string("\n") + line.get();
}

// Intact, or each damaged category (in index order) with what is wrong. A
// backup that lost its metadata is checked by its archives, and says so.
std::string outcome_text(KpCheckResult *result, KpBackupInfo *backup)
{
  // A bit set of categories; 0 means that no archive was found damaged.
  KpCategory damaged = kp_check_result_get_damaged(result);
  bool record_lost = kp_backup_info_get_is_damaged(backup);
  // Damage comes first, then a lost record, and intact only when neither holds. If both hold, the
  // heading speaks of the damage and the lost record gets a last line of its own below.
  const char *head_format = damaged != 0    ? _("back_fi_check_damaged")
                            : record_lost ? _("back_fi_check_record_lost")
                                          : _("back_fi_check_intact");
  kp::CharPtr head(g_strdup_printf(head_format, kp_backup_info_get_name(backup)));
  std::string text = head.get();
  for (guint i = 0; i < KP_CATEGORY_COUNT; i++) {
    KpCategory category = kp_category_from_index(i);
    if ((damaged & category) == 0)
      continue;
    KpCheckProblem problem = kp_check_result_get_problem(result, category);
    // Only a damaged file has a name to show, converted for display since file names need not be
    // UTF-8. For other problems file stays null, and that selects problem_text in the next step.
    kp::CharPtr file(problem == KP_CHECK_DAMAGED_FILE
                         ? g_filename_display_name(kp_check_result_get_file(result, category))
                         : nullptr);
    kp::CharPtr why(file ? g_strdup_printf(_("back_fi_check_damaged_file"), file.get())
                         : g_strdup(problem_text(problem)));
    text += problem_line(kp_category_to_string(category), why.get());
  }
  if (damaged != 0 && record_lost)
    text += problem_line(_("back_fi_check_record"), _("back_fi_check_record_missing"));
  return text;
}

void backend_progress_cb(KpBackend *, int processed, int, int percent, int category,
                         KpUiProgressDialog *progress)
{
  kp_ui_progress_dialog_update(progress, processed, percent, static_cast<KpCategory>(category));
}

// Keeps a copy, as the error belongs to the emitter, and drops an earlier one first so that it
// does not leak. The response makes the waiting run return.
void backend_error_cb(KpBackend *, GError *error, KpUiProgressDialog *progress)
{
  g_clear_error(&progress->error);
  progress->error = g_error_copy(error);
  gtk_dialog_response(GTK_DIALOG(progress->note), kResponseError);
}

void backend_finished_cb(KpBackend *, KpUiProgressDialog *progress)
{
  gtk_dialog_response(GTK_DIALOG(progress->note), kResponseFinished);
}

// Ends the note's run with a response that kp_check_ui_start treats like Cancel: no closing note
// is shown.
void backend_cancelled_cb(KpBackend *, KpUiProgressDialog *progress)
{
  gtk_dialog_response(GTK_DIALOG(progress->note), kResponseCancelled);
}

}  // namespace

// The caller's backup is only borrowed, so a reference is held from here to the end. TRUE means
// that the check was started, not that the backup is intact.
gboolean kp_check_ui_start(KpMainWindow *window, KpBackend *backend, KpBackupInfo *backup)
{
  g_return_val_if_fail(window != NULL, FALSE);
  g_return_val_if_fail(KP_IS_BACKEND(backend), FALSE);
  g_return_val_if_fail(backup != NULL, FALSE);
  GtkWindow *parent = kp_main_window_get_window(window);

  KpTarget *found = kp_target_manager_get_target_from_backup(kp_target_manager_get(), backup);
  // No target for the backup means its card cannot be found, and the flow ends with only a line in
  // the log.
  if (found == nullptr) {
    kp_log_warning("Backup was not found.");
    return FALSE;
  }
  // The card may go while the flow runs; its target stays valid until the end.
  kp::Ref<KpTarget> target = kp::ref(found);
  kp::Unique<KpBackupInfo, kp_backup_info_unref> record(kp_backup_info_ref(backup));

  PasswordPtr password;
  gint response = GTK_RESPONSE_OK;
  if (kp_backup_info_get_is_protected(record.get())) {
    // A null password means that the user gave none; response then says why, and only a removed
    // card needs a notice. An unprotected backup skips this and passes a null password to the
    // backend.
    password.reset(kp_ui_ask_backup_password(parent, record.get(), target.get(), &response));
    if (!password) {
      if (response == KP_UI_RESPONSE_CARD_CHANGED)
        kp_ui_show_card_removed_notice(parent);
      return FALSE;
    }
  }

  // The total covers all the categories the backup holds, since the check is not limited to a
  // selection.
  ProgressPtr progress(kp_ui_progress_dialog_new_check(
      parent, kp_backup_info_get_num_files_for_categories(
                  record.get(), kp_backup_info_get_categories(record.get()))));
  kp::Error error;
  if (!kp_backend_start_check(backend, record.get(), password.get(), error.out())) {
    // The note goes before the error appears. No handler is connected yet, so this way out has
    // nothing to disconnect.
    progress.reset();
    show_error(parent, error.get());
    return FALSE;
  }
  // The check has started, so this copy of the password is not kept while the note runs.
  password.reset();

  gulong handlers[] = {
      g_signal_connect(backend, "progress", G_CALLBACK(backend_progress_cb), progress.get()),
      g_signal_connect(backend, "error", G_CALLBACK(backend_error_cb), progress.get()),
      g_signal_connect(backend, "finished", G_CALLBACK(backend_finished_cb), progress.get()),
      g_signal_connect(backend, "cancelled", G_CALLBACK(backend_cancelled_cb), progress.get()),
  };
  response = kp_ui_dialog_run_watching_target(GTK_DIALOG(progress->note), target.get());
  // Taken from the dialog now, because the reset below destroys it with its error.
  if (response == kResponseError && progress->error != nullptr)
    error = kp::Error(g_error_copy(progress->error));
  gtk_dialog_set_response_sensitive(GTK_DIALOG(progress->note), GTK_RESPONSE_CANCEL, FALSE);
  // Cancel, or the card went: the backend stops the worker before the note goes.
  if (response != kResponseFinished && response != kResponseError)
    kp_backend_cancel(backend);
  // The handlers hold a pointer to the dialog and must be off the backend before it is destroyed.
  for (gulong handler : handlers)
    g_signal_handler_disconnect(backend, handler);
  progress.reset();

  switch (response) {
    case kResponseFinished:
      show_note(parent, outcome_text(kp_backend_get_check_result(backend), record.get()).c_str());
      break;
    case kResponseError:
      show_error(parent, error.get());
      break;
    case KP_UI_RESPONSE_CARD_CHANGED:
      // The error is still empty on this path, as GLib requires for setting one: the start
      // succeeded, and the copy above is made only for kResponseError. Giving the removal an error
      // code lets show_error word it like other failures.
      g_set_error_literal(error.out(), KP_ERROR, KP_ERROR_RESTORE_CARD_REMOVED,
                          "Memory card removed during the check");
      show_error(parent, error.get());
      break;
    default:
      break;
  }
  return TRUE;
}

/*
 * Takes the user through one backup and hands the work to KpBackend. kp_backup_ui_start asks in
 * turn for card and name, for leave to replace a backup of that name, and for categories with an
 * optional password; any step that is not confirmed ends the flow. run_backup then counts the
 * files, prepares the card, checks the space and starts the backend. While the progress note runs
 * its own main loop, the backend's signals update it or end it with one of the private responses.
 * That response picks the closing note, which is built from what the backend reports after the
 * run.
 */
#include "kp-backup-ui.h"

#include "kp-error-utils.h"
#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-log.h"
#include "kp-selection-dialog.h"
#include "kp-target-dialog.h"
#include "kp-ui.h"
#include "kp-user-files.h"
#include "kp-utils.h"
#include "keltor.h"

#include <ctime>
#include <string>

namespace {

// Responses of the flow's dialogs beyond GTK's own.
constexpr gint RESPONSE_ERROR = 2;
// GTK's own response ids are negative, so these positive ones cannot be mistaken for Cancel or a
// closed window.
constexpr gint RESPONSE_FINISHED = 3;
constexpr gint RESPONSE_CANCELLED = 4;

using Password = kp::Unique<char, kp_utils_password_free>;
using UserFiles = kp::Unique<KpUserFiles, kp_user_files_free>;
using Selection = kp::Unique<KpSelectionDialog, kp_selection_dialog_destroy>;
using Progress = kp::Unique<KpUiProgressDialog, kp_ui_progress_dialog_destroy>;
using Widget = kp::Unique<GtkWidget, gtk_widget_destroy>;

// Blocks until the user answers; the holder then destroys the note, so callers have nothing to
// clean up.
void run_information_note(GtkWindow *parent, const char *text)
{
  Widget note(keltor_note_new_information(parent, text));
  gtk_dialog_run(GTK_DIALOG(note.get()));
}

// The outcome's text, and after it whether the old backup of the name went
// before the new one was complete.
std::string outcome_text(const char *text, KpBackend *backend)
{
  // With a null backend only the text itself comes back. run_backup passes null for a backup that
  // never started, because the question about the old backup would then be answered from something
  // other than this run.
  std::string outcome = text;
  if (backend != nullptr && kp_backend_get_old_backup_removed(backend)) {
    outcome += "\n";
    outcome += _("back_fi_old_backup_removed");
  }
  return outcome;
}

// The two space figures matter only for KP_ERROR_BACKUP_NO_SPACE, where they go into the message;
// for other errors they are ignored and may be 0. The error is logged first, in its own words,
// while the user gets the translated text.
void backup_ui_show_error(GtkWindow *parent, const GError *error, guint64 free_space,
                          guint64 needed_space, KpBackend *backend = nullptr)
{
  kp_log_error("%s", error != nullptr ? error->message : "unknown error");
  kp::CharPtr no_space;
  if (g_error_matches(error, KP_ERROR, KP_ERROR_BACKUP_NO_SPACE))
    no_space.reset(kp_error_utils_get_no_space_message(error, free_space, needed_space));
  // no_space owns its text and has to outlive this call; outcome_text copies it into a string that
  // lasts until the note is closed.
  run_information_note(
      parent,
      outcome_text(no_space ? no_space.get() : kp_error_utils_get_message(error), backend).c_str());
}

// FALSE when the user keeps the existing backup of that name.
bool confirm_replace(GtkWindow *parent, KpTarget *target, const char *name)
{
  // The lookup hands over a reference, dropped below once the facts have been copied out. No
  // backup of that name means there is nothing to ask.
  KpBackupInfo *old = kp_target_get_backup_by_name(target, name);
  if (old == nullptr)
    return true;
  time_t timestamp = kp_backup_info_get_timestamp(old);
  // The date is shown only if it can be relied on: a damaged backup, or one whose time is not
  // known, gets the wording without a date.
  bool dated = !kp_backup_info_get_is_damaged(old) && kp_backup_info_get_timestamp_is_known(old);
  kp_backup_info_unref(old);

  kp::CharPtr text;
  if (dated) {
    kp::CharPtr date(kp_utils_get_date_string(timestamp));
    kp::CharPtr time_text(kp_utils_get_time_string(timestamp));
    text.reset(g_strdup_printf(_("back_fi_not026_msg"), date.get(), time_text.get()));
  } else {
    text.reset(g_strdup(_("back_fi_not026_msg_damaged")));
  }
  Widget note(keltor_note_new_confirmation(parent, text.get()));
  keltor_note_set_button_text(KELTOR_NOTE(note.get()), _("back_bd_dia026_continue_button"));
  // The user may take the card out while the question is open, and the watching run then ends with
  // KP_UI_RESPONSE_CARD_CHANGED. Only OK counts as consent, so a closed note or a missing card
  // leaves the old backup alone.
  gint response = kp_ui_dialog_run_watching_target(GTK_DIALOG(note.get()), target);
  // Closed before the card notice opens, so that the two do not stand on top of each other.
  note.reset();
  if (response == KP_UI_RESPONSE_CARD_CHANGED)
    kp_ui_show_card_removed_notice(parent);
  return response == GTK_RESPONSE_OK;
}

// The categories and, when protection is chosen, a new password. Cancelling
// the password goes back to the categories with the choices kept.
gint choose_categories(GtkWindow *parent, KpTarget *target, KpCategory *categories,
                       Password *password)
{
  *categories = KP_CATEGORY_ALL;
  // One selection dialog serves every turn of the loop; that is how the ticks and the protection
  // choice survive a cancelled password.
  Selection selection(kp_selection_dialog_new(parent, FALSE, target));
  if (!selection)
    return GTK_RESPONSE_CANCEL;
  bool card_changed = false;
  for (;;) {
    gint response = kp_selection_dialog_run(selection.get());
    if (response == GTK_RESPONSE_DELETE_EVENT || response == GTK_RESPONSE_CANCEL)
      return response;
    if (response == KP_UI_RESPONSE_CARD_CHANGED) {
      kp_ui_show_card_removed_notice(parent);
      card_changed = true;
    }

    gboolean protect = kp_selection_dialog_get_protect(selection.get());
    *categories = kp_selection_dialog_get_categories(selection.get());
    // Without protection the password stays empty, which run_backup reads as an unprotected
    // backup. An earlier turn cannot have left one behind, since a password that was accepted
    // returns at once.
    if (!protect)
      return response;

    // The password dialog belongs to the selection dialog, which is still there behind it.
    Widget dialog(keltor_set_password_dialog_new(
        GTK_WINDOW(kp_selection_dialog_get_dialog(selection.get())), FALSE));
    kp_utils_setup_dialog_help(GTK_DIALOG(dialog.get()), "features_backup_setpassword");
    gint password_response = kp_ui_dialog_run_watching_target(GTK_DIALOG(dialog.get()), target);
    // The text belongs to the dialog, so it is copied before the reset below destroys it.
    if (password_response == GTK_RESPONSE_OK)
      password->reset(kp_utils_password_dup(
          keltor_set_password_dialog_get_password(KELTOR_SET_PASSWORD_DIALOG(dialog.get()))));
    dialog.reset();

    // OK ends the choice, a cancelled password starts the loop again at the categories, and a
    // removed card leaves the flow after its notice, because the caller goes on only with OK.
    switch (password_response) {
      case GTK_RESPONSE_OK:
        return GTK_RESPONSE_OK;
      case GTK_RESPONSE_DELETE_EVENT:
      case GTK_RESPONSE_CANCEL:
        card_changed = false;
        break;
      case KP_UI_RESPONSE_CARD_CHANGED:
        kp_ui_show_card_removed_notice(parent);
        return KP_UI_RESPONSE_CARD_CHANGED;
      default:
        if (card_changed)
          return password_response;
        break;
    }
  }
}

// The dialog comes in as the signal's data. It stays valid for each call because run_backup
// disconnects the handlers before it destroys the note.
void on_progress(KpBackend *, int processed_files, int, int percentage, int category,
                 gpointer data)
{
  kp_ui_progress_dialog_update(static_cast<KpUiProgressDialog *>(data), processed_files,
                               percentage, static_cast<KpCategory>(category));
}

// The error belongs to whoever emitted the signal, so a copy is kept in the dialog for run_backup
// to fetch. Clearing first keeps a second error from leaking the first. The response then ends the
// gtk_dialog_run in run_backup.
void on_error(KpBackend *, gpointer error, gpointer data)
{
  auto *progress = static_cast<KpUiProgressDialog *>(data);
  g_clear_error(&progress->error);
  progress->error = g_error_copy(static_cast<const GError *>(error));
  gtk_dialog_response(GTK_DIALOG(progress->note), RESPONSE_ERROR);
}

void on_finished(KpBackend *, gpointer data)
{
  gtk_dialog_response(GTK_DIALOG(static_cast<KpUiProgressDialog *>(data)->note),
                      RESPONSE_FINISHED);
}

void on_cancelled(KpBackend *, gpointer data)
{
  gtk_dialog_response(GTK_DIALOG(static_cast<KpUiProgressDialog *>(data)->note),
                      RESPONSE_CANCELLED);
}

// Keeps the note above every window, the other applications' too, for as
// long as the backup runs.
void on_note_realize(GtkWidget *note, gpointer)
{
  // The widget has a GdkWindow only once it is realized, which is why these hints are set from the
  // signal and not when the note is made.
  GdkWindow *window = note->window;
  gdk_window_set_transient_for(window, gdk_screen_get_root_window(gtk_widget_get_screen(note)));
  gdk_window_set_modal_hint(window, TRUE);
}

// From counting the data to the outcome note, between "backup_start" and
// "backup_finish".
void run_backup(GtkWindow *parent, KpBackend *backend, KpTarget *target, const char *name,
                const char *password, KpCategory categories)
{
  // The backend is given the bare pointer, so the list is held here until the run is over.
  UserFiles user_files(kp_user_files_new(categories));
  KpBackupAmount amount{};
  kp_backend_count_backup(backend, categories, user_files.get(), &amount);
  // Nothing to back up ends here with a note, before the card is touched. The caller still sends
  // "backup_finish" and returns TRUE.
  if (amount.files == 0) {
    run_information_note(parent, _("back_fi_nodata_tobackup"));
    return;
  }

  // An empty password counts as none. The space check is told the same, so its figures fit the
  // kind of backup that will be written.
  gboolean is_protected = password != nullptr && password[0] != '\0';
  guint64 free_space = 0, needed_space = 0;
  kp::Error error;
  if (!kp_target_prepare_for_backup(target, error.out())) {
    // A card too full for the backups directory is reported with the
    // figures of the space check.
    kp_backend_check_backup_space(backend, target, name, is_protected, &amount,
                                  &free_space, &needed_space, nullptr);
    backup_ui_show_error(parent, error.get(), free_space, needed_space);
    return;
  }

  // The number of files counted above becomes the note's total, and the cancel message later reads
  // it back from there.
  Progress progress(kp_ui_progress_dialog_new(parent, FALSE, amount.files));
  KpUiProgressDialog *dialog = progress.get();
  // The ids are kept so that exactly these four handlers can be taken off the backend, which
  // outlives this function.
  const gulong handlers[] = {
      g_signal_connect(backend, "progress", G_CALLBACK(on_progress), dialog),
      g_signal_connect(backend, "error", G_CALLBACK(on_error), dialog),
      g_signal_connect(backend, "finished", G_CALLBACK(on_finished), dialog),
      g_signal_connect(backend, "cancelled", G_CALLBACK(on_cancelled), dialog),
  };
  g_signal_connect_after(dialog->note, "realize", G_CALLBACK(on_note_realize), nullptr);

  glong backup_time = static_cast<glong>(std::time(nullptr));
  // gtk_dialog_run below lets other code of the program run, which may drop its own references to
  // the target; this one keeps it valid until the function returns.
  kp::Ref<KpTarget> held = kp::ref(target);

  gint response;
  // The backend's results describe this backup only once it has started.
  KpBackend *started = nullptr;
  // Space check first, then the start. If either fails, the note's loop is never entered: the
  // response is set by hand, and the error is shown the same way as one that comes during the run,
  // except that started stays null.
  if (!kp_backend_check_backup_space(backend, target, name, is_protected, &amount,
                                     &free_space, &needed_space, error.out())) {
    response = RESPONSE_ERROR;
  } else if (!kp_backend_start_backup(backend, target, user_files.get(), name, password,
                                      backup_time, categories, amount.files, amount.size,
                                      error.out())) {
    response = RESPONSE_ERROR;
  } else {
    started = backend;
    response = gtk_dialog_run(GTK_DIALOG(dialog->note));
    if (response == RESPONSE_ERROR) {
      // Copied out of the dialog, because progress.reset() below destroys the dialog together with
      // its own error.
      error = kp::Error(dialog->error != nullptr ? g_error_copy(dialog->error) : nullptr);
      // Out of room while it ran: the free space then, and what was still needed.
      kp_backend_get_space_shortfall(backend, &free_space, &needed_space);
    }
  }

  // Must come before the note is destroyed, as the handlers carry a pointer to it. It also means
  // that a signal sent during kp_backend_cancel below no longer reaches the note.
  for (gulong handler : handlers)
    g_signal_handler_disconnect(backend, handler);
  gtk_dialog_set_response_sensitive(GTK_DIALOG(dialog->note), GTK_RESPONSE_CANCEL, FALSE);

  // Each known outcome closes the progress note first and then shows one note of its own; another
  // response shows nothing.
  switch (response) {
    case RESPONSE_FINISHED: {
      progress.reset();
      // The size is what the backend really processed, not the amount counted beforehand.
      kp::CharPtr size(kp_utils_get_size(kp_backend_get_processed_size(backend)));
      std::string text;
      text.append(kp::CharPtr(g_strdup_printf(_("back_fi_not011_backup_successfully_completed"),
                                              size.get()))
                      .get());
      // The files themselves are in the system log.
      if (guint left_out = kp_backend_get_left_out(backend)->len; left_out > 0) {
        text.append("\n");
        text.append(kp::CharPtr(g_strdup_printf(
                                    kp_i18n_dngettext(nullptr, "back_fi_not011_files_left_out",
                                                      "back_fi_not011_files_left_out_plural",
                                                      left_out),
                                    left_out))
                        .get());
      }
      run_information_note(parent, outcome_text(text.c_str(), started).c_str());
      break;
    }
    case RESPONSE_ERROR:
      progress.reset();
      backup_ui_show_error(parent, error.get(), free_space, needed_space, started);
      break;
    case GTK_RESPONSE_CANCEL:
    case GTK_RESPONSE_DELETE_EVENT:
    case RESPONSE_CANCELLED: {
      // Called for the user's Cancel, for a closed note and for the backend's own "cancelled"
      // alike.
      kp_backend_cancel(backend);
      // Read before the reset, which frees the dialog that holds it.
      int files = dialog->total_files;
      progress.reset();
      // An error the backend holds after cancelling takes precedence over the plain cancel
      // message, together with the space figures of that moment.
      if (const GError *backend_error = kp_backend_get_error(backend)) {
        kp_backend_get_space_shortfall(backend, &free_space, &needed_space);
        backup_ui_show_error(parent, backend_error, free_space, needed_space, started);
      } else {
        // A negative count is shown as 0: with -1 processed of 120 files the message gets 0 and
        // 120.
        int processed = kp_backend_get_processed_files(backend);
        kp::CharPtr text(
            g_strdup_printf(_("back_fi_not028_msg"), processed < 0 ? 0 : processed, files));
        run_information_note(parent, outcome_text(text.get(), started).c_str());
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

// Holds the target, name and password for the whole flow and releases them on every return. The
// questions all come before the first signal, so leaving at one of them sends neither.
gboolean kp_backup_ui_start(KpMainWindow *window, KpBackend *backend)
{
  g_return_val_if_fail(window != NULL, FALSE);
  g_return_val_if_fail(KP_IS_BACKEND(backend), FALSE);

  GtkWindow *parent = kp_main_window_get_window(window);
  KpTarget *chosen = nullptr;
  char *chosen_name = nullptr;
  if (!kp_target_dialog_run(parent, &chosen, &chosen_name))
    return FALSE;
  kp::Ref<KpTarget> target(chosen);
  kp::CharPtr name(chosen_name);
  // The dialog's card chooser can end without an active row.
  if (!target) {
    // The dialog was confirmed but there is no card to write to, so the user is told that it is
    // gone.
    kp_ui_show_card_removed_notice(parent);
    return FALSE;
  }

  if (!confirm_replace(parent, target.get(), name.get()))
    return FALSE;

  KpCategory categories = KP_CATEGORY_ALL;
  Password password;
  if (choose_categories(parent, target.get(), &categories, &password) != GTK_RESPONSE_OK)
    return FALSE;

  // run_backup has several early returns, so the pair is sent around the call: each start is
  // followed by a finish whatever happens inside.
  kp_utils_send_backup_signal("backup_start");
  run_backup(parent, backend, target.get(), name.get(), password.get(), categories);
  kp_utils_send_backup_signal("backup_finish");
  return TRUE;
}

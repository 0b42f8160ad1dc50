// The restore flow of the Restore command, the completion of a restore (right
// after it, or after the reboot that a restore of the settings asks for) and
// the offer to restore on a freshly installed device.

#include "kp-restore-ui.h"

#include "keltor.h"
#include "kp-backup-name.h"
#include "kp-backup-listing.h"
#include "kp-error-utils.h"
#include "kp-files-dialog.h"
#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-log.h"
#include "kp-restore-failure-dialog.h"
#include "kp-selection-dialog.h"
#include "kp-target-manager.h"
#include "kp-ui.h"
#include "kp-utils-state.h"
#include "kp-utils.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// GTK's own response ids are all negative, so the positive ids defined here cannot be mistaken for
// a button such as GTK_RESPONSE_CANCEL or for a closed window.
constexpr gint kResponseOverwriteAll = 5;
// The progress note's run ends with these when the backend reports.
constexpr gint kResponseError = 2;
// Sent by backend_finished_cb; restore_choice takes it as the plain good end and shows no message
// of its own before the completion.
constexpr gint kResponseFinished = 3;
// The backend's own report of a cancelled run. restore_choice handles it together with the Cancel
// button and the closing of the note, so the three ways to stop end alike.
constexpr gint kResponseCancelled = 4;

// Started without a shell by offer_application_reinstall, which is why the program is named with
// its full path and the argument follows after a plain space.
constexpr const char *kApplicationManagerCommand =
    "/usr/bin/keltor-application-manager-util run-after-restore";

using BackupInfoPtr = kp::Unique<KpBackupInfo, kp_backup_info_unref>;
using FailurePtr = kp::Unique<KpRestoreFailure, kp_restore_failure_unref>;
using PasswordPtr = kp::Unique<char, kp_utils_password_free>;
using ProgressPtr = kp::Unique<KpUiProgressDialog, kp_ui_progress_dialog_destroy>;

// Runs a dialog modally and destroys it; the response.
gint run_and_destroy(GtkWidget *dialog)
{
  // The dialog must still exist when the response is read, so the destruction comes second. The
  // callers hand the dialog over and must not touch it afterwards.
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return response;
}

// The log gets the raw message of the error, the user the text that kp_error_utils_get_message
// makes of it. A null error is logged as an empty text instead of being dereferenced. The call
// blocks until the note is closed.
void restore_ui_show_error(GtkWindow *parent, const GError *error)
{
  kp_log_error("%s", error != nullptr ? error->message : "");
  run_and_destroy(keltor_note_new_information(parent, kp_error_utils_get_message(error)));
}

void handle_pending_events()
{
  // Works off what is queued and returns without waiting for more, so that redraws happen before
  // the caller goes on with work that keeps the main loop busy. Other queued callbacks may run in
  // here as well.
  while (gtk_events_pending())
    gtk_main_iteration();
}

// The names of the levels from the top-most down to the item: up to the
// documents folder (shown by its display name), or else up to the root.
std::string display_path(GFile *item)
{
  // An item without a local path has no levels to walk; its parse name is shown instead.
  kp::CharPtr path(g_file_get_path(item));
  if (!path)
    return kp::CharPtr(g_file_get_parse_name(item)).get();
  // Collected from the item upwards, so the last entry is the top-most level and the joining below
  // has to run backwards. For /home/user/MyDocs/a/b.txt the list is b.txt, a and the display name
  // of MyDocs, which gives "<display name>/a/b.txt".
  std::vector<std::string> names;
  std::string level = path.get();
  for (;;) {
    // The root is added as "/" and ends the walk, so that a path outside the documents folder is
    // joined as an absolute one: "/" and "home" become "/home".
    if (level == "/") {
      names.emplace_back("/");
      break;
    }
    kp::CharPtr base(g_path_get_basename(level.c_str()));
    kp::CharPtr uri(g_filename_to_uri(level.c_str(), nullptr, nullptr));
    KeltorFileSystemInfo *info =
        uri ? keltor_file_system_info_new(uri.get(), nullptr) : nullptr;
    // The display name is preferred on each level. Without a URI or file system information the
    // plain base name is used, so a level is never dropped from the path.
    if (info != nullptr) {
      names.emplace_back(keltor_file_system_info_get_display_name(info));
      keltor_file_system_info_free(info);
    } else {
      names.emplace_back(base.get());
    }
    // Compared with the real base name, not the display name that was just added, since the latter
    // may be a different text. The folder itself is already in the list when the walk stops.
    if (g_strcmp0(base.get(), "MyDocs") == 0)
      break;
    kp::CharPtr parent(g_path_get_dirname(level.c_str()));
    // The parent of a path like "." is the same path again; without this check such a path would
    // loop for ever.
    if (level == parent.get())
      break;
    level = parent.get();
  }
  std::string joined;
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    kp::CharPtr built(g_build_filename(joined.c_str(), name->c_str(), nullptr));
    joined = built.get();
  }
  return joined;
}

// Builds the question for a file that exists in both places, showing the two times under each
// other. It is only built here: backend_conflict_cb runs and destroys it. This is the only
// question with the "overwrite all" button.
GtkWidget *file_file_question(GtkWindow *parent, GFile *item, glong existing_time,
                              glong backup_time)
{
  GtkWidget *dialog = gtk_dialog_new_with_buttons(
      _("back_ti_restore_query"), parent,
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_NO_SEPARATOR),
      _("back_bd_overwrite"), GTK_RESPONSE_YES, _("back_bd_overwrite_all"), kResponseOverwriteAll,
      _("back_bd_skip"), GTK_RESPONSE_NO, _("back_bd_restore_dialog_cancel"), GTK_RESPONSE_CANCEL,
      nullptr);
  gtk_container_set_border_width(GTK_CONTAINER(dialog), 6);

  GtkWidget *box = gtk_vbox_new(FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), kp_ui_label_new(_("back_fi_dia009a_text")), FALSE, FALSE, 0);
  std::string shown_path = display_path(item);
  GtkWidget *path_label = gtk_label_new(shown_path.c_str());
  // A deep path must not widen the question beyond the screen.
  gtk_label_set_ellipsize(GTK_LABEL(path_label), PANGO_ELLIPSIZE_MIDDLE);
  // An ellipsized label asks for hardly any width by itself, so a minimum of 50 characters keeps
  // the path readable.
  gtk_label_set_width_chars(GTK_LABEL(path_label), 50);
  gtk_box_pack_start(GTK_BOX(box), path_label, FALSE, FALSE, 0);
  GtkWidget *query = kp_ui_label_new(_("back_fi_dia009b_text"));
  gtk_misc_set_alignment(GTK_MISC(query), 0.0, 0.0);
  gtk_box_pack_start(GTK_BOX(box), query, FALSE, FALSE, 0);

  GtkWidget *table = gtk_table_new(2, 3, FALSE);
  gtk_table_set_col_spacing(GTK_TABLE(table), 0, 12);
  gtk_table_set_col_spacing(GTK_TABLE(table), 1, 12);
  kp::CharPtr existing(kp_utils_get_timestamp_string(existing_time));
  kp::CharPtr backed_up(kp_utils_get_timestamp_string(backup_time));
  kp::CharPtr newer_text(g_strdup_printf(_("back_fi_newer_version_prompt"), existing.get()));
  kp::CharPtr backed_up_text(
      g_strdup_printf(_("back_fi_backed_up_version_prompt"), backed_up.get()));
  // The rows point into the strings held above, and the labels take their own copies, so the
  // strings may be freed when the function returns.
  const char *rows[] = {newer_text.get(), backed_up_text.get()};
  for (guint row = 0; row < G_N_ELEMENTS(rows); row++)
    gtk_table_attach(GTK_TABLE(table), kp_ui_label_new(rows[row]), 0, 1, row, row + 1,
                     static_cast<GtkAttachOptions>(GTK_EXPAND | GTK_FILL), GTK_FILL, 0, 0);
  gtk_box_pack_start(GTK_BOX(box), table, FALSE, FALSE, 0);

  gtk_box_pack_start(GTK_BOX(GTK_DIALOG(dialog)->vbox), box, FALSE, FALSE, 0);
  kp_utils_setup_dialog_help(GTK_DIALOG(dialog), "features_backup_restoreconflict");
  // The buttons are shown already by the dialog's constructor; the content built here is not, and
  // would stay invisible without this call.
  gtk_widget_show_all(box);
  return dialog;
}

// A file meets a folder of the same name, or the other way round; kind only picks the text. Yes
// means "rename" here, while it means "overwrite" in the question about two files, yet both reach
// the backend as KP_CONFLICT_RESPONSE_YES.
GtkWidget *file_dir_question(GtkWindow *parent, gint kind)
{
  const char *message = kind == KP_EVENT_CONFLICT_FILE_DIR ? _("back_fi_dia009_text_3")
                                                           : _("back_fi_dia009_text_2");
  return kp_ui_message_dialog_new(parent, GTK_MESSAGE_QUESTION, _("back_ti_restore_query"),
                                  message, _("back_bd_rename"), GTK_RESPONSE_YES, nullptr,
                                  _("back_bd_skip"), GTK_RESPONSE_NO, nullptr,
                                  _("back_bd_restore_dialog_cancel"), GTK_RESPONSE_CANCEL, nullptr,
                                  nullptr);
}

// Answers the backend's "conflict" signal with its return value, so the backend's emission waits
// here while the question runs in a main loop nested in that of the progress note. Other backend
// signals can be delivered meanwhile, among them the one that aborts this question.
gint backend_conflict_cb(KpBackend *, gint kind, GFile *item, glong existing_time,
                         glong backup_time, KpUiProgressDialog *progress)
{
  GtkWindow *parent = GTK_WINDOW(progress->note);
  bool file_file = kind == KP_EVENT_CONFLICT_FILE_FILE;
  GtkWidget *question = file_file ? file_file_question(parent, item, existing_time, backup_time)
                                  : file_dir_question(parent, kind);
  // Published only while the question runs, for backend_conflict_aborted_cb to end it. It is
  // cleared before the widget is destroyed, so that a late abort does not respond on a dead
  // dialog.
  progress->conflict_dialog = question;
  gint response = gtk_dialog_run(GTK_DIALOG(question));
  progress->conflict_dialog = nullptr;
  gtk_widget_destroy(question);

  switch (response) {
    case GTK_RESPONSE_YES:
      return KP_CONFLICT_RESPONSE_YES;
    case kResponseOverwriteAll:
      // Valid only for the question that has this button. From the other one it falls out of the
      // switch and is treated as an invalid response, which cancels the restore rather than
      // overwriting something.
      if (file_file)
        return KP_CONFLICT_RESPONSE_YES_ALL;
      break;
    case GTK_RESPONSE_NO:
      return KP_CONFLICT_RESPONSE_NO;
    case GTK_RESPONSE_CANCEL:
    case GTK_RESPONSE_DELETE_EVENT:
      // The restore is stopping already; a second cancel has nothing to add.
      gtk_dialog_set_response_sensitive(GTK_DIALOG(progress->note), GTK_RESPONSE_CANCEL, FALSE);
      return KP_CONFLICT_RESPONSE_CANCEL;
    default:
      break;
  }
  kp_log_error("Got invalid response in conflict dialog.");
  return KP_CONFLICT_RESPONSE_CANCEL;
}

void backend_finalizing_cb(KpBackend *, KpUiProgressDialog *progress)
{
  // The note is changed first and the queue worked off next, so that the finalizing state is on
  // the screen before the backend goes on.
  kp_ui_progress_dialog_set_finalizing(progress);
  handle_pending_events();
}

void backend_progress_cb(KpBackend *, int processed, int, int percent, int category,
                         KpUiProgressDialog *progress)
{
  kp_ui_progress_dialog_update(progress, processed, percent, static_cast<KpCategory>(category));
}

void backend_conflict_aborted_cb(KpBackend *, KpUiProgressDialog *progress)
{
  // Ends the nested gtk_dialog_run in backend_conflict_cb as if Cancel had been pressed, so that
  // function still does its clean-up and returns a cancel to the backend. With no question open
  // there is nothing to end.
  if (progress->conflict_dialog != nullptr)
    gtk_dialog_response(GTK_DIALOG(progress->conflict_dialog), GTK_RESPONSE_CANCEL);
}

void backend_error_cb(KpBackend *, GError *error, KpUiProgressDialog *progress)
{
  // An error kept from an earlier signal is freed first, so the last one reported is the one that
  // run_restore hands on.
  g_clear_error(&progress->error);
  // A copy, since the error of the signal belongs to the emitter and is needed after the emission
  // has ended. It is stored before the response is sent, because run_restore reads it once the
  // note's run has returned.
  progress->error = g_error_copy(error);
  printf("Error: %s\n", error->message);
  gtk_dialog_response(GTK_DIALOG(progress->note), kResponseError);
}

void backend_finished_cb(KpBackend *, KpUiProgressDialog *progress)
{
  gtk_dialog_response(GTK_DIALOG(progress->note), kResponseFinished);
}

void backend_cancelled_cb(KpBackend *, KpUiProgressDialog *progress)
{
  gtk_dialog_response(GTK_DIALOG(progress->note), kResponseCancelled);
}

// Makes the note transient for the root window instead of the parent window, and modal. It works
// on note->window, which exists only once the widget is realized, hence the connection with
// g_signal_connect_after.
void realize_above_all_cb(GtkWidget *note, GtkWidget *parent)
{
  GdkWindow *root = gdk_screen_get_root_window(gtk_widget_get_screen(parent));
  gdk_window_set_transient_for(note->window, root);
  gdk_window_set_modal_hint(note->window, TRUE);
}

// The progress note while the backend restores; the response that ended it,
// with the error of a failed run. started is false when the backend refused
// to start.
gint run_restore(KpBackend *backend, GtkWindow *parent, KpBackupInfo *backup,
                 const char *password, KpCategory categories, KpRestoreSelection *selection,
                 bool startup, KpUiProgressDialog *progress, kp::Error *error, bool *started)
{
  // Must be connected before the note is shown, as showing it is what realizes it. In start-up
  // mode the window hints are left as they are.
  if (!startup)
    g_signal_connect_after(progress->note, "realize", G_CALLBACK(realize_above_all_cb), parent);
  gtk_widget_show(progress->note);

  // Connected before the backend starts, so that no signal of the run is missed. The ids are kept
  // because the backend outlives this run, and another restore would otherwise call these handlers
  // with a progress note that is gone.
  gulong handlers[] = {
      g_signal_connect(backend, "finalizing", G_CALLBACK(backend_finalizing_cb), progress),
      g_signal_connect(backend, "progress", G_CALLBACK(backend_progress_cb), progress),
      g_signal_connect(backend, "conflict", G_CALLBACK(backend_conflict_cb), progress),
      g_signal_connect(backend, "conflict_aborted", G_CALLBACK(backend_conflict_aborted_cb),
                       progress),
      g_signal_connect(backend, "error", G_CALLBACK(backend_error_cb), progress),
      g_signal_connect(backend, "finished", G_CALLBACK(backend_finished_cb), progress),
      g_signal_connect(backend, "cancelled", G_CALLBACK(backend_cancelled_cb), progress),
  };

  // Stays so when the backend refuses to start. The caller therefore has to look at started first:
  // the response alone does not tell a refused start from a run that failed.
  gint response = kResponseError;
  *started = kp_backend_start_restore_selection(backend, backup, password, categories, selection,
                                                error->out());
  if (*started) {
    response = gtk_dialog_run(GTK_DIALOG(progress->note));
    if (response == kResponseError && progress->error != nullptr)
      *error = kp::Error(g_error_copy(progress->error));
  }

  // Done before the caller cancels the backend or destroys the note; whatever the backend emits
  // from then on no longer reaches progress.
  for (gulong handler : handlers)
    g_signal_handler_disconnect(backend, handler);
  gtk_dialog_set_response_sensitive(GTK_DIALOG(progress->note), GTK_RESPONSE_CANCEL, FALSE);
  return response;
}

// Whether every conversion of the text takes an integer (and there is one).
bool has_only_number_conversions(const char *text)
{
  // Guards a translated text that is used as a printf format. "%d backups" and "%1$d of 100%%"
  // pass, "%s" and "%ld" do not, and neither does a text without a conversion, which the caller
  // then shows unformatted.
  bool found = false;
  for (const char *c = std::strchr(text, '%'); c != nullptr; c = std::strchr(c + 1, '%')) {
    c++;
    // An escaped percent sign is no conversion. c stands on the second sign now, and the search
    // goes on behind it, so that sign is not taken for the start of a new conversion.
    if (*c == '%')
      continue;
    // Skips position, flags and width: in "%1$d" it passes over "1$" and stops at the d. At the
    // end of the text it stops on the terminator, which the check below turns down.
    c += std::strspn(c, "0123456789$#-+ '");
    if (*c != 'd' && *c != 'i')
      return false;
    found = true;
  }
  return found;
}

void offer_application_reinstall(GtkWindow *parent)
{
  GtkWidget *note = keltor_note_new_confirmation(parent, _("back_fi_application_list_found"));
  keltor_note_set_button_texts(KELTOR_NOTE(note), _("back_bd_application_list_found_ok"),
                               _("back_bd_application_list_found_cancel"));
  if (run_and_destroy(note) != GTK_RESPONSE_OK)
    return;
  int status = 0;
  // Waits for the tool to end, with the main loop standing still. The exit code may be read only
  // when the process ended by itself, hence WIFEXITED before WEXITSTATUS. A failure is just logged
  // and does not change the result of the restore.
  if (!g_spawn_command_line_sync(kApplicationManagerCommand, nullptr, nullptr, &status, nullptr) ||
      !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    kp_log_warning("Could not run /usr/bin/keltor-application-manager-util");
}

}  // namespace

namespace {

// The card that holds the backup, held for the flow (the card may go while
// it runs; its target stays valid until the end); NULL when none does.
kp::Ref<KpTarget> flow_target(KpBackupInfo *backup)
{
  KpTarget *found = kp_target_manager_get_target_from_backup(kp_target_manager_get(), backup);
  if (found == nullptr)
    kp_log_warning("Backup was not found.");
  return kp::ref(found);
}

// A flow left before anything was restored: the notice when the card went.
gboolean left_early(GtkWindow *parent, gint response)
{
  // The other responses come from the user's own choice or were explained already, so they end
  // silently. The result is FALSE in every case, which lets the callers leave with a single
  // return.
  if (response == KP_UI_RESPONSE_CARD_CHANGED)
    kp_ui_show_card_removed_notice(parent);
  return FALSE;
}

// What a restore is to take: the categories, and with single files the
// selection and the number of its files.
struct Choice {
  // An empty selection means whole categories. restore_choice then takes the number of files from
  // the backup's record and ignores the files field.
  KpCategory categories = 0;
  kp::Unique<KpRestoreSelection, kp_restore_selection_unref> selection;
  int files = 0;
};

// The files of the categories to choose from, read from the backup's
// archives: a protected backup's password is asked first, for they cannot be
// read without it. FALSE when nothing was chosen; *response is what ended it
// (KP_UI_RESPONSE_CARD_CHANGED when the card went), the user told why.
bool choose_files(GtkWindow *parent, KpBackupInfo *record, KpTarget *target, KpCategory categories,
                  PasswordPtr *password, Choice *choice, gint *response)
{
  *response = GTK_RESPONSE_CANCEL;
  // The password stays with the caller, which passes it on to restore_choice; the user is
  // therefore not asked a second time for the same backup.
  if (kp_backup_info_get_is_protected(record) && !*password) {
    password->reset(kp_ui_ask_backup_password(parent, record, target, response));
    if (!*password)
      return false;
  }
  kp::Error error;
  kp::Unique<KpBackupListing, kp_backup_listing_free> listing(
      kp_backup_listing_new(record, categories, password->get(), error.out()));
  if (!listing) {
    // Only the response is set for a card that went: left_early shows the notice for it, and an
    // error note here would tell the user twice.
    if (error.matches(KP_ERROR, KP_ERROR_RESTORE_CARD_REMOVED))
      *response = KP_UI_RESPONSE_CARD_CHANGED;
    else
      restore_ui_show_error(parent, error.get());
    return false;
  }
  if (kp_backup_listing_get_n_files(listing.get()) == 0) {
    run_and_destroy(keltor_note_new_information(parent, _("back_fi_restore_files_empty")));
    return false;
  }
  KpFilesDialog *dialog = kp_files_dialog_new(parent, target, listing.get());
  if (kp_backup_listing_get_damaged(listing.get()) != 0)
    keltor_banner_show_information(GTK_WIDGET(kp_files_dialog_get_dialog(dialog)), nullptr,
                                   _("back_ib_restore_files_damaged"));
  *response = kp_files_dialog_run(dialog);
  if (*response == GTK_RESPONSE_OK) {
    // Everything is taken out before the dialog is destroyed. The categories replace those passed
    // in, so the restore is limited to what the files dialog reports, and choice becomes the owner
    // of the selection.
    choice->categories = kp_files_dialog_get_categories(dialog);
    choice->selection.reset(kp_files_dialog_get_selection(dialog));
    choice->files = static_cast<int>(kp_files_dialog_get_n_chosen(dialog));
  }
  kp_files_dialog_destroy(dialog);
  return *response == GTK_RESPONSE_OK;
}

// Restores what was chosen: the confirmation, the room for the saved
// outcome of a settings restore, the password (unless asked already), the
// progress note with its questions, and the completion.
gboolean restore_choice(KpMainWindow *window, KpBackend *backend, BackupInfoPtr record,
                        KpTarget *target, Choice choice, PasswordPtr password, gboolean startup)
{
  GtkWindow *parent = kp_main_window_get_window(window);
  KpCategory categories = choice.categories;
  // Decides about the confirmation text, the placeholder and the reboot at the end, and is
  // therefore worked out once for all of them.
  bool settings = (categories & KP_CATEGORY_SETTINGS) != 0;
  gint response = GTK_RESPONSE_CANCEL;

  // In start-up mode the user has accepted the offer already, so no second confirmation is asked.
  if (!startup) {
    kp::CharPtr name(kp_backup_name_to_display(kp_backup_info_get_name(record.get())));
    kp::CharPtr text(g_strdup_printf(settings ? _("back_fi_are_you_sure_you_would_like")
                                              : _("back_fi_are_you_sure_applications_will_close"),
                                     name.get()));
    GtkWidget *note = keltor_note_new_confirmation(parent, text.get());
    keltor_note_set_button_text(KELTOR_NOTE(note), _("back_bd_007_restore_button"));
    response = kp_ui_dialog_run_watching_target(GTK_DIALOG(note), target);
    gtk_widget_destroy(note);
    if (response != GTK_RESPONSE_OK)
      return left_early(parent, response);
  }

  // Reserved before the password is asked and the applications are closed, so that a lack of space
  // is found while nothing has been disturbed. From here on each way out before the restore has
  // started must go through not_started.
  if (settings && !kp_utils_set_restore_placeholder()) {
    kp_log_error("%s", _("back_fi_restore_insufficient_space"));
    run_and_destroy(keltor_note_new_information(parent, _("back_fi_restore_insufficient_space")));
    return FALSE;
  }
  // Until the restore runs the placeholder reserves nothing worth keeping.
  auto not_started = [&](gint ended_with) {
    if (settings)
      kp_utils_unset_restore_placeholder();
    return left_early(parent, ended_with);
  };

  if (kp_backup_info_get_is_protected(record.get()) && !password) {
    password.reset(kp_ui_ask_backup_password(parent, record.get(), target, &response));
    if (!password)
      return not_started(response);
  }

  // Comes after the last question, so a user who leaves at the confirmation or the password keeps
  // the applications running.
  kp_utils_kill_apps();
  handle_pending_events();

  // The total for the progress display: the chosen files for a selection, else the backup's count
  // for the categories. Created after the questions, as the note should not stand behind them.
  ProgressPtr progress(kp_ui_progress_dialog_new(
      parent, TRUE,
      choice.selection ? choice.files
                       : kp_backup_info_get_num_files_for_categories(record.get(), categories)));
  kp::Error error;
  bool started = false;
  response = run_restore(backend, parent, record.get(), password.get(), categories,
                         choice.selection.get(), startup, progress.get(), &error, &started);
  // The password is wiped from this flow as soon as the run is over, rather than being held while
  // the completion dialogs wait for the user.
  password.reset();
  record.reset();
  if (!started) {
    // Nothing was restored: there is nothing to complete, no reason to
    // reboot, and the user may try again.
    progress.reset();
    restore_ui_show_error(parent, error.get());
    return not_started(response);
  }

  gboolean cancelled = FALSE;
  gboolean failed = FALSE;
  switch (response) {
    case kResponseFinished:
      progress.reset();
      break;
    case kResponseError:
      // The progress note goes before the error is shown, so the message does not appear over a
      // note that still looks busy.
      progress.reset();
      restore_ui_show_error(parent, error.get());
      error.reset();
      failed = TRUE;
      break;
    case GTK_RESPONSE_CANCEL:
    case GTK_RESPONSE_DELETE_EVENT:
    case kResponseCancelled: {
      cancelled = TRUE;
      // Called for a cancel by the user as well as for one the backend reported. The handlers are
      // disconnected by now, so the outcome is asked for with kp_backend_get_error and does not
      // arrive as a signal.
      kp_backend_cancel(backend);
      progress.reset();
      const GError *cancel_error = kp_backend_get_error(backend);
      if (cancel_error != nullptr) {
        restore_ui_show_error(parent, cancel_error);
        // A cancel without an error leaves failed FALSE, and the completion then reports what was
        // restored up to that point. With an error the user has been told already, and that report
        // is left out.
        failed = TRUE;
      }
      break;
    }
    default:
      break;
  }

  gboolean result = kp_restore_ui_finish(window, backend, cancelled, FALSE, settings, failed);
  // Only a restore that was really started gets here. The earlier ways out return FALSE to the
  // caller, and the process goes on.
  if (startup)
    exit(result ? 0 : 1);
  return result;
}

}  // namespace

gboolean kp_restore_ui_start(KpMainWindow *window, KpBackend *backend, KpBackupInfo *backup,
                             gboolean startup)
{
  g_return_val_if_fail(window != NULL, FALSE);
  g_return_val_if_fail(KP_IS_BACKEND(backend), FALSE);
  g_return_val_if_fail(backup != NULL, FALSE);
  GtkWindow *parent = kp_main_window_get_window(window);
  kp::Ref<KpTarget> target = flow_target(backup);
  if (!target)
    return FALSE;
  // A reference of its own keeps the record alive through the dialogs, during which the card and
  // its backups may go. It is moved on to restore_choice, which drops it after the run.
  BackupInfoPtr record(kp_backup_info_ref(backup));

  KpSelectionDialog *selection = kp_selection_dialog_new(parent, TRUE, target.get());
  kp_selection_dialog_set_available_categories(selection,
                                               kp_backup_info_get_categories(record.get()));
  // A freshly installed device is restored whole.
  if (!startup)
    kp_selection_dialog_offer_files(selection);
  gint response = kp_selection_dialog_run(selection);
  Choice choice;
  choice.categories = kp_selection_dialog_get_categories(selection);
  kp_selection_dialog_destroy(selection);
  PasswordPtr password;
  if (response == KP_SELECTION_DIALOG_RESPONSE_FILES) {
    // The run insists on a ticked box only for OK, so the way to the files can be taken with none
    // ticked. All categories are listed then; with only documents ticked, just the documents are.
    KpCategory shown = choice.categories != 0 ? choice.categories : KP_CATEGORY_ALL;
    if (!choose_files(parent, record.get(), target.get(), shown, &password, &choice, &response))
      return left_early(parent, response);
  } else if (response != GTK_RESPONSE_OK) {
    return left_early(parent, response);
  }
  // The target is lent as a plain pointer: the reference held in this function keeps it valid
  // until the call returns.
  return restore_choice(window, backend, std::move(record), target.get(), std::move(choice),
                        std::move(password), startup);
}

gboolean kp_restore_ui_start_files(KpMainWindow *window, KpBackend *backend, KpBackupInfo *backup)
{
  g_return_val_if_fail(window != NULL, FALSE);
  g_return_val_if_fail(KP_IS_BACKEND(backend), FALSE);
  g_return_val_if_fail(backup != NULL, FALSE);
  GtkWindow *parent = kp_main_window_get_window(window);
  kp::Ref<KpTarget> target = flow_target(backup);
  if (!target)
    return FALSE;
  BackupInfoPtr record(kp_backup_info_ref(backup));
  Choice choice;
  PasswordPtr password;
  gint response = GTK_RESPONSE_CANCEL;
  // No category dialog comes first, so the files of all categories are offered. Passing FALSE for
  // startup below keeps the confirmation.
  if (!choose_files(parent, record.get(), target.get(), KP_CATEGORY_ALL, &password, &choice,
                    &response))
    return left_early(parent, response);
  return restore_choice(window, backend, std::move(record), target.get(), std::move(choice),
                        std::move(password), FALSE);
}

gboolean kp_restore_ui_finish(KpMainWindow *window, KpBackend *backend, gboolean,
                              gboolean after_reboot, gboolean settings_restored, gboolean failed)
{
  // The backend is needed only for a restore that has just ended; after a reboot everything comes
  // from the saved outcome.
  g_return_val_if_fail(after_reboot || KP_IS_BACKEND(backend), FALSE);
  GtkWindow *parent = window != nullptr ? kp_main_window_get_window(window) : nullptr;

  FailurePtr failure;
  KpCategory written = 0;
  KpRestoreTally tally = {};
  guint left_out = 0;
  if (after_reboot) {
    KpRestoreFailure *saved = nullptr;
    guint64 size = 0;
    // FALSE tells the caller that no outcome was saved and nothing has been shown.
    if (!kp_utils_get_last_restore(&saved, &written, &size))
      return FALSE;
    failure.reset(saved);
    // Removed before the report is shown, so it appears once, even if the process ends while the
    // dialog is open.
    kp_utils_unset_last_restore();
    // Only the amount is kept across the reboot.
    tally.restored_size = size;
    // The real number of files is not known here, so 1 only says that something was restored: a
    // size of 4096 gives 1, a size of 0 gives 0.
    tally.restored_files = size > 0 ? 1 : 0;
  } else {
    // Tested before failed, so a settings restore that failed or was cancelled is saved and
    // followed by the reboot too. The report and the offer to reinstall applications are then left
    // to the call after the reboot.
    if (settings_restored) {
      // The settings take effect after the reboot, where this outcome is
      // reported; it is saved also when nothing failed, or that start would
      // have nothing to report.
      kp_backend_save_last_restore(backend);
      kp_log_info("Restored settings, rebooting.");
      kp_utils_send_reboot_message();
      // The flow can also run before the main loop has been entered, and gtk_main_quit is valid
      // only inside one.
      if (gtk_main_level() > 0)
        gtk_main_quit();
      return TRUE;
    }
    // The error has been shown by restore_choice, so no summary follows and no applications are
    // offered.
    if (failed)
      return TRUE;
    KpRestoreFailure *from_backend = kp_backend_get_restore_failure(backend);
    // The backend keeps its own reference, while FailurePtr releases one when it goes; the extra
    // reference balances that.
    failure.reset(from_backend != nullptr ? kp_restore_failure_ref(from_backend) : nullptr);
    written = kp_backend_get_written_categories(backend);
    tally = *kp_backend_get_restore_tally(backend);
    left_out = kp_backend_get_left_out(backend)->len;
  }

  if (failure && kp_restore_failure_has_failures(failure.get())) {
    kp_restore_failure_dialog_show_tally(parent, &tally, left_out, failure.get());
  } else {
    kp::CharPtr outcome(kp_restore_tally_get_completed_text(&tally));
    kp::CharPtr notes(kp_restore_tally_get_notes(&tally, left_out));
    // The line break is added only when there are notes. Outcome "A" with notes "B" gives two
    // lines, with empty notes just "A".
    kp::CharPtr text(notes.get()[0] != '\0' ? g_strconcat(outcome.get(), "\n", notes.get(), nullptr)
                                             : g_strdup(outcome.get()));
    run_and_destroy(keltor_note_new_information(parent, text.get()));
  }

  // Offered after the report, whether it showed failures or not, since some applications may have
  // been written all the same. After a reboot the categories come from the saved outcome, so the
  // offer is made then too.
  if ((written & KP_CATEGORY_APPLICATIONS) != 0)
    offer_application_reinstall(parent);
  return TRUE;
}

gboolean kp_restore_ui_show_startup_dialog(KpBackend *backend)
{
  g_return_val_if_fail(KP_IS_BACKEND(backend), FALSE);
  // Only the number of backups matters here, so the list is freed right after it has been counted.
  GList *backups = kp_target_manager_get_backups(kp_target_manager_get());
  guint count = g_list_length(backups);
  g_list_free(backups);
  if (count == 0)
    return FALSE;

  const char *found = kp_i18n_dngettext(KP_TEXT_DOMAIN, "startup_ia_backup_found",
                                        "startup_ia_backup_found_plural", count);
  // A translation may leave the number out, and then it is shown as it stands. With a count of 3,
  // "%d backups" becomes "3 backups".
  kp::CharPtr text(has_only_number_conversions(found) ? g_strdup_printf(found, count)
                                                      : g_strdup(found));
  GtkWidget *note = keltor_note_new_confirmation(nullptr, text.get());
  keltor_note_set_button_texts(KELTOR_NOTE(note), _("startup_bd_backup_found_ok"),
                               _("startup_bd_backup_found_cancel"));
  if (run_and_destroy(note) == GTK_RESPONSE_OK)
    return TRUE;
  // Recorded only when the user turns the offer down. Without any backup the function has returned
  // above, and no flag is set.
  kp_backend_add_restored_flag();
  return FALSE;
}

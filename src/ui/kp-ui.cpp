/*
 * Builds the dialogs, labels and progress notes that the rest of the program shows. Both dialog
 * constructors hand their variable arguments to add_buttons, and the password question runs
 * through kp_ui_dialog_run_watching_target, so a change of the card ends it too. A progress record
 * starts in progress_dialog_new, is fed by kp_ui_progress_dialog_update, may be moved to its
 * finalizing stage and ends in kp_ui_progress_dialog_destroy. It remembers the last values shown,
 * so that repeated ones do not touch the note.
 */
#include "kp-ui.h"

#include <cstdarg>
#include <cstring>

#include "keltor.h"
#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-utils.h"

namespace {

constexpr guint kBorderWidth = 6;
constexpr gint kProgressNoteWidth = 450;

// The button triples (text, response id, where to store the button) up to
// the NULL text.
void add_buttons(GtkDialog *dialog, const char *first_text, va_list args)
{
  // A triple needs its third value even when no button is to be stored. In "OK", GTK_RESPONSE_OK,
  // &ok, "Cancel", GTK_RESPONSE_CANCEL, NULL, NULL the first NULL is Cancel's unused slot and the
  // second ends the list.
  for (const char *text = first_text; text != nullptr; text = va_arg(args, const char *)) {
    int response = va_arg(args, int);
    auto **store = va_arg(args, GtkWidget **);
    GtkWidget *button = gtk_dialog_add_button(dialog, text, response);
    if (store != nullptr)
      *store = button;
  }
}

void set_percentage_text(KpUiProgressDialog *dialog, int percentage)
{
  kp::CharPtr text(g_strdup_printf(_("calc_va_percentage"), percentage));
  gtk_progress_bar_set_text(dialog->bar, text.get());
}

// The text of the backup's progress before its first category: the format
// filled with nothing, without the separator it leaves ("Sichern: ").
char *backup_text_without_category()
{
  // The format "Sichern: %s" gives "Sichern: ", the strip leaves "Sichern:" and the loop cuts the
  // colon. The second strip removes a space that stood before the colon. g_strstrip moves the text
  // within its buffer, so the pointer returned is still the one to g_free.
  char *text = g_strdup_printf(_("back_va_backed_up_category"), "");
  g_strstrip(text);
  size_t length = strlen(text);
  while (length > 0 && text[length - 1] == ':')
    text[--length] = '\0';
  return g_strstrip(text);
}

KpUiProgressDialog *progress_dialog_new(GtkWindow *parent, const char *description,
                                        const char *category_format, gboolean restore,
                                        int total_files)
{
  auto *dialog = g_new0(KpUiProgressDialog, 1);
  dialog->conflict_dialog = nullptr;
  // No real count equals -1, so the first update sets the description even for 0 files;
  // last_percentage works the same way.
  dialog->last_processed = -1;
  dialog->total_files = total_files;
  dialog->last_percentage = -1;
  dialog->restore = restore ? TRUE : FALSE;
  dialog->error = nullptr;
  // Only the pointer is kept, and destroying the record does not free it, so the format has to
  // outlive the record.
  dialog->category_format = category_format;
  dialog->bar = GTK_PROGRESS_BAR(gtk_progress_bar_new());
  g_object_set(dialog->bar, "text-xalign", 0.5, nullptr);
  dialog->note = keltor_note_new_cancel_with_progress_bar(parent, description, dialog->bar);
  gtk_window_set_default_size(GTK_WINDOW(dialog->note), kProgressNoteWidth, -1);
  gtk_window_set_position(GTK_WINDOW(dialog->note), GTK_WIN_POS_CENTER_ON_PARENT);
  set_percentage_text(dialog, 0);
  return dialog;
}

}  // namespace

GtkWidget *kp_ui_dialog_new(const char *title, GtkWindow *parent, const char *first_button_text,
                            ...)
{
  g_return_val_if_fail(parent == NULL || GTK_IS_WINDOW (parent), NULL);
  GtkWidget *dialog = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(dialog), title != nullptr ? title : "");
  if (parent != nullptr)
    gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_has_separator(GTK_DIALOG(dialog), FALSE);
  gtk_container_set_border_width(GTK_CONTAINER(dialog), kBorderWidth);
  va_list args;
  // first_button_text is the last named parameter and so is not part of args; add_buttons gets it
  // separately.
  va_start(args, first_button_text);
  add_buttons(GTK_DIALOG(dialog), first_button_text, args);
  va_end(args);
  return dialog;
}

GtkWidget *kp_ui_message_dialog_new(GtkWindow *parent, GtkMessageType type, const char *title,
                                    const char *message, const char *first_button_text, ...)
{
  g_return_val_if_fail(parent == NULL || GTK_IS_WINDOW (parent), NULL);
  g_return_val_if_fail(message != NULL, NULL);
  GtkWidget *dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", message);
  if (title != nullptr)
    gtk_window_set_title(GTK_WINDOW(dialog), title);
  gtk_container_set_border_width(GTK_CONTAINER(dialog), kBorderWidth);
  va_list args;
  va_start(args, first_button_text);
  add_buttons(GTK_DIALOG(dialog), first_button_text, args);
  va_end(args);
  return dialog;
}

GtkWidget *kp_ui_label_new(const char *text)
{
  GtkWidget *label = gtk_label_new(text);
  gtk_misc_set_alignment(GTK_MISC(label), 0.0, 0.5);
  return label;
}

gint kp_ui_dialog_run_watching_target(GtkDialog *dialog, KpTarget *target)
{
  g_return_val_if_fail(GTK_IS_DIALOG (dialog), GTK_RESPONSE_CANCEL);
  g_return_val_if_fail(KP_IS_TARGET (target), GTK_RESPONSE_CANCEL);
  // The card's target may be dropped by the manager while the dialog runs.
  kp::Ref<KpTarget> held = kp::ref(target);
  // The handler answers the dialog itself, which makes gtk_dialog_run return. Only a change during
  // the run counts: the availability is not looked at beforehand.
  gulong handler = g_signal_connect(
      held.get(), "notify::is-available",
      G_CALLBACK(+[](GObject *, GParamSpec *, gpointer dialog) {
        gtk_dialog_response(GTK_DIALOG(dialog), KP_UI_RESPONSE_CARD_CHANGED);
      }),
      dialog);
  gint response = gtk_dialog_run(dialog);
  // The target may live longer than the dialog, so a handler left connected could later respond on
  // a destroyed one.
  g_signal_handler_disconnect(held.get(), handler);
  return response;
}

char *kp_ui_ask_backup_password(GtkWindow *parent, KpBackupInfo *backup, KpTarget *target,
                                gint *response)
{
  g_return_val_if_fail(backup != NULL, NULL);
  g_return_val_if_fail(KP_IS_TARGET (target), NULL);
  g_return_val_if_fail(response != NULL, NULL);
  for (;;) {
    // Each try gets a new dialog, and every way out of the round destroys it.
    GtkWidget *dialog = keltor_get_password_dialog_new(parent, FALSE);
    kp_utils_setup_dialog_help(GTK_DIALOG(dialog), "features_backup_getpassword");
    *response = kp_ui_dialog_run_watching_target(GTK_DIALOG(dialog), target);
    if (*response != GTK_RESPONSE_OK) {
      gtk_widget_destroy(dialog);
      return nullptr;
    }
    const char *entered =
        keltor_get_password_dialog_get_password(KELTOR_GET_PASSWORD_DIALOG(dialog));
    if (entered == nullptr)
      entered = "";
    if (kp_backup_info_check_password(backup, entered)) {
      // Copied before the destroy, since entered was obtained from the dialog. *response is still
      // GTK_RESPONSE_OK here.
      char *password = kp_utils_password_dup(entered);
      gtk_widget_destroy(dialog);
      return password;
    }
    // Shown on parent, because the dialog is destroyed right after.
    keltor_banner_show_information(GTK_WIDGET(parent), nullptr, _("back_ib_password_incorrect"));
    gtk_widget_destroy(dialog);
  }
}

void kp_ui_show_card_removed_notice(GtkWindow *parent)
{
  g_return_if_fail(parent != NULL);
  if (kp_utils_get_is_usb_inserted())
    keltor_banner_show_information(GTK_WIDGET(parent), nullptr,
                                   _("back_fi_dia001_memory_card_unavailable_usb_connected"));
}

KpUiProgressDialog *kp_ui_progress_dialog_new(GtkWindow *parent, gboolean restore,
                                              int total_files)
{
  g_return_val_if_fail(parent == NULL || GTK_IS_WINDOW (parent), NULL);
  kp::CharPtr description(restore ? g_strdup(_("back_va_initializing_restore"))
                                  : backup_text_without_category());
  return progress_dialog_new(
      parent, description.get(),
      restore ? _("back_va_restoring_category") : _("back_va_backed_up_category"), restore,
      total_files);
}

KpUiProgressDialog *kp_ui_progress_dialog_new_check(GtkWindow *parent, int total_files)
{
  g_return_val_if_fail(parent == NULL || GTK_IS_WINDOW (parent), NULL);
  return progress_dialog_new(parent, _("back_va_initializing_check"),
                             _("back_va_checking_category"), FALSE, total_files);
}

void kp_ui_progress_dialog_update(KpUiProgressDialog *dialog, int processed_files,
                                  int percentage, KpCategory category)
{
  g_return_if_fail(dialog != NULL);
  // The description follows the file count, not the category: after a first call with 0 files and
  // 0 percent, one with 1 file and 0 percent changes the text alone, and repeating it changes
  // nothing.
  if (processed_files != dialog->last_processed) {
    dialog->last_processed = processed_files;
    const char *name = kp_category_to_string(category);
    kp::CharPtr text(g_strdup_printf(dialog->category_format, name != nullptr ? name : ""));
    kp_ui_progress_dialog_set_string(dialog, text.get());
  }
  if (percentage != dialog->last_percentage) {
    dialog->last_percentage = percentage;
    // Kept within 0 to 1 for the bar: 45 gives 0.45 and 120 gives 1.0. Dividing by 100.0 avoids
    // integer division, which would give 0 for anything below 100.
    gtk_progress_bar_set_fraction(dialog->bar, CLAMP(percentage, 0, 100) / 100.0);
    set_percentage_text(dialog, percentage);
  }
}

void kp_ui_progress_dialog_set_string(KpUiProgressDialog *dialog, const char *text)
{
  g_return_if_fail(dialog != NULL);
  g_object_set(dialog->note, "description", text, nullptr);
}

void kp_ui_progress_dialog_set_finalizing(KpUiProgressDialog *dialog)
{
  g_return_if_fail(dialog != NULL);
  // 40 jumps to 99, while 99 and 100 stay, so the bar does not go back. The new value is recorded,
  // so a following update with 99 leaves the bar alone.
  if (dialog->last_percentage <= 98) {
    dialog->last_percentage = 99;
    gtk_progress_bar_set_fraction(dialog->bar, 0.99);
  }
  set_percentage_text(dialog, dialog->last_percentage);
  kp_ui_progress_dialog_set_string(dialog, _("back_va_finalizing_restore"));
}

void kp_ui_progress_dialog_destroy(KpUiProgressDialog *dialog)
{
  g_return_if_fail(dialog != NULL);
  // The bar sits inside the note and gets no destroy of its own; conflict_dialog is not destroyed
  // here.
  if (dialog->note != nullptr)
    gtk_widget_destroy(dialog->note);
  if (dialog->error != nullptr)
    g_error_free(dialog->error);
  g_free(dialog);
}

// Password dialogs and caption rows.
#include "keltor.h"

#include "kp-i18n.h"

/* ---- captions ------------------------------------------------------------ */

GtkWidget *keltor_caption_new(GtkSizeGroup *group, const gchar *value, GtkWidget *control,
                              GtkWidget *icon, KeltorCaptionStatus /*status*/)
{
  // Group and icon may be NULL; the control may not, as GTK_IS_WIDGET is false for NULL.
  g_return_val_if_fail(group == NULL || GTK_IS_SIZE_GROUP (group), NULL);
  g_return_val_if_fail(value != NULL, NULL);
  g_return_val_if_fail(GTK_IS_WIDGET (control), NULL);
  g_return_val_if_fail(icon == NULL || GTK_IS_WIDGET (icon), NULL);

  GtkWidget *row = gtk_hbox_new(FALSE, 12);
  if (icon != nullptr)
    gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);
  // The value is plain text here, so an underscore in it is shown and makes no shortcut.
  GtkWidget *caption = gtk_label_new(value);
  gtk_misc_set_alignment(GTK_MISC(caption), 0.0, 0.5);
  gtk_label_set_mnemonic_widget(GTK_LABEL(caption), control);
  // Only the caption joins the group, not the row: captions of one group get equal widths, so the
  // controls beside them line up.
  if (group != nullptr)
    gtk_size_group_add_widget(group, caption);
  gtk_box_pack_start(GTK_BOX(row), caption, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), control, TRUE, TRUE, 0);
  // Gives the control the caption as its accessible name, for assistive tools that read the
  // control alone.
  atk_object_set_name(gtk_widget_get_accessible(control), value);
  // Shows the control and the icon too, so a caller only has to pack the row.
  gtk_widget_show_all(row);
  return row;
}

/* ---- password dialogs -------------------------------------------------- */

namespace {

// Rows of finger size; the dialogs fit the 800 x 480 screen.
constexpr gint kEntryWidth = 300;
constexpr gint kRowHeight = 48;

// An entry that hides what is typed. Enter activates the dialog's default button, which
// setup_dialog makes the OK button; while OK is insensitive, Enter does not answer the dialog.
GtkWidget *password_entry()
{
  GtkWidget *entry = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_widget_set_size_request(entry, kEntryWidth, kRowHeight);
  return entry;
}

// The row is packed without expanding, so spare height in the dialog does not stretch the entries.
void add_row(GtkDialog *dialog, GtkSizeGroup *group, const char *caption, GtkWidget *entry)
{
  gtk_box_pack_start(GTK_BOX(dialog->vbox), keltor_caption_new(group, caption, entry, nullptr,
                                                               KELTOR_CAPTION_OPTIONAL),
                     FALSE, FALSE, 0);
}

// Shared by both password dialogs, and called first in their init functions so that the rows are
// added to a dialog already set up.
void setup_dialog(GtkDialog *dialog, const char *title)
{
  gtk_window_set_title(GTK_WINDOW(dialog), title);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
  gtk_dialog_set_has_separator(dialog, FALSE);
  gtk_container_set_border_width(GTK_CONTAINER(dialog), 6);
  gtk_box_set_spacing(GTK_BOX(dialog->vbox), 6);
  gtk_dialog_add_button(dialog, _C("ckdg_bd_password_ok"), GTK_RESPONSE_OK);
  gtk_dialog_add_button(dialog, _C("ckdg_bd_password_cancel"), GTK_RESPONSE_CANCEL);
  // Has to follow the adding of the buttons: GTK looks for the OK response among the buttons
  // already there.
  gtk_dialog_set_default_response(dialog, GTK_RESPONSE_OK);
}

// What was typed leaves the entries before the dialog goes.
void clear_entry(GtkWidget *entry)
{
  // Setting the text can emit "changed", so in the set dialog update_ok may run from here.
  if (entry != nullptr)
    gtk_entry_set_text(GTK_ENTRY(entry), "");
}

// Both entries belong to the dialog's containers; the pointers are NULL once the dialog has been
// destroyed.
struct KeltorSetPasswordDialogPrivate {
  GtkWidget *entry;
  GtkWidget *confirm;
};

struct KeltorGetPasswordDialogPrivate {
  GtkWidget *entry;
};

}  // namespace

G_DEFINE_TYPE_WITH_PRIVATE(KeltorSetPasswordDialog, keltor_set_password_dialog, GTK_TYPE_DIALOG)
G_DEFINE_TYPE_WITH_PRIVATE(KeltorGetPasswordDialog, keltor_get_password_dialog, GTK_TYPE_DIALOG)

namespace {

KeltorSetPasswordDialogPrivate *set_private(KeltorSetPasswordDialog *dialog)
{
  return static_cast<KeltorSetPasswordDialogPrivate *>(
      keltor_set_password_dialog_get_instance_private(dialog));
}

KeltorGetPasswordDialogPrivate *get_private(KeltorGetPasswordDialog *dialog)
{
  return static_cast<KeltorGetPasswordDialogPrivate *>(
      keltor_get_password_dialog_get_instance_private(dialog));
}

// Lets OK be pressed only when the first entry is not empty and both hold the same bytes: "abc"
// with "ab" keeps it insensitive, "abc" with "abc" enables it. It reads both entries whichever one
// changed, so both must exist when it runs; the editable argument is not looked at and may be
// NULL.
void update_ok(GtkEditable *, gpointer data)
{
  auto *dialog = KELTOR_SET_PASSWORD_DIALOG(data);
  KeltorSetPasswordDialogPrivate *priv = set_private(dialog);
  const char *first = gtk_entry_get_text(GTK_ENTRY(priv->entry));
  const char *second = gtk_entry_get_text(GTK_ENTRY(priv->confirm));
  gtk_dialog_set_response_sensitive(GTK_DIALOG(dialog), GTK_RESPONSE_OK,
                                    *first != '\0' && g_strcmp0(first, second) == 0);
}

// GTK may run destroy more than once on an object; a second run finds NULL pointers and leaves the
// entries alone.
void keltor_set_password_dialog_destroy(GtkObject *object)
{
  KeltorSetPasswordDialogPrivate *priv = set_private(KELTOR_SET_PASSWORD_DIALOG(object));
  // Both entries are cleared before either pointer is reset, because clearing can call update_ok,
  // which reads both.
  clear_entry(priv->entry);
  clear_entry(priv->confirm);
  priv->entry = nullptr;
  priv->confirm = nullptr;
  // Comes last, as the parent class destroys the child widgets, the entries among them.
  GTK_OBJECT_CLASS(keltor_set_password_dialog_parent_class)->destroy(object);
}

void keltor_get_password_dialog_destroy(GtkObject *object)
{
  KeltorGetPasswordDialogPrivate *priv = get_private(KELTOR_GET_PASSWORD_DIALOG(object));
  clear_entry(priv->entry);
  // Reset so that a later get_password call returns NULL and does not reach for a destroyed
  // widget.
  priv->entry = nullptr;
  GTK_OBJECT_CLASS(keltor_get_password_dialog_parent_class)->destroy(object);
}

}  // namespace

static void keltor_set_password_dialog_class_init(KeltorSetPasswordDialogClass *klass)
{
  // Hooked into destroy and not finalize, because the entries no longer exist by the time an
  // object is finalized.
  GTK_OBJECT_CLASS(klass)->destroy = keltor_set_password_dialog_destroy;
}

static void keltor_set_password_dialog_init(KeltorSetPasswordDialog *dialog)
{
  KeltorSetPasswordDialogPrivate *priv = set_private(dialog);
  setup_dialog(GTK_DIALOG(dialog), _C("ckdg_ti_set_password"));
  GtkSizeGroup *group = gtk_size_group_new(GTK_SIZE_GROUP_HORIZONTAL);
  priv->entry = password_entry();
  priv->confirm = password_entry();
  add_row(GTK_DIALOG(dialog), group, _C("ckdg_fi_new_password"), priv->entry);
  add_row(GTK_DIALOG(dialog), group, _C("ckdg_fi_confirm_password"), priv->confirm);
  // The group lives on through the captions added to it, so the reference from its creation can
  // go.
  g_object_unref(group);
  // Connected after both entries are stored, since either signal makes update_ok read the two of
  // them.
  g_signal_connect(priv->entry, "changed", G_CALLBACK(update_ok), dialog);
  g_signal_connect(priv->confirm, "changed", G_CALLBACK(update_ok), dialog);
  // No "changed" comes before the first key press, so this call makes OK insensitive for the still
  // empty entries.
  update_ok(nullptr, dialog);
}

static void keltor_get_password_dialog_class_init(KeltorGetPasswordDialogClass *klass)
{
  GTK_OBJECT_CLASS(klass)->destroy = keltor_get_password_dialog_destroy;
}

// Unlike the set dialog, this one does not watch its entry: OK stays sensitive with nothing typed,
// so a caller can receive an empty password.
static void keltor_get_password_dialog_init(KeltorGetPasswordDialog *dialog)
{
  KeltorGetPasswordDialogPrivate *priv = get_private(dialog);
  setup_dialog(GTK_DIALOG(dialog), _C("ckdg_ti_get_password"));
  GtkSizeGroup *group = gtk_size_group_new(GTK_SIZE_GROUP_HORIZONTAL);
  priv->entry = password_entry();
  add_row(GTK_DIALOG(dialog), group, _C("ckdg_fi_password"), priv->entry);
  g_object_unref(group);
}

// The dialog is returned hidden; with a parent it stays above that window and is centred on it.
GtkWidget *keltor_set_password_dialog_new(GtkWindow *parent, gboolean /*modify_protection*/)
{
  g_return_val_if_fail(parent == NULL || GTK_IS_WINDOW (parent), NULL);
  GtkWidget *dialog = GTK_WIDGET(g_object_new(KELTOR_TYPE_SET_PASSWORD_DIALOG, nullptr));
  if (parent != nullptr)
    gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
  return dialog;
}

// The text belongs to the entry and must not be freed. It lasts only until the entry changes or
// the dialog is destroyed, so a caller that needs it longer copies it first. After destruction the
// result is NULL.
const gchar *keltor_set_password_dialog_get_password(KeltorSetPasswordDialog *dialog)
{
  g_return_val_if_fail(KELTOR_IS_SET_PASSWORD_DIALOG (dialog), NULL);
  GtkWidget *entry = set_private(dialog)->entry;
  return entry != nullptr ? gtk_entry_get_text(GTK_ENTRY(entry)) : nullptr;
}

GtkWidget *keltor_get_password_dialog_new(GtkWindow *parent, gboolean /*name_field*/)
{
  g_return_val_if_fail(parent == NULL || GTK_IS_WINDOW (parent), NULL);
  GtkWidget *dialog = GTK_WIDGET(g_object_new(KELTOR_TYPE_GET_PASSWORD_DIALOG, nullptr));
  if (parent != nullptr)
    gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
  return dialog;
}

// The same terms hold as for the set dialog: borrowed text, to be copied before the dialog is
// destroyed, and NULL afterwards.
const gchar *keltor_get_password_dialog_get_password(KeltorGetPasswordDialog *dialog)
{
  g_return_val_if_fail(KELTOR_IS_GET_PASSWORD_DIALOG (dialog), NULL);
  GtkWidget *entry = get_private(dialog)->entry;
  return entry != nullptr ? gtk_entry_get_text(GTK_ENTRY(entry)) : nullptr;
}

// Notes: modal dialogs with a wrapped text and the toolkit's buttons.
#include "keltor.h"

#include "kp-i18n.h"

namespace {

// The text column of a note: narrow enough for the 800 x 480 screen with
// the dialog's frame, wide enough for a few words a line.
constexpr gint kNoteTextWidth = 460;
// Beyond this height the text scrolls, so that the buttons stay on screen.
constexpr gint kNoteTextMaxHeight = 280;

// Borrowed pointers to widgets that the dialog's containers hold. Label and scroller are set for
// every note; a button the note's kind does not have stays NULL.
struct KeltorNotePrivate {
  GtkWidget *label;
  GtkWidget *scroller;
  GtkWidget *ok_button;
  GtkWidget *cancel_button;
};

// GObject property ids must be above zero, so PROP_0 only takes up that value.
enum { PROP_0, PROP_DESCRIPTION };

}  // namespace

// Stands outside the unnamed namespace because keltor_note_get_type must be visible to other
// files. The macro also declares the static class_init and init functions defined below.
G_DEFINE_TYPE_WITH_PRIVATE(KeltorNote, keltor_note, GTK_TYPE_DIALOG)

namespace {

KeltorNotePrivate *note_private(KeltorNote *note)
{
  return static_cast<KeltorNotePrivate *>(keltor_note_get_instance_private(note));
}

// The text area is as tall as the wrapped text, up to its limit.
void fit_text(KeltorNotePrivate *priv)
{
  // The label's width is fixed, so its requested height is that of the wrapped text. A text 120
  // pixels high gives a scroller of 120; one of 500 gives 280 and scrolls. The width of -1 leaves
  // the scroller's own width request unset.
  GtkRequisition size;
  gtk_widget_size_request(priv->label, &size);
  gtk_widget_set_size_request(priv->scroller, -1, MIN(size.height, kNoteTextMaxHeight));
}

// A new style can bring another font and so another wrapped height, which makes the height
// measured earlier stale.
void on_label_style_set(GtkWidget *, GtkStyle *, gpointer note)
{
  fit_text(note_private(KELTOR_NOTE(note)));
}

void keltor_note_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  KeltorNotePrivate *priv = note_private(KELTOR_NOTE(object));
  switch (id) {
    case PROP_DESCRIPTION:
      g_value_set_string(value, gtk_label_get_text(GTK_LABEL(priv->label)));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// The text is set as plain text, not markup, so "<" and "&" in a description appear as they are.
// NULL is replaced before it reaches the label. The scroller must be fitted again after each
// change, since its height was computed for the former text.
void keltor_note_set_property(GObject *object, guint id, const GValue *value,
                              GParamSpec *pspec)
{
  KeltorNotePrivate *priv = note_private(KELTOR_NOTE(object));
  switch (id) {
    case PROP_DESCRIPTION: {
      const char *text = g_value_get_string(value);
      gtk_label_set_text(GTK_LABEL(priv->label), text != nullptr ? text : "");
      fit_text(priv);
      break;
    }
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// Common first step of the three constructors. g_object_new has run keltor_note_init by the time
// it returns, so the label exists when the description is set. The transient parent is what the
// dialog is centred on; without one the note has no parent to refer to.
GtkWidget *new_note(GtkWindow *parent, const gchar *description)
{
  auto *note = KELTOR_NOTE(g_object_new(KELTOR_TYPE_NOTE, nullptr));
  if (parent != nullptr)
    gtk_window_set_transient_for(GTK_WINDOW(note), parent);
  g_object_set(note, "description", description, nullptr);
  return GTK_WIDGET(note);
}

// Skips a missing button as well as a missing text, so callers need not know which buttons the
// note has.
void relabel(GtkWidget *button, const gchar *text)
{
  if (button == nullptr || text == nullptr)
    return;
  gtk_button_set_label(GTK_BUTTON(button), text);
}

}  // namespace

static void keltor_note_class_init(KeltorNoteClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->get_property = keltor_note_get_property;
  object_class->set_property = keltor_note_set_property;
  g_object_class_install_property(
      object_class, PROP_DESCRIPTION,
      g_param_spec_string("description", "Description", "The text of the note", nullptr,
                          G_PARAM_READWRITE));
}

// Builds what all notes share and adds no buttons; each constructor adds those of its kind.
static void keltor_note_init(KeltorNote *note)
{
  KeltorNotePrivate *priv = note_private(note);
  GtkDialog *dialog = GTK_DIALOG(note);
  gtk_window_set_modal(GTK_WINDOW(note), TRUE);
  gtk_window_set_position(GTK_WINDOW(note), GTK_WIN_POS_CENTER_ON_PARENT);
  gtk_dialog_set_has_separator(dialog, FALSE);
  gtk_container_set_border_width(GTK_CONTAINER(note), 6);
  gtk_box_set_spacing(GTK_BOX(dialog->vbox), 12);

  priv->label = gtk_label_new(nullptr);
  gtk_label_set_line_wrap(GTK_LABEL(priv->label), TRUE);
  // Breaks inside a word when it is too long for a line, such as a file path, which would
  // otherwise run past the fixed width.
  gtk_label_set_line_wrap_mode(GTK_LABEL(priv->label), PANGO_WRAP_WORD_CHAR);
  gtk_widget_set_size_request(priv->label, kNoteTextWidth, -1);
  gtk_misc_set_alignment(GTK_MISC(priv->label), 0.0, 0.5);
  gtk_misc_set_padding(GTK_MISC(priv->label), 6, 6);
  priv->scroller = gtk_scrolled_window_new(nullptr, nullptr);
  // With no horizontal scrolling the scroller asks for the full width of the text; a vertical bar
  // appears only when the text is taller than the area.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(priv->scroller), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  // A label can't scroll by itself, so GTK puts a viewport around it; that viewport is the child
  // fetched next to remove its frame.
  gtk_scrolled_window_add_with_viewport(GTK_SCROLLED_WINDOW(priv->scroller), priv->label);
  gtk_viewport_set_shadow_type(GTK_VIEWPORT(gtk_bin_get_child(GTK_BIN(priv->scroller))),
                               GTK_SHADOW_NONE);
  // Connected only once label and scroller are both stored, as the handler uses both.
  g_signal_connect(priv->label, "style-set", G_CALLBACK(on_label_style_set), note);
  gtk_box_pack_start(GTK_BOX(dialog->vbox), priv->scroller, TRUE, TRUE, 0);
  // Shows the text area but not the note itself, which stays hidden until the caller shows or runs
  // it.
  gtk_widget_show_all(priv->scroller);
  priv->ok_button = nullptr;
  priv->cancel_button = nullptr;
}

// The caller tells the answers apart by GTK_RESPONSE_OK and GTK_RESPONSE_CANCEL.
GtkWidget *keltor_note_new_confirmation(GtkWindow *parent, const gchar *description)
{
  g_return_val_if_fail(parent == NULL || GTK_IS_WINDOW (parent), NULL);
  GtkWidget *note = new_note(parent, description);
  KeltorNotePrivate *priv = note_private(KELTOR_NOTE(note));
  priv->ok_button =
      gtk_dialog_add_button(GTK_DIALOG(note), _C("ckdg_bd_confirmation_note_ok"), GTK_RESPONSE_OK);
  priv->cancel_button = gtk_dialog_add_button(
      GTK_DIALOG(note), _C("ckdg_bd_confirmation_note_cancel"), GTK_RESPONSE_CANCEL);
  return note;
}

GtkWidget *keltor_note_new_information(GtkWindow *parent, const gchar *description)
{
  g_return_val_if_fail(parent == NULL || GTK_IS_WINDOW (parent), NULL);
  GtkWidget *note = new_note(parent, description);
  note_private(KELTOR_NOTE(note))->ok_button =
      gtk_dialog_add_button(GTK_DIALOG(note), _C("ckdg_bd_information_note_ok"), GTK_RESPONSE_OK);
  return note;
}

// The bar is optional and goes below the text. The box takes a reference to it, so a caller that
// uses the bar after the note is destroyed must hold one of its own. The only button answers
// GTK_RESPONSE_CANCEL.
GtkWidget *keltor_note_new_cancel_with_progress_bar(GtkWindow *parent, const gchar *description,
                                                    GtkProgressBar *progressbar)
{
  g_return_val_if_fail(parent == NULL || GTK_IS_WINDOW (parent), NULL);
  g_return_val_if_fail(progressbar == NULL || GTK_IS_PROGRESS_BAR (progressbar), NULL);
  GtkWidget *note = new_note(parent, description);
  if (progressbar != nullptr) {
    gtk_box_pack_start(GTK_BOX(GTK_DIALOG(note)->vbox), GTK_WIDGET(progressbar), FALSE, FALSE,
                       0);
    // The constructor's show_all covered only the text area, so the bar has to be shown here.
    gtk_widget_show(GTK_WIDGET(progressbar));
  }
  note_private(KELTOR_NOTE(note))->cancel_button = gtk_dialog_add_button(
      GTK_DIALOG(note), _C("ckdg_bd_cancel_note_cancel"), GTK_RESPONSE_CANCEL);
  return note;
}

// Changes the OK button where there is one, otherwise Cancel: on a confirmation note Cancel keeps
// its text, on a progress note Cancel is the one renamed.
void keltor_note_set_button_text(KeltorNote *note, const gchar *text)
{
  g_return_if_fail(KELTOR_IS_NOTE (note));
  g_return_if_fail(text != NULL);
  KeltorNotePrivate *priv = note_private(note);
  relabel(priv->ok_button != nullptr ? priv->ok_button : priv->cancel_button, text);
}

// A NULL text leaves that button's label as it is.
void keltor_note_set_button_texts(KeltorNote *note, const gchar *text_ok,
                                  const gchar *text_cancel)
{
  g_return_if_fail(KELTOR_IS_NOTE (note));
  KeltorNotePrivate *priv = note_private(note);
  relabel(priv->ok_button, text_ok);
  relabel(priv->cancel_button, text_cancel);
}

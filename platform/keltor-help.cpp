/*
 * Shows help topics in a dialog of their own and can add a Help button to an existing dialog. A
 * topic id is checked, looked up as a file in the help directories and read as a heading line
 * followed by the body. The button keeps its topic on the dialog it belongs to; a click reads it
 * back and goes through the same entry point that other callers use.
 */
#include "keltor-help.h"

#include <cstring>
#include <string>

#include "kp-holders.h"
#include "kp-i18n.h"

namespace {

constexpr const char *kTopicKey = "keltor-help-topic";

// A topic id names a file: letters, digits, '_', '-' and '.', not leading.
bool valid_topic(const char *topic)
{
  // With no slash and no leading dot, an id such as "../x" cannot name a file outside the help
  // directory.
  if (topic == nullptr || topic[0] == '\0' || topic[0] == '.')
    return false;
  for (const char *p = topic; *p != '\0'; p++)
    if (!g_ascii_isalnum(*p) && *p != '_' && *p != '-' && *p != '.')
      return false;
  return true;
}

// The topic's file in a help directory: in the language of the texts where
// there is one ("de/<topic>"), else the English one.
std::string topic_in(const std::string &dir, const char *topic)
{
  const char *language = kp_i18n_get_language();
  for (const char *sub : {language, ""}) {
    // g_build_filename skips empty elements, so for "de" and the topic "intro" this tries
    // dir/de/intro, then dir/intro.
    kp::CharPtr path(g_build_filename(dir.c_str(), sub, topic, nullptr));
    if (g_file_test(path.get(), G_FILE_TEST_IS_REGULAR))
      return path.get();
  }
  return "";
}

// A help directory set in the environment replaces all the others, even when it lacks the topic.
// Otherwise the user's directory comes before the system's, and the first hit wins. Language is
// settled within each directory, so an English text of the user's beats a translated one of the
// system's.
std::string topic_file(const char *topic)
{
  const char *dir = g_getenv("KELTOR_HELP_DIR");
  if (dir != nullptr && dir[0] != '\0')
    return topic_in(dir, topic);
  kp::CharPtr user_dir(g_build_filename(g_get_user_data_dir(), "vesk-backup", "help", nullptr));
  std::string path = topic_in(user_dir.get(), topic);
  for (const char *const *data_dir = g_get_system_data_dirs(); path.empty() && *data_dir != nullptr;
       data_dir++) {
    kp::CharPtr system_dir(g_build_filename(*data_dir, "vesk-backup", "help", nullptr));
    path = topic_in(system_dir.get(), topic);
  }
  return path;
}

bool read_text(const char *topic, std::string *heading, std::string *body)
{
  std::string file = topic_file(topic);
  if (file.empty())
    return false;
  char *contents = nullptr;
  if (!g_file_get_contents(file.c_str(), &contents, nullptr, nullptr))
    return false;
  // Takes the buffer over, so each return from here on frees it.
  kp::CharPtr owned(contents);
  // GTK accepts only UTF-8 text, so a file in another encoding counts as absent.
  if (!g_utf8_validate(contents, -1, nullptr))
    return false;
  // Strips in place and moves the text to the front, so contents remains the pointer to free. A
  // file holding "\nCard\n\nInsert it.\n" gives the heading "Card" and the body "\nInsert it.".
  g_strstrip(contents);
  const char *newline = strchr(contents, '\n');
  if (newline == nullptr) {
    heading->assign(contents);
    body->clear();
  } else {
    heading->assign(contents, static_cast<size_t>(newline - contents));
    body->assign(newline + 1);
  }
  // A file that is empty or all white space has no heading and is treated like a missing topic.
  return !heading->empty();
}

// A modal dialog holds the GTK grab, so the grab's top-level window is the one the help has to
// appear above. Without a grab the help gets no parent.
GtkWindow *window_in_front()
{
  GtkWidget *grab = gtk_grab_get_current();
  if (grab != nullptr) {
    GtkWidget *toplevel = gtk_widget_get_toplevel(grab);
    if (GTK_IS_WINDOW(toplevel))
      return GTK_WINDOW(toplevel);
  }
  return nullptr;
}

// Returns as soon as the dialog is on screen. No code waits for an answer, so the dialog destroys
// itself on any response, closing the window included.
void show_text(const std::string &heading, const std::string &body, GtkWindow *parent)
{
  GtkWidget *dialog = gtk_dialog_new_with_buttons(
      heading.c_str(), parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      _C("ckdg_bd_information_note_ok"), GTK_RESPONSE_OK, nullptr);
  gtk_widget_set_name(dialog, "keltor-help");
  GtkWidget *label = gtk_label_new(body.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_misc_set_padding(GTK_MISC(label), 12, 12);
  gtk_box_pack_start(GTK_BOX(GTK_DIALOG(dialog)->vbox), label, TRUE, TRUE, 0);
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show_all(dialog);
}

// The topic is read at the click, not when the button is made, so a later change of topic takes
// effect.
void on_help_clicked(GtkButton *button, gpointer context)
{
  GtkWidget *dialog = gtk_widget_get_toplevel(GTK_WIDGET(button));
  const char *topic = static_cast<const char *>(g_object_get_data(G_OBJECT(dialog), kTopicKey));
  if (topic != nullptr)
    keltor_help_show(static_cast<vesk_context_t *>(context), topic, KELTOR_HELP_SHOW_DIALOG);
}

}  // namespace

// The context is not needed to find or show a text.
gint keltor_help_show(vesk_context_t * /*context*/, const gchar *topic_id, guint flags)
{
  // A null id gives -2, an invalid or unreadable topic -1, and a topic that can be shown 0.
  g_return_val_if_fail(topic_id != NULL, -2);
  if (!valid_topic(topic_id))
    return -1;
  std::string heading, body;
  if (!read_text(topic_id, &heading, &body))
    return -1;
  // With the JUSTASK flag the caller learns whether the topic can be read, and nothing appears on
  // screen.
  if ((flags & KELTOR_HELP_SHOW_JUSTASK) == 0)
    show_text(heading, body, window_in_front());
  return 0;
}

gboolean keltor_help_dialog_help_enable(GtkDialog *dialog, const gchar *topic_id,
                                        vesk_context_t *context)
{
  g_return_val_if_fail(GTK_IS_DIALOG(dialog), FALSE);
  g_return_val_if_fail(topic_id != NULL, FALSE);
  // Must be asked before the new topic is stored, which would make the answer always yes. A second
  // call on the same dialog only replaces the topic, freeing the old string, and adds no second
  // button; the context of the first call stays in use.
  bool had_button = g_object_get_data(G_OBJECT(dialog), kTopicKey) != nullptr;
  g_object_set_data_full(G_OBJECT(dialog), kTopicKey, g_strdup(topic_id), g_free);
  if (had_button)
    return TRUE;
  // The toolkit's own text, not GTK's stock one, which is translated only where
  // the locale is generated.
  GtkWidget *button = gtk_button_new_with_label(_C("ckdg_bd_help"));
  gtk_button_set_image(GTK_BUTTON(button),
                       gtk_image_new_from_stock(GTK_STOCK_HELP, GTK_ICON_SIZE_BUTTON));
  gtk_widget_set_name(button, "keltor-help-button");
  GtkWidget *area = dialog->action_area;
  gtk_box_pack_end(GTK_BOX(area), button, FALSE, TRUE, 0);
  // Secondary children are set apart from the dialog's ordinary buttons.
  gtk_button_box_set_child_secondary(GTK_BUTTON_BOX(area), button, TRUE);
  // The context is kept as a bare pointer, so it has to live as long as the button.
  g_signal_connect(button, "clicked", G_CALLBACK(on_help_clicked), context);
  gtk_widget_show(button);
  return TRUE;
}

// The common dialogs and the progress note, shown on a real X server.
#include "kp-ui.h"

#include <algorithm>
#include <map>

#include "keltor.h"
#include "kp-test-gui.h"

namespace gui = kp::test::gui;

namespace {

// What the progress note shows, and how often each part changed. The note
// must go before the watch does.
struct NoteWatch {
  // Hands its own address to the three handlers and never disconnects them, so a watch must stay
  // where it was built and not be copied or moved. Counting starts here: whatever the dialog set
  // while being created is not in changes.
  explicit NoteWatch(KpUiProgressDialog *d) : dialog(d)
  {
    // The plus turns the lambda, which captures nothing, into a plain function pointer that
    // G_CALLBACK can cast; the watch comes in through the user data instead.
    auto count = +[](GObject *, GParamSpec *pspec, gpointer self) {
      static_cast<NoteWatch *>(self)->changes[pspec->name]++;
    };
    g_signal_connect(d->note, "notify::description", G_CALLBACK(count), this);
    g_signal_connect(d->bar, "notify::fraction", G_CALLBACK(count), this);
    g_signal_connect(d->bar, "notify::text", G_CALLBACK(count), this);
  }
  std::string description() const
  {
    // g_object_get hands out a copy of the string, which has to be freed here once it is in the
    // result. The bar's text below belongs to the widget and must not be freed.
    char *text = nullptr;
    g_object_get(dialog->note, "description", &text, nullptr);
    std::string result = text != nullptr ? text : "";
    g_free(text);
    return result;
  }
  std::string bar_text() const
  {
    const char *text = gtk_progress_bar_get_text(dialog->bar);
    return text != nullptr ? text : "";
  }
  double fraction() const { return gtk_progress_bar_get_fraction(dialog->bar); }

  KpUiProgressDialog *dialog;
  // Keyed by property name. A property that has not changed since the last clear has no entry, so
  // an empty map means no change at all.
  std::map<std::string, int> changes;
};

bool shows_label(GtkWidget *root, const std::string &text)
{
  std::vector<std::string> texts = gui::label_texts(root);
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

}  // namespace

TEST(KpUiProgressDialog, StartsWithTheFirstTextsOfABackupOrARestore)
{
  KP_START_GUI(display);
  GtkWidget *parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  for (bool restore : {false, true}) {
    KpUiProgressDialog *dialog = kp_ui_progress_dialog_new(GTK_WINDOW(parent), restore, 42);
    ASSERT_NE(dialog, nullptr);
    NoteWatch watch(dialog);
    EXPECT_TRUE(KELTOR_IS_NOTE(dialog->note));
    EXPECT_EQ(gtk_widget_get_toplevel(GTK_WIDGET(dialog->bar)), dialog->note);
    EXPECT_FALSE(gtk_widget_get_visible(dialog->note));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog->note)), GTK_WINDOW(parent));
    EXPECT_EQ(dialog->conflict_dialog, nullptr);
    EXPECT_EQ(dialog->last_processed, -1);
    EXPECT_EQ(dialog->last_percentage, -1);
    EXPECT_EQ(dialog->total_files, 42);
    EXPECT_EQ(dialog->restore, restore ? TRUE : FALSE);
    EXPECT_EQ(dialog->error, nullptr);
    EXPECT_EQ(watch.description(), restore ? "Preparing the restore" : "Backing up");
    EXPECT_EQ(watch.bar_text(), "0%");
    gint width = 0;
    gtk_window_get_default_size(GTK_WINDOW(dialog->note), &width, nullptr);
    EXPECT_EQ(width, 450);
    dialog->error = g_error_new_literal(G_FILE_ERROR, G_FILE_ERROR_NOSPC, "full");
    kp_ui_progress_dialog_destroy(dialog);
  }
  gtk_widget_destroy(parent);
}

// Before the first category the backup's text is its format filled with
// nothing, and where a language puts a separator before the category, that
// goes too.
TEST(KpUiProgressDialog, FirstTextOfABackupEndsWithoutASeparator)
{
  KP_START_GUI(display);
  const std::pair<const char *, const char *> cases[] = {
      {"C.UTF-8", "Backing up"}, {"de_DE.UTF-8", "Sichern"}, {"ru_RU.UTF-8", "Копирование"}};
  for (const auto &[lang, expected] : cases) {
    // LANG has to be set before the dialog is created, because the text checked is the one the
    // dialog gets at creation.
    g_setenv("LANG", lang, TRUE);
    KpUiProgressDialog *dialog = kp_ui_progress_dialog_new(nullptr, FALSE, 10);
    NoteWatch watch(dialog);
    EXPECT_EQ(watch.description(), expected) << lang;
    kp_ui_progress_dialog_destroy(dialog);
  }
}

TEST(KpUiProgressDialog, UpdatesChangeOnlyWhatChanged)
{
  KP_START_GUI(display);
  for (bool restore : {false, true}) {
    KpUiProgressDialog *dialog = kp_ui_progress_dialog_new(nullptr, restore, 10);
    gtk_widget_show(dialog->note);
    NoteWatch watch(dialog);
    const std::string doing = restore ? "Restoring " : "Backing up ";

    kp_ui_progress_dialog_update(dialog, 3, 25, KP_CATEGORY_CONTACTS);
    EXPECT_EQ(watch.description(), doing + "Contacts");
    EXPECT_EQ(watch.bar_text(), "25%");
    EXPECT_DOUBLE_EQ(watch.fraction(), 0.25);
    gui::flush();
    EXPECT_TRUE(shows_label(dialog->note, doing + "Contacts"));

    // Drops the counts of the first update, so that the map holds only what the identical second
    // one causes.
    watch.changes.clear();
    kp_ui_progress_dialog_update(dialog, 3, 25, KP_CATEGORY_CONTACTS);
    EXPECT_TRUE(watch.changes.empty()) << "a repeated update changed the note";

    // The processed count and the category move on while the percentage stays 25. Comparing the
    // whole map proves both that the description was notified once and that neither the bar's
    // fraction nor its text was.
    kp_ui_progress_dialog_update(dialog, 4, 25, KP_CATEGORY_DOCUMENTS);
    EXPECT_EQ(watch.changes, (std::map<std::string, int>{{"description", 1}}));
    EXPECT_EQ(watch.description(), doing + "Documents");
    EXPECT_EQ(dialog->last_processed, 4);

    watch.changes.clear();
    kp_ui_progress_dialog_update(dialog, 4, 30, KP_CATEGORY_DOCUMENTS);
    EXPECT_EQ(watch.changes.count("description"), 0u);
    EXPECT_EQ(watch.bar_text(), "30%");
    EXPECT_EQ(dialog->last_percentage, 30);

    kp_ui_progress_dialog_set_string(dialog, "Checking the card");
    EXPECT_EQ(watch.description(), "Checking the card");
    kp_ui_progress_dialog_destroy(dialog);
  }
}

// Finalizing raises the percentage to 99 but does not lower it: 40 becomes 99, while 100 stays
// 100.
TEST(KpUiProgressDialog, FinalizingShowsAtLeastNinetyNine)
{
  KP_START_GUI(display);
  struct Case {
    int before;  // -1: no update yet
    int shown;
  } cases[] = {{-1, 99}, {40, 99}, {98, 99}, {99, 99}, {100, 100}};
  for (const Case &c : cases) {
    KpUiProgressDialog *dialog = kp_ui_progress_dialog_new(nullptr, TRUE, 10);
    // With -1 the update is skipped, so finalizing starts from the dialog's initial
    // last_percentage of -1 and still has to reach 99.
    if (c.before >= 0)
      kp_ui_progress_dialog_update(dialog, 1, c.before, KP_CATEGORY_SETTINGS);
    NoteWatch watch(dialog);
    kp_ui_progress_dialog_set_finalizing(dialog);
    EXPECT_EQ(watch.bar_text(), std::to_string(c.shown) + "%") << c.before;
    EXPECT_DOUBLE_EQ(watch.fraction(), c.shown / 100.0) << c.before;
    EXPECT_EQ(dialog->last_percentage, c.shown) << c.before;
    EXPECT_EQ(watch.description(), "Finishing the restore");
    kp_ui_progress_dialog_destroy(dialog);
  }
}

TEST(KpUiProgressDialog, CancelEndsTheRun)
{
  KP_START_GUI(display);
  KpUiProgressDialog *dialog = kp_ui_progress_dialog_new(nullptr, FALSE, 10);
  // gtk_dialog_run blocks in its own main loop until a response arrives, so the click has to be
  // queued in the script before the call. The run returns without destroying the note, which is
  // why it is destroyed explicitly afterwards.
  gui::Script script;
  script.then("the Cancel button", gui::running_dialog_with_text("Backing up"),
              [](GtkWidget *note) {
                GtkWidget *cancel = gui::find_button(note, "Cancel");
                EXPECT_EQ(gui::accessible_name(cancel), "Cancel");
                gui::click(cancel);
              });
  EXPECT_EQ(gtk_dialog_run(GTK_DIALOG(dialog->note)), GTK_RESPONSE_CANCEL);
  EXPECT_TRUE(script.done()) << script.failure();
  kp_ui_progress_dialog_destroy(dialog);
}

TEST(KpUiDialog, DialogsHaveTheCommonSettingsAndTheButtonsAsked)
{
  KP_START_GUI(display);
  GtkWidget *parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget *ok = nullptr, *cancel = nullptr;
  // Each button takes three arguments: its text, its response and where to store the widget. The
  // null after 7 only means that Help's widget is not wanted; the list ends at a null in the place
  // of a text, here after &cancel.
  GtkWidget *plain = kp_ui_dialog_new("Select data", GTK_WINDOW(parent), "Restore",
                                      GTK_RESPONSE_OK, &ok, "Help", 7, nullptr, "Cancel",
                                      GTK_RESPONSE_CANCEL, &cancel, nullptr);
  // The percent signs must come out as typed. If the message were used as a printf format, %s, %d
  // and %n would read arguments that were never passed, and %n would write through one.
  GtkWidget *message = kp_ui_message_dialog_new(
      GTK_WINDOW(parent), GTK_MESSAGE_WARNING, "Backup", "100% done, %s %d %n left",
      "Close", GTK_RESPONSE_OK, nullptr, nullptr);

  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(plain)), "Select data");
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(message)), "Backup");
  for (GtkWidget *d : {plain, message}) {
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(d)));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(d)), GTK_WINDOW(parent));
    EXPECT_EQ(gtk_container_get_border_width(GTK_CONTAINER(d)), 6u);
  }
  EXPECT_FALSE(gtk_dialog_get_has_separator(GTK_DIALOG(plain)));
  EXPECT_TRUE(GTK_IS_MESSAGE_DIALOG(message));
  EXPECT_TRUE(shows_label(message, "100% done, %s %d %n left"));

  // Every button asked for, with its response; Help was not kept.
  struct Expected {
    GtkWidget *dialog;
    std::vector<std::pair<std::string, int>> buttons;
  } expected[] = {
      {plain, {{"Restore", GTK_RESPONSE_OK}, {"Help", 7}, {"Cancel", GTK_RESPONSE_CANCEL}}},
      {message, {{"Close", GTK_RESPONSE_OK}}},
  };
  for (const Expected &e : expected) {
    // The list is newly allocated but the buttons in it still belong to the dialog, so only the
    // list is freed below.
    GList *children =
        gtk_container_get_children(GTK_CONTAINER(GTK_DIALOG(e.dialog)->action_area));
    std::vector<std::pair<std::string, int>> buttons;
    for (GList *l = children; l != nullptr; l = l->next) {
      GtkWidget *b = GTK_WIDGET(l->data);
      buttons.emplace_back(gui::text_of(b), gtk_dialog_get_response_for_widget(
                                                GTK_DIALOG(e.dialog), b));
      EXPECT_EQ(gui::accessible_name(b), gui::text_of(b));
    }
    g_list_free(children);
    std::vector<std::pair<std::string, int>> want = e.buttons;
    // Sorting both sides leaves the order of the buttons in the action area out of the comparison;
    // a missing, extra or doubled button still fails it.
    std::sort(buttons.begin(), buttons.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(buttons, want);
  }
  EXPECT_EQ(gui::text_of(ok), "Restore");
  EXPECT_EQ(gui::text_of(cancel), "Cancel");

  // A null as the first button text gives a dialog without buttons. GLib represents the empty list
  // as a null pointer, so there is nothing to free.
  GtkWidget *bare = kp_ui_dialog_new("Nothing", nullptr, nullptr, nullptr);
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(bare)), nullptr);
  GList *none = gtk_container_get_children(GTK_CONTAINER(GTK_DIALOG(bare)->action_area));
  EXPECT_EQ(none, nullptr);

  gui::Script script;
  script.press("Backup", "Close");
  EXPECT_EQ(gtk_dialog_run(GTK_DIALOG(message)), GTK_RESPONSE_OK);
  EXPECT_TRUE(script.done()) << script.failure();
  for (GtkWidget *d : {plain, message, bare, parent})
    gtk_widget_destroy(d);
}

TEST(KpUiDialog, MessagesWithLongTextsFitTheScreen)
{
  KP_START_GUI(display);
  std::string text;
  // Twelve copies of a 67-character sentence give 804 characters, a text that has to wrap to stay
  // within the screen's width.
  for (int i = 0; i < 12; i++)
    text += "The backup could not be completed because the memory card is full. ";
  GtkWidget *message = kp_ui_message_dialog_new(nullptr, GTK_MESSAGE_ERROR, nullptr, text.c_str(),
                                                "OK", GTK_RESPONSE_OK, nullptr, nullptr);
  gtk_widget_show(message);
  gui::flush();
  GtkRequisition size;
  // Measures what the dialog asks for, not a size that a window manager may have cut it to.
  gtk_widget_size_request(message, &size);
  EXPECT_LE(size.width, gui::kScreenWidth);
  EXPECT_LE(size.height, gui::kScreenHeight);
  gtk_widget_destroy(message);
}

TEST(KpUiLabel, IsAlignedLeftAndCentredVertically)
{
  KP_START_GUI(display);
  for (const char *text : {"Last backup", static_cast<const char *>(nullptr)}) {
    GtkWidget *label = kp_ui_label_new(text);
    ASSERT_TRUE(GTK_IS_LABEL(label));
    // Start values outside the valid range of 0 to 1, so that an alignment left unset would fail.
    gfloat x = -1, y = -1;
    gtk_misc_get_alignment(GTK_MISC(label), &x, &y);
    EXPECT_FLOAT_EQ(x, 0.0f);
    EXPECT_FLOAT_EQ(y, 0.5f);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), text != nullptr ? text : "");
    // A new label has a floating reference and no container to take it over. Sinking it makes the
    // reference the test's own, and the unref then frees the label.
    g_object_ref_sink(label);
    g_object_unref(label);
  }
}

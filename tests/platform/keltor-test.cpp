// The toolkit stand-in under a real X server, driven as a person would.
#include "keltor.h"

#include <algorithm>
#include <functional>
#include <map>

#include "kp-test-glib-log.h"
#include "kp-test-gui.h"

namespace gui = kp::test::gui;

namespace {

// A text long enough to need many lines, with a word no line can hold.
const std::string kLongText =
    std::string(40, 'x') + "/" + std::string(120, 'y') + " " +
    [] {
      // The unbroken word is 40 + 1 + 120 = 161 characters; the sentence of 50 characters, its
      // space included, then adds 40 * 50 = 2000 more.
      std::string s;
      for (int i = 0; i < 40; i++)
        s += "The card holds more than one backup of this name. ";
      return s;
    }();

// Measures what the window asks for, not what it was given, so a window cut down to the screen by
// the window manager would still fail.
void expect_fits_screen(GtkWidget *window, const std::string &what)
{
  GtkRequisition size;
  gtk_widget_size_request(window, &size);
  EXPECT_LE(size.width, gui::kScreenWidth) << what;
  EXPECT_LE(size.height, gui::kScreenHeight) << what;
}

// A way to build one sort of note and the buttons it must have. Each call of make gives a new
// note, which the caller destroys.
struct NoteKind {
  const char *name;
  std::function<GtkWidget *(const char *text)> make;
  std::vector<std::pair<std::string, int>> buttons;  // label, response
};

// "Yes" and "No" answer with GTK_RESPONSE_OK and GTK_RESPONSE_CANCEL, not with GTK's own YES and
// NO responses, so callers compare with those two.
std::vector<NoteKind> note_kinds()
{
  return {
      {"confirmation", [](const char *t) { return keltor_note_new_confirmation(nullptr, t); },
       {{"Yes", GTK_RESPONSE_OK}, {"No", GTK_RESPONSE_CANCEL}}},
      {"information", [](const char *t) { return keltor_note_new_information(nullptr, t); },
       {{"OK", GTK_RESPONSE_OK}}},
      {"progress",
       [](const char *t) {
         return keltor_note_new_cancel_with_progress_bar(
             nullptr, t, GTK_PROGRESS_BAR(gtk_progress_bar_new()));
       },
       {{"Cancel", GTK_RESPONSE_CANCEL}}},
  };
}

// Runs the dialog while the script presses the button, and gives the response.
int run_pressing(GtkWidget *dialog, const std::string &text, const std::string &button,
                 std::string *failure)
{
  // The step has to be set up before gtk_dialog_run, which blocks in a main loop of its own until
  // there is a response.
  gui::Script script;
  // The finder gives null until a running dialog shows the text and its button can be used, so the
  // click has a target that can take it.
  script.then("the button \"" + button + "\"",
              [text, button]() -> GtkWidget * {
                GtkWidget *d = gui::running_dialog_with_text(text)();
                GtkWidget *b = d != nullptr ? gui::find_button(d, button) : nullptr;
                return gui::usable(b) ? b : nullptr;
              },
              gui::click);
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  // Written only when the step was not carried out; otherwise the caller's string stays as it was.
  if (!script.done())
    *failure = script.failure();
  return response;
}

}  // namespace

// Each button gets a note of its own, because one press ends the run: two rounds for the
// confirmation and one for each other kind, four in all.
TEST(KeltorNote, EachButtonEndsTheRunWithItsResponse)
{
  KP_START_GUI(display);
  for (const NoteKind &kind : note_kinds())
    for (const auto &[label, response] : kind.buttons) {
      GtkWidget *note = kind.make("Replace the backup?");
      ASSERT_TRUE(KELTOR_IS_NOTE(note)) << kind.name;
      EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(note))) << kind.name;
      std::string failure;
      EXPECT_EQ(run_pressing(note, "Replace the backup?", label, &failure), response)
          << kind.name << " " << label << ": " << failure;
      // gtk_dialog_run leaves the dialog alive when it returns, so the button can still be looked
      // up here and the note must be destroyed by hand.
      GtkWidget *button = gui::find_button(note, label);
      ASSERT_NE(button, nullptr);
      EXPECT_EQ(gui::accessible_name(button), label) << kind.name;
      gtk_widget_destroy(note);
    }
}

TEST(KeltorNote, RelabelledButtonsKeepTheirResponses)
{
  KP_START_GUI(display);
  // The button is pressed by its new label, so a row fails both when the label did not change and
  // when the change lost the response.
  struct Case {
    const char *kind;
    const char *press;
    int response;
  } cases[] = {
      {"confirmation", "Replace", GTK_RESPONSE_OK},
      {"confirmation", "Keep", GTK_RESPONSE_CANCEL},
      {"information", "Close", GTK_RESPONSE_OK},
      {"progress", "Stop", GTK_RESPONSE_CANCEL},
  };
  for (const Case &c : cases) {
    // A std::string makes the comparisons below go by the text and not by the address of the
    // literal.
    std::string kind = c.kind;
    GtkWidget *note = nullptr;
    if (kind == "confirmation") {
      note = keltor_note_new_confirmation(nullptr, "Question");
      // The first text goes to the button that answers OK, the second to the one that answers
      // CANCEL; swapping them would fail both confirmation rows.
      keltor_note_set_button_texts(KELTOR_NOTE(note), "Replace", "Keep");
    } else if (kind == "information") {
      note = keltor_note_new_information(nullptr, "Question");
      keltor_note_set_button_text(KELTOR_NOTE(note), "Close");
    } else {
      note = keltor_note_new_cancel_with_progress_bar(nullptr, "Question",
                                                      GTK_PROGRESS_BAR(gtk_progress_bar_new()));
      // The only button of a progress note cancels, so the single-text setter changes a CANCEL
      // button here but an OK button on an information note.
      keltor_note_set_button_text(KELTOR_NOTE(note), "Stop");
    }
    std::string failure;
    EXPECT_EQ(run_pressing(note, "Question", c.press, &failure), c.response)
        << kind << " " << c.press << ": " << failure;
    gtk_widget_destroy(note);
  }
}

TEST(KeltorNote, DescriptionReplacesTheShownText)
{
  KP_START_GUI(display);
  GtkProgressBar *bar = GTK_PROGRESS_BAR(gtk_progress_bar_new());
  GtkWidget *note = keltor_note_new_cancel_with_progress_bar(nullptr, "Preparing", bar);
  // The caller's own bar must sit inside the note, so that later changes made through this pointer
  // show up there.
  EXPECT_EQ(gtk_widget_get_toplevel(GTK_WIDGET(bar)), note);
  gtk_widget_show(note);
  // The text is changed after the note is shown, the way a running job would report its next step.
  g_object_set(note, "description", "Backing up Contacts", nullptr);
  gui::flush();
  std::vector<std::string> texts = gui::label_texts(note);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Backing up Contacts"), texts.end());
  // Looking for the new text alone would not notice a note that added a second label and kept the
  // old one.
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "Preparing"), texts.end());
  char *description = nullptr;
  g_object_get(note, "description", &description, nullptr);
  EXPECT_STREQ(description, "Backing up Contacts");
  // g_object_get hands out a copy of a string property, which the caller frees.
  g_free(description);
  gtk_widget_destroy(note);
}

TEST(KeltorNote, NotesAndPasswordDialogsFitTheScreenWithLongTexts)
{
  KP_START_GUI(display);
  for (const NoteKind &kind : note_kinds()) {
    // These notes are only shown and measured, never run, so no script is needed to end them.
    GtkWidget *note = kind.make(kLongText.c_str());
    gtk_widget_show(note);
    // Sizes are read after pending events are handled, so that the layout has settled.
    gui::flush();
    expect_fits_screen(note, kind.name);
    // Comparing with an empty list, rather than asking whether it is empty, makes a failure print
    // the widgets that are too small.
    EXPECT_EQ(gui::too_small_for_a_finger(note), std::vector<std::string>{}) << kind.name;
    gtk_widget_destroy(note);
  }
  // The two password dialogs get no text from here; they are measured with their own captions and
  // buttons.
  for (GtkWidget *dialog : {keltor_set_password_dialog_new(nullptr, FALSE),
                            keltor_get_password_dialog_new(nullptr, FALSE)}) {
    gtk_widget_show(dialog);
    gui::flush();
    expect_fits_screen(dialog, G_OBJECT_TYPE_NAME(dialog));
    EXPECT_EQ(gui::too_small_for_a_finger(dialog), std::vector<std::string>{});
    gtk_widget_destroy(dialog);
  }
}

TEST(KeltorPassword, SetPasswordAcceptsOnlyTwoEqualNonEmptyEntries)
{
  KP_START_GUI(display);
  GtkWidget *dialog = keltor_set_password_dialog_new(nullptr, FALSE);
  ASSERT_TRUE(KELTOR_IS_SET_PASSWORD_DIALOG(dialog));
  std::vector<GtkWidget *> entries = gui::find_all(dialog, GTK_TYPE_ENTRY);
  // The code below relies on the order found: index 0 is the password and index 1 its
  // confirmation, which the accessible names check during the run.
  ASSERT_EQ(entries.size(), 2u);
  // These extra references keep the entries alive after the dialog is destroyed, so that their
  // text can be read once more at the end.
  for (GtkWidget *entry : entries)
    g_object_ref(entry);

  // "secret" with "secreT" shows that case counts, and "s" with "s" that a single character is
  // enough.
  struct Case {
    const char *first;
    const char *second;
    bool ok;
  } cases[] = {
      {"", "", false},        {"secret", "", false},        {"", "secret", false},
      {"secret", "secreT", false}, {"secret", "secret", true}, {"s", "s", true},
  };
  std::vector<std::string> failures;
  gui::Script script;
  // The callback works on locals by reference, which is sound because they outlive the
  // gtk_dialog_run below that it runs in.
  script.on_dialog("Set password", [&](GtkWidget *d) {
    GtkWidget *ok = gui::find_button(d, "OK");
    EXPECT_EQ(gui::accessible_name(entries[0]), "Password");
    EXPECT_EQ(gui::accessible_name(entries[1]), "Confirm password");
    EXPECT_EQ(gui::accessible_name(ok), "OK");
    for (GtkWidget *entry : entries)
      EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(entry)));
    // The captions line up: both entries start at the same x.
    EXPECT_EQ(entries[0]->allocation.x, entries[1]->allocation.x);
    // All rows use the same open dialog, so OK has to follow each change of the entries: it stays
    // off for four rows and comes on at the fifth.
    for (const Case &c : cases) {
      gui::set_text(entries[0], c.first);
      gui::set_text(entries[1], c.second);
      // Only the state after both entries are set is judged; the mixture of a new first and an old
      // second text in between is not.
      if (gui::usable(ok) != c.ok)
        failures.push_back(std::string("\"") + c.first + "\" / \"" + c.second + "\"");
    }
    // A matching pair makes OK usable for the click, and the space inside it must come back
    // unchanged from the getter.
    gui::set_text(entries[0], "pass word");
    gui::set_text(entries[1], "pass word");
    gui::click(ok);
  });
  EXPECT_EQ(gtk_dialog_run(GTK_DIALOG(dialog)), GTK_RESPONSE_OK);
  EXPECT_TRUE(script.done()) << script.failure();
  EXPECT_TRUE(failures.empty()) << "OK wrong for " << ::testing::PrintToString(failures);
  // The password is read after the run but before the dialog is destroyed, the order a caller has
  // to keep as well.
  EXPECT_STREQ(keltor_set_password_dialog_get_password(KELTOR_SET_PASSWORD_DIALOG(dialog)),
               "pass word");

  gtk_widget_destroy(dialog);
  for (GtkWidget *entry : entries) {
    // Destroying the dialog must empty the entries, so the password does not linger in a widget
    // somebody still holds a reference to.
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "");
    g_object_unref(entry);
  }
}

TEST(KeltorPassword, GetPasswordGivesTheHiddenEntryAndClearsIt)
{
  KP_START_GUI(display);
  // Both ways out are tried with the same text.
  for (int response : {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL}) {
    GtkWidget *dialog = keltor_get_password_dialog_new(nullptr, FALSE);
    ASSERT_TRUE(KELTOR_IS_GET_PASSWORD_DIALOG(dialog));
    GtkWidget *entry = gui::find_widget(dialog, GTK_TYPE_ENTRY);
    ASSERT_NE(entry, nullptr);
    // Keeps the entry readable after the dialog is gone.
    g_object_ref(entry);
    EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(entry)));
    EXPECT_EQ(gui::accessible_name(entry), "Password");
    gui::Script script;
    script.on_dialog("Enter password", [&](GtkWidget *d) {
      gui::set_text(entry, "open sesame");
      gui::click(gui::find_button(d, response == GTK_RESPONSE_OK ? "OK" : "Cancel"));
    });
    EXPECT_EQ(gtk_dialog_run(GTK_DIALOG(dialog)), response);
    EXPECT_TRUE(script.done()) << script.failure();
    // The typed text is given after Cancel too, so a caller has to go by the response and not by
    // whether there is a password.
    EXPECT_STREQ(keltor_get_password_dialog_get_password(KELTOR_GET_PASSWORD_DIALOG(dialog)),
                 "open sesame");
    gtk_widget_destroy(dialog);
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "");
    g_object_unref(entry);
  }
}

TEST(KeltorInsensitivePress, ATapOnAnInsensitiveWidgetIsReportedOnIt)
{
  KP_START_GUI(display);
  KP_REQUIRE_TOOL("xdotool");
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  // Homogeneous packing gives the three widgets equal shares of the height, so each is a broad
  // target for a tap.
  GtkWidget *box = gtk_vbox_new(TRUE, 6);
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkWidget *off = gtk_button_new_with_label("Off");
  GtkWidget *on = gtk_button_new_with_label("On");
  GtkWidget *label = gtk_label_new("Plain text");
  for (GtkWidget *w : {off, on, label}) gtk_box_pack_start(GTK_BOX(box), w, TRUE, TRUE, 0);
  gtk_widget_set_sensitive(off, FALSE);
  gtk_widget_show_all(window);

  std::map<GtkWidget *, int> presses;
  int clicks = 0;
  // The plus turns the lambda, which captures nothing, into a plain function pointer for
  // G_CALLBACK. A widget's count starts at 0 when the map first meets it.
  auto count =
      +[](GtkWidget *w, gpointer data) { (*static_cast<std::map<GtkWidget *, int> *>(data))[w]++; };
  // The window and the box are watched too, so a report that also went up to a parent would appear
  // as an extra entry in the map.
  for (GtkWidget *w : {window, box, off, on, label})
    g_signal_connect(w, "insensitive_press", G_CALLBACK(count), &presses);
  g_signal_connect(on, "clicked",
                   G_CALLBACK(+[](GtkButton *, gpointer n) { ++*static_cast<int *>(n); }), &clicks);
  // A tap needs the widget on the screen, so the test waits for it to be mapped.
  ASSERT_TRUE(gui::wait_until([&] { return gtk_widget_get_mapped(off); }));

  ASSERT_TRUE(gui::tap(off));
  EXPECT_EQ(presses, (std::map<GtkWidget *, int>{{off, 1}}));
  presses.clear();
  // Neither a sensitive button nor a plain label may report anything, and the button must still
  // get its ordinary click.
  ASSERT_TRUE(gui::tap(on));
  ASSERT_TRUE(gui::tap(label));
  EXPECT_TRUE(presses.empty());
  EXPECT_EQ(clicks, 1);

  // A whole row made insensitive: the tap lands on the row's widget.
  gtk_widget_set_sensitive(box, FALSE);
  // The button's own flag is still on, but an insensitive parent makes it insensitive. The report
  // names the box, where the flag was turned off, and the click count stays at 1.
  ASSERT_TRUE(gui::tap(on));
  EXPECT_EQ(presses, (std::map<GtkWidget *, int>{{box, 1}}));
  EXPECT_EQ(clicks, 1);

  // Behind a modal window the tap reaches nothing.
  presses.clear();
  GtkWidget *modal = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The first window is 400 wide, so x 500 is meant to leave it uncovered: the modal grab has to
  // stop the tap, not a window lying on top.
  gtk_window_move(GTK_WINDOW(modal), 500, 0);
  gtk_window_set_default_size(GTK_WINDOW(modal), 100, 100);
  gtk_window_set_modal(GTK_WINDOW(modal), TRUE);
  gtk_widget_show(modal);
  // The box is still insensitive, so without the modal window this tap would be due a report.
  ASSERT_TRUE(gui::tap(off));
  EXPECT_TRUE(presses.empty());
  gtk_widget_destroy(modal);
  gtk_widget_destroy(window);
}

// A handler that makes the tapped widget sensitive (a dialog that fills in
// what was missing) explains; the same tap does not go on to act, single or
// double, and the next tap does.
TEST(KeltorInsensitivePress, ATapThatMakesTheWidgetSensitiveDoesNotActivateIt)
{
  KP_START_GUI(display);
  KP_REQUIRE_TOOL("xdotool");
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
  GtkWidget *ok = gtk_button_new_with_label("OK");
  gtk_container_add(GTK_CONTAINER(window), ok);
  gtk_widget_show_all(window);
  ASSERT_TRUE(gui::wait_until([&] { return gtk_widget_get_mapped(ok); }));
  int presses = 0, clicks = 0;
  // The handler changes the sensitivity while the tap is still being dealt with, which is the
  // moment the button could wrongly take the rest of it as a click.
  g_signal_connect(ok, "insensitive_press", G_CALLBACK(+[](GtkWidget *w, gpointer n) {
                     ++*static_cast<int *>(n);
                     gtk_widget_set_sensitive(w, TRUE);
                   }),
                   &presses);
  g_signal_connect(ok, "clicked",
                   G_CALLBACK(+[](GtkButton *, gpointer n) { ++*static_cast<int *>(n); }), &clicks);

  // One tap gives 1 press and 0 clicks. Two taps give 1 press and 1 click, since the first has
  // already made the button sensitive for the second.
  for (int taps : {1, 2}) {
    SCOPED_TRACE(taps == 1 ? "a tap" : "a double tap");
    presses = clicks = 0;
    // The handler left the button sensitive in the round before, so it is turned off again for
    // each round.
    gtk_widget_set_sensitive(ok, FALSE);
    ASSERT_TRUE(gui::tap(ok, taps));
    EXPECT_EQ(presses, 1);
    EXPECT_EQ(clicks, taps - 1) << "only the second tap of a double tap met a sensitive button";
    EXPECT_TRUE(gtk_widget_is_sensitive(ok));
    EXPECT_NE(GTK_WIDGET_STATE(ok), GTK_STATE_ACTIVE) << "the button stays up";
  }
  ASSERT_TRUE(gui::tap(ok));
  // The counters are not reset after the loop: the double tap left 1 click and this tap adds the
  // second.
  EXPECT_EQ(clicks, 2);
  gtk_widget_destroy(window);
}

TEST(KeltorInsensitivePress, ATapOnAnInsensitiveMenuItemIsReportedAndTheMenuStaysOpen)
{
  KP_START_GUI(display);
  KP_REQUIRE_TOOL("xdotool");
  GtkWidget *window = keltor_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 480);
  GtkWidget *menu = gtk_menu_new();
  GtkWidget *on = gtk_menu_item_new_with_label("Backup");
  GtkWidget *off = gtk_menu_item_new_with_label("Restore");
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), on);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), off);
  gtk_widget_set_sensitive(off, FALSE);
  // For a GtkMenu this shows the items but not the menu itself, which appears only with
  // gtk_menu_popup.
  gtk_widget_show_all(menu);
  keltor_window_set_menu(KELTOR_WINDOW(window), GTK_MENU(menu));
  gtk_widget_show_all(window);
  ASSERT_TRUE(gui::wait_until([&] { return gtk_widget_get_mapped(window); }));

  int presses_off = 0, presses_on = 0, activated = 0;
  // One counting function serves both signals, as each passes just the widget and the user data.
  auto count = +[](GtkWidget *, gpointer n) { ++*static_cast<int *>(n); };
  g_signal_connect(off, "insensitive_press", G_CALLBACK(count), &presses_off);
  // The sensitive item is watched as well, to catch a report that lands on the wrong item.
  g_signal_connect(on, "insensitive_press", G_CALLBACK(count), &presses_on);
  g_signal_connect(off, "activate", G_CALLBACK(count), &activated);
  gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, nullptr, nullptr, 0, GDK_CURRENT_TIME);
  ASSERT_TRUE(gui::wait_until([&] { return gtk_widget_get_mapped(off); }));
  ASSERT_TRUE(gui::tap(off));
  EXPECT_EQ(presses_off, 1);
  EXPECT_EQ(presses_on, 0);
  EXPECT_EQ(activated, 0);
  // Activating an ordinary item closes its menu; here it has to stay up so that the person can
  // choose another.
  EXPECT_TRUE(gtk_widget_get_mapped(menu));
  gtk_widget_destroy(window);
}

// Menu items, those of a combo box's list among them, are a finger high and
// keep their text centred; separators stay thin.
TEST(KeltorLook, MenuItemsAndComboBoxRowsAreFingerSized)
{
  KP_START_GUI(display);
  GtkWidget *menu = gtk_menu_new();
  GtkWidget *item = gtk_menu_item_new_with_label("Check backup");
  GtkWidget *separator = gtk_separator_menu_item_new();
  GtkWidget *check = gtk_check_menu_item_new_with_label("Full screen");
  // A plain item, a separator and a check item share one menu, so the size check covers both sorts
  // of item that can be tapped.
  for (GtkWidget *w : {item, separator, check})
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  gtk_widget_show_all(menu);
  gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, nullptr, nullptr, 0, GDK_CURRENT_TIME);
  ASSERT_TRUE(gui::wait_until([&] { return gtk_widget_get_mapped(item); }));
  // Allocations are compared below, so the layout must be finished first.
  gui::flush();
  EXPECT_EQ(gui::too_small_for_a_finger(menu), std::vector<std::string>{});
  EXPECT_LT(separator->allocation.height, 48);
  GtkWidget *label = gtk_bin_get_child(GTK_BIN(item));
  // Both allocations count from the same origin, so they can be subtracted. An item 70 high with a
  // label of 30 starting 20 down has 20 above and 70 - 50 = 20 below; one pixel of difference
  // allows for an odd remainder.
  int above = label->allocation.y - item->allocation.y;
  int below = item->allocation.y + item->allocation.height -
              (label->allocation.y + label->allocation.height);
  EXPECT_LE(std::abs(above - below), 1) << "the text is centred";
  // Closed before the combo box opens its list, because the search below takes a shown window that
  // holds a menu and could find this one.
  gtk_menu_popdown(GTK_MENU(menu));

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget *combo = gtk_combo_box_new_text();
  for (const char *card : {"Internal memory card", "Memory card"})
    gtk_combo_box_append_text(GTK_COMBO_BOX(combo), card);
  gtk_combo_box_set_active(GTK_COMBO_BOX(combo), 0);
  gtk_container_add(GTK_CONTAINER(window), combo);
  gtk_widget_show_all(window);
  ASSERT_TRUE(gui::wait_until([&] { return gtk_widget_get_mapped(combo); }));
  gtk_combo_box_popup(GTK_COMBO_BOX(combo));
  GtkWidget *list = nullptr;
  ASSERT_TRUE(gui::wait_until([&] {
    // GTK puts a popped-up menu into a toplevel window of its own, so the list is recognised by
    // that window's child and not found under the combo box.
    for (GtkWidget *w : gui::shown_windows())
      if (GTK_IS_MENU(gtk_bin_get_child(GTK_BIN(w))))
        list = w;
    return list != nullptr;
  }));
  gui::flush();
  std::vector<GtkWidget *> rows = gui::find_all(list, GTK_TYPE_MENU_ITEM);
  // One row for each card and none besides, so the size check below covers the whole list.
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_EQ(gui::too_small_for_a_finger(list), std::vector<std::string>{});
  gtk_combo_box_popdown(GTK_COMBO_BOX(combo));
  gtk_widget_destroy(window);
  // The menu was never put into the window, so it does not go with it.
  gtk_widget_destroy(menu);
}

TEST(KeltorBanner, ShowsItsTextWithoutTakingTheFocusOfARunningDialog)
{
  KP_START_GUI(display);
  GtkWidget *dialog = gtk_dialog_new_with_buttons("Question", nullptr, GTK_DIALOG_MODAL, "Yes",
                                                  GTK_RESPONSE_OK, "No", GTK_RESPONSE_CANCEL,
                                                  nullptr);
  GtkWidget *entry = gtk_entry_new();
  gtk_box_pack_start(GTK_BOX(GTK_DIALOG(dialog)->vbox), entry, FALSE, FALSE, 0);
  // gtk_dialog_run shows the dialog but not the widgets added to it, so the entry is shown by
  // itself.
  gtk_widget_show(entry);
  gui::Script script;
  std::vector<std::string> banners;
  GtkWidget *banner = nullptr;
  GtkWidget *focus_before = nullptr;
  script
      .on_dialog("Question",
                 [&](GtkWidget *d) {
                   // The focus is put on a known widget before the banner appears, to have
                   // something to compare with afterwards.
                   gtk_widget_grab_focus(entry);
                   focus_before = gtk_window_get_focus(GTK_WINDOW(d));
                   banner = keltor_banner_show_information(d, nullptr, "Hello there");
                   gui::flush();
                   // Taken before the second banner is shown, which is why the list expected after
                   // the run holds one text only.
                   banners = gui::banner_texts();
                   EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(banner)));
                   // The focus could be lost in two ways: within the dialog, or to the banner's
                   // window as a whole. The next check covers the second.
                   EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(d)), focus_before);
                   EXPECT_FALSE(gtk_window_has_toplevel_focus(GTK_WINDOW(banner)));
                   EXPECT_TRUE(gui::in_run(d));
                   // A second banner leaves the first one readable.
                   GtkWidget *second = keltor_banner_show_information(d, nullptr, "Once more");
                   gui::flush();
                   GdkRectangle a, b, overlap;
                   // Frame extents are in root window coordinates, so the rectangles of two
                   // separate windows can be compared; the intersection is false when they share
                   // no area.
                   gdk_window_get_frame_extents(banner->window, &a);
                   gdk_window_get_frame_extents(second->window, &b);
                   EXPECT_FALSE(gdk_rectangle_intersect(&a, &b, &overlap));
                 })
      .press("Question", "No");
  // Ending by "No" shows that the dialog still takes a press after the banners were put up.
  EXPECT_EQ(gtk_dialog_run(GTK_DIALOG(dialog)), GTK_RESPONSE_CANCEL);
  EXPECT_TRUE(script.done()) << script.failure();
  EXPECT_EQ(banners, std::vector<std::string>{"Hello there"});
  // Makes sure the entry really had the focus; otherwise the comparison inside the callback could
  // hold with null on both sides.
  EXPECT_EQ(focus_before, entry);
  // It goes by itself.
  EXPECT_TRUE(gui::wait_until([] { return gui::banner_texts().empty(); }));
  gtk_widget_destroy(dialog);
}

TEST(KeltorFileSystemInfo, DisplayNamesOfLocations)
{
  // A slash at the end of either path makes no difference, and only the directory itself is
  // "Documents", not what lies in it. Other names are the last part of the path with escapes
  // decoded, so "My%20Card" gives "My Card". A URI that is not a file URI has no record.
  struct Case {
    const char *mydocs;  // nullptr: unset
    const char *uri;
    const char *name;  // nullptr: no record
  } cases[] = {
      {"/home/user/MyDocs", "file:///home/user/MyDocs", "Documents"},
      {"/home/user/MyDocs/", "file:///home/user/MyDocs", "Documents"},
      {"/home/user/MyDocs", "file:///home/user/MyDocs/", "Documents"},
      {"/home/user/MyDocs", "file:///home/user/MyDocs/.documents", ".documents"},
      {nullptr, "file:///home/user/MyDocs", "MyDocs"},
      {"/home/user/MyDocs", "file:///media/mmc1", "mmc1"},
      {"/home/user/MyDocs", "file:///media/My%20Card", "My Card"},
      {"/home/user/MyDocs", "file:///", "/"},
      {"/", "file:///", "Documents"},
      {"/home/user/MyDocs", "/media/mmc1", nullptr},
      {"/home/user/MyDocs", "http://example.com/mmc1", nullptr},
  };
  for (const Case &c : cases) {
    // The variable changes from row to row within one process, so a value remembered from an
    // earlier call would give wrong names.
    if (c.mydocs != nullptr)
      g_setenv("MYDOCSDIR", c.mydocs, TRUE);
    else
      g_unsetenv("MYDOCSDIR");
    KeltorFileSystemInfo *info = keltor_file_system_info_new(c.uri, nullptr);
    if (c.name == nullptr) {
      EXPECT_EQ(info, nullptr) << c.uri;
      // No record was made, so there is nothing to name or to free.
      continue;
    }
    ASSERT_NE(info, nullptr) << c.uri;
    EXPECT_STREQ(keltor_file_system_info_get_display_name(info), c.name)
        << c.uri << " with MYDOCSDIR " << (c.mydocs != nullptr ? c.mydocs : "unset");
    // The name is compared first because the record is not to be used after this.
    keltor_file_system_info_free(info);
  }
}

TEST(KeltorIcons, TheProgramsIconsAreFoundAsPngAtMenuAndLargerSizes)
{
  KP_START_GUI(display);
  gint menu = keltor_get_icon_pixel_size(GTK_ICON_SIZE_MENU);
  gint width = 0, height = 0;
  ASSERT_TRUE(gtk_icon_size_lookup(GTK_ICON_SIZE_MENU, &width, &height));
  // The helper gives one number for an icon size, the larger of the width and height GTK knows for
  // it: 24 by 26 would give 26.
  EXPECT_EQ(menu, MAX(width, height));
  EXPECT_GT(menu, 0);
  for (const char *name : {"qgn_list_backup", "qgn_list_gene_mmc", "qgn_list_password_protected"})
    for (gint size : {menu, keltor_get_icon_pixel_size(GTK_ICON_SIZE_DIALOG), 64}) {
      GError *error = nullptr;
      // Without SVG an icon that exists only as a drawing is not found, so each one needs a
      // bitmap.
      GdkPixbuf *icon = gtk_icon_theme_load_icon(gtk_icon_theme_get_default(), name, size,
                                                 GTK_ICON_LOOKUP_NO_SVG, &error);
      ASSERT_NE(icon, nullptr) << name << " at " << size << ": "
                               << (error != nullptr ? error->message : "");
      // GTK may give back an icon of another size than was asked for, as no flag here forces it,
      // so both sides are checked exactly.
      EXPECT_EQ(gdk_pixbuf_get_width(icon), size) << name;
      EXPECT_EQ(gdk_pixbuf_get_height(icon), size) << name;
      g_object_unref(icon);
    }
}

TEST(KeltorArguments, WrongArgumentsGiveACriticalAndANeutralResult)
{
  KP_START_GUI(display);
  // Set up before the first wrong call, so that the criticals of all of them are recorded.
  kp::test::GLibLogCapture log;
  GtkWidget *label = gtk_label_new("not a note");
  // The label goes into no container, so the test takes over its floating reference and gives it
  // up at the end.
  g_object_ref_sink(label);
  // A GObject cast gives back the same pointer even when the type does not match, so the label
  // reaches the function and meets its own check.
  keltor_note_set_button_text(KELTOR_NOTE(label), "Yes");
  EXPECT_EQ(keltor_set_password_dialog_get_password(KELTOR_SET_PASSWORD_DIALOG(label)), nullptr);
  EXPECT_EQ(keltor_get_password_dialog_get_password(KELTOR_GET_PASSWORD_DIALOG(label)), nullptr);
  // Two arguments besides the value are null here, but the critical expected below is about the
  // value alone.
  EXPECT_EQ(keltor_caption_new(nullptr, nullptr, label, nullptr, KELTOR_CAPTION_OPTIONAL), nullptr);
  EXPECT_EQ(keltor_file_system_info_new(nullptr, nullptr), nullptr);
  EXPECT_EQ(keltor_file_system_info_get_display_name(nullptr), nullptr);
  // These are the checked expressions as GLib prints them in the message, so renaming a parameter
  // in the toolkit changes the text to look for.
  for (const char *check : {"KELTOR_IS_NOTE (note)", "KELTOR_IS_SET_PASSWORD_DIALOG (dialog)",
                            "KELTOR_IS_GET_PASSWORD_DIALOG (dialog)", "value != NULL",
                            "uri != NULL", "info != NULL"})
    EXPECT_TRUE(log.has_critical(check)) << check;
  g_object_unref(label);
}

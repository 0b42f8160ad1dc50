// In-process GUI tests: the toolkit on a private X server of the device's
// screen size, and a driver that acts in the running main loop as a person
// would while the code under test runs its dialogs with gtk_dialog_run.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kp-test-x11.h"
#include "kp-test.h"

namespace kp::test::gui {

constexpr int kScreenWidth = 800;
constexpr int kScreenHeight = 480;

// Starts Xvfb at 800 x 480 and initialises the toolkit with the accessibility
// implementation loaded (so widgets have accessible names), once per process.
class Display {
 public:
  Display();
  bool active() const { return server_.active() && failure_.empty(); }
  std::string failure() const { return server_.active() ? failure_ : server_.failure(); }

 private:
  XServer server_;
  std::string failure_;
};

/* ---- finding what is on the screen ------------------------------------- */

// Top-level windows that are shown, newest first.
std::vector<GtkWidget *> shown_windows();
// The newest shown top-level window that satisfies pred, or NULL.
GtkWidget *find_window(const std::function<bool(GtkWidget *)> &pred);
// A shown window with this title, or of this type (G_TYPE_NONE: any).
GtkWidget *window_titled(const std::string &title);
GtkWidget *window_of_type(GType type);
// A shown window that holds a widget with this text.
GtkWidget *window_with_text(const std::string &text);

// What a person reads on a widget: a label's text, a button's or check box's
// label, an entry's text, a BlaLabel's "text", a window's title.
std::string text_of(GtkWidget *widget);
// Every widget below root (root included, internal children too) of the type.
std::vector<GtkWidget *> find_all(GtkWidget *root, GType type);
// The first widget below root of the type whose text is text ("" matches any).
GtkWidget *find_widget(GtkWidget *root, GType type, const std::string &text = "");
GtkWidget *find_button(GtkWidget *root, const std::string &label);
// Every text of the labels below root, in tree order.
std::vector<std::string> label_texts(GtkWidget *root);
// Texts of the banners on screen now.
std::vector<std::string> banner_texts();
// Whether a person can use the widget: shown on screen and sensitive.
bool usable(GtkWidget *widget);
// The accessible name a screen reader announces.
std::string accessible_name(GtkWidget *widget);
// Whether the window is kept above every other: transient for the root
// window and marked modal.
bool kept_above(GtkWidget *window);
// Whether gtk_dialog_run is running this dialog now.
bool in_run(GtkWidget *dialog);
// The controls a finger taps (buttons, check boxes, entries, combo boxes,
// menu items) below root that are shown but less than 48 pixels high, each
// as its text and height; empty when all are finger-sized.
std::vector<std::string> too_small_for_a_finger(GtkWidget *root);
// The rows of a combo box over a list store, as the text its cells show.
std::vector<std::string> combo_rows(GtkComboBox *combo);

/* ---- tree views ---------------------------------------------------------- */

// The row below parent (a path such as "1:0"; "" for the top) whose cells in
// the column show a text that begins with text: its path, or "".
std::string tree_row(GtkTreeView *view, const std::string &parent, int column,
                     const std::string &text);
void expand_tree_row(GtkTreeView *view, const std::string &path);
// Toggles the check box of the row in the column, as a tap on it does.
void toggle_tree_row(GtkTreeView *view, const std::string &path, int column = 0);
// The rows of the view's model, at every depth.
int tree_rows(GtkTreeView *view);

/* ---- acting ------------------------------------------------------------ */

void click(GtkWidget *button);
void set_text(GtkWidget *entry, const std::string &text);
void set_active(GtkWidget *toggle, bool active);
// Ends the dialog's current run as its button of that response would.
void respond(GtkWidget *dialog, int response);
// A real tap through the X server (XTest) at the widget's centre, as a
// finger gives it (taps of them in quick succession: 2 is a double tap);
// needs the widget to be on screen. False without xdotool.
bool tap(GtkWidget *widget, int taps = 1);
// A real tap at the middle of the row's cell in the column (scrolled to
// first); false without xdotool or when the row is not shown.
bool tap_tree_row(GtkTreeView *view, const std::string &path, int column);
// A key press sent to the window through the X server (GDK_KEY_F6 …).
bool press_key(GtkWidget *window, guint keyval, GdkModifierType modifiers = GdkModifierType(0));
// Writes a PNG of the whole screen as a person sees it (banners included).
bool screenshot(const std::string &path);

// Lets the main loop handle everything that is pending, including drawing.
void flush();
// Runs the main loop until done() holds (true) or the seconds pass (false).
bool wait_until(const std::function<bool()> &done, int seconds = 20);

/* ---- scripts ----------------------------------------------------------- */

// A sequence of steps carried out in the main loop, whichever nested loop
// runs it: each step waits until its finder returns a widget, then acts on it
// from an idle callback of its own (so an action that runs a dialog in turn
// does not block the script), then the next step begins. A step that finds
// nothing within its time fails the script, which then does nothing more
// than end every running dialog (with GTK_RESPONSE_DELETE_EVENT).
class Script {
 public:
  using Find = std::function<GtkWidget *()>;
  using Act = std::function<void(GtkWidget *)>;

  Script();
  ~Script();
  Script(const Script &) = delete;
  Script &operator=(const Script &) = delete;

  // Adds a step; what names it in a failure.
  Script &then(const std::string &what, Find find, Act act, int seconds = 20);
  // A step that acts on the dialog shown with this title once its run has started.
  Script &on_dialog(const std::string &title, Act act, int seconds = 20);
  // A step that answers the running dialog of this title with a response.
  Script &answer(const std::string &title, int response, int seconds = 20);
  // A step that clicks the button of this label in the running dialog of this title.
  Script &press(const std::string &title, const std::string &button, int seconds = 20);

  bool done() const;
  // "" while nothing failed; else which step failed and why.
  const std::string &failure() const { return failure_; }
  // Runs the main loop until every step is done or one failed.
  bool wait(int seconds = 60);

 private:
  struct Step {
    std::string what;
    Find find;
    Act act;
    int seconds;
  };
  static gboolean poll(gpointer self);
  void start_step();

  std::vector<Step> steps_;
  size_t next_ = 0;
  bool acting_ = false;
  gint64 step_deadline_ = 0;
  guint source_ = 0;
  std::string failure_;
};

// The running dialog of this title (for Script::then).
Script::Find running_dialog(const std::string &title);
// The running dialog that shows a label holding this text (notes have no title).
Script::Find running_dialog_with_text(const std::string &text);

}  // namespace kp::test::gui

// Declares `var`, an 800 x 480 display with the toolkit up, or skips the test
// without Xvfb.
#define KP_START_GUI(var)                                                                    \
  KP_REQUIRE_TOOL("Xvfb");                                                                   \
  kp::test::gui::Display var;                                                                \
  ASSERT_TRUE(var.active()) << var.failure()

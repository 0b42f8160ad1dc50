/*
 * Drives the program's widgets from inside the test's own process: starts the toolkit on a private
 * X server, finds windows and widgets by type or text, works them, and runs scripts that answer
 * dialogs while the code under test blocks in them. A Display has to be up before the rest is
 * used. Searches start from the shown windows, newest first, and match through text_of, so a
 * lookup and a failure message name a widget alike. Some actions call the toolkit directly, while
 * the taps go through the X server, and then flush or wait_until lets the main loop handle the
 * results. A Script holds its steps in order and advances from a timer, which keeps running in the
 * nested loop of gtk_dialog_run.
 */
#include "kp-test-gui.h"

#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#include <glib.h>

#include <algorithm>

#include "keltor.h"
#include "kp-i18n.h"

namespace kp::test::gui {
namespace {

// Milliseconds between two checks, both for the condition of wait_until and for the current step
// of a Script.
constexpr int kPollMs = 20;

// Set once keltor_init has succeeded and not cleared again, so a second Display in the same
// process fails with a message instead of initialising the toolkit twice.
bool g_toolkit_up = false;

bool is_shown(GtkWidget *widget)
{
  // Visible is only the request to be shown. The content of a notebook page that is not current is
  // visible but not mapped, so both are asked.
  return gtk_widget_get_visible(widget) && gtk_widget_get_mapped(widget);
}

bool has_pending(GtkWidget *widget, const char *signal)
{
  // The lookup gives 0 when the widget's type has no such signal, which counts as not connected.
  // The last argument leaves blocked handlers out.
  guint id = g_signal_lookup(signal, G_OBJECT_TYPE(widget));
  return id != 0 && g_signal_has_handler_pending(widget, id, 0, FALSE);
}

}  // namespace

Display::Display() : server_("800x480x24")
{
  // Without a server the toolkit is not touched. The settings below have to be in the environment
  // before keltor_init, because the toolkit reads them as it starts.
  if (!server_.active())
    return;
  if (g_toolkit_up) {
    failure_ = "the toolkit can be started once per process";
    return;
  }
  // gail gives every widget its accessible name; the bridge to the
  // accessibility bus is for the end-to-end tests of the built program.
  g_setenv("GTK_MODULES", "gail", TRUE);
  g_setenv("NO_AT_BRIDGE", "1", TRUE);
  // An empty file in place of the user's and the system's theme settings keeps sizes and fonts
  // from depending on the machine. The icon directory below, unlike these, keeps a value that the
  // environment already has.
  g_setenv("GTK2_RC_FILES", "/dev/null", TRUE);
  // The program's icons as the build drew them.
  g_setenv("VESK_BACKUP_ICON_DIR", KP_BINARY_DIR "/data/icons", FALSE);
  // As the program starts the toolkit (src/app/main.cpp).
  kp_i18n_set_locale();
  // Keeps the toolkit's start from setting the locale again over the one chosen just before, so
  // this has to come ahead of keltor_init.
  gtk_disable_setlocale();
  if (!keltor_init(nullptr, nullptr)) {
    failure_ = "cannot open the display " + server_.display();
    return;
  }
  g_toolkit_up = true;
}

std::vector<GtkWidget *> shown_windows()
{
  // Frees just the list: the widgets are borrowed, and a pointer kept while the main loop runs may
  // outlive its window.
  std::vector<GtkWidget *> windows;
  GList *all = gtk_window_list_toplevels();
  for (GList *l = all; l != nullptr; l = l->next)
    if (is_shown(GTK_WIDGET(l->data)))
      windows.push_back(GTK_WIDGET(l->data));
  g_list_free(all);
  // The toolkit lists the oldest first.
  std::reverse(windows.begin(), windows.end());
  return windows;
}

GtkWidget *find_window(const std::function<bool(GtkWidget *)> &pred)
{
  // With several matches the newest window wins, so a dialog opened on top of another with the
  // same title is the one found.
  for (GtkWidget *window : shown_windows())
    if (pred(window))
      return window;
  return nullptr;
}

GtkWidget *window_titled(const std::string &title)
{
  return find_window([&](GtkWidget *w) {
    // A window without a title has a null one, which matches no title, not even an empty one.
    const char *t = gtk_window_get_title(GTK_WINDOW(w));
    return t != nullptr && title == t;
  });
}

GtkWidget *window_of_type(GType type)
{
  return find_window([&](GtkWidget *w) { return G_TYPE_CHECK_INSTANCE_TYPE(w, type); });
}

GtkWidget *window_with_text(const std::string &text)
{
  return find_window([&](GtkWidget *w) {
    for (const std::string &t : label_texts(w))
      if (t.find(text) != std::string::npos)
        return true;
    return false;
  });
}

std::string text_of(GtkWidget *widget)
{
  if (widget == nullptr)
    return "";
  // A type can be looked up by name only once it is registered, which may happen after the first
  // call here. As long as the result is 0 the lookup is repeated, and then it is kept.
  static GType bla = g_type_from_name("BlaLabel");
  if (bla == 0)
    bla = g_type_from_name("BlaLabel");
  if (bla != 0 && G_TYPE_CHECK_INSTANCE_TYPE(widget, bla)) {
    char *text = nullptr;
    g_object_get(widget, "text", &text, nullptr);
    std::string result = text != nullptr ? text : "";
    g_free(text);
    return result;
  }
  if (GTK_IS_LABEL(widget))
    return gtk_label_get_text(GTK_LABEL(widget));
  if (GTK_IS_ENTRY(widget))
    return gtk_entry_get_text(GTK_ENTRY(widget));
  if (GTK_IS_WINDOW(widget)) {
    const char *title = gtk_window_get_title(GTK_WINDOW(widget));
    return title != nullptr ? title : "";
  }
  if (GTK_IS_BUTTON(widget)) {
    // A button that holds a box with an icon and a label has no label property of its own, so the
    // first label inside it comes first and the property is the fallback.
    std::vector<GtkWidget *> labels = find_all(widget, GTK_TYPE_LABEL);
    if (!labels.empty())
      return gtk_label_get_text(GTK_LABEL(labels.front()));
    const char *label = gtk_button_get_label(GTK_BUTTON(widget));
    return label != nullptr ? label : "";
  }
  return "";
}

std::vector<GtkWidget *> find_all(GtkWidget *root, GType type)
{
  // Walks the tree depth first, parents before children, with the root included. Children go to
  // the front of the pending list, so a root holding A (with a1 and a2) and B gives root, A, a1,
  // a2, B. G_TYPE_NONE takes widgets of whatever type.
  std::vector<GtkWidget *> found;
  if (root == nullptr)
    return found;
  std::vector<GtkWidget *> pending = {root};
  while (!pending.empty()) {
    GtkWidget *widget = pending.front();
    pending.erase(pending.begin());
    if (type == G_TYPE_NONE || G_TYPE_CHECK_INSTANCE_TYPE(widget, type))
      found.push_back(widget);
    if (GTK_IS_CONTAINER(widget)) {
      // The forall call also visits internal children, such as the button inside a combo box,
      // which gtk_container_foreach would pass over.
      std::vector<GtkWidget *> children;
      gtk_container_forall(
          GTK_CONTAINER(widget),
          +[](GtkWidget *child, gpointer data) {
            static_cast<std::vector<GtkWidget *> *>(data)->push_back(child);
          },
          &children);
      pending.insert(pending.begin(), children.begin(), children.end());
    }
  }
  return found;
}

GtkWidget *find_widget(GtkWidget *root, GType type, const std::string &text)
{
  // The text has to match in full; an empty text takes the first widget of the type, whatever it
  // says.
  for (GtkWidget *widget : find_all(root, type))
    if (text.empty() || text_of(widget) == text)
      return widget;
  return nullptr;
}

GtkWidget *find_button(GtkWidget *root, const std::string &label)
{
  // Toggle buttons and check boxes derive from GtkButton, so they are found here too.
  return find_widget(root, GTK_TYPE_BUTTON, label);
}

std::vector<std::string> label_texts(GtkWidget *root)
{
  std::vector<std::string> texts;
  for (GtkWidget *label : find_all(root, GTK_TYPE_LABEL))
    texts.push_back(gtk_label_get_text(GTK_LABEL(label)));
  return texts;
}

std::vector<std::string> banner_texts()
{
  // Banners are told from other windows by their widget name; the texts of the newest banner come
  // first.
  std::vector<std::string> texts;
  for (GtkWidget *window : shown_windows())
    if (g_strcmp0(gtk_widget_get_name(window), "keltor-banner") == 0)
      for (const std::string &t : label_texts(window))
        texts.push_back(t);
  return texts;
}

bool usable(GtkWidget *widget)
{
  return widget != nullptr && is_shown(widget) && gtk_widget_is_sensitive(widget);
}

std::string accessible_name(GtkWidget *widget)
{
  AtkObject *accessible = gtk_widget_get_accessible(widget);
  const char *name = accessible != nullptr ? atk_object_get_name(accessible) : nullptr;
  return name != nullptr ? name : "";
}

bool kept_above(GtkWidget *window)
{
  // Reads what the window manager would see on the X server, not the toolkit's own flags. The
  // window has to be realized, since its X window is asked for. Both signs are needed: a transient
  // hint that names the root window, and the modal state.
  GdkWindow *gdk_window = gtk_widget_get_window(window);
  ::Display *display = GDK_WINDOW_XDISPLAY(gdk_window);
  Window xid = GDK_WINDOW_XID(gdk_window);
  Window transient_for = 0;
  if (!XGetTransientForHint(display, xid, &transient_for) ||
      transient_for != GDK_ROOT_WINDOW())
    return false;
  Atom state = gdk_x11_get_xatom_by_name("_NET_WM_STATE");
  Atom modal = gdk_x11_get_xatom_by_name("_NET_WM_STATE_MODAL");
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char *data = nullptr;
  bool found = false;
  if (XGetWindowProperty(display, xid, state, 0, 64, False, XA_ATOM, &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr) {
    // For a property of 32-bit items Xlib returns an array of longs whatever the machine's word
    // size, so the data can be read as Atoms directly.
    auto *atoms = reinterpret_cast<Atom *>(data);
    for (unsigned long i = 0; i < count; i++)
      found = found || atoms[i] == modal;
    XFree(data);
  }
  return found;
}

// gtk_dialog_run connects to these three signals of the dialog for the time
// of the run; the dialogs of this program connect to none of them otherwise.
bool in_run(GtkWidget *dialog)
{
  return GTK_IS_DIALOG(dialog) && is_shown(dialog) && has_pending(dialog, "response") &&
         has_pending(dialog, "unmap") && has_pending(dialog, "delete-event");
}

std::vector<std::string> too_small_for_a_finger(GtkWidget *root)
{
  // The least height in pixels that passes: a control 48 px high is accepted, one of 47 is listed.
  // Width is not checked.
  constexpr int kFinger = 48;
  std::vector<std::string> small;
  for (GtkWidget *widget : find_all(root, G_TYPE_NONE)) {
    // A menu item without a child is a separator, which nobody taps, so it is not counted as a
    // control.
    bool control = GTK_IS_BUTTON(widget) || GTK_IS_ENTRY(widget) || GTK_IS_COMBO_BOX(widget) ||
                   (GTK_IS_MENU_ITEM(widget) && gtk_bin_get_child(GTK_BIN(widget)) != nullptr);
    // A combo box's own button is the combo box's to size.
    if (GTK_IS_BUTTON(widget) && widget->parent != nullptr && GTK_IS_COMBO_BOX(widget->parent))
      control = false;
    if (control && is_shown(widget) && widget->allocation.height < kFinger)
      small.push_back(std::string(G_OBJECT_TYPE_NAME(widget)) + " \"" + text_of(widget) +
                      "\" " + std::to_string(widget->allocation.height) + " px");
  }
  return small;
}

std::vector<std::string> combo_rows(GtkComboBox *combo)
{
  std::vector<std::string> rows;
  GtkTreeModel *model = gtk_combo_box_get_model(combo);
  if (model == nullptr)
    return rows;
  // The first string column is taken as the text of the rows. When the model has none, column
  // stays -1 and each row gives an empty string, so the number of rows is still right.
  int column = -1;
  for (int i = 0; i < gtk_tree_model_get_n_columns(model) && column < 0; i++)
    if (gtk_tree_model_get_column_type(model, i) == G_TYPE_STRING)
      column = i;
  GtkTreeIter iter;
  for (bool ok = gtk_tree_model_get_iter_first(model, &iter); ok;
       ok = gtk_tree_model_iter_next(model, &iter)) {
    char *text = nullptr;
    if (column >= 0)
      gtk_tree_model_get(model, &iter, column, &text, -1);
    rows.emplace_back(text != nullptr ? text : "");
    g_free(text);
  }
  return rows;
}

std::string tree_row(GtkTreeView *view, const std::string &parent, int column,
                     const std::string &text)
{
  // Searches one level only: the top rows for an empty parent, else the direct children of that
  // row. The result is a path in the model: with parent "2", a match on its second child gives
  // "2:1". An empty result means no match or no such parent.
  GtkTreeModel *model = gtk_tree_view_get_model(view);
  GtkTreeViewColumn *shown = gtk_tree_view_get_column(view, column);
  GtkTreeIter iter, up;
  gboolean more = FALSE;
  if (parent.empty())
    more = gtk_tree_model_get_iter_first(model, &iter);
  else if (gtk_tree_model_get_iter_from_string(model, &up, parent.c_str()))
    more = gtk_tree_model_iter_children(model, &iter, &up);
  for (; more; more = gtk_tree_model_iter_next(model, &iter)) {
    // Loads the row's values into the column's renderers, running its cell data functions as
    // drawing would, so the text compared is the one shown and not a raw model value.
    gtk_tree_view_column_cell_set_cell_data(shown, model, &iter, FALSE, FALSE);
    GList *cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(shown));
    bool found = false;
    for (GList *l = cells; l != nullptr && !found; l = l->next) {
      if (!GTK_IS_CELL_RENDERER_TEXT(l->data))
        continue;
      char *cell = nullptr;
      g_object_get(l->data, "text", &cell, nullptr);
      // Matches the beginning of the cell: "Photos" finds "Photos (12)" but not "My Photos".
      found = cell != nullptr && std::string(cell).rfind(text, 0) == 0;
      g_free(cell);
    }
    g_list_free(cells);
    if (found) {
      char *path = gtk_tree_model_get_string_from_iter(model, &iter);
      std::string row(path);
      g_free(path);
      return row;
    }
  }
  return "";
}

void expand_tree_row(GtkTreeView *view, const std::string &path)
{
  // FALSE opens this row alone; rows below it that have children stay closed.
  GtkTreePath *row = gtk_tree_path_new_from_string(path.c_str());
  gtk_tree_view_expand_row(view, row, FALSE);
  gtk_tree_path_free(row);
}

void toggle_tree_row(GtkTreeView *view, const std::string &path, int column)
{
  // Emits the renderer's signal directly with the path, so the row need not be scrolled into view
  // or even expanded. What changes is up to the handler connected to the signal.
  GList *cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(gtk_tree_view_get_column(view, column)));
  for (GList *l = cells; l != nullptr; l = l->next)
    if (GTK_IS_CELL_RENDERER_TOGGLE(l->data))
      g_signal_emit_by_name(l->data, "toggled", path.c_str());
  g_list_free(cells);
}

int tree_rows(GtkTreeView *view)
{
  // Counts rows at each depth of the model, those under collapsed parents included. Returning
  // FALSE from the callback keeps the walk going.
  int count = 0;
  gtk_tree_model_foreach(
      gtk_tree_view_get_model(view),
      +[](GtkTreeModel *, GtkTreePath *, GtkTreeIter *, gpointer data) -> gboolean {
        ++*static_cast<int *>(data);
        return FALSE;
      },
      &count);
  return count;
}

void click(GtkWidget *button)
{
  // gtk_button_clicked would run the handlers of an insensitive button as well, so a press that a
  // user could not make is reported as a test failure here.
  if (!usable(button)) {
    ADD_FAILURE() << "the button \"" << text_of(button) << "\" cannot be pressed";
    return;
  }
  gtk_button_clicked(GTK_BUTTON(button));
}

void set_text(GtkWidget *entry, const std::string &text)
{
  if (!usable(entry)) {
    ADD_FAILURE() << "the entry cannot be typed into";
    return;
  }
  // The focus moves first, as it does when a user types, so handlers that follow the focus run
  // before the text changes.
  gtk_widget_grab_focus(entry);
  gtk_entry_set_text(GTK_ENTRY(entry), text.c_str());
}

void set_active(GtkWidget *toggle, bool active)
{
  if (!usable(toggle)) {
    ADD_FAILURE() << "the box \"" << text_of(toggle) << "\" cannot be toggled";
    return;
  }
  // Setting the state that the box already has emits nothing, so a test that expects a handler to
  // run has to ask for the other state.
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(toggle), active);
}

void respond(GtkWidget *dialog, int response) { gtk_dialog_response(GTK_DIALOG(dialog), response); }

namespace {

// A tap through the X server at a point of the screen.
bool tap_at(gint x, gint y, int taps)
{
  // --sync waits for the pointer to move, which it never does when it is there already.
  gint pointer_x = -1, pointer_y = -1;
  gdk_display_get_pointer(gdk_display_get_default(), nullptr, &pointer_x, &pointer_y, nullptr);
  bool there = pointer_x == x && pointer_y == y;
  // One tap at (120, 130) with the pointer elsewhere becomes "xdotool mousemove --sync 120 130
  // click --repeat 1 --delay 80 1", where the last 1 is the button. Two taps come 80 ms apart,
  // close enough for the toolkit's default double-click time.
  std::string command = std::string("xdotool mousemove ") + (there ? "" : "--sync ") +
                        std::to_string(x) + " " +
                        std::to_string(y) + " click --repeat " + std::to_string(taps) +
                        " --delay 80 1";
  // The main loop stands still while the tool runs, so the events it causes wait in the queue
  // until the calls below.
  int status = 0;
  if (!g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, &status, nullptr) ||
      status != 0)
    return false;
  // The press and release come back from the server; let them be handled.
  wait_until([] { return false; }, 0);
  flush();
  return true;
}

}  // namespace

bool tap(GtkWidget *widget, int taps)
{
  if (!have_tool("xdotool") || widget == nullptr || !is_shown(widget))
    return false;
  // Layout and moves still pending are settled first, since the position computed next would
  // otherwise be out of date.
  flush();
  gint x = 0, y = 0;
  gdk_window_get_origin(widget->window, &x, &y);
  // A widget without a window of its own is placed within its parent's.
  if (!gtk_widget_get_has_window(widget)) {
    // A widget of this kind allocated 200 by 60 at (20, 100), in a window whose origin is (0, 0),
    // is tapped at (120, 130).
    x += widget->allocation.x;
    y += widget->allocation.y;
  }
  return tap_at(x + widget->allocation.width / 2, y + widget->allocation.height / 2, taps);
}

bool tap_tree_row(GtkTreeView *view, const std::string &path, int column)
{
  if (!have_tool("xdotool") || view == nullptr || !is_shown(GTK_WIDGET(view)))
    return false;
  flush();
  GtkTreePath *row = gtk_tree_path_new_from_string(path.c_str());
  // A row outside the visible part cannot be hit, so it is scrolled to, and the flush after it
  // lets the scrolling take effect before the cell is measured.
  gtk_tree_view_scroll_to_cell(view, row, nullptr, FALSE, 0, 0);
  flush();
  GdkRectangle cell;
  gtk_tree_view_get_cell_area(view, row, gtk_tree_view_get_column(view, column), &cell);
  gtk_tree_path_free(row);
  gint x = 0, y = 0;
  // The cell area is relative to the bin window, which leaves out the headers and moves with the
  // scrolling, so that window's origin is added. A row under a collapsed parent has a height of 0,
  // and nothing is tapped.
  gdk_window_get_origin(gtk_tree_view_get_bin_window(view), &x, &y);
  return cell.height > 0 && tap_at(x + cell.x + cell.width / 2, y + cell.y + cell.height / 2, 1);
}

bool press_key(GtkWidget *window, guint keyval, GdkModifierType modifiers)
{
  if (window == nullptr || !is_shown(window))
    return false;
  GdkWindow *gdk_window = gtk_widget_get_window(window);
  // Negative coordinates stand for the middle of the window. The release is sent only when the
  // press could be.
  bool pressed = gdk_test_simulate_key(gdk_window, -1, -1, keyval, modifiers, GDK_KEY_PRESS) &&
                 gdk_test_simulate_key(gdk_window, -1, -1, keyval, modifiers, GDK_KEY_RELEASE);
  flush();
  return pressed;
}

bool screenshot(const std::string &path)
{
  flush();
  // The root window takes in the whole screen, so dialogs and banners over the main window are in
  // the picture too.
  GdkWindow *root = gdk_get_default_root_window();
  gint width = 0, height = 0;
  gdk_drawable_get_size(root, &width, &height);
  GdkPixbuf *pixbuf = gdk_pixbuf_get_from_drawable(nullptr, root, gdk_drawable_get_colormap(root),
                                                   0, 0, 0, 0, width, height);
  if (pixbuf == nullptr)
    return false;
  bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved;
}

void flush()
{
  // Handling events can cause new drawing and new requests to the server, whose answers come a
  // little later. The short sleep and the repeated rounds let such follow-ups settle; a longer
  // chain needs wait_until.
  for (int round = 0; round < 3; round++) {
    gdk_window_process_all_updates();
    gdk_flush();
    while (gtk_events_pending())
      gtk_main_iteration_do(FALSE);
    g_usleep(10000);
  }
}

bool wait_until(const std::function<bool()> &done, int seconds)
{
  // The condition is asked once before the deadline counts, so with 0 seconds it is checked a
  // single time and the events already waiting are then handled.
  gint64 deadline = g_get_monotonic_time() + gint64{seconds} * G_USEC_PER_SEC;
  // The iteration below blocks until some source is ready. This timer wakes it every 20 ms, so the
  // condition and the deadline are looked at even when nothing else happens.
  guint tick = g_timeout_add(kPollMs, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
                             nullptr);
  bool result = done();
  while (!result && g_get_monotonic_time() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    result = done();
  }
  g_source_remove(tick);
  if (seconds == 0)
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  return result;
}

/* ---- scripts ----------------------------------------------------------- */

Script::Script() { source_ = g_timeout_add(kPollMs, poll, this); }

Script::~Script()
{
  // Both sources hold a pointer to this object. The second call drops an idle callback that poll
  // has queued and that has not run yet.
  if (source_ != 0)
    g_source_remove(source_);
  g_source_remove_by_user_data(this);
}

Script &Script::then(const std::string &what, Find find, Act act, int seconds)
{
  // The clock of a step starts when its turn comes. If the new step is the current one, as the
  // first is with next_ at 0 and one step in the list, it starts here; otherwise the step before
  // it starts it.
  steps_.push_back({what, std::move(find), std::move(act), seconds});
  if (steps_.size() == next_ + 1)
    start_step();
  return *this;
}

Script &Script::on_dialog(const std::string &title, Act act, int seconds)
{
  return then("the dialog \"" + title + "\"", running_dialog(title), std::move(act), seconds);
}

Script &Script::answer(const std::string &title, int response, int seconds)
{
  return on_dialog(title, [response](GtkWidget *d) { respond(d, response); }, seconds);
}

Script &Script::press(const std::string &title, const std::string &button, int seconds)
{
  return then("the button \"" + button + "\" of \"" + title + "\"",
              [title, button]() -> GtkWidget * {
                // The dialog and its button are looked up afresh at each poll. A button that is
                // still insensitive counts as not found, so the step waits for it instead of
                // letting click report a failure.
                GtkWidget *dialog = running_dialog(title)();
                GtkWidget *found = dialog != nullptr ? find_button(dialog, button) : nullptr;
                return usable(found) ? found : nullptr;
              },
              click, seconds);
}

// A script without steps is done at once; one that failed never is.
bool Script::done() const { return failure_.empty() && next_ >= steps_.size(); }

bool Script::wait(int seconds)
{
  // A failure ends the wait early. If the time runs out first, the message names the step still
  // awaited; that step exists, because the script is neither done nor failed.
  wait_until([this] { return done() || !failure_.empty(); }, seconds);
  if (failure_.empty() && !done())
    failure_ = "the script did not finish in time, waiting for " + steps_[next_].what;
  return done();
}

void Script::start_step()
{
  if (next_ < steps_.size())
    step_deadline_ = g_get_monotonic_time() + gint64{steps_[next_].seconds} * G_USEC_PER_SEC;
}

// The finder is asked from an idle callback of its own, which also acts: an
// action that runs a dialog blocks that callback only, and this poll goes on
// in the nested loop to start the steps that answer it.
gboolean Script::poll(gpointer data)
{
  auto *self = static_cast<Script *>(data);
  // A failed script closes what runs, so the code under test returns and the
  // test reports the failure instead of hanging in gtk_dialog_run.
  if (!self->failure_.empty()) {
    // This is repeated at each poll, so a dialog that the code opens after the first was closed is
    // answered in the same way.
    for (GtkWidget *window : shown_windows())
      if (in_run(window))
        respond(window, GTK_RESPONSE_DELETE_EVENT);
    return G_SOURCE_CONTINUE;
  }
  // While acting_ is set an idle callback is already queued, and a second one could carry out the
  // same step twice.
  if (self->next_ >= self->steps_.size() || self->acting_)
    return G_SOURCE_CONTINUE;
  if (g_get_monotonic_time() > self->step_deadline_) {
    self->failure_ = "nothing to act on for step " + std::to_string(self->next_ + 1) + ": " +
                     self->steps_[self->next_].what;
    return G_SOURCE_CONTINUE;
  }
  self->acting_ = true;
  g_idle_add(
      +[](gpointer data) -> gboolean {
        auto *self = static_cast<Script *>(data);
        // Cleared before the step acts: the action may block in a nested loop, and poll has to be
        // free to queue the next step from there.
        self->acting_ = false;
        if (!self->failure_.empty() || self->next_ >= self->steps_.size())
          return G_SOURCE_REMOVE;
        // A copy, because the action may add steps to the script, and the vector could then move
        // the one being carried out.
        Step step = self->steps_[self->next_];
        GtkWidget *widget = step.find();
        // Nothing to act on yet: the step stays current with its deadline unchanged, and the next
        // poll asks again.
        if (widget == nullptr)
          return G_SOURCE_REMOVE;
        // The script moves on before the action runs. If the action opens a dialog and blocks, the
        // step that answers it is already current and its time is running.
        self->next_++;
        self->start_step();
        step.act(widget);
        return G_SOURCE_REMOVE;
      },
      self);
  return G_SOURCE_CONTINUE;
}

Script::Find running_dialog(const std::string &title)
{
  // Returns a finder that looks anew each time it is called, so the step can be set up before the
  // dialog exists. The title is copied into it and has to match in full.
  return [title]() -> GtkWidget * {
    return find_window([&](GtkWidget *w) { return in_run(w) && text_of(w) == title; });
  };
}

Script::Find running_dialog_with_text(const std::string &text)
{
  return [text]() -> GtkWidget * {
    return find_window([&](GtkWidget *w) {
      // Windows that are merely shown are passed over, since a response to them would end no run.
      // The text may be any part of a label.
      if (!in_run(w))
        return false;
      for (const std::string &t : label_texts(w))
        if (t.find(text) != std::string::npos)
          return true;
      return false;
    });
  };
}

}  // namespace kp::test::gui

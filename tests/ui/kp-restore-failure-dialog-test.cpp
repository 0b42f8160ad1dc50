// The report of an incomplete restore under a real X server, read and closed
// as a person would.
#include "kp-restore-failure-dialog.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-test-glib-log.h"
#include "kp-test-gui.h"
#include "kp-utils.h"

namespace gui = kp::test::gui;

namespace {

using Row = std::pair<std::string, std::string>;

// Both tests that open the dialog use this to find it: the script to pick it out while it runs,
// window_titled() to check afterwards that it is gone.
std::string title() { return _("back_ti_dia010_restore_incomplete"); }

// Reads columns 0 and 1 of the top-level rows in model order, which is the order on screen as long
// as the view shows its model unsorted. Child rows would not be reached, since
// gtk_tree_model_iter_next() stays on one level.
std::vector<Row> rows_of(GtkTreeView *view)
{
  std::vector<Row> rows;
  GtkTreeModel *model = gtk_tree_view_get_model(view);
  GtkTreeIter iter;
  for (bool ok = gtk_tree_model_get_iter_first(model, &iter); ok;
       ok = gtk_tree_model_iter_next(model, &iter)) {
    char *category = nullptr, *reason = nullptr;
    // The model hands out copies of its strings, so both are freed once the row holds its own.
    // std::string cannot be built from a null pointer: a row without a reason must hold "", not
    // NULL.
    gtk_tree_model_get(model, &iter, 0, &category, 1, &reason, -1);
    rows.emplace_back(category, reason);
    g_free(category);
    g_free(reason);
  }
  return rows;
}

// Owns one reference to a record for the length of a test. Copying is deleted because two holders
// of the same pointer would each drop that one reference.
struct Failure {
  KpRestoreFailure *record = kp_restore_failure_new();
  Failure() = default;
  Failure(const Failure &) = delete;
  Failure &operator=(const Failure &) = delete;
  ~Failure() { kp_restore_failure_unref(record); }
};

TEST(RestoreFailureDialog, ListsTheCategoriesInIndexOrderWithTheirReasons)
{
  KP_START_GUI(display);
  Failure failure;
  // Set in another order than the categories' own; -1 as a saved state can hold it.
  kp_restore_failure_set_category_reason(failure.record, KP_CATEGORY_OTHER,
                                         static_cast<KpRestoreFailureReason>(-1));
  kp_restore_failure_set_category_reason(failure.record, KP_CATEGORY_SETTINGS,
                                         KP_RESTORE_FAILURE_CORRUPT_BACKUP);
  kp_restore_failure_set_category_reason(failure.record, KP_CATEGORY_MEDIA,
                                         KP_RESTORE_FAILURE_INSUFFICIENT_SPACE);
  kp_restore_failure_set_category_reason(failure.record, KP_CATEGORY_EMAILS,
                                         KP_RESTORE_FAILURE_CANCELLED);
  const guint64 restored = 3 * 1048576;
  // 3 * 1048576 is 3145728 bytes. The expected text goes through the program's own size formatter,
  // so the test does not fix how a size is written in a given language.
  kp::CharPtr size(kp_utils_get_size(restored));
  kp::CharPtr restored_text(g_strdup_printf(_("back_fi_dia010_data_restored"), size.get()));

  gui::Script script;
  // The handler runs while kp_restore_failure_dialog_show() below waits for an answer, so every
  // check on the widgets has to happen in here and the step has to be queued before the call.
  script.on_dialog(title(), [&](GtkWidget *dialog) {
    std::vector<std::string> labels = gui::label_texts(dialog);
    auto restored_at = std::find(labels.begin(), labels.end(), restored_text.get());
    auto intro_at = std::find(labels.begin(), labels.end(), _("back_fi_dia010_text"));
    // Checks order and presence at once: if the restored text is not found, restored_at is
    // labels.end(), which is not less than any position.
    EXPECT_TRUE(restored_at < intro_at && intro_at != labels.end());
    auto *view = GTK_TREE_VIEW(gui::find_widget(dialog, GTK_TYPE_TREE_VIEW));
    if (view == nullptr) {
      ADD_FAILURE() << "no list of categories";
      // The dialog must be answered even when the test gives up on it, or the call that shows it
      // would go on waiting.
      gui::respond(dialog, GTK_RESPONSE_OK);
      return;
    }
    // Set as Other, Settings, Media, Emails, the rows come back as Emails, Media, Settings, Other.
    // The reason -1 matches no known one and shows as an empty text, and its category is still
    // listed.
    EXPECT_EQ(rows_of(view),
              (std::vector<Row>{
                  {kp_category_to_string(KP_CATEGORY_EMAILS),
                   kp_restore_failure_reason_to_string(KP_RESTORE_FAILURE_CANCELLED)},
                  {kp_category_to_string(KP_CATEGORY_MEDIA),
                   kp_restore_failure_reason_to_string(KP_RESTORE_FAILURE_INSUFFICIENT_SPACE)},
                  {kp_category_to_string(KP_CATEGORY_SETTINGS),
                   kp_restore_failure_reason_to_string(KP_RESTORE_FAILURE_CORRUPT_BACKUP)},
                  {kp_category_to_string(KP_CATEGORY_OTHER), ""},
              }));
    EXPECT_FALSE(gtk_tree_view_get_headers_visible(view));
    // Rows are read, not chosen.
    EXPECT_EQ(gtk_tree_selection_get_mode(gtk_tree_view_get_selection(view)),
              GTK_SELECTION_NONE);
    AtkObject *table = gtk_widget_get_accessible(GTK_WIDGET(view));
    EXPECT_EQ(atk_object_get_role(table), ATK_ROLE_TABLE);
    EXPECT_EQ(gui::accessible_name(GTK_WIDGET(view)), _("back_fi_dia010_text"));
    EXPECT_EQ(gui::accessible_name(gui::find_button(dialog, _("back_bd_dia010_ok"))),
              _("back_bd_dia010_ok"));
    // The click comes last because it ends the dialog, and its widgets may go with it.
    gui::click(gui::find_button(dialog, _("back_bd_dia010_ok")));
  });
  kp_restore_failure_dialog_show(nullptr, restored, failure.record);
  EXPECT_TRUE(script.done()) << script.failure();
  EXPECT_EQ(gui::window_titled(title()), nullptr);
  // The caller's reference is untouched.
  EXPECT_TRUE(kp_restore_failure_has_category(failure.record, KP_CATEGORY_MEDIA));
}

// Every category with the longest reason, a folder out of room with a long
// path and its figures: the list scrolls, if at all, only up and down inside
// the dialog's fixed height, its rows a finger high, and the dialog fits the
// screen.
TEST(RestoreFailureDialog, EveryCategoryFitsTheScreenWithoutAHorizontalScrollBar)
{
  KP_START_GUI(display);
  Failure failure;
  kp_restore_failure_add_categories(failure.record, KP_CATEGORY_ALL,
                                    KP_RESTORE_FAILURE_INSUFFICIENT_SPACE);
  // 156 characters in all: the 120 letters in a row offer no space to break a line at, while the
  // last folder's name does, so both ways of wrapping are tried.
  const std::string folder = "/home/user/MyDocs/" + std::string(120, 'f') + "/a folder of words";
  for (guint i = 0; i < KP_CATEGORY_COUNT; i++) {
    kp_restore_failure_set_category_detail(failure.record, kp_category_from_index(i),
                                           folder.c_str());
    // The figures are 1 MiB and 3 GiB. 3 << 30 is 3221225472, too large for a signed 32-bit int,
    // hence the 64-bit constant.
    kp_restore_failure_set_category_space(failure.record, kp_category_from_index(i), 1 << 20,
                                          G_GUINT64_CONSTANT(3) << 30);
  }
  GtkWidget *parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(parent);
  gui::Script script;
  script.on_dialog(title(), [&](GtkWidget *dialog) {
    auto *scrolled = GTK_SCROLLED_WINDOW(gui::find_widget(dialog, GTK_TYPE_SCROLLED_WINDOW));
    GtkWidget *view = gui::find_widget(dialog, GTK_TYPE_TREE_VIEW);
    if (scrolled == nullptr || view == nullptr) {
      ADD_FAILURE() << "no scrolled list of categories";
      gui::respond(dialog, GTK_RESPONSE_DELETE_EVENT);
      return;
    }
    GtkWidget *hbar = gtk_scrolled_window_get_hscrollbar(scrolled);
    // Passes both when there is no horizontal bar and when there is one that is hidden.
    EXPECT_FALSE(hbar != nullptr && gtk_widget_get_visible(hbar));
    EXPECT_EQ(rows_of(GTK_TREE_VIEW(view)).size(), size_t{KP_CATEGORY_COUNT});
    // Nothing of a row lies beyond the list's right edge.
    GtkRequisition wanted;
    gtk_widget_size_request(view, &wanted);
    // The width the list asks for is compared with the width it was given; a larger wish would
    // mean that part of a row is cut off or has to be scrolled to.
    EXPECT_LE(wanted.width, view->allocation.width);
    GtkTreePath *first = gtk_tree_path_new_first();
    GdkRectangle cell;
    // Without a column GTK fills in only the vertical position and the height of the row, which is
    // all that is needed here.
    gtk_tree_view_get_cell_area(GTK_TREE_VIEW(view), first, nullptr, &cell);
    gtk_tree_path_free(first);
    EXPECT_GE(cell.height, 48);
    EXPECT_EQ(gui::too_small_for_a_finger(dialog), std::vector<std::string>{});
    gint width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(dialog), &width, &height);
    EXPECT_EQ(height, 300);
    GtkRequisition size;
    // The request is the least the dialog needs, the window size above is what it got. Both are
    // held against the screen, as one can fit without the other.
    gtk_widget_size_request(dialog, &size);
    EXPECT_LE(size.width, gui::kScreenWidth);
    EXPECT_LE(size.height, gui::kScreenHeight);
    EXPECT_LE(width, gui::kScreenWidth);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(parent));
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    // Closes the dialog as the window manager would, where the test before used the button.
    gui::respond(dialog, GTK_RESPONSE_DELETE_EVENT);
  });
  kp_restore_failure_dialog_show(GTK_WINDOW(parent), 0, failure.record);
  EXPECT_TRUE(script.done()) << script.failure();
  EXPECT_EQ(gui::window_titled(title()), nullptr);
  gtk_widget_destroy(parent);
}

TEST(RestoreFailureDialog, WithoutARecordItWarnsAndShowsNothing)
{
  // No display is started in this test, so the check for the record has to come before the
  // function makes any widget. The text is the failed condition as GLib's precondition macros log
  // it.
  kp::test::GLibLogCapture log;
  kp_restore_failure_dialog_show(nullptr, 0, nullptr);
  EXPECT_TRUE(log.has_critical("failure != NULL"));
}

}  // namespace

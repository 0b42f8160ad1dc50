/*
 * Lets the user choose single files and folders of a backup, in a tree or by searching names. All
 * of it rests on index ranges: the listing is ordered so that a category or a folder is one run of
 * files, and a row stores only its first and end. What is chosen is kept per file index and not in
 * the rows, so it survives the tree being rebuilt for a search. Ticks go through choose, which
 * keeps the flags and two range sums in step; check boxes, summary and results are read from those
 * sums. At the end the choice becomes a short list of paths, with whole folders where possible.
 */
#include "kp-files-dialog.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "keltor.h"
#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-ui.h"
#include "kp-utils.h"

namespace {

// Tall enough for a finger on the touch screen.
constexpr gint kRowHeight = 48;
// Widths are fixed because the view runs in fixed-height mode, which requires columns of fixed
// sizing.
constexpr gint kCheckWidth = 64;
constexpr gint kCheckSize = 24;
constexpr gint kDetailWidth = 230;
constexpr gint kWidth = 780;
constexpr gint kHeight = 420;
// A search shows at most this many files; typing more of the name narrows it.
constexpr guint kMostFound = 1000;
// Each keystroke starts this wait afresh, so the tree is rebuilt once per pause and not once per
// letter.
constexpr guint kSearchDelayMs = 300;

// Categories and folders can have rows below them; files and notes cannot. A note is plain text
// without a check box.
enum Kind { KIND_CATEGORY, KIND_FOLDER, KIND_FILE, KIND_NOTE };

// The order must match the types given to gtk_tree_store_new in build_view.
enum Column {
  COLUMN_KIND,
  COLUMN_FIRST,     // the files of the row: indexes first to end of the listing
  COLUMN_END,
  COLUMN_PATH,      // a folder's path ("" for a category)
  COLUMN_MARKUP,
  COLUMN_DETAIL,
  COLUMN_FILLED,    // the rows below it are made
  COLUMN_CATEGORY,
  N_COLUMNS
};

// Counts and sums of what is chosen over ranges of the listing.
template <typename T>
class Sums {
 public:
  // A binary indexed tree: a change and a range sum both take about log n steps, so a check box
  // over thousands of files is cheap to draw. Slots count from 1, hence n + 1 of them with slot 0
  // unused.
  explicit Sums(size_t n) : tree_(n + 1, 0) {}
  void add(size_t i, T value)
  {
    // The expression at & (~at + 1) is the lowest set bit of at. With 8 files, adding at index 4
    // starts at slot 5 and goes on to 6 and 8; the next would be 16, past the end.
    for (size_t at = i + 1; at < tree_.size(); at += at & (~at + 1))
      tree_[at] += value;
  }
  // The sum of the indexes before i, with i itself left out. below(7) adds slot 7 (index 6), slot
  // 6 (indexes 4 and 5) and slot 4 (indexes 0 to 3).
  T below(size_t i) const
  {
    T sum = 0;
    for (size_t at = i; at > 0; at -= at & (~at + 1))
      sum += tree_[at];
    return sum;
  }
  // First is included and end is not, as in the rows; an empty range gives 0.
  T over(size_t first, size_t end) const { return below(end) - below(first); }

 private:
  std::vector<T> tree_;
};

// A row below a folder (or a category, path ""): a file, or a folder with all
// the files below it.
struct Child {
  bool folder;
  std::string name;  // below the parent, a chain of folders with nothing else joined by "/"
  std::string path;
  guint first, end;
};

}  // namespace

// Created by kp_files_dialog_new and released by kp_files_dialog_destroy. The widgets' callbacks
// hold a bare pointer to it, so it has to live as long as the dialog does.
struct _KpFilesDialog {
  GtkWidget *dialog = nullptr;
  GtkWidget *search = nullptr;
  GtkWidget *view = nullptr;
  GtkWidget *summary = nullptr;
  GtkTreeStore *store = nullptr;
  KpTarget *target = nullptr;
  // Borrowed, neither copied nor freed here: the caller must keep the listing alive and unchanged
  // until the dialog is destroyed.
  const KpBackupListing *listing = nullptr;
  guint count = 0;
  // One flag per file of the listing. The two sums below hold the same facts for ranges, so after
  // construction only choose may change any of the three.
  std::vector<bool> chosen;
  Sums<gint64> chosen_files{0};
  Sums<guint64> chosen_bytes{0};
  std::string query;
  // The timer of a search that is waiting, or 0 when none is.
  guint search_source = 0;
  // The file names folded for the search, made at the first search.
  std::vector<std::string> folded;
};

namespace {

const KpBackupListingFile *file_at(KpFilesDialog *d, guint i)
{
  return kp_backup_listing_get_file(d->listing, i);
}

// The view may not end in a zero byte, so it is copied to a string before GLib reads it. The
// result is for showing only; names that are not valid UTF-8 come out changed and no longer serve
// as paths.
std::string display(std::string_view name)
{
  std::string bytes(name);
  kp::CharPtr shown(g_filename_display_name(bytes.c_str()));
  return shown.get();
}

// Names are shown through a markup column, where an ampersand or an angle bracket in a file name
// would otherwise be read as markup.
std::string escaped(const std::string &text)
{
  kp::CharPtr markup(g_markup_escape_text(text.c_str(), -1));
  return markup.get();
}

// The part of a path below the folder (path "" for a category's top).
const char *below(const char *path, const std::string &folder) { return path + folder.size() + 1; }

// The rows below a folder of the category: its folders, then its files.
// Folders that hold one folder and nothing else are joined with it, so that
// the deep paths of a device take one row.
std::vector<Child> children_of(KpFilesDialog *d, const std::string &folder, guint first, guint end,
                               bool join)
{
  // Folders and files are gathered apart, so that the folders come first whatever their order in
  // the listing.
  std::vector<Child> folders, files;
  for (guint i = first; i < end;) {
    // What remains of the path after the folder and its slash. For the folder "/home" the path
    // "/home/a/b.txt" leaves "a/b.txt": a slash means that the file lies deeper and belongs to a
    // subfolder's row.
    const char *rest = below(file_at(d, i)->path, folder);
    const char *slash = std::strchr(rest, '/');
    if (slash == nullptr) {
      files.push_back({false, rest, file_at(d, i)->path, i, i + 1});
      i++;
      continue;
    }
    Child child{true, std::string(rest, slash), folder + "/" + std::string(rest, slash), i, end};
    // The search below steps through the files by pointer, so it relies on the listing keeping
    // them in one array.
    const KpBackupListingFile *all = file_at(d, 0);
    for (;;) {
      const std::string &path = child.path;
      // Files inside the folder come first from i on, so a binary search finds where they stop.
      // This needs the listing's order: if a folder's files were scattered, the range would be
      // wrong.
      child.end = static_cast<guint>(
          std::partition_point(all + i, all + child.end,
                               [&path](const KpBackupListingFile &f) {
                                 return kp_restore_selection_path_is_within(f.path, path.c_str());
                               }) -
          all);
      if (!join)
        break;
      // One folder and nothing else below: the first and the last file lie
      // in the same folder one level down, and so do all between them.
      std::string_view a = below(all[i].path, path), z = below(all[child.end - 1].path, path);
      size_t a_slash = a.find('/'), z_slash = z.find('/');
      if (a_slash == std::string_view::npos || z_slash == std::string_view::npos ||
          a.substr(0, a_slash) != z.substr(0, z_slash))
        break;
      // Example: if all files lie in /home/user/docs, the child starts as "home", grows to
      // "home/user" and then "home/user/docs". There the first file has no further slash and the
      // loop stops. The views a and z point into the listing's paths, so they stay valid while
      // child.path grows.
      child.name.append(1, '/').append(a.substr(0, a_slash));
      child.path.append(1, '/').append(a.substr(0, a_slash));
    }
    // Skips all the files the folder covers, so each file of the range ends up below exactly one
    // child.
    i = child.end;
    folders.push_back(std::move(child));
  }
  folders.insert(folders.end(), std::make_move_iterator(files.begin()),
                 std::make_move_iterator(files.end()));
  return folders;
}

guint64 bytes_of(KpFilesDialog *d, guint first, guint end)
{
  guint64 sum = 0;
  for (guint i = first; i < end; i++)
    sum += file_at(d, i)->size;
  return sum;
}

std::string files_text(guint files, guint64 bytes)
{
  kp::CharPtr size(kp_utils_get_size(bytes));
  kp::CharPtr text(g_strdup_printf(kp_i18n_dngettext(nullptr, "back_fi_restore_files_folder",
                                                     "back_fi_restore_files_folder_plural", files),
                                   files, size.get()));
  return text.get();
}

// Writes all the columns of a row. Files and notes count as filled from the start, because nothing
// will ever go below them; categories and folders begin unfilled and wait for fill.
void set_row(KpFilesDialog *d, GtkTreeIter *iter, Kind kind, guint first, guint end,
             const std::string &path, const std::string &markup, const std::string &detail,
             KpCategory category)
{
  gtk_tree_store_set(d->store, iter, COLUMN_KIND, kind, COLUMN_FIRST, first, COLUMN_END, end,
                     COLUMN_PATH, path.c_str(), COLUMN_MARKUP, markup.c_str(), COLUMN_DETAIL,
                     detail.c_str(), COLUMN_FILLED, kind != KIND_CATEGORY && kind != KIND_FOLDER,
                     COLUMN_CATEGORY, category, -1);
}

// Makes the rows directly below one row, once. The range and path stored in the row are all it
// needs, so no tree of the whole backup is built in advance.
void fill(KpFilesDialog *d, GtkTreeIter *parent)
{
  gboolean filled = FALSE;
  guint first = 0, end = 0, category = 0;
  char *path = nullptr;
  gtk_tree_model_get(GTK_TREE_MODEL(d->store), parent, COLUMN_FILLED, &filled, COLUMN_FIRST,
                     &first, COLUMN_END, &end, COLUMN_PATH, &path, COLUMN_CATEGORY, &category, -1);
  // The model returns a copy of the string, and this holder frees it, on the early return as well.
  kp::CharPtr folder(path);
  if (filled)
    return;
  // Marked before the rows are added, so a second call for the same row adds nothing twice.
  gtk_tree_store_set(d->store, parent, COLUMN_FILLED, TRUE, -1);
  for (const Child &child : children_of(d, folder.get(), first, end, true)) {
    GtkTreeIter iter;
    gtk_tree_store_append(d->store, &iter, parent);
    // A category's folders are shown from the root.
    std::string name = folder.get()[0] == '\0' ? "/" + child.name : child.name;
    if (child.folder) {
      // The row keeps the real path for later fills, while its label is converted for display and
      // escaped.
      set_row(d, &iter, KIND_FOLDER, child.first, child.end, child.path, escaped(display(name)),
              files_text(child.end - child.first, bytes_of(d, child.first, child.end)), category);
    } else {
      kp::CharPtr size(kp_utils_get_size(file_at(d, child.first)->size));
      set_row(d, &iter, KIND_FILE, child.first, child.end, "", escaped(display(child.name)),
              size.get(), category);
    }
  }
}

// The rows below each row below parent (the top when NULL): the tree is
// always made one level further than what is open, so that opening a row
// shows rows that exist already. Rows added to a row that is open would be
// miscounted by the accessibility implementation, which then answers about
// rows that are not there.
void fill_below(KpFilesDialog *d, GtkTreeIter *parent)
{
  GtkTreeIter child;
  // Rows are added below child while the loop steps over it. That works because the iterators of a
  // GtkTreeStore stay valid when rows are added.
  for (gboolean more = gtk_tree_model_iter_children(GTK_TREE_MODEL(d->store), &child, parent);
       more; more = gtk_tree_model_iter_next(GTK_TREE_MODEL(d->store), &child))
    fill(d, &child);
}

void add_category_rows(KpFilesDialog *d)
{
  for (guint i = 0; i < KP_CATEGORY_COUNT; i++) {
    KpCategory category = kp_category_from_index(i);
    guint first = 0, end = 0;
    // The path "/" asks for the category's whole range; an empty one gets no row.
    kp_backup_listing_find(d->listing, category, "/", &first, &end);
    if (end == first)
      continue;
    GtkTreeIter iter;
    gtk_tree_store_append(d->store, &iter, nullptr);
    set_row(d, &iter, KIND_CATEGORY, first, end, "",
            "<b>" + escaped(kp_category_to_string(category)) + "</b>",
            files_text(end - first, bytes_of(d, first, end)), category);
  }
  // Makes the first level below the categories now, so that they have something to open.
  fill_below(d, nullptr);
}

// Makes case irrelevant to the search: "Photo.JPG" and "photo.jpg" fold to the same text. The name
// is made valid first, because g_utf8_casefold expects valid UTF-8 and file names need not be.
std::string fold(const char *text)
{
  kp::CharPtr valid(g_utf8_make_valid(text, -1));
  kp::CharPtr folded(g_utf8_casefold(valid.get(), -1));
  return folded.get();
}

// The files whose names hold the text, each with its folder, below the
// categories; at most kMostFound, then a row that says how many more.
void add_found_rows(KpFilesDialog *d)
{
  // Done once and kept, as folding every name again at each search would be slow on a large
  // backup. Entry i belongs to file i of the listing. Each path must contain a slash, since the
  // name is taken from behind the last one.
  if (d->folded.empty()) {
    d->folded.reserve(d->count);
    for (guint i = 0; i < d->count; i++) {
      const char *path = file_at(d, i)->path;
      d->folded.push_back(fold(std::strrchr(path, '/') + 1));
    }
  }
  std::string wanted = fold(d->query.c_str());
  guint shown = 0, more = 0;
  GtkTreeIter category_row;
  KpCategory category_of_row = 0;
  for (guint i = 0; i < d->count; i++) {
    if (d->folded[i].find(wanted) == std::string::npos)
      continue;
    // Past the limit the loop only counts: with 1200 matches 1000 rows appear and the note speaks
    // of 200 more.
    if (shown == kMostFound) {
      more++;
      continue;
    }
    const KpBackupListingFile *file = file_at(d, i);
    // A new heading starts whenever the category changes. As the files of a category lie together
    // in the listing, each category gets at most one.
    if (file->category != category_of_row) {
      category_of_row = file->category;
      gtk_tree_store_append(d->store, &category_row, nullptr);
      // The heading has the empty range 0 to 0, so has_check gives it no check box: ticking it
      // could not tell the files found from the rest of the category.
      set_row(d, &category_row, KIND_CATEGORY, 0, 0, "",
              "<b>" + escaped(kp_category_to_string(file->category)) + "</b>", "",
              file->category);
      gtk_tree_store_set(d->store, &category_row, COLUMN_FILLED, TRUE, -1);
    }
    const char *slash = std::strrchr(file->path, '/');
    // A file directly below the root keeps "/" as its folder, where the plain length would be 0;
    // for "/home/a.txt" the length is 5 and gives "/home".
    std::string folder(file->path, slash == file->path ? 1 : static_cast<size_t>(slash - file->path));
    kp::CharPtr size(kp_utils_get_size(file->size));
    GtkTreeIter iter;
    gtk_tree_store_append(d->store, &iter, &category_row);
    // The range of one file, the same index as in the full tree, so a tick made here also shows
    // there.
    set_row(d, &iter, KIND_FILE, i, i + 1, "",
            escaped(display(slash + 1)) + "\n<small>" + escaped(display(folder)) + "</small>",
            size.get(), file->category);
    shown++;
  }
  GtkTreeIter note;
  if (shown == 0 || more > 0) {
    kp::CharPtr text(shown == 0 ? g_strdup(_("back_fi_restore_files_nothing_found"))
                                : g_strdup_printf(kp_i18n_dngettext(
                                                      nullptr, "back_fi_restore_files_more",
                                                      "back_fi_restore_files_more_plural", more),
                                                  more));
    gtk_tree_store_append(d->store, &note, nullptr);
    set_row(d, &note, KIND_NOTE, 0, 0, "", "<i>" + escaped(text.get()) + "</i>", "", 0);
  }
}

// Rebuilds all rows for the current query. Ticks are kept, since they are not stored in the rows,
// but folders that were open are closed again.
void refill(KpFilesDialog *d)
{
  GtkTreeView *view = GTK_TREE_VIEW(d->view);
  // Filled away from the view: it would follow each row as it comes.
  g_object_ref(d->store);
  gtk_tree_view_set_model(view, nullptr);
  gtk_tree_store_clear(d->store);
  if (d->query.empty())
    add_category_rows(d);
  else
    add_found_rows(d);
  gtk_tree_view_set_model(view, GTK_TREE_MODEL(d->store));
  g_object_unref(d->store);
  // Search results are opened at once, as the files found are below their category headings. The
  // full tree stays closed.
  if (!d->query.empty())
    gtk_tree_view_expand_all(view);
}

void show_summary(KpFilesDialog *d)
{
  guint files = kp_files_dialog_get_n_chosen(d);
  kp::CharPtr size(kp_utils_get_size(kp_files_dialog_get_chosen_size(d)));
  kp::CharPtr text(files == 0 ? g_strdup(_("back_fi_restore_files_none_chosen"))
                              : g_strdup_printf(kp_i18n_dngettext(
                                                    nullptr, "back_fi_restore_files_chosen",
                                                    "back_fi_restore_files_chosen_plural", files),
                                                files, size.get()));
  gtk_label_set_text(GTK_LABEL(d->summary), text.get());
}

// Sets every file of the range to the given state and brings the sums, the view and the summary up
// to date.
void choose(KpFilesDialog *d, guint first, guint end, bool on)
{
  for (guint i = first; i < end; i++) {
    // Files that are in the wanted state already are passed over, otherwise the sums would count
    // them twice.
    if (d->chosen[i] == on)
      continue;
    d->chosen[i] = on;
    d->chosen_files.add(i, on ? 1 : -1);
    guint64 size = file_at(d, i)->size;
    // The sum is unsigned and taking a size away adds its negative modulo 2 to the 64th. Adding
    // 500 and then -500 wraps around to exactly 0, so the totals come out right.
    d->chosen_bytes.add(i, on ? size : -size);
  }
  // Folders above and below the row show the change as well.
  gtk_widget_queue_draw(d->view);
  show_summary(d);
}

// Fills in the range as well, so callers get the test and the indexes in one call. An empty range
// has no check box, which covers the headings of a search.
bool has_check(GtkTreeModel *model, GtkTreeIter *iter, guint *first, guint *end)
{
  gint kind = KIND_NOTE;
  gtk_tree_model_get(model, iter, COLUMN_KIND, &kind, COLUMN_FIRST, first, COLUMN_END, end, -1);
  return (kind == KIND_CATEGORY || kind == KIND_FOLDER || kind == KIND_FILE) && *end > *first;
}

void toggle_row(KpFilesDialog *d, GtkTreeIter *iter)
{
  guint first = 0, end = 0;
  if (!has_check(GTK_TREE_MODEL(d->store), iter, &first, &end))
    return;
  // A row that is only partly chosen becomes wholly chosen: with 3 of 5 files ticked, all is false
  // and the other 2 are added. Only a row with all files ticked is cleared.
  bool all = d->chosen_files.over(first, end) == static_cast<gint64>(end - first);
  choose(d, first, end, !all);
}

void on_toggled(GtkCellRendererToggle *, char *path, KpFilesDialog *d)
{
  GtkTreeIter iter;
  if (gtk_tree_model_get_iter_from_string(GTK_TREE_MODEL(d->store), &iter, path))
    toggle_row(d, &iter);
}

// Works out the check box from the sums each time a row is drawn, so no row has to be updated when
// another changes. With 3 of 5 files chosen the box is inconsistent, with 5 active, with 0 empty.
void check_data(GtkTreeViewColumn *, GtkCellRenderer *cell, GtkTreeModel *model,
                GtkTreeIter *iter, gpointer data)
{
  auto *d = static_cast<KpFilesDialog *>(data);
  guint first = 0, end = 0;
  bool shown = has_check(model, iter, &first, &end);
  gint64 chosen = shown ? d->chosen_files.over(first, end) : 0;
  gint64 all = static_cast<gint64>(end) - first;
  g_object_set(cell, "visible", gboolean(shown), "active", gboolean(shown && chosen == all),
               "inconsistent", gboolean(chosen > 0 && chosen < all), nullptr);
}

// A file is chosen or not; a folder opens or closes.
void on_row_activated(GtkTreeView *view, GtkTreePath *path, GtkTreeViewColumn *,
                      KpFilesDialog *d)
{
  GtkTreeIter iter;
  if (!gtk_tree_model_get_iter(GTK_TREE_MODEL(d->store), &iter, path))
    return;
  gint kind = KIND_NOTE;
  gtk_tree_model_get(GTK_TREE_MODEL(d->store), &iter, COLUMN_KIND, &kind, -1);
  if (kind == KIND_FILE)
    toggle_row(d, &iter);
  else if (gtk_tree_view_row_expanded(view, path))
    gtk_tree_view_collapse_row(view, path);
  else
    gtk_tree_view_expand_row(view, path, FALSE);
}

// A finger's tap on a row (away from its check box, which ticks it) does
// what activating it does: a folder opens or closes, a file is ticked. The
// second press of a double tap is passed over, so that it does not undo the
// first.
gboolean on_button_press(GtkWidget *widget, GdkEventButton *event, KpFilesDialog *d)
{
  // Only presses in the window that holds the rows count; the position handed to
  // gtk_tree_view_get_path_at_pos is relative to that window.
  if (event->button != 1 || event->window != gtk_tree_view_get_bin_window(GTK_TREE_VIEW(widget)))
    return FALSE;
  if (event->type != GDK_BUTTON_PRESS)
    return TRUE;
  GtkTreePath *path = nullptr;
  GtkTreeViewColumn *column = nullptr;
  if (!gtk_tree_view_get_path_at_pos(GTK_TREE_VIEW(widget), static_cast<gint>(event->x),
                                     static_cast<gint>(event->y), &path, &column, nullptr,
                                     nullptr))
    return FALSE;
  kp::Unique<GtkTreePath, gtk_tree_path_free> row(path);
  // The check box column is left to the view's own handling, which sends "toggled" and so reaches
  // on_toggled.
  if (column == gtk_tree_view_get_column(GTK_TREE_VIEW(widget), 0))
    return FALSE;
  gtk_tree_view_set_cursor(GTK_TREE_VIEW(widget), path, nullptr, FALSE);
  on_row_activated(GTK_TREE_VIEW(widget), path, column, d);
  // Stops the view from handling the press itself, so a tap on the arrow does not open the folder
  // here and close it again there.
  return TRUE;
}

// The opened row's children are already there; this makes the level below them, so that they can
// be opened in turn.
void on_row_expanded(GtkTreeView *, GtkTreeIter *iter, GtkTreePath *, KpFilesDialog *d)
{
  fill_below(d, iter);
}

gboolean run_search(gpointer data)
{
  auto *d = static_cast<KpFilesDialog *>(data);
  // Cleared first, because the source ends with this call; a stale id would later be passed to
  // g_source_remove.
  d->search_source = 0;
  std::string query = gtk_entry_get_text(GTK_ENTRY(d->search));
  kp::CharPtr stripped(g_strstrip(g_strdup(query.c_str())));
  // Only a changed query rebuilds the tree, so typing a space at the end does not close the
  // folders the user has opened.
  if (d->query != stripped.get()) {
    d->query = stripped.get();
    refill(d);
  }
  return G_SOURCE_REMOVE;
}

// The search waits for a pause in the typing; Enter searches at once.
void on_search_changed(GtkEditable *, KpFilesDialog *d)
{
  // Drops the search that is still waiting, so that at most one timer is ever pending.
  if (d->search_source != 0)
    g_source_remove(d->search_source);
  d->search_source = g_timeout_add(kSearchDelayMs, run_search, d);
}

void on_search_activate(GtkEntry *, KpFilesDialog *d)
{
  // The waiting search is taken off first, or it would run a second time after this one.
  // run_search then clears the id.
  if (d->search_source != 0)
    g_source_remove(d->search_source);
  run_search(d);
}

// The fixed height equals that of the check box cell, which keeps all rows equal as the
// fixed-height mode needs. The caller's column takes over the new cell.
GtkCellRenderer *text_cell(gfloat xalign, PangoEllipsizeMode ellipsize)
{
  GtkCellRenderer *cell = gtk_cell_renderer_text_new();
  g_object_set(cell, "xpad", 6, "xalign", xalign, "ellipsize", ellipsize, nullptr);
  gtk_cell_renderer_set_fixed_size(cell, -1, kRowHeight);
  return cell;
}

void build_view(KpFilesDialog *d)
{
  d->store = gtk_tree_store_new(N_COLUMNS, G_TYPE_INT, G_TYPE_UINT, G_TYPE_UINT, G_TYPE_STRING,
                                G_TYPE_STRING, G_TYPE_STRING, G_TYPE_BOOLEAN, G_TYPE_UINT);
  d->view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(d->store));
  GtkTreeView *view = GTK_TREE_VIEW(d->view);
  // Arrows a finger can see, folders indented as far.
  gtk_rc_parse_string("style \"kp-files-view\" { GtkTreeView::expander-size = 24 }\n"
                      "widget \"*.kp-files-view\" style \"kp-files-view\"\n");
  gtk_widget_set_name(d->view, "kp-files-view");
  gtk_tree_view_set_headers_visible(view, FALSE);
  atk_object_set_name(gtk_widget_get_accessible(d->view), _("back_fi_restore_files_list"));

  GtkCellRenderer *check = gtk_cell_renderer_toggle_new();
  g_object_set(check, "indicator-size", kCheckSize, nullptr);
  gtk_cell_renderer_set_fixed_size(check, kCheckWidth, kRowHeight);
  g_signal_connect(check, "toggled", G_CALLBACK(on_toggled), d);
  GtkTreeViewColumn *column = gtk_tree_view_column_new();
  gtk_tree_view_column_pack_start(column, check, FALSE);
  // The state comes from check_data and not from a model column, as it depends on files whose rows
  // may not exist.
  gtk_tree_view_column_set_cell_data_func(column, check, check_data, d, nullptr);
  gtk_tree_view_column_set_sizing(column, GTK_TREE_VIEW_COLUMN_FIXED);
  gtk_tree_view_column_set_fixed_width(column, kCheckWidth);
  gtk_tree_view_append_column(view, column);

  column = gtk_tree_view_column_new_with_attributes(
      nullptr, text_cell(0.0, PANGO_ELLIPSIZE_MIDDLE), "markup", COLUMN_MARKUP, nullptr);
  gtk_tree_view_column_set_sizing(column, GTK_TREE_VIEW_COLUMN_FIXED);
  // Starts at 780 - 64 - 230 - 60 = 426 and takes up the extra width when the dialog grows.
  gtk_tree_view_column_set_fixed_width(column, kWidth - kCheckWidth - kDetailWidth - 60);
  gtk_tree_view_column_set_expand(column, TRUE);
  gtk_tree_view_append_column(view, column);
  // The arrows go beside the names, so the check boxes stay in a straight line at the left at
  // every depth.
  gtk_tree_view_set_expander_column(view, column);

  column = gtk_tree_view_column_new_with_attributes(nullptr, text_cell(1.0, PANGO_ELLIPSIZE_END),
                                                    "text", COLUMN_DETAIL, nullptr);
  gtk_tree_view_column_set_sizing(column, GTK_TREE_VIEW_COLUMN_FIXED);
  gtk_tree_view_column_set_fixed_width(column, kDetailWidth);
  gtk_tree_view_append_column(view, column);
  // Every row the same height: the view places thousands without measuring each.
  gtk_tree_view_set_fixed_height_mode(view, TRUE);

  g_signal_connect(d->view, "row-activated", G_CALLBACK(on_row_activated), d);
  g_signal_connect(d->view, "button-press-event", G_CALLBACK(on_button_press), d);
  g_signal_connect(d->view, "row-expanded", G_CALLBACK(on_row_expanded), d);
}

// Makes the widgets without rows; kp_files_dialog_new fills them afterwards. The view and the
// summary label have to exist before refill and show_summary are called.
void build(KpFilesDialog *d, GtkWindow *parent)
{
  GtkWidget *restore = nullptr, *cancel = nullptr;
  d->dialog = kp_ui_dialog_new(_("back_ti_restore_files"), parent,
                               _("back_bd_007_restore_button"), GTK_RESPONSE_OK, &restore,
                               _("back_bd_dia003_cancel"), GTK_RESPONSE_CANCEL, &cancel, nullptr);
  gtk_widget_set_size_request(restore, -1, kRowHeight);
  gtk_widget_set_size_request(cancel, -1, kRowHeight);
  gtk_window_set_default_size(GTK_WINDOW(d->dialog), kWidth, kHeight);
  gtk_window_set_position(GTK_WINDOW(d->dialog), GTK_WIN_POS_CENTER_ON_PARENT);

  d->search = gtk_entry_new();
  gtk_widget_set_size_request(d->search, -1, kRowHeight);
  g_signal_connect(d->search, "changed", G_CALLBACK(on_search_changed), d);
  g_signal_connect(d->search, "activate", G_CALLBACK(on_search_activate), d);
  GtkWidget *search_row =
      keltor_caption_new(nullptr, _("back_fi_restore_files_search"), d->search, nullptr,
                         KELTOR_CAPTION_OPTIONAL);

  build_view(d);
  GtkWidget *scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_IN);
  gtk_container_add(GTK_CONTAINER(scroller), d->view);

  d->summary = kp_ui_label_new(nullptr);
  gtk_label_set_ellipsize(GTK_LABEL(d->summary), PANGO_ELLIPSIZE_END);

  GtkWidget *box = gtk_vbox_new(FALSE, 6);
  gtk_box_pack_start(GTK_BOX(box), search_row, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), scroller, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), d->summary, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(GTK_DIALOG(d->dialog)->vbox), box, TRUE, TRUE, 0);
  kp_utils_setup_dialog_help(GTK_DIALOG(d->dialog), "features_backup_selectbackup");
}

}  // namespace

// Starts with nothing chosen. The sums get their size before the view is filled, because drawing a
// check box reads them. The result must be released with kp_files_dialog_destroy.
KpFilesDialog *kp_files_dialog_new(GtkWindow *parent, KpTarget *target,
                                   const KpBackupListing *listing)
{
  g_return_val_if_fail(KP_IS_TARGET(target), NULL);
  g_return_val_if_fail(listing != NULL, NULL);
  auto *d = new KpFilesDialog;
  d->target = KP_TARGET(g_object_ref(target));
  d->listing = listing;
  d->count = kp_backup_listing_get_n_files(listing);
  d->chosen.assign(d->count, false);
  d->chosen_files = Sums<gint64>(d->count);
  d->chosen_bytes = Sums<guint64>(d->count);
  build(d, parent);
  refill(d);
  show_summary(d);
  gtk_widget_show_all(d->dialog);
  gtk_widget_grab_focus(d->view);
  return d;
}

// Returns OK only when at least one file is chosen; an OK without any shows a banner and the
// dialog goes on. Other responses, a removed card among them, go to the caller as they are. The
// dialog still exists afterwards, so the choice can be read.
gint kp_files_dialog_run(KpFilesDialog *d)
{
  g_return_val_if_fail(d != NULL, GTK_RESPONSE_CANCEL);
  for (;;) {
    gint response = kp_ui_dialog_run_watching_target(GTK_DIALOG(d->dialog), d->target);
    if (response != GTK_RESPONSE_OK || kp_files_dialog_get_n_chosen(d) > 0)
      return response;
    keltor_banner_show_information(d->dialog, nullptr, _("back_fi_select_oneoption"));
  }
}

namespace {

// Whether every file below the folder of each category chosen (other than
// the one named) is chosen: then the folder's path stands for them all.
bool whole_in_every_category(KpFilesDialog *d, const std::string &folder, KpCategory except,
                             KpCategory chosen)
{
  // Needed because the selection takes paths without a category. If /home/user is wholly chosen
  // among the files of one category but another has only 1 of its 3 files there ticked, adding the
  // folder would bring in the other 2. A category without files below the folder does not stand in
  // the way.
  for (guint i = 0; i < KP_CATEGORY_COUNT; i++) {
    KpCategory category = kp_category_from_index(i);
    if ((chosen & category) == 0 || category == except)
      continue;
    guint first = 0, end = 0;
    kp_backup_listing_find(d->listing, category, folder.c_str(), &first, &end);
    if (d->chosen_files.over(first, end) != static_cast<gint64>(end - first))
      return false;
  }
  return true;
}

void add_chosen(KpFilesDialog *d, KpRestoreSelection *selection, KpCategory category,
                KpCategory chosen, const std::string &folder, guint first, guint end)
{
  // Goes down one folder at a time, without joining, so the highest folder that is wholly chosen
  // is the one added. If all files lie in /home/user/docs and all are ticked, "/home" alone is
  // added.
  for (const Child &child : children_of(d, folder, first, end, false)) {
    gint64 files = d->chosen_files.over(child.first, child.end);
    if (files == 0)
      continue;
    // Three cases: a ticked file is added by its path, a folder chosen throughout by its own, and
    // a partly chosen folder is searched further down. The descent ends because files have no
    // children.
    if (!child.folder ||
        (files == static_cast<gint64>(child.end - child.first) &&
         whole_in_every_category(d, child.path, category, chosen)))
      kp_restore_selection_add(selection, child.path.c_str());
    else
      add_chosen(d, selection, category, chosen, child.path, child.first, child.end);
  }
}

}  // namespace

// Gives the caller a new selection that holds no reference to the dialog here. With nothing ticked
// no category is visited and the selection stays empty.
KpRestoreSelection *kp_files_dialog_get_selection(KpFilesDialog *d)
{
  g_return_val_if_fail(d != NULL, NULL);
  KpRestoreSelection *selection = kp_restore_selection_new();
  KpCategory chosen = kp_files_dialog_get_categories(d);
  for (guint i = 0; i < KP_CATEGORY_COUNT; i++) {
    KpCategory category = kp_category_from_index(i);
    guint first = 0, end = 0;
    if ((chosen & category) == 0)
      continue;
    kp_backup_listing_find(d->listing, category, "/", &first, &end);
    add_chosen(d, selection, category, chosen, "", first, end);
  }
  return selection;
}

// A category belongs to the result as soon as one of its files is chosen. Counted from the sums at
// each call, so it fits the ticks of that moment.
KpCategory kp_files_dialog_get_categories(KpFilesDialog *d)
{
  g_return_val_if_fail(d != NULL, 0);
  KpCategory chosen = 0;
  for (guint i = 0; i < KP_CATEGORY_COUNT; i++) {
    KpCategory category = kp_category_from_index(i);
    guint first = 0, end = 0;
    kp_backup_listing_find(d->listing, category, "/", &first, &end);
    if (d->chosen_files.over(first, end) > 0)
      chosen |= category;
  }
  return chosen;
}

guint kp_files_dialog_get_n_chosen(KpFilesDialog *d)
{
  g_return_val_if_fail(d != NULL, 0);
  // The sum is signed so that choose can add -1, but it cannot fall below 0, since each file is
  // taken away only after it was added.
  return static_cast<guint>(d->chosen_files.over(0, d->count));
}

guint64 kp_files_dialog_get_chosen_size(KpFilesDialog *d)
{
  g_return_val_if_fail(d != NULL, 0);
  return d->chosen_bytes.over(0, d->count);
}

GtkDialog *kp_files_dialog_get_dialog(KpFilesDialog *d)
{
  g_return_val_if_fail(d != NULL, NULL);
  return GTK_DIALOG(d->dialog);
}

void kp_files_dialog_destroy(KpFilesDialog *d)
{
  g_return_if_fail(d != NULL);
  // A search still waiting would otherwise run with a pointer to freed memory.
  if (d->search_source != 0)
    g_source_remove(d->search_source);
  gtk_widget_destroy(d->dialog);
  // The view had its own reference to the store; this drops the one kept since gtk_tree_store_new.
  g_object_unref(d->store);
  g_object_unref(d->target);
  delete d;
}

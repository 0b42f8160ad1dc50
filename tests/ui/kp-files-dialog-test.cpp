// The files dialog over a backup of a few thousand files that the real
// engine wrote on a tmpfs card, under Xvfb: it fits the screen with
// finger-sized named controls and fills its tree as folders open; ticks on
// folders and files choose what the selection then names exactly; the search
// finds by name; nothing chosen is refused; the card going ends it.
// test-modules: kp-backend kp-archiver-zip kp-target-manager kp-backup-locations kp-config kp-user-files
#include "kp-files-dialog.h"

#include <functional>
#include <string>
#include <vector>

#include "../engine/kp-engine-test-support.h"
#include "kp-i18n.h"
#include "kp-target-manager.h"
#include "kp-test-gui.h"
#include "kp-ui.h"

namespace {

using namespace kp::test;
using ListingPtr = kp::Unique<KpBackupListing, kp_backup_listing_free>;
using SelectionPtr = kp::Unique<KpRestoreSelection, kp_restore_selection_unref>;

class FilesDialog : public testing::Test {
 protected:
  void SetUp() override
  {
    KP_REQUIRE_PRIVATE_NS();
    KP_REQUIRE_TOOL("Xvfb");
    display_ = std::make_unique<gui::Display>();
    ASSERT_TRUE(display_->active()) << display_->failure();
    world_ = std::make_unique<BackupWorld>();
    photos_ = world_->docs + "/.images/Summer";
    for (int i = 0; i < 3000; i++)
      write_file(photos_ + "/beach " + std::to_string(1000 + i) + ".jpg",
                 std::string(static_cast<size_t>(i % 50), 'p'));
    write_file(world_->docs + "/.images/Winter/snow.jpg", "snow");
    write_file(world_->docs + "/.images/notes about the photos.txt", "notes");
    write_file(world_->docs + "/letter.txt", "a letter");
    write_file(world_->dir(KP_CATEGORY_OTHER) + "/deep/down/here/log.txt", "log");
    world_->start();
    kp_backend_set_backup_wait(world_->backend, 0);
    ASSERT_TRUE(world_->backup(KP_CATEGORY_DOCUMENTS | KP_CATEGORY_MEDIA | KP_CATEGORY_OTHER))
        << world_->error_message;
    kp::Ref<GFile> backups(g_file_new_for_path((world_->card + "/backups").c_str()));
    kp::Unique<KpBackupInfo, kp_backup_info_unref> info(
        kp_backup_info_list_get_by_name(backups.get(), "b1"));
    ASSERT_NE(info, nullptr);
    listing_.reset(kp_backup_listing_new(info.get(), KP_CATEGORY_ALL, nullptr, nullptr));
    ASSERT_NE(listing_, nullptr);
  }

  void TearDown() override
  {
    if (dialog_ != nullptr)
      kp_files_dialog_destroy(dialog_);
  }

  // Opens the dialog and runs it while the script acts; the response.
  gint run(gui::Script &script)
  {
    dialog_ = kp_files_dialog_new(nullptr, world_->target, listing_.get());
    gint response = kp_files_dialog_run(dialog_);
    EXPECT_TRUE(script.done()) << script.failure();
    return response;
  }

  GtkTreeView *view() const
  {
    return GTK_TREE_VIEW(
        gui::find_widget(GTK_WIDGET(kp_files_dialog_get_dialog(dialog_)), GTK_TYPE_TREE_VIEW));
  }

  // The row below parent whose name begins with the text ("" for none).
  std::string find_row(const std::string &parent, const std::string &name) const
  {
    return gui::tree_row(view(), parent, 1, name);
  }
  void expand(const std::string &path) const { gui::expand_tree_row(view(), path); }
  void tick(const std::string &path) const { gui::toggle_tree_row(view(), path); }
  int rows() const { return gui::tree_rows(view()); }

  // Whether the dialog shows the text below the files.
  bool says(const std::string &text) const
  {
    for (const std::string &label :
         gui::label_texts(gtk_dialog_get_content_area(kp_files_dialog_get_dialog(dialog_))))
      if (label == text)
        return true;
    return false;
  }

  // The files of the listing that the selection takes in the categories it
  // is for, against those ticked.
  void expect_selection_is_exactly(const std::vector<std::string> &ticked) const
  {
    SelectionPtr selection(kp_files_dialog_get_selection(dialog_));
    KpCategory categories = kp_files_dialog_get_categories(dialog_);
    std::vector<std::string> taken;
    for (guint i = 0; i < kp_backup_listing_get_n_files(listing_.get()); i++) {
      const KpBackupListingFile *file = kp_backup_listing_get_file(listing_.get(), i);
      if ((file->category & categories) != 0 &&
          kp_restore_selection_match(selection.get(), file->path, nullptr))
        taken.emplace_back(file->path);
    }
    std::vector<std::string> want = ticked;
    std::sort(want.begin(), want.end());
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, want);
  }

  std::unique_ptr<gui::Display> display_;
  std::unique_ptr<BackupWorld> world_;
  ListingPtr listing_;
  KpFilesDialog *dialog_ = nullptr;
  std::string photos_;
};

TEST_F(FilesDialog, FitsTheScreenWithFingerSizedNamedControlsAndFillsAsFoldersOpen)
{
  gui::Script script;
  script.on_dialog(_("back_ti_restore_files"), [this](GtkWidget *dialog) {
    gui::flush();
    EXPECT_LE(dialog->allocation.width, gui::kScreenWidth);
    EXPECT_LE(dialog->allocation.height, gui::kScreenHeight);
    EXPECT_EQ(gui::too_small_for_a_finger(dialog), std::vector<std::string>{});
    EXPECT_EQ(gui::accessible_name(gui::find_widget(dialog, GTK_TYPE_ENTRY)),
              _("back_fi_restore_files_search"));
    EXPECT_EQ(gui::accessible_name(GTK_WIDGET(view())), _("back_fi_restore_files_list"));
    for (const char *button : {_("back_bd_007_restore_button"), _("back_bd_dia003_cancel")})
      EXPECT_TRUE(gui::usable(gui::find_button(dialog, button))) << button;
    EXPECT_TRUE(says(_("back_fi_restore_files_none_chosen")));

    // Three categories, each a row of nothing below it until it opens.
    EXPECT_EQ(rows(), 6);
    std::string media = find_row("", kp_category_to_string(KP_CATEGORY_MEDIA));
    ASSERT_NE(media, "");
    expand(media);
    // The folders down to the photos are one row.
    std::string images = find_row(media, "/");
    ASSERT_NE(images, "") << rows();
    EXPECT_EQ(find_row(media, world_->docs + "/.images"), images);
    EXPECT_LT(rows(), 12);
    expand(images);
    std::string summer = find_row(images, "Summer");
    ASSERT_NE(summer, "");
    EXPECT_EQ(find_row(images, "Winter"), images + ":1") << "folders first";
    expand(summer);
    EXPECT_GT(rows(), 3000);

    GdkRectangle area;
    kp::Unique<GtkTreePath, gtk_tree_path_free> first(gtk_tree_path_new_first());
    gtk_tree_view_get_background_area(view(), first.get(), nullptr, &area);
    EXPECT_GE(area.height, 48);
    gui::respond(dialog, GTK_RESPONSE_CANCEL);
  });
  EXPECT_EQ(run(script), GTK_RESPONSE_CANCEL);
}

TEST_F(FilesDialog, TicksChooseWhatTheSelectionThenNamesExactly)
{
  gui::Script script;
  script.on_dialog(_("back_ti_restore_files"), [this](GtkWidget *dialog) {
    std::string media = find_row("", kp_category_to_string(KP_CATEGORY_MEDIA));
    std::string documents = find_row("", kp_category_to_string(KP_CATEGORY_DOCUMENTS));
    expand(media);
    std::string images = find_row(media, "/");
    expand(images);
    std::string summer = find_row(images, "Summer");
    tick(summer);
    EXPECT_EQ(kp_files_dialog_get_n_chosen(dialog_), 3000u);
    guint64 size = 0;
    for (int i = 0; i < 3000; i++)
      size += static_cast<guint64>(i % 50);
    EXPECT_EQ(kp_files_dialog_get_chosen_size(dialog_), size);
    kp::CharPtr size_text(kp_utils_get_size(size));
    kp::CharPtr shown(g_strdup_printf(kp_i18n_dngettext(nullptr, "back_fi_restore_files_chosen",
                                                        "back_fi_restore_files_chosen_plural",
                                                        3000),
                                      3000, size_text.get()));
    EXPECT_TRUE(says(shown.get())) << shown.get();
    EXPECT_EQ(kp_files_dialog_get_categories(dialog_), KP_CATEGORY_MEDIA);
    SelectionPtr selection(kp_files_dialog_get_selection(dialog_));
    ASSERT_EQ(kp_restore_selection_get_n_paths(selection.get()), 1u);
    EXPECT_STREQ(kp_restore_selection_get_path(selection.get(), 0), photos_.c_str());

    // One photo less, and the whole of the documents, whose folder also
    // holds the photos: the selection names no folder that holds more.
    expand(summer);
    tick(find_row(summer, "beach 1001.jpg"));
    tick(documents);
    std::vector<std::string> ticked = {world_->docs + "/letter.txt",
                                       world_->docs + "/.images/notes about the photos.txt"};
    for (int i = 0; i < 3000; i++)
      if (i != 1)
        ticked.push_back(photos_ + "/beach " + std::to_string(1000 + i) + ".jpg");
    EXPECT_EQ(kp_files_dialog_get_n_chosen(dialog_), 3001u);
    EXPECT_EQ(kp_files_dialog_get_categories(dialog_), KP_CATEGORY_MEDIA | KP_CATEGORY_DOCUMENTS);
    expect_selection_is_exactly(ticked);

    // A folder partly chosen is ticked whole by a tap, then cleared by another.
    tick(images);
    EXPECT_EQ(kp_files_dialog_get_n_chosen(dialog_), 3001u + 2u);
    tick(images);
    EXPECT_EQ(kp_files_dialog_get_n_chosen(dialog_), 2u);
    gui::respond(dialog, GTK_RESPONSE_OK);
  });
  EXPECT_EQ(run(script), GTK_RESPONSE_OK);
}

// A finger's tap on a row opens a folder or ticks a file; on the check box it
// ticks the row.
TEST_F(FilesDialog, TapsOpenFoldersAndTickFiles)
{
  KP_REQUIRE_TOOL("xdotool");
  gui::Script script;
  script.on_dialog(_("back_ti_restore_files"), [this](GtkWidget *dialog) {
    gtk_window_move(GTK_WINDOW(dialog), 0, 0);
    gui::flush();
    std::string other = find_row("", kp_category_to_string(KP_CATEGORY_OTHER));
    ASSERT_TRUE(gui::tap_tree_row(view(), other, 1));
    std::string log = find_row(other, "/");
    ASSERT_NE(log, "") << "the category did not open";
    ASSERT_TRUE(gui::tap_tree_row(view(), log, 1));
    std::string file = find_row(log, "log.txt");
    ASSERT_NE(file, "") << "the folder did not open";
    ASSERT_TRUE(gui::tap_tree_row(view(), file, 1));
    EXPECT_EQ(kp_files_dialog_get_n_chosen(dialog_), 1u);
    ASSERT_TRUE(gui::tap_tree_row(view(), file, 0));
    EXPECT_EQ(kp_files_dialog_get_n_chosen(dialog_), 0u);
    ASSERT_TRUE(gui::tap_tree_row(view(), other, 0));
    EXPECT_EQ(kp_files_dialog_get_n_chosen(dialog_), 1u);
    // A tap on an open folder closes it.
    ASSERT_TRUE(gui::tap_tree_row(view(), other, 1));
    kp::Unique<GtkTreePath, gtk_tree_path_free> row(gtk_tree_path_new_from_string(other.c_str()));
    EXPECT_FALSE(gtk_tree_view_row_expanded(view(), row.get()));
    gui::respond(dialog, GTK_RESPONSE_CANCEL);
  });
  EXPECT_EQ(run(script), GTK_RESPONSE_CANCEL);
}

TEST_F(FilesDialog, TheSearchFindsByNameAndWhatItTicksStays)
{
  gui::Script script;
  script.on_dialog(_("back_ti_restore_files"), [this](GtkWidget *dialog) {
    GtkWidget *entry = gui::find_widget(dialog, GTK_TYPE_ENTRY);
    gui::set_text(entry, "BEACH 2345");
    gtk_widget_activate(entry);
    std::string media = find_row("", kp_category_to_string(KP_CATEGORY_MEDIA));
    ASSERT_EQ(media, "0");
    EXPECT_EQ(rows(), 2);
    std::string photo = find_row(media, "beach 2345.jpg");
    ASSERT_NE(photo, "");
    tick(photo);

    // More than the search shows: a row says how many more.
    gui::set_text(entry, "beach");
    gtk_widget_activate(entry);
    kp::CharPtr more(g_strdup_printf(kp_i18n_dngettext(nullptr, "back_fi_restore_files_more",
                                                       "back_fi_restore_files_more_plural", 2000),
                                     2000));
    EXPECT_NE(find_row("", more.get()), "");
    gui::set_text(entry, "no such name");
    gtk_widget_activate(entry);
    EXPECT_NE(find_row("", _("back_fi_restore_files_nothing_found")), "");

    gui::set_text(entry, "");
    gtk_widget_activate(entry);
    EXPECT_EQ(rows(), 6);
    EXPECT_EQ(kp_files_dialog_get_n_chosen(dialog_), 1u);
    expect_selection_is_exactly({photos_ + "/beach 2345.jpg"});
    gui::respond(dialog, GTK_RESPONSE_OK);
  });
  EXPECT_EQ(run(script), GTK_RESPONSE_OK);
}

TEST_F(FilesDialog, NothingChosenIsRefusedAndTheCardGoingEndsIt)
{
  gui::Script script;
  std::vector<std::string> banners;
  script.on_dialog(_("back_ti_restore_files"),
                   [](GtkWidget *dialog) { gui::respond(dialog, GTK_RESPONSE_OK); });
  script.then("the banner", [] {
    return gui::banner_texts().empty() ? nullptr : gui::shown_windows().front();
  }, [&banners, this](GtkWidget *) {
    banners = gui::banner_texts();
    kp::test::unmount(world_->card);
  });
  EXPECT_EQ(run(script), KP_UI_RESPONSE_CARD_CHANGED);
  EXPECT_EQ(banners, std::vector<std::string>{_("back_fi_select_oneoption")});
}

}  // namespace

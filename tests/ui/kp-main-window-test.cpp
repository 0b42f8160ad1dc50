// The main window as a person meets it: the real target manager over tmpfs
// cards in the test's mount namespace, backups written by the real engine
// (in this process, or by the command-line program as another process), the
// toolkit under Xvfb, and the USB cable through a real GConf on private buses.
// test-modules: kp-backup-ui kp-restore-ui

#include "kp-main-window.h"

#include <sys/mount.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bla-label.h"
#include "keltor.h"
#include "kp-backup-locations.h"
#include "kp-category.h"
#include "kp-config.h"
#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-target-manager.h"
#include "kp-test-dbus.h"
#include "kp-test-gui.h"
#include "kp-test-texts.h"
#include "kp-user-files.h"
#include "kp-utils-state.h"
#include "kp-utils.h"

// After the test headers: Xlib's macros would clash with theirs.
#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>

namespace {

using namespace kp::test;
using namespace kp::test::gui;

// Files go under this path only after SetUp has called overlay_system_dir("/etc"), so a write here
// must stay below that call.
constexpr const char *kEtc = "/etc/vesk-backup";

// The trailing space belongs to the expected text. With no backup selected the contents label
// equals this prefix exactly, and with one selected the category names follow it directly.
std::string content_prefix() { return std::string(_("back_fi_dia001_content")) + " "; }

// One list row as the model holds it, in display order. The texts are compared with translated
// strings, so nothing is parsed back into numbers.
struct Row {
  std::string name, date, size;
  // Derived from whether the row has a lock picture at all; which picture it is does not matter.
  bool locked = false;
};

// A backup's metadata as the engine writes it, for the categories given.
std::string metadata(long timestamp, KpCategory categories)
{
  std::string parts;
  // Categories are single bits, so i = 0, 1, 2 tests 1, 2, 4 and so on. The elements come out in
  // bit order, however the caller combined the flags.
  for (int i = 0; i < KP_CATEGORY_COUNT; i++) {
    auto category = static_cast<KpCategory>(1 << i);
    if ((categories & category) == 0)
      continue;
    // The untranslated name serves as the element name, so the record does not depend on the
    // language the test runs in.
    std::string keyword = kp_category_to_non_translated_string(category);
    parts += "    <" + keyword + ">\n      <size>10</size>\n      <number-of-files>1</number-of-files>\n    </" +
             keyword + ">\n";
  }
  // The totals stay at 10 and one file however many categories are given. They precede the
  // categories, so the first "<size>" in the text is the total and the last one belongs to a
  // category; the test with the unreadable size relies on that order.
  return "<backup-metadata>\n  <size>10</size>\n  <number-of-files>1</number-of-files>\n"
         "  <timestamp>" + std::to_string(timestamp) +
         "</timestamp>\n  <protected>false</protected>\n"
         "  <device-version>R3XR_1</device-version>\n  <categories>\n" + parts +
         "  </categories>\n</backup-metadata>\n";
}

// A test usually calls insert_card, then open, then engine_backup, which needs both the window's
// backend and a target. cli needs no window, so it can put backups on a card before open. Changes
// made outside the window arrive through the main loop, so tests wait for them with wait_until.
class MainWindowTest : public testing::Test {
 protected:
  // The environment variables and configuration files must be in place before open, which
  // initialises the configuration and creates the window. A fatal assertion here keeps the test
  // body from running.
  void SetUp() override
  {
    KP_REQUIRE_PRIVATE_NS();
    KP_REQUIRE_TOOL("dbus-daemon");
    buses_ = std::make_unique<PrivateBuses>();
    ASSERT_TRUE(buses_->active()) << buses_->failure();
    KP_REQUIRE_TOOL("Xvfb");
    display_ = std::make_unique<gui::Display>();
    ASSERT_TRUE(display_->active()) << display_->failure();

    // The command-line program reads the locations where the device keeps them.
    overlay_system_dir("/etc");
    // The data behind the "other" category: a directory with one 12-byte file. The location
    // written below ties it to the category, so engine_backup and "--categories other" on the
    // command line both pick it up.
    other_ = scratch_dir("other");
    write_file(other_ + "/notes.txt", "a few words\n");
    write_file(std::string(kEtc) + "/applications/test.conf",
               "<?xml version=\"1.0\"?>\n<backup-configuration>\n  <locations>\n"
               "    <location type=\"dir\" category=\"other\">" + other_ +
                   "</location>\n  </locations>\n</backup-configuration>\n");
    write_file(std::string(kEtc) + "/vesk-backup.conf",
               "<backup-configuration>\n</backup-configuration>\n");
    std::string docs = scratch_dir("MyDocs");
    g_setenv("MYDOCSDIR", docs.c_str(), TRUE);
    g_setenv("INSTALLHOME", scratch_dir("install").c_str(), TRUE);
    g_setenv("VESK_BACKUP_DONT_SEND_REBOOT", "1", TRUE);
    // Both mount point variables start at plain directories with no card mounted, which gives a
    // test its state without cards. insert_card points one of them at a real mount.
    g_setenv("MMC_MOUNTPOINT", scratch_dir("no-card").c_str(), TRUE);
    g_setenv("INTERNAL_MMC_MOUNTPOINT", scratch_dir("no-internal-card").c_str(), TRUE);
    g_mkdir_with_parents((home() + "/.vesk-backup").c_str(), 0755);
  }

  // A card at the external card's mount point, before the window opens.
  std::string insert_card(const char *variable = "MMC_MOUNTPOINT")
  {
    // Calling this with the window already open works too, but the window learns of the card
    // through the main loop, so the caller must then wait for the change.
    std::string card = mount_card(variable);
    g_mkdir_with_parents((card + "/backups").c_str(), 0755);
    g_setenv(variable, card.c_str(), TRUE);
    // Only the first card is remembered. With two cards card_ stays the external one, and that is
    // the path used by the tests that unmount a card or look for a backup's directory.
    if (card_.empty())
      card_ = card;
    return card;
  }

  // Call it once per test, after any card that the window should find at once. In start-up mode
  // kp_main_window_get does not return until the offer has been answered, so the script that
  // answers it has to exist before this call.
  void open(gboolean startup = FALSE)
  {
    kp_config_init(nullptr);
    kp_backup_locations_init(nullptr);
    mw_ = kp_main_window_get(startup);
    // A null window ends open but not the calling test. A test that expects no window must call
    // kp_main_window_get itself.
    ASSERT_NE(mw_, nullptr);
    window_ = GTK_WIDGET(kp_main_window_get_window(mw_));
    kp_main_window_show(mw_);
    flush();
  }

  // The first target in the manager's list, or null without a card. With two cards the other one
  // is never chosen. The list is looked up anew on each call, because cards come and go.
  KpTarget *target()
  {
    GList *targets = kp_target_manager_get_targets(kp_target_manager_get());
    return targets != nullptr ? KP_TARGET(targets->data) : nullptr;
  }

  // A backup of the "other" data written by the window's own backend at the
  // time given, as the backup flow starts it.
  void engine_backup(const std::string &name, glong timestamp, const char *password = nullptr)
  {
    // The backend comes from the window, so its signals reach the window's own handlers as well as
    // the two connected here, and the new backup gets listed.
    KpBackend *backend = kp_main_window_get_backend(mw_);
    ASSERT_NE(target(), nullptr);
    // The file list is handed to the running backup, so it is freed only after the wait for the
    // end.
    KpUserFiles *user_files = kp_user_files_new(KP_CATEGORY_OTHER);
    int files = 0;
    guint64 size = 0;
    // The count comes first because kp_backend_start_backup takes the number of files and their
    // size as arguments.
    kp_backend_count_data(backend, KP_CATEGORY_OTHER, &files, &size);
    int ended = 0;
    // The plus turns the lambda into a plain function pointer, which G_CALLBACK can cast. Such a
    // lambda cannot capture, so the counter travels as the signal's user data.
    auto on_end = G_CALLBACK(+[](KpBackend *, int *ended) { (*ended)++; });
    gulong finished = g_signal_connect(backend, "finished", on_end, &ended);
    gulong error = g_signal_connect(backend, "error",
                                    G_CALLBACK(+[](KpBackend *, GError *e, int *ended) {
                                      // An error counts as an end too. The failure is then
                                      // reported with its message at once, instead of after the
                                      // full wait.
                                      ADD_FAILURE() << e->message;
                                      (*ended)++;
                                    }),
                                    &ended);
    kp::Error failure;
    ASSERT_TRUE(kp_target_prepare_for_backup(target(), failure.out())) << failure.message();
    ASSERT_TRUE(kp_backend_start_backup(backend, target(), user_files, name.c_str(), password,
                                        timestamp, KP_CATEGORY_OTHER, files, size,
                                        failure.out()))
        << failure.message();
    // The wait runs the main loop, which delivers the signals. A backup gets a longer limit, 120,
    // than the default used for plain window updates.
    EXPECT_TRUE(wait_until([&] { return ended > 0; }, 120));
    // Both handlers point at a counter on this stack frame, and the backend outlives the call, so
    // they must go before the function returns.
    g_signal_handler_disconnect(backend, finished);
    g_signal_handler_disconnect(backend, error);
    kp_user_files_free(user_files);
    // The end of the backup and its appearance in the list are awaited separately. After this,
    // callers can read rows() or select the name without waiting again.
    EXPECT_TRUE(wait_until([&] { return has_row(name); })) << name << " is not listed";
  }

  // The command-line program, another process on the same cards.
  void cli(const std::vector<std::string> &args)
  {
    // The arguments are joined with spaces and then split by shell rules, so an argument must not
    // contain spaces or quotes.
    std::string command = built_program("vesk-backup-cli");
    for (const auto &a : args)
      command += " " + a;
    int status = -1;
    char *err = nullptr;
    // The call blocks until the program exits and the main loop stands still meanwhile. The window
    // shows the result only once the caller waits for it.
    ASSERT_TRUE(g_spawn_command_line_sync(command.c_str(), nullptr, &err, &status, nullptr));
    // Takes over the error text, so it is freed on each way out, including a failure of the next
    // assertion, whose message still reads it.
    kp::CharPtr held(err);
    // The assertion above only proves that the program was started; its exit status is checked
    // apart from that.
    ASSERT_TRUE(g_spawn_check_exit_status(status, nullptr)) << command << ": " << err;
  }

  GtkTreeView *view() { return GTK_TREE_VIEW(find_widget(window_, GTK_TYPE_TREE_VIEW)); }

  // Reads the model rather than the screen, so the rows are reported even when they are scrolled
  // out of sight or the list is hidden. A missing model gives an empty result.
  std::vector<Row> rows()
  {
    std::vector<Row> result;
    GtkTreeModel *model = gtk_tree_view_get_model(view());
    GtkTreeIter iter;
    for (bool ok = model != nullptr && gtk_tree_model_get_iter_first(model, &iter); ok;
         ok = gtk_tree_model_iter_next(model, &iter)) {
      // gtk_tree_model_get hands out a new reference to the picture and fresh copies of the
      // strings, hence the unref and the frees once the row has been copied. The three text
      // columns must be set, since a std::string cannot be built from null.
      GdkPixbuf *lock = nullptr;
      char *name = nullptr, *date = nullptr, *size = nullptr;
      gtk_tree_model_get(model, &iter, 0, &lock, 1, &name, 2, &date, 4, &size, -1);
      result.push_back({name, date, size, lock != nullptr});
      if (lock != nullptr)
        g_object_unref(lock);
      g_free(name);
      g_free(date);
      g_free(size);
    }
    return result;
  }

  // Keeps the order of the rows, so comparing the result with a list checks the sorting and the
  // set of backups together.
  std::vector<std::string> names()
  {
    std::vector<std::string> result;
    for (const Row &row : rows())
      result.push_back(row.name);
    return result;
  }

  bool has_row(const std::string &name)
  {
    for (const std::string &n : names())
      if (n == name)
        return true;
    return false;
  }

  // The selected row's name, "" without one.
  std::string selected()
  {
    // The name is read from the model instead of the row's position, so the answer stays
    // comparable after the list has been sorted anew or rebuilt.
    GtkTreeModel *model = nullptr;
    GtkTreeIter iter;
    if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(view()), &model, &iter))
      return "";
    char *name = nullptr;
    gtk_tree_model_get(model, &iter, 1, &name, -1);
    std::string result = name;
    g_free(name);
    return result;
  }

  void select(const std::string &name)
  {
    // The list is flat, so a name's position in names() is also its path: in {"b", "a"} the name
    // "a" becomes path 1. An unknown name leaves the selection alone and fails the assertion
    // below.
    std::vector<std::string> all = names();
    for (size_t i = 0; i < all.size(); i++)
      if (all[i] == name) {
        GtkTreePath *path = gtk_tree_path_new_from_indices(static_cast<gint>(i), -1);
        gtk_tree_selection_select_path(gtk_tree_view_get_selection(view()), path);
        gtk_tree_path_free(path);
      }
    ASSERT_EQ(selected(), name);
  }

  // Takes a message id and finds the button by its translated text. label below takes the finished
  // text instead, because some labels are built from a plural form, a name or a date.
  GtkWidget *button(const char *id) { return find_button(window_, _(id)); }
  GtkWidget *label(const std::string &text) { return find_widget(window_, GTK_TYPE_LABEL, text); }
  std::string contents() { return text_of(find_widget(window_, BLA_TYPE_LABEL)); }
  // A widget that was not found counts as not shown, so a test need not know whether the window
  // hides a label or changes its text. Being mapped also requires the parents to be on the screen,
  // which a widget's own visible flag does not tell.
  bool shown(GtkWidget *widget) { return widget != nullptr && gtk_widget_get_mapped(widget); }

  // The menu's items by their texts, the submenu's included.
  GtkWidget *menu_item(const char *id)
  {
    GtkWidget *menu = GTK_WIDGET(keltor_window_get_menu(KELTOR_WINDOW(window_)));
    std::vector<GtkWidget *> menus = {menu};
    // The vector grows while it is walked, so the loop goes by index; push_back could invalidate
    // an iterator. Menus are searched level by level, and an item that opens a submenu can itself
    // be the match.
    for (size_t i = 0; i < menus.size(); i++)
      for (GtkWidget *item : find_all(menus[i], GTK_TYPE_MENU_ITEM)) {
        if (GtkWidget *sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)))
          menus.push_back(sub);
        if (accessible_name(item) == _(id))
          return item;
      }
    return nullptr;
  }

  // Opens the application menu and its backup submenu on the screen.
  void open_menu()
  {
    GtkMenu *menu = keltor_window_get_menu(KELTOR_WINDOW(window_));
    gtk_menu_popup(menu, nullptr, nullptr, nullptr, nullptr, 0, gtk_get_current_event_time());
    GtkWidget *backup = nullptr;
    for (GtkWidget *item : find_all(GTK_WIDGET(menu), GTK_TYPE_MENU_ITEM))
      if (accessible_name(item) == _("back_me_backup"))
        backup = item;
    ASSERT_NE(backup, nullptr);
    // The submenu is popped up explicitly below, and the wait confirms that it is mapped. Its
    // items need that before they can be tapped.
    gtk_menu_shell_select_item(GTK_MENU_SHELL(menu), backup);
    GtkWidget *submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(backup));
    gtk_menu_popup(GTK_MENU(submenu), nullptr, nullptr, nullptr, nullptr, 0,
                   gtk_get_current_event_time());
    ASSERT_TRUE(wait_until([&] { return shown(submenu); }));
    flush();
  }

  // Taps a widget for real and returns the banners that it brought.
  std::vector<std::string> banners_after_tap(GtkWidget *widget)
  {
    // Banners left by an earlier tap are removed first, so that the texts returned belong to this
    // tap alone.
    for (GtkWidget *banner : shown_windows())
      if (g_strcmp0(gtk_widget_get_name(banner), "keltor-banner") == 0)
        gtk_widget_destroy(banner);
    EXPECT_TRUE(tap(widget)) << accessible_name(widget);
    // The result is ignored on purpose: no banner is a valid outcome, expected while the USB cable
    // is in. Such a tap uses up the whole limit of 1.
    wait_until([] { return !banner_texts().empty(); }, 1);
    return banner_texts();
  }

  // Members are destroyed in reverse order, so the display goes before the buses. Keep the buses
  // declared first, or clients on the display would lose them while still running.
  std::unique_ptr<PrivateBuses> buses_;
  std::unique_ptr<gui::Display> display_;
  // The directory being backed up, and the mount point of the first card inserted.
  std::string other_, card_;
  // Null until open has run. window_ is the same window's widget and holds no reference, so it
  // dangles once a test has destroyed the window.
  KpMainWindow *mw_ = nullptr;
  GtkWidget *window_ = nullptr;
};

/* ---- cards and their absence -------------------------------------------- */

struct CardCase {
  const char *what;
  // 0, 1 or 2. The first is the external card and the second the internal one.
  int cards;
  bool usb_cable;
};

// Lets a failing case be printed by its name instead of by the bytes of the struct. It has to stay
// in the struct's namespace to be found.
void PrintTo(const CardCase &c, std::ostream *os) { *os << c.what; }

class MainWindowCardTest : public MainWindowTest, public testing::WithParamInterface<CardCase> {};

// No card, no card with the USB cable in (the card is then the computer's),
// one card without backups, and both cards.
TEST_P(MainWindowCardTest, LabelsButtonsMenuAndTapsFollowTheCards)
{
  const CardCase &c = GetParam();
  KP_REQUIRE_TOOL("xdotool");
  if (c.usb_cable) {
    KP_REQUIRE_TOOL("gconftool-2");
    // Set before open, so that the window meets the cable in its first state and not as a later
    // change.
    ASSERT_TRUE(set_usb_cable(true));
  }
  if (c.cards >= 1)
    insert_card();
  if (c.cards >= 2)
    insert_card("INTERNAL_MMC_MOUNTPOINT");
  open();

  // A card takes precedence over the cable: one card with the cable in gives the singular card
  // text, two cards give the plural, and the cable's own text needs a count of zero.
  std::string card_text =
      c.cards > 0 ? kp_i18n_dngettext(nullptr, "back_fi_dia001_this_backup_was_taken_on",
                                      "back_fi_dia001_this_backup_was_taken_on_plural", c.cards)
      : c.usb_cable ? _("back_fi_dia001_memory_card_unavailable_usb_connected")
                    : _("back_fi_dia001_no_memory_card_present");
  EXPECT_TRUE(shown(label(card_text))) << card_text;
  // Comparing both ways also catches a blank label that stays behind when a card is present.
  EXPECT_EQ(shown(label(" ")), c.cards == 0) << "the blank label";
  EXPECT_EQ(shown(label(_("back_fi_no_backups_present"))), c.cards > 0);
  EXPECT_FALSE(shown(find_widget(window_, GTK_TYPE_SCROLLED_WINDOW)));
  EXPECT_EQ(contents(), content_prefix());
  EXPECT_TRUE(shown(label(_("back_fi_dia001_no_backups_made"))));

  // A card alone makes a new backup possible. Restore, check and delete need a backup, which none
  // of these cases has, and the menu items below follow the same rule as the buttons.
  EXPECT_EQ(usable(button("back_bd_backup")), c.cards > 0);
  EXPECT_FALSE(usable(button("back_bd_restore")));
  EXPECT_FALSE(usable(button("back_bd_delete")));
  EXPECT_EQ(gtk_widget_is_sensitive(menu_item("back_me_backup_create_new_backup")), c.cards > 0);
  EXPECT_FALSE(gtk_widget_is_sensitive(menu_item("back_me_backup_restore")));
  EXPECT_FALSE(gtk_widget_is_sensitive(menu_item("back_me_backup_check")));
  EXPECT_FALSE(gtk_widget_is_sensitive(menu_item("back_me_backup_delete")));

  // Taps on the insensitive buttons, then on the insensitive menu items.
  std::vector<std::string> expected;
  // With the cable in, no banner is expected, even in the case with a card. Otherwise exactly one
  // is: about the missing card with 0 cards, about missing backups with 1 or 2.
  if (!c.usb_cable)
    expected = {c.cards > 0 ? _("back_fi_no_backups") : _("back_fi_nomemory_card")};
  std::vector<GtkWidget *> tapped = {button("back_bd_restore"), button("back_bd_delete")};
  // With a card this button is sensitive, and a tap would start the backup flow instead of
  // explaining why it cannot.
  if (c.cards == 0)
    tapped.push_back(button("back_bd_backup"));
  for (GtkWidget *widget : tapped)
    EXPECT_EQ(banners_after_tap(widget), expected) << accessible_name(widget);
  // The buttons are tapped before the menu opens, because an open GTK menu grabs the pointer and
  // would receive their taps.
  open_menu();
  tapped = {menu_item("back_me_backup_restore"), menu_item("back_me_backup_check"),
            menu_item("back_me_backup_delete")};
  if (c.cards == 0)
    tapped.push_back(menu_item("back_me_backup_create_new_backup"));
  for (GtkWidget *widget : tapped)
    EXPECT_EQ(banners_after_tap(widget), expected) << accessible_name(widget);
}

// The text in "what" becomes part of the test's name, so it must be unique and consist of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cards, MainWindowCardTest,
    testing::Values(CardCase{"NoCard", 0, false}, CardCase{"NoCardUsbCable", 0, true},
                    CardCase{"OneCardNoBackups", 1, false},
                    CardCase{"OneCardNoBackupsUsbCable", 1, true},
                    CardCase{"TwoCards", 2, false}),
    [](const testing::TestParamInfo<CardCase> &info) { return std::string(info.param.what); });

// One window passes through no card, an empty card, a card with a backup and no card again. Each
// step checks that what the previous state showed has gone, as well as that the new state has
// come.
TEST_F(MainWindowTest, CardsComingAndGoingRefreshTheWindow)
{
  open();
  EXPECT_TRUE(shown(label(" ")));
  std::string card = insert_card();
  ASSERT_TRUE(wait_until([&] { return usable(button("back_bd_backup")); }));
  EXPECT_TRUE(shown(label(_("back_fi_no_backups_present"))));
  EXPECT_FALSE(shown(label(" ")));

  engine_backup("first", 1000);
  EXPECT_TRUE(usable(button("back_bd_restore")));
  EXPECT_TRUE(usable(button("back_bd_delete")));
  EXPECT_TRUE(shown(find_widget(window_, GTK_TYPE_SCROLLED_WINDOW)));
  EXPECT_FALSE(shown(label(_("back_fi_no_backups_present"))));
  EXPECT_TRUE(gtk_widget_is_sensitive(menu_item("back_me_backup_delete")));

  unmount(card);
  // The blank label is the sign that the window has taken in the removal. The checks after it do
  // not wait and rely on the same refresh.
  ASSERT_TRUE(wait_until([&] { return shown(label(" ")); }));
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(usable(button("back_bd_backup")));
  EXPECT_FALSE(usable(button("back_bd_restore")));
  EXPECT_FALSE(usable(button("back_bd_delete")));
  EXPECT_EQ(contents(), content_prefix());
  EXPECT_FALSE(gtk_widget_is_sensitive(menu_item("back_me_backup_create_new_backup")));
}

/* ---- the list ------------------------------------------------------------ */

TEST_F(MainWindowTest, ListsNewestFirstEqualTimesByNameAndLocksProtectedOnes)
{
  insert_card();
  open();
  // The backups are made in an order that differs from the expected one, so the list must sort
  // them: 2000, then the two at 1000, then 500. "Alpha" precedes "beta" although it was made
  // later.
  engine_backup("beta", 1000);
  engine_backup("Alpha", 1000);
  engine_backup("newest", 2000, "secret");
  engine_backup("oldest", 500);

  std::vector<Row> listed = rows();
  ASSERT_EQ(names(), (std::vector<std::string>{"newest", "Alpha", "beta", "oldest"}));
  for (const Row &row : listed) {
    // The password given to "newest" is what makes it protected; the other three must have no
    // lock.
    EXPECT_EQ(row.locked, row.name == "newest") << row.name;
    EXPECT_FALSE(row.size.empty()) << row.name;
  }
  kp::CharPtr date(kp_utils_get_date_string(2000));
  EXPECT_EQ(listed[0].date, date.get());
  // The first backup listed stays selected while the others arrive.
  EXPECT_EQ(selected(), "beta");
  EXPECT_EQ(contents(), content_prefix() + kp_category_to_string(KP_CATEGORY_OTHER));
}

TEST_F(MainWindowTest, ABackupWhoseRecordCannotTellItsDateOrSizeIsListedWithThemUnknown)
{
  std::string card = insert_card();
  std::string odd = metadata(1000, KP_CATEGORY_OTHER);
  // Both replacements are 15 characters long, like the text they replace. The search from the end
  // hits the category's size, so the total still reads 10 and the size must be shown as unknown
  // all the same.
  odd.replace(odd.find("<timestamp>1000"), 15, "<timestamp>soon");
  odd.replace(odd.rfind("<size>10</size>"), 15, "<size>lots</size>");
  write_file(card + "/backups/odd/backup.metadata", odd);
  write_file(card + "/backups/plain/backup.metadata", metadata(1000, KP_CATEGORY_OTHER));
  open();

  std::vector<Row> listed = rows();
  // By name "odd" would come before "plain". Coming last shows that an unreadable date sorts after
  // a known one and is not taken for an equal time.
  ASSERT_EQ(names(), (std::vector<std::string>{"plain", "odd"}));
  EXPECT_EQ(listed[1].date, _("back_li_unknown"));
  EXPECT_EQ(listed[1].size, _("back_li_unknown"));
  EXPECT_NE(listed[0].date, _("back_li_unknown"));
  EXPECT_NE(listed[0].size, _("back_li_unknown"));
}

// A backup whose metadata is lost while the window shows it stays listed,
// marked damaged where its date would be and its size unknown; its contents
// are the categories of its archives, and Restore and Delete take it.
TEST_F(MainWindowTest, ABackupWhoseMetadataIsLostIsListedDamaged)
{
  std::string card = insert_card();
  open();
  engine_backup("kept", 2000);
  engine_backup("lost", 1000);
  // Removes just the record, so the archives stay on the card and can still tell the categories.
  unlink((card + "/backups/lost/backup.metadata").c_str());
  ASSERT_TRUE(wait_until([&] {
    // The number of rows is tested first, because the list may be shorter for a moment while it is
    // rebuilt and listed[1] would then not exist.
    std::vector<Row> listed = rows();
    return listed.size() == 2 && listed[1].date == _("back_li_damaged");
  }));

  std::vector<Row> listed = rows();
  EXPECT_EQ(names(), (std::vector<std::string>{"kept", "lost"}));
  EXPECT_EQ(listed[1].size, _("back_li_unknown"));
  EXPECT_NE(listed[0].date, _("back_li_damaged"));
  // "kept" was listed first and holds the selection, so the damaged backup has to be selected
  // before its contents and buttons can be checked.
  select("lost");
  EXPECT_EQ(contents(), content_prefix() + kp_category_to_string(KP_CATEGORY_OTHER));
  EXPECT_TRUE(usable(button("back_bd_restore")));
  EXPECT_TRUE(usable(button("back_bd_delete")));
}

// The row names the last backup while a card holds it: made here, made by
// the command line while the window is open, deleted, on a card taken out
// and put back; once it is gone, the newest backup the cards hold.
TEST_F(MainWindowTest, TheLastBackupRowFollowsTheBackupsOnTheCards)
{
  insert_card();
  open();
  // The name, the date and the absence of the text for no backups must hold together. A row caught
  // halfway through an update therefore does not satisfy the wait.
  auto last_backup_shown = [&](const char *name, glong time) {
    kp::CharPtr date(kp_utils_get_date_string(time));
    return shown(label(printf_text(_("back_fi_dia001_last_backup_made"), name))) &&
           shown(label(date.get())) && !shown(label(_("back_fi_dia001_no_backups_made")));
  };
  auto none_shown = [&] { return shown(label(_("back_fi_dia001_no_backups_made"))); };
  EXPECT_TRUE(none_shown());

  engine_backup("Weekly", 1000);
  EXPECT_TRUE(wait_until([&] { return last_backup_shown("Weekly", 1000); }));

  // A record of a backup that no card holds gives way to the newest one held.
  engine_backup("Older", 500);
  // Overwrites the record with a backup that is on no card. The window must then choose by time
  // and not by order of creation: "Weekly" at 1000 wins over "Older" at 500, which was made after
  // it.
  ASSERT_TRUE(kp_utils_set_last_backup("Elsewhere", "card", 2000));
  EXPECT_TRUE(wait_until([&] { return last_backup_shown("Weekly", 1000); }));

  cli({"backup", "nightly", "--categories", "other"});
  ASSERT_TRUE(wait_until([&] { return has_row("nightly"); }));
  // The command line dates its backups itself, so the expected time is read back from the record
  // instead of being fixed here. It is read again after the second "nightly" for the same reason.
  glong made = 0;
  ASSERT_TRUE(kp_utils_get_last_backup(nullptr, nullptr, &made));
  EXPECT_TRUE(wait_until([&] { return last_backup_shown("nightly", made); }));

  cli({"delete", "nightly"});
  EXPECT_TRUE(wait_until([&] { return last_backup_shown("Weekly", 1000); }));

  cli({"backup", "nightly", "--categories", "other"});
  ASSERT_TRUE(kp_utils_get_last_backup(nullptr, nullptr, &made));
  ASSERT_TRUE(wait_until([&] { return last_backup_shown("nightly", made); }));
  // A second view of the card's file system brings it back after it went.
  std::string keep = scratch_dir("keep");
  // A tmpfs loses its files with its last mount. The bind mount has to exist before the card is
  // unmounted, or there would be nothing to put back.
  ASSERT_EQ(mount(card_.c_str(), keep.c_str(), nullptr, MS_BIND, nullptr), 0);
  unmount(card_);
  EXPECT_TRUE(wait_until(none_shown));
  ASSERT_EQ(mount(keep.c_str(), card_.c_str(), nullptr, MS_BIND, nullptr), 0);
  EXPECT_TRUE(wait_until([&] { return last_backup_shown("nightly", made); }));
}

TEST_F(MainWindowTest, ContentsNameTheCategoriesWithTheApplicationListLast)
{
  std::string card = insert_card();
  // Combining the flags yields an integer, hence the conversion. The flags are given in an order
  // unlike the expected text, in which the applications come after "other".
  write_file(card + "/backups/all/backup.metadata",
             metadata(1000, KpCategory(KP_CATEGORY_APPLICATIONS | KP_CATEGORY_OTHER |
                                       KP_CATEGORY_SETTINGS | KP_CATEGORY_EMAILS)));
  open();
  // With a single backup on the card the window selects it on opening, so the contents can be read
  // without a call to select.
  ASSERT_EQ(selected(), "all");
  EXPECT_EQ(contents(), content_prefix() + kp_category_to_string(KP_CATEGORY_EMAILS) + ", " +
                            kp_category_to_string(KP_CATEGORY_SETTINGS) + ", " +
                            kp_category_to_string(KP_CATEGORY_OTHER) + ", " +
                            kp_category_to_string(KP_CATEGORY_APPLICATIONS));
}

TEST_F(MainWindowTest, SelectionIsKeptAcrossRefreshesUntilItsBackupGoes)
{
  insert_card();
  open();
  engine_backup("one", 1000);
  engine_backup("two", 2000);
  select("one");

  // Another program adds a backup: the list is rebuilt around the selection.
  cli({"backup", "three", "--categories", "other"});
  // The new row may land above the selected one and move it down, so the selection is compared by
  // name and not by position.
  ASSERT_TRUE(wait_until([&] { return has_row("three"); }));
  EXPECT_EQ(selected(), "one");

  // Another program deletes the selected one: the first row takes over.
  cli({"delete", "one"});
  ASSERT_TRUE(wait_until([&] { return !has_row("one"); }));
  // The order depends on the time the command line gave "three", so the first row is asked for
  // instead of being named.
  EXPECT_EQ(selected(), names().front());
  EXPECT_TRUE(usable(button("back_bd_delete")));
}

TEST_F(MainWindowTest, LongNamesAreCutAndTheWindowFitsTheScreen)
{
  insert_card();
  open();
  // W is among the widest letters, so 120 of them ask for far more room than the list has.
  std::string name(120, 'W');
  engine_backup(name, 1000);
  flush();
  GtkRequisition requisition;
  // The request tells what the window wants and the allocation what it got. Both are checked,
  // since a window can be given less than it needs and clip its contents.
  gtk_widget_size_request(window_, &requisition);
  EXPECT_LE(requisition.width, kScreenWidth);
  EXPECT_LE(requisition.height, kScreenHeight);
  EXPECT_LE(window_->allocation.width, kScreenWidth);
  EXPECT_LE(window_->allocation.height, kScreenHeight);
  // Every button stays on the screen.
  for (const char *id : {"back_bd_backup", "back_bd_restore", "back_bd_delete"}) {
    GtkWidget *b = button(id);
    gint x = 0, y = 0;
    // A GtkButton has no window of its own: b->window is its parent's, and the allocation is
    // relative to that. An origin of 0, an x of 600 and a width of 200 put the right edge at 800.
    gdk_window_get_origin(b->window, &x, &y);
    EXPECT_LE(x + b->allocation.x + b->allocation.width, kScreenWidth) << id;
  }
}

// The list's rows, the buttons and the menu's items are a finger high.
TEST_F(MainWindowTest, RowsButtonsAndMenuItemsAreFingerSized)
{
  insert_card();
  open();
  engine_backup("first", 1000);
  engine_backup("second", 2000, "secret");
  flush();
  EXPECT_EQ(too_small_for_a_finger(window_), std::vector<std::string>{});
  GList *columns = gtk_tree_view_get_columns(view());
  // Two rows for the two backups made above, one of them with a lock, so that the picture's effect
  // on the row's height is covered too.
  for (int row = 0; row < 2; row++) {
    GtkTreePath *path = gtk_tree_path_new_from_indices(row, -1);
    for (GList *l = columns; l != nullptr; l = l->next) {
      GdkRectangle cell;
      // The cell area leaves out the space around the cell, so the row itself is at least as high
      // as the value checked.
      gtk_tree_view_get_cell_area(view(), path, GTK_TREE_VIEW_COLUMN(l->data), &cell);
      EXPECT_GE(cell.height, 48) << "row " << row;
    }
    gtk_tree_path_free(path);
  }
  // Frees the list alone; the columns belong to the view.
  g_list_free(columns);
  open_menu();
  GtkWidget *menu = GTK_WIDGET(keltor_window_get_menu(KELTOR_WINDOW(window_)));
  EXPECT_EQ(too_small_for_a_finger(menu), std::vector<std::string>{});
  // The submenu is reached as the parent of one of its items. Both menus are measured after
  // open_menu has put them on the screen.
  GtkWidget *submenu = gtk_widget_get_parent(menu_item("back_me_backup_check"));
  EXPECT_EQ(too_small_for_a_finger(submenu), std::vector<std::string>{});
}

/* ---- Delete -------------------------------------------------------------- */

struct DeleteCase {
  const char *what;
  // Also the order in which they are made, with falling times.
  std::vector<std::string> backups;  // newest first
  std::string deleted;
  std::string selected_after;  // "" for none
};

void PrintTo(const DeleteCase &c, std::ostream *os) { *os << c.what; }

class MainWindowDeleteTest : public MainWindowTest,
                             public testing::WithParamInterface<DeleteCase> {};

TEST_P(MainWindowDeleteTest, RemovesTheBackupAndItsRow)
{
  const DeleteCase &c = GetParam();
  insert_card();
  open();
  // Each backup is one second older than the one before: a = 10000, b = 9999, c = 9998. The rows
  // therefore stand in the order of the case's list.
  glong time = 10000;
  for (const std::string &name : c.backups)
    engine_backup(name, time--);
  select(c.deleted);

  // The click opens a question that runs its own main loop, so the answer is laid down in the
  // script before anything is clicked.
  Script script;
  script.then("Delete", [this] { return button("back_bd_delete"); }, click)
      .then("the question",
            running_dialog_with_text(printf_text(_("back_fi_delete_backup"), c.deleted.c_str())),
            [](GtkWidget *note) { click(find_button(note, _("back_bd_delete_backup_ok"))); });
  ASSERT_TRUE(script.wait()) << script.failure();
  // The script is done once the answer is given, but the dialog may still be unwinding. The state
  // is read after no dialog is running.
  ASSERT_TRUE(wait_until([] { return find_window(in_run) == nullptr; }));

  EXPECT_FALSE(g_file_test((card_ + "/backups/" + c.deleted).c_str(), G_FILE_TEST_EXISTS));
  EXPECT_FALSE(has_row(c.deleted));
  // The row that moves into the gap is selected: deleting "a" of a, b, c gives "b". At the bottom
  // there is none, so deleting "c" falls back to "b", and deleting the only row leaves no
  // selection and disables both buttons.
  EXPECT_EQ(selected(), c.selected_after);
  EXPECT_EQ(usable(button("back_bd_delete")), !c.selected_after.empty());
  EXPECT_EQ(usable(button("back_bd_restore")), !c.selected_after.empty());
  if (c.selected_after.empty()) {
    EXPECT_EQ(contents(), content_prefix());
  }
  // The card's own report of the change leaves the list as it is.
  ASSERT_TRUE(wait_until([&] { return !shown(find_widget(window_, GTK_TYPE_SCROLLED_WINDOW)) ||
                                      rows().size() == c.backups.size() - 1; }));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MainWindowDeleteTest,
    testing::Values(DeleteCase{"TheFirstOfThree", {"a", "b", "c"}, "a", "b"},
                    DeleteCase{"TheBottomRow", {"a", "b", "c"}, "c", "b"},
                    DeleteCase{"TheOnlyRow", {"a"}, "a", ""}),
    [](const testing::TestParamInfo<DeleteCase> &info) { return std::string(info.param.what); });

TEST_F(MainWindowTest, RemovingTheCardClosesTheDeleteQuestionWithoutDeleting)
{
  insert_card();
  open();
  engine_backup("kept", 1000);
  // A second view of the card's file system outlives the card's mount point.
  std::string keep = scratch_dir("keep");
  // Bound before the card goes, because the path under card_ no longer leads to the files
  // afterwards; the final check looks through this mount.
  ASSERT_EQ(mount(card_.c_str(), keep.c_str(), nullptr, MS_BIND, nullptr), 0);

  Script script;
  // The second step does not answer the question. It takes the card out, so the dialog has to
  // close by itself for the wait below to end.
  script.then("Delete", [this] { return button("back_bd_delete"); }, click)
      .then("the question",
            running_dialog_with_text(printf_text(_("back_fi_delete_backup"), "kept")),
            [this](GtkWidget *) { unmount(card_); });
  ASSERT_TRUE(script.wait()) << script.failure();
  ASSERT_TRUE(wait_until([] { return find_window(in_run) == nullptr; }));
  EXPECT_TRUE(g_file_test((keep + "/backups/kept/backup.metadata").c_str(), G_FILE_TEST_EXISTS));
  EXPECT_TRUE(shown(label(" ")));
}

/* ---- while a flow runs ---------------------------------------------------- */

TEST_F(MainWindowTest, WhileAFlowRunsTheListFollowsTheCardAndTheWindowNeitherClosesNorHibernates)
{
  insert_card();
  open();
  KeltorProgram *program = keltor_program_get_instance();
  // In front, the application is not stopped; behind another program's
  // window, it may be.
  gtk_window_present(GTK_WINDOW(window_));
  ASSERT_TRUE(wait_until([&] { return keltor_program_get_is_topmost(program); }));
  EXPECT_FALSE(keltor_program_get_can_hibernate(program));
  // A window outside the program's own set; presenting it makes the program no longer topmost.
  GtkWidget *other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(other);
  gtk_window_present(GTK_WINDOW(other));
  ASSERT_TRUE(wait_until([&] { return !keltor_program_get_is_topmost(program); }));
  EXPECT_TRUE(keltor_program_get_can_hibernate(program));

  // Set inside the dialog and checked after the flow, so it also stays false if the dialog never
  // appears.
  bool busy_forbade = false;
  Script script;
  script.then("Backup", [this] { return button("back_bd_backup"); }, click)
      .on_dialog(_("back_ti_dia002_title"),
                 [&](GtkWidget *dialog) {
                   busy_forbade = !keltor_program_get_can_hibernate(program);
                   // The flow comes back to the window: closing it waits.
                   GdkEvent *close = gdk_event_new(GDK_DELETE);
                   // gdk_event_free drops a reference to the event's window, so the event needs
                   // one of its own; without it the real window would lose one too many.
                   close->any.window = GDK_WINDOW(g_object_ref(window_->window));
                   // Delivers the close request at once, as if it came from the window manager, so
                   // the window's visibility can be checked right after it.
                   gtk_main_do_event(close);
                   gdk_event_free(close);
                   EXPECT_TRUE(gtk_widget_get_visible(window_));
                   cli({"backup", "meanwhile", "--categories", "other"});
                   // Runs the main loop inside the dialog's handler. The list must pick up the
                   // other program's backup while the flow is still waiting.
                   EXPECT_TRUE(wait_until([&] { return has_row("meanwhile"); }));
                   EXPECT_EQ(selected(), "meanwhile");
                   // Cancelling ends the flow before it makes a backup of its own.
                   respond(dialog, GTK_RESPONSE_CANCEL);
                 });
  ASSERT_TRUE(script.wait()) << script.failure();
  ASSERT_TRUE(wait_until([] { return find_window(in_run) == nullptr; }));
  EXPECT_TRUE(busy_forbade);
  EXPECT_TRUE(gtk_widget_get_visible(window_));
  // The flow's dialog may have brought the program to the front, so the other window is presented
  // again. Hibernation is then allowed because the flow is over.
  gtk_window_present(GTK_WINDOW(other));
  ASSERT_TRUE(wait_until([&] { return !keltor_program_get_is_topmost(program); }));
  EXPECT_TRUE(keltor_program_get_can_hibernate(program));
}

/* ---- keys, start-up mode and the end -------------------------------------- */

TEST_F(MainWindowTest, F6TogglesFullScreenAndCtrlQEndsTheMainLoop)
{
  open();
  ASSERT_TRUE(press_key(window_, GDK_F6));
  EXPECT_TRUE(kp_main_window_is_fullscreen(mw_));
  ASSERT_TRUE(press_key(window_, GDK_F6));
  EXPECT_FALSE(kp_main_window_is_fullscreen(mw_));

  // The key is sent from an idle callback so that it arrives once gtk_main is running; before that
  // there would be no loop to end.
  g_idle_add(+[](gpointer window) -> gboolean {
    press_key(GTK_WIDGET(window), GDK_q, GDK_CONTROL_MASK);
    return G_SOURCE_REMOVE;
  }, window_);
  // Turns a key without effect into a failure after 30 seconds instead of a test that hangs.
  guint guard = g_timeout_add_seconds(30, +[](gpointer) -> gboolean {
    ADD_FAILURE() << "Ctrl+Q did not end the main loop";
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  // The guard is still pending after a normal end. Left in place, it could fire in a later main
  // loop and report a false failure.
  g_source_remove(guard);
  // Quitting leaves the window to main's shutdown.
  EXPECT_TRUE(GTK_IS_WINDOW(window_));
}

TEST_F(MainWindowTest, DestroyingTheWindowEndsTheMainLoopAndReleasesTheBackend)
{
  open();
  auto *backend = G_OBJECT(kp_main_window_get_backend(mw_));
  bool released = false;
  // A weak reference reports the backend's end without keeping it alive. The flag is read straight
  // after gtk_main returns, so the release must have happened by then.
  g_object_weak_ref(backend, +[](gpointer released, GObject *) { *static_cast<bool *>(released) = true; },
                    &released);
  g_idle_add(+[](gpointer window) -> gboolean {
    gtk_widget_destroy(GTK_WIDGET(window));
    return G_SOURCE_REMOVE;
  }, window_);
  gtk_main();
  EXPECT_TRUE(released);
  // The cards go on without the window.
  insert_card();
  // Runs the main loop while the manager takes in the new card. A handler still connected for the
  // destroyed window would be called here.
  wait_until([] { return kp_target_manager_get_targets(kp_target_manager_get()) != nullptr; });
}

TEST_F(MainWindowTest, StartUpModeOffersTheBackupsInADialogThatEscapeEnds)
{
  insert_card();
  // engine_backup needs an open window, so the backup that the offer is to find comes from the
  // command line.
  cli({"backup", "found", "--categories", "other"});
  // Created before open, because the offer appears and has to be answered inside that call.
  Script offer;
  offer.then("the offer",
             running_dialog_with_text(
                 kp_i18n_dngettext(nullptr, "startup_ia_backup_found",
                                   "startup_ia_backup_found_plural", 1)),
             [](GtkWidget *note) { respond(note, GTK_RESPONSE_OK); });
  open(TRUE);
  ASSERT_TRUE(offer.done()) << offer.failure();

  EXPECT_EQ(text_of(window_), _("back_ti_dia004_restore_selection"));
  EXPECT_TRUE(kept_above(window_));
  gint width = 0, height = 0;
  gtk_window_get_default_size(GTK_WINDOW(window_), &width, &height);
  EXPECT_EQ(width, 580);
  EXPECT_EQ(height, 330);
  EXPECT_EQ(selected(), "found");
  EXPECT_TRUE(usable(find_button(window_, _("back_bd_dia004_ok"))));
  EXPECT_TRUE(usable(find_button(window_, _("back_bd_dia004_cancel"))));
  EXPECT_EQ(contents(), content_prefix() + kp_category_to_string(KP_CATEGORY_OTHER));

  // F6 is not the dialog's; Escape ends the program.
  ASSERT_TRUE(press_key(window_, GDK_F6));
  EXPECT_FALSE(kp_main_window_is_fullscreen(mw_));
  // Sent from an idle callback for the same reason as Ctrl+Q in the test of the keys, and with the
  // same kind of guard.
  g_idle_add(+[](gpointer window) -> gboolean {
    press_key(GTK_WIDGET(window), GDK_Escape);
    return G_SOURCE_REMOVE;
  }, window_);
  guint guard = g_timeout_add_seconds(30, +[](gpointer) -> gboolean {
    ADD_FAILURE() << "Escape did not end the main loop";
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  g_source_remove(guard);
}

TEST_F(MainWindowTest, ADeclinedStartUpOfferGivesNoWindow)
{
  insert_card();
  cli({"backup", "found", "--categories", "other"});
  Script offer;
  offer.then("the offer", running_dialog_with_text(kp_i18n_dngettext(
                              nullptr, "startup_ia_backup_found", "startup_ia_backup_found_plural", 1)),
             [](GtkWidget *note) { respond(note, GTK_RESPONSE_CANCEL); });
  // Repeats the first two steps of open, which cannot be used here because it demands a window.
  kp_config_init(nullptr);
  kp_backup_locations_init(nullptr);
  EXPECT_EQ(kp_main_window_get(TRUE), nullptr);
  // Shows that the missing window follows from the declined offer and not from an offer that was
  // never made.
  EXPECT_TRUE(offer.done()) << offer.failure();
}

/* ---- what a screen reader announces --------------------------------------- */

TEST_F(MainWindowTest, EveryControlHasANameAndTheListIsATableOfNameDateAndSize)
{
  insert_card();
  open();
  engine_backup("shown", 1000, "secret");
  for (const char *id : {"back_bd_backup", "back_bd_restore", "back_bd_delete"})
    EXPECT_EQ(accessible_name(button(id)), _(id));
  for (const char *id : {"back_me_backup", "back_me_backup_create_new_backup",
                         "back_me_backup_restore", "back_me_backup_check",
                         "back_me_backup_delete", "back_me_help", "back_me_close"})
    EXPECT_NE(menu_item(id), nullptr) << id;

  AtkObject *table = gtk_widget_get_accessible(GTK_WIDGET(view()));
  ASSERT_TRUE(ATK_IS_TABLE(table));
  ASSERT_EQ(atk_table_get_n_rows(ATK_TABLE(table)), 1);
  std::vector<std::string> cells;
  // Columns without an accessible name are skipped. The backup has a password, so its lock is
  // present, and the comparison below shows that it adds no text to the three cells.
  for (int column = 0; column < atk_table_get_n_columns(ATK_TABLE(table)); column++) {
    // The table returns a new reference, and the name belongs to the cell. It is copied into the
    // vector before the cell is released.
    AtkObject *cell = atk_table_ref_at(ATK_TABLE(table), 0, column);
    const char *name = cell != nullptr ? atk_object_get_name(cell) : nullptr;
    if (name != nullptr && *name != '\0')
      cells.emplace_back(name);
    if (cell != nullptr)
      g_object_unref(cell);
  }
  Row row = rows().front();
  EXPECT_EQ(cells, (std::vector<std::string>{row.name, row.date, row.size}));
}

}  // namespace

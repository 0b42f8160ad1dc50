// The locations table read from real location files: a configuration
// directory and an install home in the throw-away home, and the files that
// ship with the program.
// test-modules: kp-config
#include <fcntl.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kp-backup-locations.h"
#include "kp-config.h"
#include "kp-holders.h"
#include "kp-test-glib-log.h"
#include "kp-test.h"

namespace {

using kp::test::GLibLogCapture;

// The ull suffix makes the product 64 bits wide, so 5 * kGiB keeps its value of 5368709120, which
// no longer fits in 32 bits.
constexpr guint64 kGiB = 1024ull * 1024 * 1024;

// Takes ownership of the list and of its strings. The text is copied before both are freed, so the
// caller must not touch the list afterwards. A null list, GLib's empty list, gives an empty
// vector.
std::vector<std::string> take_strings(GList *list)
{
  std::vector<std::string> out;
  for (GList *l = list; l != nullptr; l = l->next)
    out.emplace_back(static_cast<const char *>(l->data));
  g_list_free_full(list, g_free);
  return out;
}

// The path must be absolute: g_filename_to_uri returns null for a relative one, and a std::string
// cannot be built from null.
std::string uri_of(const std::string &path)
{
  kp::CharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  return uri.get();
}

// The elements go in without escaping, so a test can pass well-formed or deliberately wrong markup
// and only that part of the file varies.
std::string location_file(const std::string &elements)
{
  return "<?xml version=\"1.0\"?>\n<backup-configuration>\n  <locations>\n" + elements +
         "  </locations>\n</backup-configuration>\n";
}

// Tests write their files first and call init() afterwards. A table that already exists is kept,
// so files written later are not seen until the table is shut down and built again.
class Locations : public testing::Test {
 protected:
  void SetUp() override
  {
    config_ = kp::test::scratch_dir("config");
    install_ = kp::test::scratch_dir("install");
    // Set again for each test because the environment outlives the fixture and one test unsets the
    // variable. third_party_file() writes below this same directory.
    g_setenv("INSTALLHOME", install_.c_str(), TRUE);
    home_ = kp::test::home();
  }
  void TearDown() override
  {
    // Both modules keep state outside the fixture, so a table left here would make the next test's
    // init a refused second one. This also runs after tests that have shut the table down
    // themselves.
    kp_backup_locations_shutdown();
    kp_config_shutdown();
  }

  // The name may contain a slash, which puts the file into a subdirectory of the applications
  // directory.
  void system_file(const std::string &name, const std::string &content)
  {
    kp::test::write_file(config_ + "/applications/" + name, content);
  }
  void third_party_file(const std::string &name, const std::string &content)
  {
    kp::test::write_file(install_ + "/etc/vesk-backup/applications/" + name, content);
  }
  // Reads config_ at the time of the call, so a test can point it elsewhere first. The result is
  // the module's shared table, which becomes invalid at shutdown.
  KpBackupLocations *init()
  {
    kp_backup_locations_init(config_.c_str());
    return kp_backup_locations_get();
  }
  // Asks whichever table is current, so it must run between an init and the shutdown. FALSE
  // selects the locations to back up, and the same call with TRUE selects the exclusions.
  std::vector<std::string> locations(KpCategory set = KP_CATEGORY_ALL)
  {
    return take_strings(kp_backup_locations_get_uris(kp_backup_locations_get(), set, FALSE));
  }
  // Unlike locations, exclusions come back as plain path patterns and not as URIs, so tests
  // compare them with unescaped text.
  std::vector<std::string> exclusions(KpCategory set = KP_CATEGORY_ALL)
  {
    return take_strings(kp_backup_locations_get_uris(kp_backup_locations_get(), set, TRUE));
  }

  std::string config_, install_, home_;
};

TEST_F(Locations, LocationsByCategoryAsSortedUris)
{
  system_file("a.conf", location_file(
                            "    <location type=\"dir\">$HOME/other/</location>\n"
                            "    <location type=\"file\" category=\"emails\">/var/mail box</location>\n"
                            "    <location type=\"dir\" category=\"emails\">/srv/mail/ü</location>\n"
                            "    <exclusion type=\"file\" category=\"emails\">/srv/mail/ü/x?.tmp</exclusion>\n"
                            "    <!-- a comment -->\n    <something type=\"dir\">/ignored</something>\n"));
  GLibLogCapture log;
  ASSERT_NE(init(), nullptr);
  EXPECT_EQ(log.size(), 0u);
  // An element without a category counts as other. $HOME is replaced by the home directory and the
  // trailing slash is dropped, so $HOME/other/ becomes the URI of home_ + "/other".
  EXPECT_EQ(locations(KP_CATEGORY_OTHER), std::vector<std::string>{uri_of(home_ + "/other")});
  // The order is that of the sorted URIs, not of the file, which names /var first. The ü becomes
  // its two UTF-8 bytes, %C3%BC, and the space becomes %20.
  EXPECT_EQ(locations(KP_CATEGORY_EMAILS),
            (std::vector<std::string>{"file:///srv/mail/%C3%BC", "file:///var/mail%20box"}));
  EXPECT_EQ(locations(KP_CATEGORY_EMAILS | KP_CATEGORY_OTHER).size(), 3u);
  // The wildcard and the ü stay as written, since escaping would turn the ? into %3F and it would
  // no longer work as a pattern.
  EXPECT_EQ(exclusions(KP_CATEGORY_EMAILS), std::vector<std::string>{"/srv/mail/ü/x?.tmp"});
  EXPECT_TRUE(exclusions(KP_CATEGORY_OTHER).empty());
  EXPECT_TRUE(locations(KP_CATEGORY_MEDIA | KP_CATEGORY_SETTINGS).empty());
  // An element of an unknown name adds nothing, and the empty log above shows that it is passed
  // over without a warning.
  EXPECT_FALSE(kp_backup_locations_is_included(kp_backup_locations_get(), "/ignored"));
}

TEST_F(Locations, SystemEntryWinsOverDuplicateWithOneMessage)
{
  std::string path = home_ + "/shared";
  system_file("sys.conf", location_file("<location type=\"dir\" category=\"contacts\">" + path +
                                        "</location>"));
  third_party_file("app.conf", location_file("<location type=\"dir\" category=\"media\">" +
                                             path + "</location>"));
  GLibLogCapture log;
  init();
  // The path must appear exactly once here, and the total of one below rules out a second message
  // of another kind.
  EXPECT_EQ(log.count(G_LOG_LEVEL_WARNING, "Got duplicate path in configuration:\n" + path), 1);
  EXPECT_EQ(log.size(), 1u);
  EXPECT_EQ(locations(KP_CATEGORY_CONTACTS), std::vector<std::string>{uri_of(path)});
  // The losing entry is dropped whole: its category is not merged into the one that stays, so
  // media has no location at all.
  EXPECT_TRUE(locations(KP_CATEGORY_MEDIA).empty());
}

TEST_F(Locations, ThirdPartyFilesMayNameOnlyHomeAndInstallHome)
{
  // The first entry has blanks around its path, which are trimmed. The fourth starts with the same
  // characters as the home directory but lies beside it, and the fifth leaves the home through its
  // .. steps, so a plain comparison of prefixes would let both in.
  third_party_file("app.conf",
                   location_file("<location type=\"dir\"> $HOME/.config/x/ </location>\n"
                                 "<location type=\"dir\">" + install_ + "/app</location>\n"
                                 "<location type=\"dir\">/etc/x</location>\n"
                                 "<location type=\"dir\">" + home_ + "2/x</location>\n"
                                 "<location type=\"dir\">$HOME/../../etc</location>\n"
                                 "<exclusion type=\"dir\">/etc/x/y</exclusion>\n"));
  GLibLogCapture log;
  init();
  const std::string message = "Third-party applications must not have system paths listed:\n ";
  // Two entries match this text: the location /etc/x and the exclusion /etc/x/y, whose message
  // begins the same way. Exclusions are therefore held to the same rule as locations.
  EXPECT_EQ(log.count(G_LOG_LEVEL_WARNING, message + "/etc/x"), 2);
  EXPECT_EQ(log.count(G_LOG_LEVEL_WARNING, message + home_ + "2/x"), 1);
  // The message shows the path with $HOME replaced but the .. steps still in it.
  EXPECT_EQ(log.count(G_LOG_LEVEL_WARNING, message + home_ + "/../../etc"), 1);
  EXPECT_EQ(locations(), (std::vector<std::string>{uri_of(home_ + "/.config/x"),
                                                   uri_of(install_ + "/app")}));
  EXPECT_TRUE(exclusions().empty());

  // The system's own files may name any absolute path.
  kp_backup_locations_shutdown();
  // The third-party file is still in place, so its two accepted locations are read again and
  // /etc/x from the system file makes three.
  system_file("sys.conf", location_file("<location type=\"dir\">/etc/x</location>"));
  init();
  EXPECT_EQ(locations().size(), 3u);
}

// Each case puts one element into an otherwise valid file, so the warning can only come from that
// element.
TEST_F(Locations, BadElementsAreSkippedWithTheirWarning)
{
  struct Case {
    std::string element;
    const char *warning;
    // Whether /a counts as included afterwards. This is also true for an exclusion, because the
    // question covers every entry of the table and not only locations.
    bool kept;
  };
  // Keywords are matched exactly, so "Emails" and an empty category are both refused instead of
  // falling back to other. The last two cases differ in one point: an exclusion with a valid auto
  // value is kept and only warned about, while an unreadable value drops it.
  const std::vector<Case> cases = {
      {"<location category=\"media\">/a</location>", "No type in locations config.", false},
      {"<location type=\"dir\" category=\"Emails\">/a</location>",
       "Invalid property category in locations config.", false},
      {"<location type=\"dir\" category=\"\">/a</location>",
       "Invalid property category in locations config.", false},
      {"<location type=\"dir\" auto=\"yes\">/a</location>",
       "Invalid property auto in locations config.", false},
      {"<location type=\"dir\">relative/a</location>", "Path must be absolute.", false},
      {"<location type=\"dir\">$HOME</location>", "Path after $HOME must be absolute.", false},
      {"<location type=\"dir\">$HOMEx/a</location>", "Path after $HOME must be absolute.", false},
      {"<location type=\"dir\"></location>", "Path must be absolute.", false},
      {"<location type=\"dir\">/</location>", "Path is not absolute: ", false},
      {"<exclusion type=\"dir\" auto=\"false\">/a</exclusion>",
       "Invalid property auto in locations config for exclusion.", true},
      {"<exclusion type=\"dir\" auto=\"maybe\">/a</exclusion>",
       "Invalid property auto in locations config for exclusion.", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.element);
    // The same name is used in each round, so the new content replaces the last one and earlier
    // elements do not add their own warnings.
    system_file("bad.conf", location_file(c.element));
    // A new capture for each case starts from zero, which lets the count below be exactly 1.
    GLibLogCapture log;
    ASSERT_NE(init(), nullptr);
    EXPECT_EQ(log.count(G_LOG_LEVEL_WARNING, c.warning), 1);
    EXPECT_EQ(kp_backup_locations_is_included(kp_backup_locations_get(), "/a"), c.kept);
    // Without this the next init would keep the present table, and the next element would not be
    // read.
    kp_backup_locations_shutdown();
  }
}

TEST_F(Locations, BadFilesAndDirectoriesAreSkippedSilently)
{
  // Each unusable file below names a path of its own, so one that was accepted by mistake would
  // show up by name in the list of locations.
  const std::string good = location_file("<location type=\"file\">/good</location>");
  system_file("malformed.conf", "<backup-configuration><locations><location type=\"dir\">/m");
  system_file("root.conf", "<configuration><locations><location type=\"dir\">/r</location>"
                           "</locations></configuration>");
  system_file("empty.conf", "");
  // The length is given because the string starts with a zero byte; without it the std::string
  // would be empty and repeat the case above.
  system_file("binary.conf", std::string("\0\xff\xfe<", 4));
  // Only the first locations element of a file counts. It is empty here, so /second in the next
  // one is not read.
  system_file("second.conf", "<backup-configuration><locations/><locations>"
                             "<location type=\"dir\">/second</location></locations>"
                             "</backup-configuration>");
  // The locations element must be a direct child of the root, and one level deeper is not
  // searched.
  system_file("nested.conf", "<backup-configuration><x><locations>"
                             "<location type=\"dir\">/nested</location></locations></x>"
                             "</backup-configuration>");
  system_file("other.txt", location_file("<location type=\"dir\">/txt</location>"));
  // Creates a directory whose name ends in .conf. It is neither read as a file nor entered,
  // although the file inside it is valid.
  system_file("dir.conf/inner.conf", good);
  kp::test::write_file(config_ + "/elsewhere/linked.conf",
                       location_file("<location type=\"dir\">/linked</location>"));
  // The link's target is a valid file with a matching name, so it is the link itself that keeps
  // /linked out of the table.
  ASSERT_EQ(symlink((config_ + "/elsewhere/linked.conf").c_str(),
                    (config_ + "/applications/linked.conf").c_str()),
            0);
  system_file("good.conf", good);
  // The applications' directory is a file here, so it cannot be listed.
  kp::test::write_file(install_ + "/etc/vesk-backup/applications", "not a directory");

  GLibLogCapture log;
  KpBackupLocations *table = init();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(log.size(), 0u);
  // Of all the entries above only good.conf gives a location, which also shows that the bad files
  // do not stop the reading of the others.
  EXPECT_EQ(locations(), std::vector<std::string>{"file:///good"});
  kp_backup_locations_shutdown();

  // No configuration directory at all is an empty table.
  config_ = config_ + "/missing";
  // With the variable gone as well, neither source of files is left for the next init.
  g_unsetenv("INSTALLHOME");
  ASSERT_NE(init(), nullptr);
  EXPECT_TRUE(locations().empty());
  EXPECT_EQ(log.size(), 0u);
}

TEST_F(Locations, RelativeConfigDirectoryIsRefused)
{
  GLibLogCapture log;
  kp_backup_locations_init("etc/vesk-backup");
  // The critical message quotes the condition that failed, so the test depends on how the check is
  // written.
  EXPECT_TRUE(log.has_critical("dir[0] == '/'"));
  // The refusal still leaves a table behind, an empty one, so callers that ask for it do not get
  // null.
  ASSERT_NE(kp_backup_locations_get(), nullptr);
  EXPECT_TRUE(locations().empty());
}

TEST_F(Locations, InitTwiceKeepsTheTable)
{
  system_file("a.conf", location_file("<location type=\"dir\">/first</location>"));
  KpBackupLocations *table = init();
  // Written after the table was built. If the second init read the files again, /second would
  // appear below.
  system_file("b.conf", location_file("<location type=\"dir\">/second</location>"));
  GLibLogCapture log;
  EXPECT_EQ(init(), table);
  EXPECT_TRUE(log.has_warning("Locations already inited."));
  // The empty init follows the same rule: it reports FALSE and leaves the existing entries alone.
  EXPECT_FALSE(_kp_backup_locations_init_empty());
  EXPECT_EQ(locations(), std::vector<std::string>{"file:///first"});
  kp_backup_locations_shutdown();
  EXPECT_EQ(kp_backup_locations_get(), nullptr);
  // Shutting down without a table must do nothing, which TearDown relies on.
  kp_backup_locations_shutdown();
}

// One entry for the table, with its members in the order of the arguments to
// _kp_backup_locations_add_location, so a row of a test reads like a call.
struct Spec {
  const char *path;
  KpCategory category;
  bool is_dir, is_auto, is_exclusion;
};

// Fills a table without any files. No table may exist when it is called, so a test that uses it in
// a loop has to shut down after each round. The checks are EXPECT because an ASSERT needs a
// function that returns void.
KpBackupLocations *table_of(const std::vector<Spec> &entries)
{
  EXPECT_TRUE(_kp_backup_locations_init_empty());
  KpBackupLocations *table = kp_backup_locations_get();
  for (const Spec &e : entries)
    EXPECT_TRUE(_kp_backup_locations_add_location(table, e.path, e.category, e.is_dir, e.is_auto,
                                                  e.is_exclusion));
  // Runs once after all entries are in, because whether an entry is redundant depends on its
  // ancestors, which may be added later.
  _kp_backup_locations_remove_redundancies(table);
  return table;
}

// Each case gives the entries that go in and the two lists that remain.
TEST_F(Locations, RedundancyRemoval)
{
  struct Case {
    const char *what;
    std::vector<Spec> entries;
    std::vector<std::string> locations, exclusions;
  };
  const KpCategory O = KP_CATEGORY_OTHER, D = KP_CATEGORY_DOCUMENTS;
  const std::vector<Case> cases = {
      {"a location below a location of another category goes",
       {{"/a", O, true, false, false}, {"/a/b", D, true, false, false}},
       {"file:///a"}, {}},
      {"an exclusion below a location stays",
       {{"/a", O, true, false, false}, {"/a/b", O, true, false, true}},
       {"file:///a"}, {"/a/b/*"}},
      {"an exclusion below an exclusion goes",
       {{"/a", O, true, false, false}, {"/a/b", O, true, false, true},
        {"/a/b/c", O, true, false, true}},
       {"file:///a"}, {"/a/b/*"}},
      {"a location below an exclusion below a location goes",
       {{"/a", O, true, false, false}, {"/a/b", O, true, false, true},
        {"/a/b/c", O, true, false, false}},
       {"file:///a"}, {"/a/b/*"}},
      {"a location below an exclusion alone stays",
       {{"/a/b", O, true, false, true}, {"/a/b/c", O, true, false, false}},
       {"file:///a/b/c"}, {"/a/b/*"}},
      {"siblings with a common prefix stay",
       {{"/a/b", O, true, false, false}, {"/a/bc", O, true, false, false}},
       {"file:///a/b", "file:///a/bc"}, {}},
      {"a location two levels below goes",
       {{"/a", O, true, false, false}, {"/a/x/y/z", O, false, false, false}},
       {"file:///a"}, {}},
  };
  // Both lists are asked for all categories, so an entry that merely moved to another category
  // would still be seen.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    KpBackupLocations *table = table_of(c.entries);
    EXPECT_EQ(locations(), c.locations);
    EXPECT_EQ(exclusions(), c.exclusions);
    // Every entry still counts as included, through itself or its ancestor.
    for (const Spec &e : c.entries)
      EXPECT_TRUE(kp_backup_locations_is_included(table, e.path)) << e.path;
    kp_backup_locations_shutdown();
  }
}

// An automatic entry below a location is no longer listed for backup, but it must still say which
// files are restored without a question.
TEST_F(Locations, HiddenAutoEntriesAnswerOnlyTheAutoRestoreTest)
{
  // /a/b is hidden by the location /a, and /a/x/y by the exclusion /a/x under the same location.
  KpBackupLocations *table = table_of({{"/a", KP_CATEGORY_OTHER, true, false, false},
                                       {"/a/b", KP_CATEGORY_DOCUMENTS, true, true, false},
                                       {"/a/x", KP_CATEGORY_OTHER, true, false, true},
                                       {"/a/x/y", KP_CATEGORY_OTHER, true, true, false}});
  EXPECT_EQ(locations(), std::vector<std::string>{"file:///a"});
  // The hidden entry was the only one of its category. Its files are covered by /a, so they are
  // found under other.
  EXPECT_TRUE(locations(KP_CATEGORY_DOCUMENTS).empty());
  EXPECT_EQ(exclusions(), std::vector<std::string>{"/a/x/*"});
  EXPECT_TRUE(kp_backup_locations_is_auto_restore(table, "/a/b/c"));
  EXPECT_TRUE(kp_backup_locations_is_auto_restore(table, "/a/b"));
  // Repeated slashes count as one, so this is the same path as /a/b/c.
  EXPECT_TRUE(kp_backup_locations_is_auto_restore(table, "/a/b//c"));
  EXPECT_TRUE(kp_backup_locations_is_auto_restore(table, "/a/x/y/z"));
  // Paths are compared by whole components: /a/bc starts with the text /a/b but does not lie below
  // it.
  EXPECT_FALSE(kp_backup_locations_is_auto_restore(table, "/a/bc"));
  EXPECT_FALSE(kp_backup_locations_is_auto_restore(table, "/a"));
  EXPECT_FALSE(kp_backup_locations_is_auto_restore(table, "/a/c"));
  // The nearest entry above is the exclusion /a/x, which is not automatic; the automatic /a/x/y
  // beside it has no say.
  EXPECT_FALSE(kp_backup_locations_is_auto_restore(table, "/a/x/z"));
  EXPECT_TRUE(kp_backup_locations_is_included(table, "/a/anything"));
  EXPECT_FALSE(kp_backup_locations_is_included(table, "/ab"));
  EXPECT_FALSE(kp_backup_locations_is_included(table, "/"));
}

TEST_F(Locations, ExclusionPatterns)
{
  table_of({{"/a/cache", KP_CATEGORY_OTHER, true, false, true},
            {"/b/cache/*", KP_CATEGORY_OTHER, true, false, true},
            {"/c/tmp*", KP_CATEGORY_OTHER, true, false, true},
            {"/d/file*.log", KP_CATEGORY_OTHER, false, false, true}});
  EXPECT_EQ(exclusions(), (std::vector<std::string>{"/a/cache/*", "/b/cache/*", "/c/tmp*/*",
                                                    "/d/file*.log"}));
}

TEST_F(Locations, AddLocationChecks)
{
  ASSERT_TRUE(_kp_backup_locations_init_empty());
  KpBackupLocations *table = kp_backup_locations_get();
  GLibLogCapture log;
  EXPECT_FALSE(_kp_backup_locations_add_location(table, "a/b", KP_CATEGORY_OTHER, TRUE, FALSE,
                                                 FALSE));
  EXPECT_TRUE(log.has_warning("Path is not absolute: a/b"));
  EXPECT_TRUE(_kp_backup_locations_add_location(table, "/a", KP_CATEGORY_MEDIA, TRUE, FALSE,
                                                FALSE));
  // A duplicate is reported as success although nothing is added. It differs from the first entry
  // in every flag and in the category, so the two checks after the warning show that none of its
  // values were taken over.
  EXPECT_TRUE(_kp_backup_locations_add_location(table, "/a", KP_CATEGORY_OTHER, FALSE, TRUE,
                                                TRUE));
  EXPECT_TRUE(log.has_warning("Got duplicate path in configuration:\n/a"));
  EXPECT_EQ(locations(KP_CATEGORY_MEDIA), std::vector<std::string>{"file:///a"});
  EXPECT_FALSE(kp_backup_locations_is_auto_restore(table, "/a"));

  EXPECT_FALSE(_kp_backup_locations_add_location(nullptr, "/x", KP_CATEGORY_OTHER, TRUE, FALSE,
                                                 FALSE));
  EXPECT_FALSE(_kp_backup_locations_add_location(table, nullptr, KP_CATEGORY_OTHER, TRUE, FALSE,
                                                 FALSE));
  EXPECT_FALSE(kp_backup_locations_is_auto_restore(nullptr, "/a"));
  EXPECT_FALSE(kp_backup_locations_is_included(table, nullptr));
  kp_backup_locations_count_data(table, KP_CATEGORY_ALL, nullptr, nullptr);
  _kp_backup_locations_remove_redundancies(nullptr);
  // The three calls with a null table are the add, the auto-restore question and the removal of
  // redundancies. The null path is passed to the add and to the included question.
  EXPECT_EQ(log.count(G_LOG_LEVEL_CRITICAL, "locations != NULL"), 3);
  EXPECT_EQ(log.count(G_LOG_LEVEL_CRITICAL, "path != NULL"), 2);
  EXPECT_TRUE(log.has_critical("num_files != NULL"));
}

// Setting the length writes no data, so a file of several GiB takes almost no room on disk. A
// failed ASSERT leaves only this helper; the test goes on and then fails at its totals.
void make_sparse(const std::string &path, guint64 size)
{
  kp::Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  ASSERT_TRUE(fd);
  ASSERT_EQ(ftruncate(fd.get(), static_cast<off_t>(size)), 0);
}

TEST_F(Locations, CountData)
{
  std::string data = home_ + "/data";
  kp::test::write_file(data + "/one", std::string(100, 'x'));
  kp::test::write_file(data + "/sub/.hidden", std::string(20, 'x'));
  kp::test::write_file(data + "/cache/big", std::string(1000, 'x'));
  kp::test::write_file(data + "/skip.me", std::string(7, 'x'));
  make_sparse(data + "/sparse", 5 * kGiB);
  kp::test::write_file(home_ + "/lonely", std::string(3, 'x'));
  kp::test::write_file(home_ + "/.gconf/apps/%gconf.xml", std::string(50, 'x'));
  // $HOME/absent does not exist and must add nothing to the counts. The media exclusion names a
  // file that only the documents location covers.
  system_file("a.conf", location_file(
                            "<location type=\"dir\" category=\"documents\">$HOME/data</location>"
                            "<location type=\"file\" category=\"documents\">$HOME/lonely</location>"
                            "<location type=\"file\" category=\"documents\">$HOME/absent</location>"
                            "<exclusion type=\"dir\" category=\"documents\">$HOME/data/cache</exclusion>"
                            "<exclusion type=\"file\" category=\"documents\">$HOME/data/skip.me</exclusion>"
                            "<exclusion type=\"file\" category=\"media\">$HOME/data/one</exclusion>"));
  GLibLogCapture log;
  KpBackupLocations *table = init();
  EXPECT_EQ(log.size(), 0u);

  // Start values that no correct result has, so an output left unwritten is noticed.
  gint files = -1;
  guint64 size = 1;
  // The data directory holds five files, hidden ones included, and lonely makes six. The file
  // exclusion takes off skip.me with its 7 bytes, which leaves five. big stays in with its 1000
  // bytes.
  kp_backup_locations_count_data(table, KP_CATEGORY_DOCUMENTS, &files, &size);
  // The directory exclusion is a pattern and removes nothing from the estimate.
  EXPECT_EQ(files, 5);
  EXPECT_EQ(size, 5 * kGiB + 100 + 20 + 1000 + 3);

  // No file names a settings location and no configuration is loaded yet, so there is nothing to
  // count.
  kp_backup_locations_count_data(table, KP_CATEGORY_SETTINGS, &files, &size);
  EXPECT_EQ(files, 0);
  EXPECT_EQ(size, 0u);
  // An excluded file outside every location of the set cannot take the totals below 0.
  kp_backup_locations_count_data(table, KP_CATEGORY_MEDIA, &files, &size);
  EXPECT_EQ(files, 0);
  EXPECT_EQ(size, 0u);

  // Loaded only now, so that the settings count above runs without a configuration and the next
  // one with it.
  ASSERT_TRUE(_kp_config_init_empty());
  kp::Ref<GFile> gconf = kp::adopt(g_file_new_for_path((home_ + "/.gconf").c_str()));
  _kp_config_set_gconf_dir(kp_config_get(), gconf.get());
  // The gconf directory counts as settings although no location names it: one file of 50 bytes.
  kp_backup_locations_count_data(table, KP_CATEGORY_SETTINGS, &files, &size);
  EXPECT_EQ(files, 1);
  EXPECT_EQ(size, 50u);
  kp_backup_locations_count_data(table, KP_CATEGORY_DOCUMENTS | KP_CATEGORY_SETTINGS, &files,
                                 &size);
  EXPECT_EQ(files, 6);
  EXPECT_EQ(size, 5 * kGiB + 100 + 20 + 1000 + 3 + 50);
}

TEST_F(Locations, ShippedFilesParseWithoutWarnings)
{
  // INSTALLHOME still points to the empty scratch directory from SetUp, so whatever is logged
  // comes from the shipped files.
  GLibLogCapture log;
  kp_backup_locations_init(kp::test::source_path("data").c_str());
  kp_config_init(kp::test::source_path("data").c_str());
  EXPECT_EQ(log.size(), 0u);
  // Prints the text of each message, since the size check alone would say only how many there
  // were.
  for (const auto &m : log.messages())
    ADD_FAILURE() << m.text;

  KpBackupLocations *table = kp_backup_locations_get();
  for (KpCategory category : {KP_CATEGORY_EMAILS, KP_CATEGORY_CONTACTS, KP_CATEGORY_BOOKMARKS,
                              KP_CATEGORY_SETTINGS, KP_CATEGORY_APPLICATIONS})
    EXPECT_FALSE(locations(category).empty()) << category;
  EXPECT_EQ(locations(KP_CATEGORY_CONTACTS),
            std::vector<std::string>{uri_of(home_ + "/.vesk/contacts")});
  EXPECT_EQ(exclusions(KP_CATEGORY_EMAILS),
            std::vector<std::string>{home_ + "/.vesk/mail/cache/*"});
  // The system files that the privileged helper places are restored without asking.
  for (const char *path : {"/etc/vesk-af-init/locale", "/etc/localtime", "/etc/bluetooth/name",
                           "/var/lib/bluetooth/AA:BB/settings",
                           "/var/lib/keltor-application-manager/installed",
                           "/usr/share/vesk-bookmarks/device.xml"})
    EXPECT_TRUE(kp_backup_locations_is_auto_restore(table, path)) << path;
  // Mail lies in the home directory and is backed up, but restoring it is not automatic.
  EXPECT_FALSE(kp_backup_locations_is_auto_restore(table, (home_ + "/.vesk/mail/inbox").c_str()));

  KpConfig *config = kp_config_get();
  ASSERT_NE(config, nullptr);
  kp::CharPtr gconf(g_file_get_path(kp_config_get_gconf_dir(config)));
  EXPECT_EQ(std::string(gconf.get()), home_ + "/.gconf");
  kp::CharPtr docs(g_file_get_path(kp_config_get_documents_dir(config)));
  EXPECT_EQ(std::string(docs.get()), home_ + "/MyDocs");
}

}  // namespace

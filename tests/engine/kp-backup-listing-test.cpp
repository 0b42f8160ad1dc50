// Listing real backups made by the backend on a tmpfs card: what a plain and
// a protected backup hold (against the files backed up and against
// zipinfo), a wrong password, damaged and missing archives, a card that is
// gone, and the files at or below a path.
// test-modules: kp-archiver-zip kp-target-manager kp-backup-locations kp-config kp-user-files kp-backend
#include "kp-backup-listing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include "kp-engine-test-support.h"
#include "kp-error-utils.h"
#include "kp-restore-selection.h"

namespace {

using kp::test::BackupWorld;
using ListingPtr = kp::Unique<KpBackupListing, kp_backup_listing_free>;
using InfoPtr = kp::Unique<KpBackupInfo, kp_backup_info_unref>;

// Both categories that SetUp() fills, so a backup of these holds exactly the files in expected_.
constexpr KpCategory kCategories = KP_CATEGORY_EMAILS | KP_CATEGORY_OTHER;

// What a listing or the disk says of one file.
struct Seen {
  KpCategory category;
  guint64 size;
  gint64 mtime;
  guint32 mode;
  // All four fields count, so comparing two maps of these also catches a file listed with the
  // right name but a wrong time or mode.
  bool operator==(const Seen &o) const
  {
    return std::tie(category, size, mtime, mode) == std::tie(o.category, o.size, o.mtime, o.mode);
  }
};

// Lets a failed comparison print the values. The mode is written in octal after a literal 0, so
// 0600 reads as in the source, and std::dec puts the stream back for the numbers that follow.
std::ostream &operator<<(std::ostream &out, const Seen &s)
{
  return out << "{" << s.category << ", " << s.size << " B, " << s.mtime << ", 0" << std::oct
             << s.mode << std::dec << "}";
}

class Listing : public testing::Test {
 protected:
  // dir() must be called for each category before make_backup(), because start() writes the
  // location file from the directories asked for so far. The odd times matter as well: the plain
  // zip time field counts in steps of two seconds, so 1270000001 can only come back exact from a
  // finer time stored beside it.
  void SetUp() override
  {
    KP_REQUIRE_PRIVATE_NS();
    kp::test::overlay_system_dir("/etc");
    world_ = std::make_unique<BackupWorld>();
    std::string mail = world_->dir(KP_CATEGORY_EMAILS), other = world_->dir(KP_CATEGORY_OTHER);
    add(KP_CATEGORY_EMAILS, mail + "/inbox", std::string(5000, 'x'), 0600, 1200000000);
    add(KP_CATEGORY_EMAILS, mail + "/Sent Items/a letter", "dear\n", 0644, 1250000000);
    add(KP_CATEGORY_EMAILS, mail + "/empty", "", 0444, 1260000000);
    // The names around "a/b" are chosen for ordering and prefix matching: a folder "b", and the
    // siblings "b-file", "b-c" and "bc" that begin with the same letter but are not inside it.
    add(KP_CATEGORY_OTHER, other + "/a/b-file", "b\n", 0644, 1270000000);
    add(KP_CATEGORY_OTHER, other + "/a/b-c", "b-c\n", 0640, 1270000001);
    add(KP_CATEGORY_OTHER, other + "/a/b/deep.txt", "deep\n", 0755, 1270000002);
    add(KP_CATEGORY_OTHER, other + "/a/bc/x", "x\n", 0644, 1270000003);
    add(KP_CATEGORY_OTHER, other + "/caf\xe9 latin-1", "not UTF-8\n", 0644, 1270000004);
    add(KP_CATEGORY_OTHER, other + "/" + std::string(200, 'n'), "long name\n", 0644, 1270000005);
  }

  // The time is set after the content, since writing the file would change it again. The full path
  // is the key in expected_, the same form the listing reports.
  void add(KpCategory category, const std::string &path, const std::string &content,
           guint32 mode, time_t mtime)
  {
    kp::test::write_file(path, content, mode);
    kp::test::set_mtime(path, mtime);
    expected_[path] = {category, content.size(), static_cast<gint64>(mtime), mode};
  }

  // The wait can be set only after start(), which creates the backend. A failed assertion here
  // returns from this helper alone, not from the test calling it.
  void make_backup(const char *password = nullptr)
  {
    world_->start();
    kp_backend_set_backup_wait(world_->backend, 0);
    ASSERT_TRUE(world_->backup(kCategories, password)) << world_->error_message;
  }

  // Looks up "b1", the name start_backup() gives a backup by default.
  InfoPtr info()
  {
    kp::Ref<GFile> backups(g_file_new_for_path((world_->card + "/backups").c_str()));
    return InfoPtr(kp_backup_info_list_get_by_name(backups.get(), "b1"));
  }

  // Uses EXPECT and an explicit return because gtest's ASSERT macros need a function returning
  // void. When the caller passes no error holder, a local one receives the error and releases it.
  ListingPtr list(const char *password = nullptr, KpCategory categories = KP_CATEGORY_ALL,
                  kp::Error *error = nullptr)
  {
    InfoPtr backup = info();
    EXPECT_NE(backup, nullptr);
    if (!backup)
      return nullptr;
    kp::Error local;
    return ListingPtr(kp_backup_listing_new(backup.get(), categories, password,
                                            (error != nullptr ? error : &local)->out()));
  }

  // Keying by path drops the listing's order and would merge a path listed twice, so the order is
  // checked separately on the listing itself.
  static std::map<std::string, Seen> seen(const KpBackupListing *listing)
  {
    std::map<std::string, Seen> out;
    for (guint i = 0; i < kp_backup_listing_get_n_files(listing); i++) {
      const KpBackupListingFile *f = kp_backup_listing_get_file(listing, i);
      out[f->path] = {f->category, f->size, f->mtime, f->mode};
    }
    return out;
  }

  std::string archive(KpCategory category)
  {
    return world_->backup_dir() + "/" + kp_category_to_non_translated_string(category) + ".zip";
  }

  std::unique_ptr<BackupWorld> world_;
  std::map<std::string, Seen> expected_;
};

TEST_F(Listing, APlainBackupListsWhatItsArchivesHold)
{
  make_backup();
  ListingPtr listing = list();
  ASSERT_NE(listing, nullptr);
  EXPECT_EQ(seen(listing.get()), expected_);
  EXPECT_EQ(kp_backup_listing_get_damaged(listing.get()), 0u);

  // Category by category, each in the order that keeps a folder's files together.
  std::vector<std::string> order;
  for (guint i = 0; i < kp_backup_listing_get_n_files(listing.get()); i++)
    order.emplace_back(kp_backup_listing_get_file(listing.get(), i)->path);
  std::string mail = world_->dir(KP_CATEGORY_EMAILS), other = world_->dir(KP_CATEGORY_OTHER);
  // A slash sorts before every other character here: "a/b/deep.txt" precedes "a/b-c" although '-'
  // (0x2D) is a lower byte than '/' (0x2F). Plain byte order would put "b-c" and "b-file" before
  // the contents of folder "b". Capitals precede small letters, hence "Sent Items" before "empty".
  std::vector<std::string> want = {mail + "/Sent Items/a letter", mail + "/empty",
                                   mail + "/inbox",  other + "/a/b/deep.txt",
                                   other + "/a/b-c", other + "/a/b-file",
                                   other + "/a/bc/x", other + "/caf\xe9 latin-1",
                                   other + "/" + std::string(200, 'n')};
  EXPECT_EQ(order, want);

  // zipinfo finds the same names (below "Root") and sizes in each archive.
  KP_REQUIRE_TOOL("zipinfo");
  for (KpCategory category : {KP_CATEGORY_EMAILS, KP_CATEGORY_OTHER}) {
    std::string command = "zipinfo -l " + archive(category);
    char *out = nullptr;
    int status = 0;
    ASSERT_TRUE(g_spawn_command_line_sync(command.c_str(), &out, nullptr, &status, nullptr));
    kp::CharPtr text(out);
    std::set<std::pair<std::string, guint64>> from_zipinfo, from_listing;
    kp::Strv lines(g_strsplit(text.get(), "\n", -1));
    for (char **l = lines.get(); *l != nullptr; l++) {
      // "-rw-r--r--  3.0 unx     5000 bx     2771 defX 24-Jan-08 12:00 Root/…"
      kp::Strv fields(g_strsplit_set(*l, " ", -1));
      std::vector<std::string> words;
      for (char **w = fields.get(); *w != nullptr; w++)
        if (**w != '\0')
          words.emplace_back(*w);
      // Skips the heading and the totals. An entry has a ten-character mode first and at least ten
      // words, with the size as words[3], 5000 in the sample above. A name with spaces gives more
      // words, which is why the name is searched for in the whole line instead.
      if (words.size() < 10 || words[0].size() != 10)
        continue;
      const char *name = std::strstr(*l, " Root/");
      ASSERT_NE(name, nullptr) << *l;
      // Skipping five characters passes " Root" and keeps the slash, so " Root/x/inbox" becomes
      // "/x/inbox", an absolute path like those in expected_.
      from_zipinfo.insert({name + 5, g_ascii_strtoull(words[3].c_str(), nullptr, 10)});
    }
    for (const auto &[path, s] : expected_)
      if (s.category == category)
        from_listing.insert({path, s.size});
    EXPECT_EQ(from_zipinfo, from_listing) << command;
  }
}

TEST_F(Listing, AProtectedBackupNeedsItsPassword)
{
  make_backup("s3cret");
  ListingPtr listing = list("s3cret");
  ASSERT_NE(listing, nullptr);
  EXPECT_EQ(seen(listing.get()), expected_);

  // An empty password is refused with the same error code as a wrong one, and so is a null one
  // below.
  for (const char *wrong : {"secret", ""}) {
    kp::Error error;
    EXPECT_EQ(list(wrong, KP_CATEGORY_ALL, &error), nullptr);
    EXPECT_TRUE(error.matches(KP_ERROR, KP_ERROR_RESTORE_WRONG_PASSWORD)) << error.message();
  }
  kp::Error error;
  EXPECT_EQ(list(nullptr, KP_CATEGORY_ALL, &error), nullptr);
  EXPECT_TRUE(error.matches(KP_ERROR, KP_ERROR_RESTORE_WRONG_PASSWORD)) << error.message();
}

TEST_F(Listing, OnlyTheCategoriesAsked)
{
  make_backup();
  // The backup has no media, and asking for that category as well must neither fail nor add
  // anything.
  ListingPtr listing = list(nullptr, KP_CATEGORY_OTHER | KP_CATEGORY_MEDIA);
  ASSERT_NE(listing, nullptr);
  auto want = expected_;
  std::erase_if(want, [](const auto &e) { return e.second.category != KP_CATEGORY_OTHER; });
  EXPECT_EQ(seen(listing.get()), want);
}

TEST_F(Listing, ADamagedArchiveIsSaidAndWhatCanBeReadOfItListed)
{
  make_backup();
  std::map<std::string, Seen> others = expected_, all = expected_;
  std::erase_if(others, [](const auto &e) { return e.second.category != KP_CATEGORY_OTHER; });
  struct Case {
    const char *what;
    std::function<void(const std::string &)> damage;
    bool emails_listed;  // every e-mail, read from the local headers
  } cases[] = {
      {"its directory cut off", [](const std::string &path) {
         // The record that ends a zip archive is at least 22 bytes long, so losing 10 bytes breaks
         // it while the local headers before the files' data stay whole.
         struct stat st {};
         ASSERT_EQ(stat(path.c_str(), &st), 0);
         ASSERT_EQ(truncate(path.c_str(), st.st_size - 10), 0);
       }, true},
      {"cut within its first header",
       [](const std::string &path) { ASSERT_EQ(truncate(path.c_str(), 20), 0); },
       false},
      {"missing", [](const std::string &path) { ASSERT_EQ(unlink(path.c_str()), 0); }, false},
      {"not a zip archive",
       [](const std::string &path) { kp::test::write_file(path, std::string(3000, 'z')); },
       false},
  };
  std::string saved = kp::test::read_file(archive(KP_CATEGORY_EMAILS));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the intact archive, since the one before has cut, deleted or
    // overwritten it.
    kp::test::write_file(archive(KP_CATEGORY_EMAILS), saved);
    c.damage(archive(KP_CATEGORY_EMAILS));
    ListingPtr listing = list();
    ASSERT_NE(listing, nullptr);
    // Damage to one archive is no failure of the listing: it is still returned, with only the
    // e-mails flagged.
    EXPECT_EQ(kp_backup_listing_get_damaged(listing.get()), KP_CATEGORY_EMAILS);
    EXPECT_STRNE(kp_backup_listing_get_damage(listing.get(), KP_CATEGORY_EMAILS), "");
    EXPECT_STREQ(kp_backup_listing_get_damage(listing.get(), KP_CATEGORY_OTHER), "");
    // What the local headers hold has no mode: the restore gives such files 0600.
    std::map<std::string, Seen> want = c.emails_listed ? all : others;
    // The loop variable hides the seen() helper only inside the loop. With emails_listed false,
    // want has no e-mails and nothing changes.
    for (auto &[path, seen] : want)
      if (seen.category == KP_CATEGORY_EMAILS)
        seen.mode = 0600;
    EXPECT_EQ(seen(listing.get()), want);
  }
}

TEST_F(Listing, ACardThatIsGoneIsNoDamage)
{
  make_backup();
  // The info has to be fetched while the card is still mounted, as it is looked up in the card's
  // backups folder. Unlike a single missing archive, a missing card gives no listing at all, only
  // an error.
  InfoPtr backup = info();
  ASSERT_NE(backup, nullptr);
  kp_target_manager_shutdown();
  kp::test::unmount(world_->card);
  kp::Error error;
  EXPECT_EQ(kp_backup_listing_new(backup.get(), KP_CATEGORY_ALL, nullptr, error.out()), nullptr);
  EXPECT_TRUE(error.matches(KP_ERROR, KP_ERROR_RESTORE_CARD_REMOVED)) << error.message();
}

TEST_F(Listing, TheFilesAtOrBelowAPath)
{
  make_backup();
  ListingPtr listing = list();
  ASSERT_NE(listing, nullptr);
  std::string other = world_->dir(KP_CATEGORY_OTHER);
  struct Case {
    std::string path;
    KpCategory category;
    // Expected paths in listing order. "a/b" must give only what is inside that folder, not
    // "a/b-c" or "a/bc/x", while "a/b-c" names a file and gives just itself. A path of another
    // category gives nothing.
    std::vector<std::string> want;
  } cases[] = {
      {other + "/a/b", KP_CATEGORY_OTHER, {other + "/a/b/deep.txt"}},
      {other + "/a/b/", KP_CATEGORY_OTHER, {other + "/a/b/deep.txt"}},
      {other + "/a/b-c", KP_CATEGORY_OTHER, {other + "/a/b-c"}},
      {other + "/a", KP_CATEGORY_OTHER,
       {other + "/a/b/deep.txt", other + "/a/b-c", other + "/a/b-file", other + "/a/bc/x"}},
      {other + "/a/./bc/../bc", KP_CATEGORY_OTHER, {other + "/a/bc/x"}},
      {other + "/a/", KP_CATEGORY_EMAILS, {}},
      {other + "/nothing", KP_CATEGORY_OTHER, {}},
      {"/", KP_CATEGORY_EMAILS,
       {world_->dir(KP_CATEGORY_EMAILS) + "/Sent Items/a letter",
        world_->dir(KP_CATEGORY_EMAILS) + "/empty", world_->dir(KP_CATEGORY_EMAILS) + "/inbox"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    // The search gets the normalised path, so a trailing slash or "a/./bc/../bc" must find the
    // same files as the simple spelling.
    kp::CharPtr normal(kp_restore_selection_normalise(c.path.c_str()));
    guint first = 0, end = 0;
    kp_backup_listing_find(listing.get(), c.category, normal.get(), &first, &end);
    std::vector<std::string> got;
    // The result is a range from first up to but not including end, which works because the
    // listing keeps a folder's files together. Equal bounds mean nothing was found.
    for (guint i = first; i < end; i++)
      got.emplace_back(kp_backup_listing_get_file(listing.get(), i)->path);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace

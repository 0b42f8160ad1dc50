// The paths a restore is limited to: how they are written down, and which
// files and folders they take in.
#include "kp-restore-selection.h"

#include <unistd.h>

#include <string>

#include "kp-holders.h"
#include "kp-test.h"

namespace {

using SelectionPtr = kp::Unique<KpRestoreSelection, kp_restore_selection_unref>;

// CharPtr holds the returned string until it has been copied into the std::string, then frees it,
// so the result must be non-null here.
std::string normal(const char *path)
{
  return kp::CharPtr(kp_restore_selection_normalise(path)).get();
}

TEST(RestoreSelection, PathsAreWrittenDownOneWay)
{
  std::string dir = kp::test::scratch_dir("cwd");
  // The two relative cases are resolved against the working directory, and their wanted strings
  // are built from dir, so the change has to succeed before the table is used.
  ASSERT_EQ(chdir(dir.c_str()), 0);
  struct Case {
    const char *given;
    std::string want;
  } cases[] = {
      {"/home/user/MyDocs/", "/home/user/MyDocs"},
      {"/home//user///MyDocs", "/home/user/MyDocs"},
      {"/home/./user/../user/a.jpg", "/home/user/a.jpg"},
      {"/..", "/"},
      {"/", "/"},
      {"//", "/"},
      {"photo.jpg", dir + "/photo.jpg"},
      {"./sub/", dir + "/sub"},
      {"/caf\xe9/ a b ", "/caf\xe9/ a b "},
  };
  for (const Case &c : cases)
    EXPECT_EQ(normal(c.given), c.want) << c.given;
}

TEST(RestoreSelection, AFileOrEverythingBelowAFolder)
{
  SelectionPtr selection(kp_restore_selection_new());
  // The return value is the path's index. Adding photos again without its slash gives 0 back
  // instead of a fourth entry, while a.jpg gets index 2 although photos already covers it.
  EXPECT_EQ(kp_restore_selection_add(selection.get(), "/home/user/MyDocs/photos/"), 0u);
  EXPECT_EQ(kp_restore_selection_add(selection.get(), "/etc/hosts"), 1u);
  EXPECT_EQ(kp_restore_selection_add(selection.get(), "/home/user/MyDocs/photos"), 0u);
  EXPECT_EQ(kp_restore_selection_add(selection.get(), "/home/user/MyDocs/photos/2026/a.jpg"), 2u);
  ASSERT_EQ(kp_restore_selection_get_n_paths(selection.get()), 3u);
  EXPECT_STREQ(kp_restore_selection_get_path(selection.get(), 0), "/home/user/MyDocs/photos");
  EXPECT_EQ(kp_restore_selection_get_path(selection.get(), 3), nullptr);

  struct Case {
    const char *path;
    bool file;        // taken in as a file
    // True for folders above a selected path too, as a walk has to pass through them:
    // /home/user/MyDocs is not itself taken in, but leads to photos.
    bool folder;      // entered as a folder
    // Indexed in the order of the adds. The 2026/a.jpg case sets 0 and 2, so matching must not
    // stop at the first path that holds the file.
    bool found[3];    // the paths that hold it
  } cases[] = {
      {"/home/user/MyDocs/photos", true, true, {true, false, false}},
      {"/home/user/MyDocs/photos/b.jpg", true, true, {true, false, false}},
      {"/home/user/MyDocs/photos/2026/a.jpg", true, true, {true, false, true}},
      {"/home/user/MyDocs/photos.txt", false, false, {}},
      {"/home/user/MyDocs/photosx/b.jpg", false, false, {}},
      {"/home/user/MyDocs", false, true, {}},
      {"/home", false, true, {}},
      {"/", false, true, {}},
      {"/etc/hosts", true, true, {false, true, false}},
      {"/etc/hosts.allow", false, false, {}},
      {"/etc", false, true, {}},
      {"/var", false, false, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    // Starts zeroed for each case, so a flag set for an earlier path cannot count for this one.
    gboolean found[3] = {};
    EXPECT_EQ(kp_restore_selection_match(selection.get(), c.path, found), c.file);
    EXPECT_EQ(kp_restore_selection_match(selection.get(), c.path, nullptr), c.file);
    for (int i = 0; i < 3; i++)
      EXPECT_EQ(found[i] != FALSE, c.found[i]) << i;
    EXPECT_EQ(kp_restore_selection_leads_into(selection.get(), c.path), c.folder);
  }
}

TEST(RestoreSelection, TheRootTakesEverything)
{
  SelectionPtr selection(kp_restore_selection_new());
  // The root already ends in a slash, so a prefix test that appends one would look for "//" and
  // miss "/a".
  kp_restore_selection_add(selection.get(), "/");
  EXPECT_TRUE(kp_restore_selection_match(selection.get(), "/a/b", nullptr));
  EXPECT_TRUE(kp_restore_selection_leads_into(selection.get(), "/a"));
  EXPECT_TRUE(kp_restore_selection_path_is_within("/a", "/"));
  EXPECT_TRUE(kp_restore_selection_path_is_within("/a/b", "/a"));
  // The character after the shared prefix decides: in "/ab" it is "b" and not a slash, so this is
  // a sibling of "/a".
  EXPECT_FALSE(kp_restore_selection_path_is_within("/ab", "/a"));
}

}  // namespace

// test-modules: kp-category kp-i18n
#include "keltor-mime.h"
#include "kp-category.h"
#include "kp-holders.h"
#include "kp-test.h"

#include <gio/gio.h>

#include <string>
#include <vector>

namespace {

// Copies the patterns into a vector and frees the list with its strings, so callers own nothing
// from GLib. A null list, the empty GSList, gives an empty vector.
std::vector<std::string> patterns_of(const char *mime_type)
{
  std::vector<std::string> result;
  GSList *list = keltor_mime_patterns_get_for_mime_type(mime_type, nullptr);
  for (GSList *l = list; l != nullptr; l = l->next)
    result.emplace_back(static_cast<const char *>(l->data));
  g_slist_free_full(list, g_free);
  return result;
}

// Compares whole strings and minds case, so "*.JPG" would not count as "*.jpg".
bool contains(const std::vector<std::string> &list, const std::string &item)
{
  for (const auto &s : list)
    if (s == item)
      return true;
  return false;
}

// One file name with the answer expected from each of two mappings, the toolkit's and the
// program's own, which are both asked about the same MIME type.
struct NameCase {
  const char *file_name;
  KeltorMimeCategory mime_category;
  KpCategory category;
};

// Types as the program meets them: guessed from a file name by GIO.
const NameCase kNameCases[] = {
    {"photo.jpg", KELTOR_MIME_CATEGORY_IMAGES, KP_CATEGORY_MEDIA},
    {"drawing.png", KELTOR_MIME_CATEGORY_IMAGES, KP_CATEGORY_MEDIA},
    {"song.mp3", KELTOR_MIME_CATEGORY_AUDIO, KP_CATEGORY_MEDIA},
    {"voice.ogg", KELTOR_MIME_CATEGORY_AUDIO, KP_CATEGORY_MEDIA},
    {"clip.mp4", KELTOR_MIME_CATEGORY_VIDEO, KP_CATEGORY_MEDIA},
    {"film.avi", KELTOR_MIME_CATEGORY_VIDEO, KP_CATEGORY_MEDIA},
    {"friend.vcf", KELTOR_MIME_CATEGORY_CONTACTS, KP_CATEGORY_CONTACTS},
    {"inbox.mbox", KELTOR_MIME_CATEGORY_EMAILS, KP_CATEGORY_EMAILS},
    {"letter.eml", KELTOR_MIME_CATEGORY_EMAILS, KP_CATEGORY_EMAILS},
    {"favourites.xbel", KELTOR_MIME_CATEGORY_BOOKMARKS, KP_CATEGORY_BOOKMARKS},
    {"report.pdf", KELTOR_MIME_CATEGORY_DOCUMENTS, KP_CATEGORY_DOCUMENTS},
    {"notes.txt", KELTOR_MIME_CATEGORY_DOCUMENTS, KP_CATEGORY_DOCUMENTS},
    {"page.html", KELTOR_MIME_CATEGORY_DOCUMENTS, KP_CATEGORY_DOCUMENTS},
    {"essay.odt", KELTOR_MIME_CATEGORY_DOCUMENTS, KP_CATEGORY_DOCUMENTS},
    {"memo.doc", KELTOR_MIME_CATEGORY_DOCUMENTS, KP_CATEGORY_DOCUMENTS},
    {"budget.xlsx", KELTOR_MIME_CATEGORY_DOCUMENTS, KP_CATEGORY_DOCUMENTS},
    {"slides.ppt", KELTOR_MIME_CATEGORY_DOCUMENTS, KP_CATEGORY_DOCUMENTS},
    {"bundle.zip", KELTOR_MIME_CATEGORY_OTHER, KP_CATEGORY_OTHER},
    {"package.deb", KELTOR_MIME_CATEGORY_OTHER, KP_CATEGORY_OTHER},
    {"no-known-type.qqqzz", KELTOR_MIME_CATEGORY_OTHER, KP_CATEGORY_OTHER},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NameCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const NameCase &c, std::ostream *os)
{
  *os << c.file_name;
}

class MimeCategoryTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(MimeCategoryTest, CategoryOfGuessedType)
{
  const NameCase &c = GetParam();
  // With no data to sniff, the guess rests on the name alone and on the MIME database of the
  // machine the test runs on.
  kp::CharPtr type(g_content_type_guess(c.file_name, nullptr, 0, nullptr));
  kp::CharPtr mime(g_content_type_get_mime_type(type.get()));
  ASSERT_TRUE(mime) << c.file_name;
  // The message carries the guessed type, which tells a wrong guess by GIO from a wrong mapping of
  // the right type.
  EXPECT_EQ(keltor_mime_get_category_for_mime_type(mime.get()), c.mime_category)
      << c.file_name << " is " << mime.get();
  EXPECT_EQ(kp_category_from_mime_type(mime.get()), c.category)
      << c.file_name << " is " << mime.get();
}

// Each row runs as a test of its own, numbered by its place from 0 to 19, so a row put in the
// middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Names, MimeCategoryTest, ::testing::ValuesIn(kNameCases));

TEST(KeltorMime, CategoryIgnoresCaseOfType)
{
  EXPECT_EQ(keltor_mime_get_category_for_mime_type("IMAGE/JPEG"), KELTOR_MIME_CATEGORY_IMAGES);
  // A vCard type also begins with "text/", yet it has to come out as contacts and not as a
  // document like plain text.
  EXPECT_EQ(keltor_mime_get_category_for_mime_type("Text/VCard"), KELTOR_MIME_CATEGORY_CONTACTS);
}

TEST(KeltorMime, PatternsOfKnownTypes)
{
  EXPECT_TRUE(contains(patterns_of("image/jpeg"), "*.jpg"));
  EXPECT_TRUE(contains(patterns_of("image/jpeg"), "*.jpeg"));
  EXPECT_TRUE(contains(patterns_of("text/plain"), "*.txt"));
  EXPECT_TRUE(contains(patterns_of("application/x-compressed-tar"), "*.tar.gz"));
  EXPECT_TRUE(contains(patterns_of("IMAGE/JPEG"), "*.jpg"));
}

TEST(KeltorMime, EachPatternOnce)
{
  // Each pair is compared once: three patterns give 0-1, 0-2 and 1-2.
  auto list = patterns_of("text/html");
  for (size_t i = 0; i < list.size(); i++)
    for (size_t j = i + 1; j < list.size(); j++)
      EXPECT_NE(list[i], list[j]);
}

TEST(KeltorMime, UnknownTypeHasNoPatterns)
{
  // Null is the empty GSList, so there is nothing to free here.
  EXPECT_EQ(keltor_mime_patterns_get_for_mime_type("application/x-no-such-type", nullptr),
            nullptr);
  EXPECT_EQ(keltor_mime_patterns_get_for_mime_type("", nullptr), nullptr);
}

TEST(KeltorMime, PatternsFromManyThreadsAgree)
{
  std::vector<GThread *> threads;
  // Eight threads look the patterns up with no lock around the calls. The lambda captures nothing,
  // as only then does it convert to the function pointer g_thread_new takes.
  for (int i = 0; i < 8; i++)
    threads.push_back(g_thread_new(
        "patterns",
        [](gpointer) -> gpointer {
          // The result travels back as the thread's return value, so the checks stay on the main
          // thread.
          return GINT_TO_POINTER(contains(patterns_of("image/png"), "*.png") ? 1 : 0);
        },
        nullptr));
  // Joining waits for the thread, hands over its 0 or 1 and drops the reference that g_thread_new
  // gave.
  for (GThread *t : threads)
    EXPECT_EQ(GPOINTER_TO_INT(g_thread_join(t)), 1);
}

}  // namespace

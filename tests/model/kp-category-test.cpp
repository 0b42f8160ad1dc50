/*
 * Checks that a category's bit, index, keyword and display name lead to one another, with a table
 * of eight rows as the expected answer. Values outside the table are tried separately, because
 * each direction has its own fallback: index 7, the bit for other, null or zero. A small log
 * capture records what the module reports for bad keywords. The display name test sets up the
 * locale and the message catalogue itself before it looks up a text.
 */
#include "kp-category.h"
#include "kp-i18n.h"
#include "kp-test.h"

#include <glib.h>
#include <locale.h>

#include <string>
#include <vector>

namespace {

// message_id is the key for the message catalogue, not the text that a user sees.
struct Row {
  KpCategory bit;
  guint index;
  const char *keyword;
  const char *message_id;
};

const Row kTable[] = {
    {KP_CATEGORY_EMAILS, 0, "emails", "back_fi_messages"},
    {KP_CATEGORY_CONTACTS, 1, "contacts", "back_fi_contacts"},
    {KP_CATEGORY_DOCUMENTS, 2, "documents", "back_fi_documents"},
    {KP_CATEGORY_MEDIA, 3, "media", "back_fi_media"},
    {KP_CATEGORY_BOOKMARKS, 4, "bookmarks", "back_fi_bookmarks"},
    {KP_CATEGORY_SETTINGS, 5, "settings", "back_fi_settings"},
    {KP_CATEGORY_APPLICATIONS, 6, "applications", "back_fi_application_list"},
    {KP_CATEGORY_OTHER, 7, "other", "back_fi_other"},
};

// Messages of GLib's default log domain (no domain), which the module uses.
class DefaultDomainLog {
 public:
  DefaultDomainLog()
  {
    // GLib passes fatal and recursive messages to a handler only if their flags are part of its
    // mask, so both are added to the levels.
    id_ = g_log_set_handler(nullptr,
                            static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL |
                                                        G_LOG_FLAG_RECURSION),
                            &DefaultDomainLog::handle, this);
  }
  ~DefaultDomainLog() { g_log_remove_handler(nullptr, id_); }
  // GLib holds the address of this object, and a copy would remove the same handler a second time.
  DefaultDomainLog(const DefaultDomainLog &) = delete;
  DefaultDomainLog &operator=(const DefaultDomainLog &) = delete;

  struct Message {
    GLogLevelFlags level;
    std::string text;
  };
  std::vector<Message> messages;

 private:
  static void handle(const char *, GLogLevelFlags level, const char *text, gpointer self)
  {
    // The flag bits are masked off so that a test can compare the level with a single constant.
    static_cast<DefaultDomainLog *>(self)->messages.push_back(
        {static_cast<GLogLevelFlags>(level & G_LOG_LEVEL_MASK), text});
  }
  guint id_ = 0;
};

TEST(KpCategory, BitsIndexesAndKeywordsFollowTheTable)
{
  EXPECT_EQ(KP_CATEGORY_ALL, 255u);
  EXPECT_EQ(KP_CATEGORY_COUNT, 8);
  for (const Row &row : kTable) {
    // The index is the position of the bit: settings has index 5 and therefore the value 32.
    EXPECT_EQ(row.bit, 1u << row.index) << row.keyword;
    EXPECT_EQ(kp_category_from_index(row.index), row.bit) << row.keyword;
    EXPECT_EQ(kp_category_to_index(row.bit), row.index) << row.keyword;
    EXPECT_STREQ(kp_category_to_non_translated_string(row.bit), row.keyword);
    EXPECT_EQ(kp_category_from_string(row.keyword), row.bit) << row.keyword;
  }
}

TEST(KpCategory, IndexesPastTheLastGiveOther)
{
  // 7 is the proper index of other. From 8 on a shift would give a bit outside KP_CATEGORY_ALL, or
  // be undefined for the larger values.
  for (guint index : {7u, 8u, 1000u, G_MAXUINT})
    EXPECT_EQ(kp_category_from_index(index), KP_CATEGORY_OTHER) << index;
}

TEST(KpCategory, ValuesThatAreNotOneOfTheFirstSevenBitsGiveIndexSeven)
{
  // 128 is the bit of other and belongs to index 7 by right. The rest have no bit, several bits or
  // an unknown one, and share that index as the fallback.
  for (KpCategory value : {0u, 3u, 128u, 255u, 256u, 0x81u, G_MAXUINT})
    EXPECT_EQ(kp_category_to_index(value), 7u) << value;
}

TEST(KpCategory, OnlySingleBitsHaveNames)
{
  // 0x41 joins the first and the seventh bit. Each has a name alone, but the combination has none.
  for (KpCategory value : {0u, 3u, 255u, 256u, 0x41u, G_MAXUINT}) {
    EXPECT_EQ(kp_category_to_string(value), nullptr) << value;
    EXPECT_EQ(kp_category_to_non_translated_string(value), nullptr) << value;
  }
}

// The display name is the catalogue's text, shown in English even where
// gettext translates nothing.
TEST(KpCategory, DisplayNamesAreTheCataloguesText)
{
  // The variables have to go before setlocale, which reads them when it is given an empty name.
  for (const char *var : {"LANG", "LC_ALL", "LC_MESSAGES", "LANGUAGE"})
    g_unsetenv(var);
  setlocale(LC_ALL, "");
  kp_i18n_init(KP_LOCALEDIR);
  for (const Row &row : kTable) {
    const char *name = kp_category_to_string(row.bit);
    ASSERT_NE(name, nullptr) << row.keyword;
    EXPECT_STREQ(name, _(row.message_id));
    // gettext returns the key itself when it finds no text, so this fails if the catalogue was not
    // loaded.
    EXPECT_STRNE(name, row.message_id);
    EXPECT_EQ(kp_category_to_string(row.bit), name) << "the text belongs to the catalogue";
  }
  EXPECT_STREQ(kp_category_to_string(KP_CATEGORY_EMAILS), "E-mails");
  EXPECT_STREQ(kp_category_to_string(KP_CATEGORY_APPLICATIONS), "List of applications");
}

TEST(KpCategory, UnknownKeywordsWarnAndGiveZero)
{
  // The match is exact: case, a missing letter and a trailing blank all count, and "all" is no
  // keyword although there is a constant for it.
  for (const char *keyword : {"Emails", "EMAILS", "email", "emails ", "", "all"}) {
    DefaultDomainLog log;
    EXPECT_EQ(kp_category_from_string(keyword), 0u) << keyword;
    ASSERT_EQ(log.messages.size(), 1u) << keyword;
    EXPECT_EQ(log.messages[0].level, G_LOG_LEVEL_WARNING);
    EXPECT_EQ(log.messages[0].text, "Invalid category");
  }
  DefaultDomainLog log;
  EXPECT_EQ(kp_category_from_string("other"), KP_CATEGORY_OTHER);
  EXPECT_TRUE(log.messages.empty());
}

TEST(KpCategory, NullKeywordIsRefused)
{
  DefaultDomainLog log;
  EXPECT_EQ(kp_category_from_string(nullptr), 0u);
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.messages[0].level, G_LOG_LEVEL_CRITICAL);
  // Looks for the condition only, as GLib puts the function's name in front of it.
  EXPECT_NE(log.messages[0].text.find("keyword != NULL"), std::string::npos)
      << log.messages[0].text;
}

}  // namespace

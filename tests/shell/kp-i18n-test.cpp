#include "kp-i18n.h"
#include "kp-test.h"

#include <glib.h>
#include <libintl.h>
#include <locale.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// One compiled GLib regular expression, and the groups of each of its matches.
class Pattern {
 public:
  explicit Pattern(const char *pattern)
      : regex_(g_regex_new(pattern, static_cast<GRegexCompileFlags>(G_REGEX_OPTIMIZE | G_REGEX_RAW),
                           static_cast<GRegexMatchFlags>(0), nullptr))
  {
  }
  ~Pattern() { g_regex_unref(regex_); }
  Pattern(const Pattern &) = delete;
  Pattern &operator=(const Pattern &) = delete;

  std::vector<std::vector<std::string>> all(const std::string &text) const
  {
    std::vector<std::vector<std::string>> matches;
    GMatchInfo *info = nullptr;
    g_regex_match_full(regex_, text.c_str(), static_cast<gssize>(text.size()), 0,
                       static_cast<GRegexMatchFlags>(0), &info, nullptr);
    while (g_match_info_matches(info)) {
      std::vector<std::string> groups;
      for (int i = 0; i <= g_regex_get_capture_count(regex_); i++) {
        char *group = g_match_info_fetch(info, i);
        groups.emplace_back(group != nullptr ? group : "");
        g_free(group);
      }
      matches.push_back(std::move(groups));
      g_match_info_next(info, nullptr);
    }
    g_match_info_free(info);
    return matches;
  }

 private:
  GRegex *regex_;
};

struct Entry {
  std::string id, plural_id;
  std::vector<std::string> texts;  // one, or one per plural form
};

std::string unquote(const std::string &quoted)
{
  std::string out;
  for (size_t i = 1; i + 1 < quoted.size(); i++) {
    char c = quoted[i];
    if (c == '\\' && i + 2 < quoted.size()) {
      char e = quoted[++i];
      out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
    } else {
      out += c;
    }
  }
  return out;
}

// The messages of a po file, by identifier (the header left out).
std::map<std::string, Entry> read_po(const std::string &domain)
{
  std::ifstream in(kp::test::source_path("po/" + domain + "/en.po"));
  EXPECT_TRUE(in) << "no catalogue for " << domain;
  std::map<std::string, Entry> entries;
  Entry current;
  std::string *field = nullptr;
  auto flush = [&] {
    if (!current.id.empty())
      entries[current.id] = current;
    current = Entry{};
    field = nullptr;
  };
  static const Pattern keyword(R"(^(msgid|msgid_plural|msgstr(\[\d+\])?)\s+(".*")\s*$)");
  std::string line;
  while (std::getline(in, line)) {
    auto found = keyword.all(line);
    if (!found.empty()) {
      const auto &m = found[0];
      std::string key = m[1];
      if (key == "msgid") {
        flush();
        field = &current.id;
      } else if (key == "msgid_plural") {
        field = &current.plural_id;
      } else {
        current.texts.emplace_back();
        field = &current.texts.back();
      }
      *field = unquote(m[3]);
    } else if (!line.empty() && line[0] == '"' && field != nullptr) {
      *field += unquote(line);
    }
  }
  flush();
  return entries;
}

void enter_locale(const char *lc_all, const char *language)
{
  for (const char *var : {"LANG", "LC_ALL", "LC_MESSAGES", "LANGUAGE"})
    g_unsetenv(var);
  if (lc_all != nullptr)
    g_setenv("LC_ALL", lc_all, TRUE);
  if (language != nullptr)
    g_setenv("LANGUAGE", language, TRUE);
  ASSERT_NE(setlocale(LC_ALL, ""), nullptr);
}

const std::string kBuildLocaleDir = std::string(KP_BINARY_DIR) + "/po/locale";

// In the C locale gettext translates nothing; each lookup must still give the
// English text of the catalogue, plural forms included.
TEST(KpI18n, CLocaleGivesTheCataloguesEnglishText)
{
  enter_locale(nullptr, nullptr);
  ASSERT_STREQ(setlocale(LC_MESSAGES, nullptr), "C");
  kp_i18n_init(KP_LOCALEDIR);
  for (const char *domain : {KP_TEXT_DOMAIN, KP_COMMON_TEXT_DOMAIN}) {
    auto entries = read_po(domain);
    ASSERT_FALSE(entries.empty());
    for (const auto &[id, entry] : entries) {
      EXPECT_STREQ(kp_i18n_dgettext(domain, id.c_str()), entry.texts[0].c_str()) << id;
      if (entry.plural_id.empty())
        continue;
      ASSERT_EQ(entry.texts.size(), 2u) << id;
      for (unsigned long n : {0ul, 1ul, 2ul, 7ul})
        EXPECT_STREQ(kp_i18n_dngettext(domain, id.c_str(), entry.plural_id.c_str(), n),
                     entry.texts[n == 1 ? 0 : 1].c_str())
            << id << " for " << n;
    }
  }
  EXPECT_STREQ(_("back_fi_contacts"), "Contacts");
  EXPECT_STREQ(_C("ckdg_ib_enter_name"), "Enter a name");
}

TEST(KpI18n, LookupBeforeInitStillGivesEnglish)
{
  enter_locale(nullptr, nullptr);
  EXPECT_STREQ(_("back_fi_settings"), "Settings");
  EXPECT_STREQ(_C("ckdg_ib_maximum_characters_reached"), "Maximum number of characters reached");
}

TEST(KpI18n, IdentifierUnknownToTheCatalogueComesBackUnchanged)
{
  enter_locale(nullptr, nullptr);
  kp_i18n_init(KP_LOCALEDIR);
  const char *id = "back_fi_no_such_message";
  EXPECT_EQ(_(id), id);
  EXPECT_EQ(_C("back_fi_contacts"), std::string("back_fi_contacts"))
      << "a text of one domain is not found in the other";
  const char *one = "kp_none", *many = "kp_none_plural";
  EXPECT_EQ(kp_i18n_dngettext(nullptr, one, many, 1), one);
  EXPECT_EQ(kp_i18n_dngettext(nullptr, one, many, 2), many);
}

// With a locale whose messages gettext does read, the texts come from the
// compiled catalogue that is installed; one without our catalogue gets English.
TEST(KpI18n, InstalledCatalogueIsReadByGettext)
{
  enter_locale("C.UTF-8", "en");
  kp_i18n_init(kBuildLocaleDir.c_str());
  EXPECT_STREQ(textdomain(nullptr), KP_TEXT_DOMAIN);
  EXPECT_STREQ(dcgettext(KP_TEXT_DOMAIN, "back_fi_media", LC_MESSAGES), "Media");
  EXPECT_STREQ(dcgettext(nullptr, "back_fi_media", LC_MESSAGES), "Media");
  EXPECT_STREQ(dcgettext(KP_COMMON_TEXT_DOMAIN, "ckdg_ib_enter_name", LC_MESSAGES),
               "Enter a name");
  EXPECT_STREQ(dcngettext(KP_TEXT_DOMAIN, "startup_ia_backup_found",
                          "startup_ia_backup_found_plural", 3, LC_MESSAGES),
               "%d backups were found on the memory card. Restore one of them now?");
  EXPECT_STREQ(_("back_fi_media"), "Media");

  enter_locale("C.UTF-8", "de");
  EXPECT_STREQ(dcgettext(KP_TEXT_DOMAIN, "back_fi_media", LC_MESSAGES), "back_fi_media");
  EXPECT_STREQ(_("back_fi_media"), "Media");
}

bool is_translated(const std::string &domain, const std::string &id)
{
  const char *d = domain.c_str();
  if (std::string(kp_i18n_dgettext(d, id.c_str())) != id)
    return true;
  const std::string suffix = "_plural";
  if (g_str_has_suffix(id.c_str(), suffix.c_str()) && id.size() > suffix.size()) {
    std::string singular = id.substr(0, id.size() - suffix.size());
    return std::string(kp_i18n_dngettext(d, singular.c_str(), id.c_str(), 2)) != id;
  }
  return false;
}

void scan_tree(const std::string &dir, std::vector<std::string> &files)
{
  GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
  if (d == nullptr)
    return;
  while (const char *name = g_dir_read_name(d)) {
    std::string path = dir + "/" + name;
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR))
      scan_tree(path, files);
    else if (g_str_has_suffix(name, ".cpp") || g_str_has_suffix(name, ".h") ||
             g_str_has_suffix(name, ".c"))
      files.push_back(path);
  }
  g_dir_close(d);
}

// Every message identifier that the program's code names, and every text it
// hands to _() or _C(), has an English text, so no screen shows an identifier.
TEST(KpI18n, EveryIdentifierInTheSourcesHasAnEnglishText)
{
  enter_locale(nullptr, nullptr);
  kp_i18n_init(KP_LOCALEDIR);
  std::vector<std::string> files;
  for (const char *dir : {"src", "platform"})
    scan_tree(kp::test::source_path(dir), files);
  ASSERT_FALSE(files.empty());

  static const Pattern identifier(R"re("((back|ckdg|startup|calc)_[A-Za-z0-9_]+)")re");
  static const Pattern marked(R"re((^|[^A-Za-z0-9_])(_C?)\(\s*"((\\.|[^"\\])*)"\s*\))re");
  std::set<std::string> missing;
  size_t seen = 0;
  for (const std::string &file : files) {
    std::string text = kp::test::read_file(file);
    std::string where = file.substr(std::string(KP_SOURCE_DIR).size() + 1);
    for (const auto &m : identifier.all(text)) {
      const std::string &id = m[1];
      std::string domain = id.rfind("ckdg_", 0) == 0 ? KP_COMMON_TEXT_DOMAIN : KP_TEXT_DOMAIN;
      seen++;
      if (!is_translated(domain, id))
        missing.insert(id + " (" + where + ")");
    }
    for (const auto &m : marked.all(text)) {
      std::string domain = m[2] == "_C" ? KP_COMMON_TEXT_DOMAIN : KP_TEXT_DOMAIN;
      std::string msgid = unquote("\"" + m[3] + "\"");
      seen++;
      if (!is_translated(domain, msgid))
        missing.insert(msgid + " (" + where + ", " + domain + ")");
    }
  }
  EXPECT_GT(seen, 0u);
  for (const std::string &m : missing)
    ADD_FAILURE() << "no English text for " << m;
}

// The printf conversions of a text, each reduced to the argument it takes:
// "d" for an int, "f" for a double, "s" for a string ("%%" takes none).
std::string conversions(const std::string &text)
{
  static const Pattern conversion(R"(%([-+ #0]*[0-9]*(\.[0-9]+)?)(hh|h|ll|l|z)?([a-zA-Z%]))");
  std::string out;
  for (const auto &m : conversion.all(text)) {
    std::string length = m[3], conv = m[4];
    if (conv == "%")
      continue;
    std::string kind = conv == "d" || conv == "i" || conv == "u" ? "d"
                       : conv == "f" || conv == "g" || conv == "e" ? "f"
                       : conv == "s" ? "s"
                                     : "?" + conv;
    if (!length.empty())
      kind = "?" + length + conv;
    out += out.empty() ? kind : " " + kind;
  }
  return out;
}

// What the code passes to the texts that are formats; every other text takes
// no argument, so a stray conversion in the catalogue would read garbage.
TEST(KpI18n, FormatTextsTakeTheArgumentsTheCodePasses)
{
  const std::map<std::string, std::set<std::string>> formats = {
      {"back_li_size_max_99kb", {"d"}},
      {"back_li_size_100kb_10mb", {"f"}},
      {"back_li_size_10mb_1gb", {"d"}},
      {"back_li_size_larger_than_1gb", {"f"}},
      {"back_fi_backup_memory_card_insufficient_space", {"s s"}},
      {"back_fi_dia001_last_backup_made", {"s"}},
      {"back_fi_delete_backup", {"s"}},
      {"back_fi_not026_msg", {"s s"}},
      {"back_fi_not011_backup_successfully_completed", {"s"}},
      {"back_fi_not011_files_left_out", {"d"}},
      {"back_fi_not028_msg", {"d d"}},
      {"back_fi_not013_restore_successfully_completed", {"s"}},
      {"back_fi_dia010_data_restored", {"s"}},
      {"back_fi_dia010_files_restored", {"d d"}},
      {"back_fi_dia010_files_restored_count", {"d"}},
      {"back_fi_not013_files_left_out", {"d"}},
      {"back_fi_not013_files_skipped", {"d"}},
      {"back_fi_not013_files_up_to_date", {"d"}},
      {"back_fi_are_you_sure_you_would_like", {"s"}},
      {"back_fi_are_you_sure_applications_will_close", {"s"}},
      {"back_fi_newer_version_prompt", {"s"}},
      {"back_fi_backed_up_version_prompt", {"s"}},
      {"back_va_backed_up_category", {"s"}},
      {"back_va_restoring_category", {"s"}},
      {"calc_va_percentage", {"d"}},
      {"ckdg_ib_illegal_characters_entered", {"s"}},
      {"startup_ia_backup_found", {"", "d"}},
      {"back_fi_last_backup_days_ago", {"d"}},
      {"back_va_auto_keep", {"d"}},
      {"back_va_auto_remind_days", {"d"}},
  };
  std::set<std::string> checked;
  for (const char *domain : {KP_TEXT_DOMAIN, KP_COMMON_TEXT_DOMAIN})
    for (const auto &[id, entry] : read_po(domain)) {
      auto expected = formats.find(id);
      for (const std::string &text : entry.texts) {
        EXPECT_FALSE(text.empty()) << id;
        std::string got = conversions(text);
        if (expected == formats.end())
          EXPECT_EQ(got, "") << id << ": \"" << text << "\" takes no arguments";
        else
          EXPECT_TRUE(expected->second.count(got)) << id << ": \"" << text << "\" has " << got;
      }
      checked.insert(id);
    }
  for (const auto &[id, args] : formats)
    EXPECT_TRUE(checked.count(id)) << id << " is missing from the catalogues";
}

// The fallback picks plural forms by the English rule.
TEST(KpI18n, CataloguesUseTheEnglishPluralRule)
{
  for (const char *domain : {KP_TEXT_DOMAIN, KP_COMMON_TEXT_DOMAIN}) {
    std::string po =
        kp::test::read_file(kp::test::source_path(std::string("po/") + domain + "/en.po"));
    EXPECT_NE(po.find("\"Plural-Forms: nplurals=2; plural=(n != 1);\\n\""), std::string::npos)
        << domain;
  }
}

}  // namespace

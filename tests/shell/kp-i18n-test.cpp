#include "kp-i18n.h"
#include "kp-test.h"

#include <glib.h>
#include <langinfo.h>
#include <libintl.h>
#include <locale.h>

#include <cstdlib>
#include <cstring>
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
  std::string comments;            // the translators' comments (#.), one a line
  bool fuzzy = false;
};

struct Catalogue {
  std::string header;
  std::map<std::string, Entry> entries;  // by identifier, the header left out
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

std::string po_path(const std::string &domain, const std::string &language)
{
  return kp::test::source_path("po/" + domain + "/" + language + ".po");
}

// A po file (or template) as msgfmt reads it.
Catalogue read_catalogue_file(const std::string &path)
{
  std::ifstream in(path);
  EXPECT_TRUE(in) << "no file " << path;
  Catalogue catalogue;
  Entry current;
  std::string comments;
  bool fuzzy = false, in_entry = false;
  std::string *field = nullptr;
  auto flush = [&] {
    if (in_entry && current.id.empty())
      catalogue.header = current.texts.empty() ? "" : current.texts[0];
    else if (in_entry)
      catalogue.entries[current.id] = current;
    current = Entry{};
    field = nullptr;
    in_entry = false;
  };
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("#,", 0) == 0 && line.find("fuzzy") != std::string::npos)
      fuzzy = true;
    if (line.rfind("#. ", 0) == 0)
      comments += line.substr(3) + "\n";
    // A keyword ("msgid", "msgid_plural", "msgstr", "msgstr[N]"), a space and
    // a quoted text.
    size_t space = line.find(' ');
    std::string key = line.substr(0, space);
    bool keyword = space != std::string::npos && line.size() > space + 1 &&
                   line[space + 1] == '"' && line.back() == '"' &&
                   (key == "msgid" || key == "msgid_plural" || key.rfind("msgstr", 0) == 0);
    if (keyword) {
      std::string quoted = line.substr(space + 1);
      if (key == "msgid") {
        flush();
        in_entry = true;
        current.fuzzy = fuzzy;
        current.comments = comments;
        fuzzy = false;
        comments.clear();
        field = &current.id;
      } else if (key == "msgid_plural") {
        field = &current.plural_id;
      } else {
        current.texts.emplace_back();
        field = &current.texts.back();
      }
      *field = unquote(quoted);
    } else if (!line.empty() && line[0] == '"' && field != nullptr) {
      *field += unquote(line);
    }
  }
  flush();
  return catalogue;
}

Catalogue read_catalogue(const std::string &domain, const std::string &language = "en")
{
  return read_catalogue_file(po_path(domain, language));
}

std::map<std::string, Entry> read_po(const std::string &domain)
{
  return read_catalogue(domain).entries;
}

// The languages of a domain: the names of its po files.
std::set<std::string> languages_of(const std::string &domain)
{
  std::set<std::string> languages;
  GDir *dir = g_dir_open(kp::test::source_path("po/" + domain).c_str(), 0, nullptr);
  EXPECT_NE(dir, nullptr) << domain;
  if (dir == nullptr)
    return languages;
  while (const char *name = g_dir_read_name(dir))
    if (g_str_has_suffix(name, ".po"))
      languages.insert(std::string(name, strlen(name) - 3));
  g_dir_close(dir);
  return languages;
}

// The value of a header field ("Plural-Forms"), without its name.
std::string header_field(const std::string &header, const std::string &name)
{
  size_t at = header.find(name + ": ");
  if (at == std::string::npos)
    return "";
  at += name.size() + 2;
  return header.substr(at, header.find('\n', at) - at);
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

  enter_locale("C.UTF-8", "pt");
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
      {"back_fi_dia010_files_restored", {"s d d"}},
      {"back_fi_dia010_files_restored_count", {"s d"}},
      {"back_fi_memory_full_in", {"s"}},
      {"back_fi_memory_full_figures", {"s s s"}},
      {"back_fi_permission_denied_in", {"s"}},
      {"back_fi_read_only_in", {"s"}},
      {"back_fi_folder_missing_in", {"s"}},
      {"back_fi_archive_missing_in", {"s"}},
      {"back_fi_in_use_in", {"s"}},
      {"back_fi_not013_files_left_out", {"d"}},
      {"back_fi_not013_files_skipped", {"d"}},
      {"back_fi_not013_files_up_to_date", {"d"}},
      {"back_fi_are_you_sure_you_would_like", {"s"}},
      {"back_fi_are_you_sure_applications_will_close", {"s"}},
      {"back_fi_newer_version_prompt", {"s"}},
      {"back_fi_backed_up_version_prompt", {"s"}},
      {"back_va_backed_up_category", {"s"}},
      {"back_va_restoring_category", {"s"}},
      {"back_va_checking_category", {"s"}},
      {"back_fi_check_intact", {"s"}},
      {"back_fi_check_record_lost", {"s"}},
      {"back_fi_check_damaged", {"s"}},
      {"back_fi_check_damaged_file", {"s"}},
      {"back_fi_check_category_problem", {"s s"}},
      {"calc_va_percentage", {"d"}},
      {"ckdg_ib_illegal_characters_entered", {"s"}},
      {"back_cli_backup_on_both_cards", {"s"}},
      {"back_cli_name_trimmed", {"s"}},
      {"back_cli_archive_damaged", {"s"}},
      {"back_cli_path_not_in_backup", {"s"}},
      {"back_fi_restore_files_folder", {"d s"}},
      {"back_fi_restore_files_chosen", {"d s"}},
      {"back_fi_restore_files_more", {"d"}},
      {"back_ap_unexpected_argument", {"s"}},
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

// The template that translators start from holds every message of the
// English catalogue with its translators' comments, and no text.
TEST(KpI18n, TemplatesAreInStepWithTheEnglishCatalogues)
{
  for (const char *domain : {KP_TEXT_DOMAIN, KP_COMMON_TEXT_DOMAIN}) {
    std::string path = kp::test::source_path(std::string("po/") + domain + "/" + domain + ".pot");
    SCOPED_TRACE(path + " (scripts/update-po.sh writes it from en.po)");
    auto templates = read_catalogue_file(path).entries;
    auto english = read_po(domain);
    for (const auto &[id, entry] : english) {
      auto found = templates.find(id);
      if (found == templates.end()) {
        ADD_FAILURE() << id << " is missing";
        continue;
      }
      EXPECT_EQ(found->second.plural_id, entry.plural_id) << id;
      EXPECT_EQ(found->second.comments, entry.comments) << id;
      for (const std::string &text : found->second.texts)
        EXPECT_EQ(text, "") << id;
    }
    for (const auto &[id, entry] : templates)
      EXPECT_TRUE(english.count(id)) << id << " is not in en.po";
  }
}

// The conversions of a text as written ("%s", "%.1f"), each once.
std::set<std::string> conversion_tokens(const std::string &text)
{
  static const Pattern conversion(R"(%[-+ #0]*[0-9]*(\.[0-9]+)?(hh|h|ll|l|z)?[a-zA-Z])");
  std::set<std::string> tokens;
  for (const auto &m : conversion.all(text))
    tokens.insert(m[0]);
  return tokens;
}

// Translators learn from the template what each conversion of a format
// stands for, and that a button or a menu item must stay short.
TEST(KpI18n, FormatsButtonsAndMenuItemsHaveTranslatorsComments)
{
  for (const char *domain : {KP_TEXT_DOMAIN, KP_COMMON_TEXT_DOMAIN})
    for (const auto &[id, entry] : read_po(domain)) {
      for (const std::string &text : entry.texts)
        for (const std::string &token : conversion_tokens(text))
          EXPECT_NE(entry.comments.find(token), std::string::npos)
              << id << ": the comment does not say what " << token << " of \"" << text
              << "\" is";
      bool button = id.find("_bd_") != std::string::npos;
      bool menu_item = id.find("_me_") != std::string::npos;
      if (button) {
        EXPECT_EQ(entry.comments.rfind("Button", 0), 0u) << id << ": say that it is a button";
      }
      if (menu_item) {
        EXPECT_EQ(entry.comments.rfind("Menu item", 0), 0u) << id << ": say that it is a menu item";
      }
      if (button || menu_item) {
        EXPECT_NE(entry.comments.find("keep it short"), std::string::npos) << id;
      }
    }
}

// Each language's catalogue names its language and the plural rule of that
// language, which both gettext and the fallback use to choose a form.
TEST(KpI18n, CatalogueHeadersNameTheLanguageAndItsPluralRule)
{
  const std::string germanic = "nplurals=2; plural=(n != 1);";
  const std::map<std::string, std::string> rules = {
      {"en", germanic},
      {"de", germanic},
      {"fi", germanic},
      {"es", germanic},
      {"ru", "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && "
             "(n%100<10 || n%100>=20) ? 1 : 2);"},
  };
  for (const char *domain : {KP_TEXT_DOMAIN, KP_COMMON_TEXT_DOMAIN})
    for (const std::string &language : languages_of(domain)) {
      SCOPED_TRACE(std::string(domain) + "/" + language);
      std::string header = read_catalogue(domain, language).header;
      auto rule = rules.find(language);
      ASSERT_NE(rule, rules.end()) << "a new language: add its plural rule here";
      EXPECT_EQ(header_field(header, "Plural-Forms"), rule->second);
      EXPECT_EQ(header_field(header, "Language"), language);
      EXPECT_EQ(header_field(header, "Content-Type"), "text/plain; charset=UTF-8");
    }
}

// The environment of a test: the variables given, every other one that names a
// locale unset, and LOCPATH at an empty directory so that no locale is
// generated (gettext then gives up and the program's own catalogues answer).
void enter_environment(const std::map<std::string, std::string> &vars,
                       const std::string &locpath = kp::test::scratch_dir("no-locales"))
{
  for (const char *var : {"LANG", "LC_ALL", "LC_MESSAGES", "LANGUAGE", "LOCPATH"})
    g_unsetenv(var);
  for (const auto &[var, value] : vars)
    g_setenv(var.c_str(), value.c_str(), TRUE);
  if (!locpath.empty())
    g_setenv("LOCPATH", locpath.c_str(), TRUE);
  kp_i18n_set_locale();
  kp_i18n_init(kBuildLocaleDir.c_str());
}

std::string text_in(const std::string &domain, const std::string &language, const std::string &id)
{
  auto entries = read_catalogue(domain, language).entries;
  auto entry = entries.find(id);
  return entry == entries.end() ? "(" + id + " not in " + language + ")" : entry->second.texts[0];
}

// The language is the one gettext would choose from LANGUAGE, LC_ALL,
// LC_MESSAGES and LANG, whether or not the locale is generated on the machine.
TEST(KpI18n, LanguageComesFromTheEnvironmentWithoutAGeneratedLocale)
{
  struct Case {
    std::map<std::string, std::string> vars;
    std::string language;
  };
  const Case cases[] = {
      {{}, "en"},
      {{{"LANG", "de_DE.UTF-8"}}, "de"},
      {{{"LANG", "fi_FI.UTF-8"}, {"LC_MESSAGES", "es_ES.UTF-8"}}, "es"},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "es_ES.UTF-8"}, {"LC_ALL", "ru_RU.UTF-8"}}, "ru"},
      {{{"LC_ALL", ""}, {"LANG", "fi_FI.UTF-8"}}, "fi"},
      {{{"LANG", "de_AT.UTF-8@euro"}}, "de"},
      {{{"LANG", "es_MX"}}, "es"},
      {{{"LANG", "ru"}}, "ru"},
      {{{"LANG", "pt_BR.UTF-8"}}, "en"},
      {{{"LANG", "en_GB.UTF-8"}, {"LANGUAGE", ""}}, "en"},
      // LANGUAGE comes first, but not in the C locale, where nothing is translated.
      {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "fi"}}, "fi"},
      {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "pt:es:fi"}}, "es"},
      {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "pt"}}, "en"},
      {{{"LANG", "C"}, {"LANGUAGE", "de"}}, "en"},
      {{{"LC_ALL", "POSIX"}, {"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "de"}}, "en"},
  };
  for (const Case &c : cases) {
    std::string vars;
    for (const auto &[var, value] : c.vars)
      vars += var + "=" + value + " ";
    SCOPED_TRACE(vars);
    enter_environment(c.vars);
    EXPECT_EQ(std::string(kp_i18n_get_language()), c.language);
    EXPECT_EQ(_("back_fi_contacts"), text_in(KP_TEXT_DOMAIN, c.language, "back_fi_contacts"));
    EXPECT_EQ(_C("ckdg_bd_cancel_note_cancel"),
              text_in(KP_COMMON_TEXT_DOMAIN, c.language, "ckdg_bd_cancel_note_cancel"));
    // The locale itself is C's, so the texts came from the fallback; where
    // another one was asked for, its character set is still UTF-8.
    std::string messages = setlocale(LC_MESSAGES, nullptr);
    EXPECT_TRUE(messages == "C" || messages == "C.UTF-8") << messages;
    if (c.language != "en") {
      EXPECT_STREQ(nl_langinfo(CODESET), "UTF-8");
    }
  }
}

// A language without a text of its own (a text added later and not yet
// translated, or a domain it lacks) shows the English one, never the identifier.
TEST(KpI18n, TextMissingFromTheLanguageFallsBackToEnglish)
{
  enter_environment({{"LANG", "de_DE.UTF-8"}});
  EXPECT_STREQ(_("Quit|<Ctrl>Q"), "<Ctrl>Q");
  const char *id = "back_fi_no_such_message";
  EXPECT_EQ(_(id), id);
}

// The form the fallback chooses for each number is the one gettext chooses
// from the same compiled catalogue (read where gettext translates: in C.UTF-8
// with LANGUAGE set), for every plural text of every language.
TEST(KpI18n, PluralFormsAreTheOnesGettextChooses)
{
  for (const std::string &language : languages_of(KP_TEXT_DOMAIN))
    for (const char *domain : {KP_TEXT_DOMAIN, KP_COMMON_TEXT_DOMAIN})
      for (const auto &[id, entry] : read_catalogue(domain, language).entries) {
        if (entry.plural_id.empty())
          continue;
        SCOPED_TRACE(language + ": " + id);
        std::vector<std::string> fallback, gettext;
        enter_environment({{"LANG", language}});
        for (unsigned long n = 0; n <= 250; n++)
          fallback.emplace_back(kp_i18n_dngettext(domain, id.c_str(), entry.plural_id.c_str(), n));
        enter_environment({{"LC_ALL", "C.UTF-8"}, {"LANGUAGE", language}}, "");
        if (std::string(setlocale(LC_MESSAGES, nullptr)) != "C.UTF-8")
          GTEST_SKIP() << "needs the locale C.UTF-8, in which gettext reads LANGUAGE";
        for (unsigned long n = 0; n <= 250; n++)
          gettext.emplace_back(dcngettext(domain, id.c_str(), entry.plural_id.c_str(), n,
                                          LC_MESSAGES));
        for (unsigned long n = 0; n <= 250; n++)
          EXPECT_EQ(fallback[n], gettext[n]) << "for " << n;
      }
}

// The numbers from 0 to 1000 for which gettext chooses each plural form of a
// language, told apart by the forms of an entry whose forms all differ.
std::vector<int> numbers_per_form(const std::string &language)
{
  for (const char *domain : {KP_TEXT_DOMAIN, KP_COMMON_TEXT_DOMAIN})
    for (const auto &[id, entry] : read_catalogue(domain, language).entries) {
      std::set<std::string> distinct(entry.texts.begin(), entry.texts.end());
      if (entry.plural_id.empty() || distinct.size() != entry.texts.size())
        continue;
      enter_environment({{"LC_ALL", "C.UTF-8"}, {"LANGUAGE", language}}, "");
      std::vector<int> counts(entry.texts.size());
      for (unsigned long n = 0; n <= 1000; n++) {
        std::string text = dcngettext(domain, id.c_str(), entry.plural_id.c_str(), n, LC_MESSAGES);
        for (size_t form = 0; form < entry.texts.size(); form++)
          counts[form] += text == entry.texts[form];
      }
      return counts;
    }
  return {};
}

// Where the locale is generated (as on the device), gettext itself reads the
// compiled catalogue of the language, as it is installed; a category whose
// locale is not generated no longer takes the others down to C.
class KpI18nGenerated : public ::testing::TestWithParam<const char *> {};

TEST_P(KpI18nGenerated, LocaleShowsTheInstalledCatalogue)
{
  const std::string language = GetParam();
  std::string territory = language;
  for (char &c : territory)
    c = g_ascii_toupper(c);
  const std::string locale = language + "_" + territory + ".UTF-8";
  std::string source = "/usr/share/i18n/locales/" + locale.substr(0, locale.find('.'));
  if (!g_file_test(source.c_str(), G_FILE_TEST_EXISTS))
    GTEST_SKIP() << "needs " << source << " (the Debian package locales) to generate " << locale;
  std::string dir = kp::test::scratch_dir("locales");
  std::string defined = dir + "/" + locale;
  const char *argv[] = {"localedef", "-i", source.c_str(), "-f", "UTF-8", defined.c_str(), nullptr};
  int status = -1;
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                           nullptr, nullptr, nullptr, nullptr, &status, nullptr));
  ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr)) << "localedef " << locale;

  enter_environment({{"LANG", locale}, {"LC_TIME", "xx_YY.UTF-8"}}, dir);
  EXPECT_EQ(std::string(setlocale(LC_MESSAGES, nullptr)), locale);
  EXPECT_EQ(std::string(setlocale(LC_NUMERIC, nullptr)), locale);
  EXPECT_EQ(std::string(setlocale(LC_TIME, nullptr)), "C.UTF-8");
  for (const char *domain : {KP_TEXT_DOMAIN, KP_COMMON_TEXT_DOMAIN})
    for (const auto &[id, entry] : read_catalogue(domain, language).entries) {
      if (!entry.plural_id.empty())
        continue;
      EXPECT_EQ(dcgettext(domain, id.c_str(), LC_MESSAGES), entry.texts[0]) << id;
      EXPECT_EQ(kp_i18n_dgettext(domain, id.c_str()), entry.texts[0]) << id;
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, KpI18nGenerated, ::testing::Values("de", "fi", "es", "ru"),
                         [](const auto &info) { return std::string(info.param); });

// Every language holds every text of the English catalogue, translated (not
// empty, not fuzzy), each plural text in as many forms as the language has,
// and nothing the English catalogue does not hold.
TEST(KpI18n, EveryLanguageHasEveryText)
{
  std::set<std::string> languages = languages_of(KP_TEXT_DOMAIN);
  EXPECT_EQ(languages_of(KP_COMMON_TEXT_DOMAIN), languages)
      << "each language has a catalogue for both domains";
  ASSERT_TRUE(languages.count("en"));
  for (const char *domain : {KP_TEXT_DOMAIN, KP_COMMON_TEXT_DOMAIN}) {
    auto english = read_catalogue(domain).entries;
    for (const std::string &language : languages) {
      SCOPED_TRACE(std::string("po/") + domain + "/" + language + ".po");
      Catalogue catalogue = read_catalogue(domain, language);
      std::string count = header_field(catalogue.header, "Plural-Forms");
      size_t forms = std::strtoul(count.substr(count.find('=') + 1).c_str(), nullptr, 10);
      for (const auto &[id, entry] : english) {
        auto found = catalogue.entries.find(id);
        if (found == catalogue.entries.end()) {
          ADD_FAILURE() << id << " (\"" << entry.texts[0] << "\") is not translated";
          continue;
        }
        const Entry &translated = found->second;
        EXPECT_FALSE(translated.fuzzy) << id << " is marked fuzzy";
        EXPECT_EQ(translated.plural_id, entry.plural_id) << id;
        EXPECT_EQ(translated.texts.size(), entry.plural_id.empty() ? 1 : forms) << id;
        for (const std::string &text : translated.texts)
          EXPECT_FALSE(text.empty()) << id << " has an empty text";
      }
      for (const auto &[id, entry] : catalogue.entries)
        EXPECT_TRUE(english.count(id)) << id << " is not in the English catalogue";
    }
  }
}

// A translation takes the same arguments as the English text, in the same
// order: a missing or extra conversion would print garbage or crash. A plural
// form that the language uses for one number only may leave the number out
// ("Die letzte Sicherung") where it is the format's only argument, as English
// may for 1.
TEST(KpI18n, TranslationsTakeTheEnglishConversions)
{
  for (const std::string &language : languages_of(KP_TEXT_DOMAIN)) {
    if (language == "en")
      continue;
    std::vector<int> numbers = numbers_per_form(language);
    for (const char *domain : {KP_TEXT_DOMAIN, KP_COMMON_TEXT_DOMAIN}) {
      auto english = read_catalogue(domain).entries;
      for (const auto &[id, entry] : read_catalogue(domain, language).entries) {
        auto source = english.find(id);
        if (source == english.end())
          continue;
        SCOPED_TRACE(language + ": " + id);
        const std::vector<std::string> &en = source->second.texts;
        for (size_t form = 0; form < entry.texts.size(); form++) {
          std::string got = conversions(entry.texts[form]);
          std::string expected = conversions(en.back());
          bool one_number = entry.texts.size() > 1 && form < numbers.size() && numbers[form] == 1;
          if (one_number && (got == conversions(en.front()) || (got.empty() && expected == "d")))
            continue;
          EXPECT_EQ(got, expected) << "\"" << entry.texts[form] << "\" for \"" << en.back() << "\"";
        }
      }
    }
  }
}

}  // namespace

/*
 * Sorts MIME types into categories by two built-in tables, and looks up the file-name globs of a
 * type in the shared-mime-info database. The category lookup works from the tables alone and reads
 * no file. The pattern lookup parses the globs file on its first call and keeps the result for the
 * life of the process, so later changes to the file go unnoticed. Both ignore ASCII case. When the
 * globs file can't be opened, the table stays empty and a pattern lookup gives NULL.
 */
#include "keltor-mime.h"

#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

constexpr const char *kGlobsFile = "/usr/share/mime/globs2";

// Serves both tables: in kExactTypes the prefix is compared as a whole type, in kTypePrefixes as
// the start of one.
struct PrefixRule {
  const char *prefix;
  KeltorMimeCategory category;
};

// Whole types first, then whole media classes; the first match wins.
constexpr PrefixRule kExactTypes[] = {
    {"text/vcard", KELTOR_MIME_CATEGORY_CONTACTS},
    {"text/x-vcard", KELTOR_MIME_CATEGORY_CONTACTS},
    {"text/directory", KELTOR_MIME_CATEGORY_CONTACTS},
    {"application/mbox", KELTOR_MIME_CATEGORY_EMAILS},
    {"application/x-mbox", KELTOR_MIME_CATEGORY_EMAILS},
    {"application/vnd.ms-outlook", KELTOR_MIME_CATEGORY_EMAILS},
    {"application/x-xbel", KELTOR_MIME_CATEGORY_BOOKMARKS},
    {"application/x-mozilla-bookmarks", KELTOR_MIME_CATEGORY_BOOKMARKS},
    {"application/x-netscape-bookmarks", KELTOR_MIME_CATEGORY_BOOKMARKS},
    {"application/pdf", KELTOR_MIME_CATEGORY_DOCUMENTS},
    {"application/rtf", KELTOR_MIME_CATEGORY_DOCUMENTS},
    {"application/msword", KELTOR_MIME_CATEGORY_DOCUMENTS},
    {"application/vnd.ms-excel", KELTOR_MIME_CATEGORY_DOCUMENTS},
    {"application/vnd.ms-powerpoint", KELTOR_MIME_CATEGORY_DOCUMENTS},
    {"application/vnd.ms-works", KELTOR_MIME_CATEGORY_DOCUMENTS},
    {"application/vnd.wordperfect", KELTOR_MIME_CATEGORY_DOCUMENTS},
    {"application/xhtml+xml", KELTOR_MIME_CATEGORY_DOCUMENTS},
    {"application/x-abiword", KELTOR_MIME_CATEGORY_DOCUMENTS},
    {"application/x-gnumeric", KELTOR_MIME_CATEGORY_DOCUMENTS},
};

// The closing slash or dot is part of the match: "application/vnd.ms-excel.sheet" falls under
// "application/vnd.ms-excel.", while the bare "application/vnd.ms-excel" needs its own line among
// the exact types.
constexpr PrefixRule kTypePrefixes[] = {
    {"image/", KELTOR_MIME_CATEGORY_IMAGES},
    {"audio/", KELTOR_MIME_CATEGORY_AUDIO},
    {"video/", KELTOR_MIME_CATEGORY_VIDEO},
    {"message/", KELTOR_MIME_CATEGORY_EMAILS},
    {"application/vnd.oasis.opendocument.", KELTOR_MIME_CATEGORY_DOCUMENTS},
    {"application/vnd.openxmlformats-officedocument.", KELTOR_MIME_CATEGORY_DOCUMENTS},
    {"application/vnd.ms-word.", KELTOR_MIME_CATEGORY_DOCUMENTS},
    {"application/vnd.ms-excel.", KELTOR_MIME_CATEGORY_DOCUMENTS},
    {"application/vnd.ms-powerpoint.", KELTOR_MIME_CATEGORY_DOCUMENTS},
    {"application/vnd.sun.xml.", KELTOR_MIME_CATEGORY_DOCUMENTS},
    {"text/", KELTOR_MIME_CATEGORY_DOCUMENTS},
};

// A text shorter than the prefix does not match, as the comparison stops at its terminating NUL.
bool has_prefix_nocase(const char *text, const char *prefix)
{
  return g_ascii_strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

using PatternTable = std::unordered_map<std::string, std::vector<std::string>>;

// Lines are "weight:type:pattern[:flags]", sorted by falling weight, which is
// the order the patterns of a type are handed out in.
PatternTable load_patterns()
{
  PatternTable table;
  std::ifstream in(kGlobsFile);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    // A view into line, good only until the next getline; what is kept is copied into strings.
    // "50:text/x-c++src:*.C:cs" gives the type "text/x-c++src" and the pattern "*.C".
    std::string_view rest(line);
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos)
      continue;
    rest.remove_prefix(colon + 1);
    colon = rest.find(':');
    if (colon == std::string_view::npos)
      continue;
    std::string type(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
    // Without flags the second find gives npos and substr takes the whole rest; flags are dropped.
    std::string pattern(rest.substr(0, rest.find(':')));
    if (type.empty() || pattern.empty())
      continue;
    // The lookup lowercases its key in the same way; the two must stay alike or types would be
    // missed.
    for (char &c : type)
      c = g_ascii_tolower(c);
    auto &patterns = table[type];
    // A repeated pattern keeps its first place in the list.
    bool known = false;
    for (const auto &p : patterns)
      known = known || p == pattern;
    if (!known)
      patterns.push_back(std::move(pattern));
  }
  return table;
}

// Read once, on first use, from whichever thread asks first.
const PatternTable &patterns()
{
  // The language runs this initialisation once even when threads race for it; afterwards the table
  // is const, so reading needs no lock.
  static const PatternTable table = load_patterns();
  return table;
}

}  // namespace

KeltorMimeCategory keltor_mime_get_category_for_mime_type(const char *mime_type)
{
  g_return_val_if_fail(mime_type != NULL, KELTOR_MIME_CATEGORY_OTHER);
  // Must run before the prefixes: "text/vcard" would otherwise match "text/" and count as a
  // document.
  for (const auto &rule : kExactTypes)
    if (g_ascii_strcasecmp(mime_type, rule.prefix) == 0)
      return rule.category;
  for (const auto &rule : kTypePrefixes)
    if (has_prefix_nocase(mime_type, rule.prefix))
      return rule.category;
  return KELTOR_MIME_CATEGORY_OTHER;
}

GSList *keltor_mime_patterns_get_for_mime_type(const char *mime_type, gpointer reserved)
{
  g_return_val_if_fail(mime_type != NULL, NULL);
  g_return_val_if_fail(reserved == NULL, NULL);
  std::string key(mime_type);
  for (char &c : key)
    c = g_ascii_tolower(c);
  const auto &table = patterns();
  auto found = table.find(key);
  if (found == table.end())
    return NULL;
  // Prepending and one final reversal keep the table's order without walking the list for each
  // pattern.
  GSList *list = NULL;
  for (const auto &pattern : found->second)
    list = g_slist_prepend(list, g_strdup(pattern.c_str()));
  return g_slist_reverse(list);
}

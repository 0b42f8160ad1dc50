/*
 * Converts a category between its bit, index, keyword and translated label, and finds the one for
 * a MIME type. The constant table kCategories holds the bits, label ids and keywords; the lookups
 * scan it or index into it. kp_category_set_from_keywords and kp_category_set_to_keywords do the
 * same for sets, held as OR-ed bits.
 */
#include "kp-category.h"

#include "keltor-mime.h"
#include "kp-i18n.h"

#include <array>
#include <cstring>

namespace {

struct CategoryInfo {
  KpCategory bit;
  const char *message_id;
  const char *keyword;
};

// An entry's position is its index, and KP_CATEGORY_OTHER must stay last, since the index
// functions use the last slot as the fallback.
constexpr std::array<CategoryInfo, KP_CATEGORY_COUNT> kCategories = {{
    {KP_CATEGORY_EMAILS, "back_fi_messages", "emails"},
    {KP_CATEGORY_CONTACTS, "back_fi_contacts", "contacts"},
    {KP_CATEGORY_DOCUMENTS, "back_fi_documents", "documents"},
    {KP_CATEGORY_MEDIA, "back_fi_media", "media"},
    {KP_CATEGORY_BOOKMARKS, "back_fi_bookmarks", "bookmarks"},
    {KP_CATEGORY_SETTINGS, "back_fi_settings", "settings"},
    {KP_CATEGORY_APPLICATIONS, "back_fi_application_list", "applications"},
    {KP_CATEGORY_OTHER, "back_fi_other", "other"},
}};

// Matches one exact bit: 0 or a union such as KP_CATEGORY_ALL finds nothing, and the string
// functions then return NULL.
const CategoryInfo *find(KpCategory category)
{
  for (const auto &info : kCategories)
    if (info.bit == category)
      return &info;
  return nullptr;
}

}  // namespace

KpCategory kp_category_from_index(guint index)
{
  return index >= KP_CATEGORY_COUNT - 1 ? KP_CATEGORY_OTHER : kCategories[index].bit;
}

guint kp_category_to_index(KpCategory category)
{
  // The last entry needs no test, as its index is the fallback: KP_CATEGORY_MEDIA gives 3, while
  // KP_CATEGORY_OTHER, 0 or a union gives 7.
  for (guint i = 0; i < KP_CATEGORY_COUNT - 1; i++)
    if (kCategories[i].bit == category)
      return i;
  return KP_CATEGORY_COUNT - 1;
}

const char *kp_category_to_string(KpCategory category)
{
  const CategoryInfo *info = find(category);
  return info != nullptr ? _(info->message_id) : nullptr;
}

const char *kp_category_to_non_translated_string(KpCategory category)
{
  const CategoryInfo *info = find(category);
  return info != nullptr ? info->keyword : nullptr;
}

KpCategory kp_category_from_string(const char *keyword)
{
  g_return_val_if_fail(keyword != NULL, 0);
  for (const auto &info : kCategories)
    if (std::strcmp(info.keyword, keyword) == 0)
      return info.bit;
  g_warning("Invalid category");
  return 0;
}

KpCategory kp_category_from_mime_type(const char *mime_type)
{
  switch (keltor_mime_get_category_for_mime_type(mime_type)) {
    case KELTOR_MIME_CATEGORY_BOOKMARKS:
      return KP_CATEGORY_BOOKMARKS;
    case KELTOR_MIME_CATEGORY_CONTACTS:
      return KP_CATEGORY_CONTACTS;
    case KELTOR_MIME_CATEGORY_DOCUMENTS:
      return KP_CATEGORY_DOCUMENTS;
    case KELTOR_MIME_CATEGORY_EMAILS:
      return KP_CATEGORY_EMAILS;
    case KELTOR_MIME_CATEGORY_IMAGES:
    case KELTOR_MIME_CATEGORY_AUDIO:
    case KELTOR_MIME_CATEGORY_VIDEO:
      return KP_CATEGORY_MEDIA;
    default:
      // The library's union of all categories is no answer for one type.
      return KP_CATEGORY_OTHER;
  }
}

gboolean kp_category_set_from_keywords(const char *list, KpCategory *categories)
{
  g_return_val_if_fail(list != NULL, FALSE);
  g_return_val_if_fail(categories != NULL, FALSE);
  if (std::strcmp(list, "all") == 0) {
    *categories = KP_CATEGORY_ALL;
    return TRUE;
  }
  KpCategory set = 0;
  char **words = g_strsplit(list, ",", -1);
  gboolean valid = TRUE;
  for (char **w = words; *w != nullptr && valid; w++) {
    // Trims in place, so g_strfreev still frees the same pointers. An empty word, as in
    // "emails,,media", matches no keyword and refuses the list.
    const char *word = g_strstrip(*w);
    KpCategory found = 0;
    for (const auto &info : kCategories)
      if (std::strcmp(info.keyword, word) == 0)
        found = info.bit;
    valid = found != 0;
    // A repeated keyword changes nothing; "emails, media" gives 1 | 8 = 9.
    set |= found;
  }
  g_strfreev(words);
  // An empty list splits into no words, so valid is still TRUE and only set == 0 refuses it.
  if (!valid || set == 0)
    return FALSE;
  *categories = set;
  return TRUE;
}

char *kp_category_set_to_keywords(KpCategory categories)
{
  GString *words = g_string_new(nullptr);
  for (const auto &info : kCategories) {
    // A set of 9 gives "emails,media"; KP_CATEGORY_ALL is written as the eight keywords, not as
    // "all".
    if ((categories & info.bit) == 0)
      continue;
    if (words->len > 0)
      g_string_append_c(words, ',');
    g_string_append(words, info.keyword);
  }
  return g_string_free(words, FALSE);
}

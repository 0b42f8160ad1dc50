#include "kp-i18n.h"

#include <libintl.h>
#include <locale.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kp::i18n {

struct EmbeddedCatalogue {
  const char *domain;
  const unsigned char *data;
  std::size_t size;
};

extern const EmbeddedCatalogue kEmbeddedCatalogues[];
extern const std::size_t kEmbeddedCatalogueCount;

}  // namespace kp::i18n

namespace {

using kp::i18n::EmbeddedCatalogue;

constexpr uint32_t kMoMagic = 0x950412de;

// A compiled catalogue (GNU .mo, written by msgfmt on this machine, so in host
// byte order) with its messages sorted by identifier.
class MoFile {
 public:
  explicit MoFile(const EmbeddedCatalogue &c) : data_(c.data), size_(c.size)
  {
    valid_ = size_ >= 28 && word(0) == kMoMagic;
    if (valid_) {
      count_ = word(8);
      originals_ = word(12);
      translations_ = word(16);
      valid_ = table_fits(originals_) && table_fits(translations_);
    }
  }

  // The translation of msgid, all its plural forms one after another, each
  // ending in a NUL; empty when the catalogue does not hold msgid.
  std::string_view find(const char *msgid) const
  {
    if (!valid_)
      return {};
    uint32_t low = 0, high = count_;
    while (low < high) {
      uint32_t mid = low + (high - low) / 2;
      const char *original = string_at(originals_, mid);
      if (original == nullptr)
        return {};
      int order = std::strcmp(msgid, original);
      if (order == 0) {
        const char *translation = string_at(translations_, mid);
        if (translation == nullptr)
          return {};
        return {translation, word(translations_ + 8 * mid) + 1};
      }
      if (order < 0)
        high = mid;
      else
        low = mid + 1;
    }
    return {};
  }

 private:
  uint32_t word(std::size_t offset) const
  {
    uint32_t value;
    std::memcpy(&value, data_ + offset, sizeof value);
    return value;
  }

  bool table_fits(uint32_t offset) const
  {
    return offset <= size_ && (size_ - offset) / 8 >= count_;
  }

  // The string of entry i of a table, checked to lie inside the file and end in NUL.
  const char *string_at(uint32_t table, uint32_t i) const
  {
    uint32_t length = word(table + 8 * std::size_t{i});
    uint32_t offset = word(table + 8 * std::size_t{i} + 4);
    if (offset >= size_ || size_ - offset <= length || data_[offset + length] != '\0')
      return nullptr;
    return reinterpret_cast<const char *>(data_ + offset);
  }

  const unsigned char *data_;
  std::size_t size_;
  bool valid_ = false;
  uint32_t count_ = 0, originals_ = 0, translations_ = 0;
};

// The embedded catalogue of a domain. An unknown domain, or none, means the
// program's own: a lookup made before kp_i18n_init must not show identifiers either.
const EmbeddedCatalogue *embedded(const char *domain)
{
  if (domain == nullptr)
    domain = textdomain(nullptr);
  const EmbeddedCatalogue *own = nullptr;
  for (std::size_t i = 0; i < kp::i18n::kEmbeddedCatalogueCount; i++) {
    const EmbeddedCatalogue &c = kp::i18n::kEmbeddedCatalogues[i];
    if (domain != nullptr && std::strcmp(c.domain, domain) == 0)
      return &c;
    if (std::strcmp(c.domain, KP_TEXT_DOMAIN) == 0)
      own = &c;
  }
  return own;
}

// Plural form n of the English catalogue: nplurals=2; plural=(n != 1).
const char *english(const char *domain, const char *msgid, unsigned long n)
{
  const EmbeddedCatalogue *catalogue = embedded(domain);
  if (catalogue == nullptr)
    return nullptr;
  std::string_view forms = MoFile(*catalogue).find(msgid);
  if (forms.empty())
    return nullptr;
  std::size_t end = forms.find('\0');
  if (n != 1 && end + 1 < forms.size())
    return forms.data() + end + 1;
  return forms.data();
}

}  // namespace

const char *kp_i18n_dgettext(const char *domain, const char *msgid)
{
  g_return_val_if_fail(msgid != NULL, NULL);
  const char *text = dcgettext(domain, msgid, LC_MESSAGES);
  if (text != msgid && std::strcmp(text, msgid) != 0)
    return text;
  const char *fallback = english(domain, msgid, 1);
  return fallback != nullptr ? fallback : text;
}

const char *kp_i18n_dngettext(const char *domain, const char *msgid, const char *msgid_plural,
                              unsigned long n)
{
  g_return_val_if_fail(msgid != NULL, NULL);
  g_return_val_if_fail(msgid_plural != NULL, NULL);
  const char *text = dcngettext(domain, msgid, msgid_plural, n, LC_MESSAGES);
  if (std::strcmp(text, msgid) != 0 && std::strcmp(text, msgid_plural) != 0)
    return text;
  const char *fallback = english(domain, msgid, n);
  return fallback != nullptr ? fallback : text;
}

void kp_i18n_init(const char *localedir)
{
  g_return_if_fail(localedir != NULL);
  for (const char *domain : {KP_TEXT_DOMAIN, KP_COMMON_TEXT_DOMAIN}) {
    bindtextdomain(domain, localedir);
    bind_textdomain_codeset(domain, "UTF-8");
  }
  textdomain(KP_TEXT_DOMAIN);
}

#include "kp-i18n.h"

#include <libintl.h>
#include <locale.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace kp::i18n {

struct EmbeddedCatalogue {
  const char *domain;
  const char *language;
  const unsigned char *data;
  std::size_t size;
};

extern const EmbeddedCatalogue kEmbeddedCatalogues[];
extern const std::size_t kEmbeddedCatalogueCount;

}  // namespace kp::i18n

namespace {

using kp::i18n::EmbeddedCatalogue;

constexpr uint32_t kMoMagic = 0x950412de;
constexpr const char *kEnglish = "en";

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
  // ending in a NUL; empty when the catalogue does not hold msgid. The
  // identifier "" gives the header.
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

// The value of a catalogue's plural expression for n: the C subset that
// gettext reads (n, decimal numbers, ! * / % + - < > <= >= == != && || ?: and
// parentheses), evaluated as it is parsed, so nothing is kept between calls.
// A malformed expression has no value.
class PluralExpression {
 public:
  PluralExpression(std::string_view text, unsigned long n) : text_(text), n_(n) {}

  std::optional<unsigned long> value()
  {
    unsigned long v = conditional();
    skip_space();
    if (failed_ || at_ != text_.size())
      return std::nullopt;
    return v;
  }

 private:
  static constexpr int kMaxDepth = 64;

  unsigned long conditional()
  {
    if (++depth_ > kMaxDepth)
      return fail();
    unsigned long condition = logical_or();
    unsigned long result = condition;
    if (accept("?")) {
      unsigned long yes = conditional();
      if (!accept(":"))
        return fail();
      unsigned long no = conditional();
      result = condition != 0 ? yes : no;
    }
    depth_--;
    return result;
  }

  unsigned long logical_or()
  {
    unsigned long left = logical_and();
    while (accept("||")) {
      unsigned long right = logical_and();
      left = left != 0 || right != 0;
    }
    return left;
  }

  unsigned long logical_and()
  {
    unsigned long left = equality();
    while (accept("&&")) {
      unsigned long right = equality();
      left = left != 0 && right != 0;
    }
    return left;
  }

  unsigned long equality()
  {
    unsigned long left = relational();
    for (;;) {
      if (accept("=="))
        left = left == relational();
      else if (accept("!="))
        left = left != relational();
      else
        return left;
    }
  }

  unsigned long relational()
  {
    unsigned long left = additive();
    for (;;) {
      if (accept("<="))
        left = left <= additive();
      else if (accept(">="))
        left = left >= additive();
      else if (accept("<"))
        left = left < additive();
      else if (accept(">"))
        left = left > additive();
      else
        return left;
    }
  }

  unsigned long additive()
  {
    unsigned long left = multiplicative();
    for (;;) {
      if (accept("+"))
        left += multiplicative();
      else if (accept("-"))
        left -= multiplicative();
      else
        return left;
    }
  }

  unsigned long multiplicative()
  {
    unsigned long left = unary();
    for (;;) {
      if (accept("*")) {
        left *= unary();
        continue;
      }
      char op = accept("/") ? '/' : accept("%") ? '%' : '\0';
      if (op == '\0')
        return left;
      unsigned long right = unary();
      if (right == 0)
        return fail();
      left = op == '/' ? left / right : left % right;
    }
  }

  unsigned long unary()
  {
    if (!accept("!"))
      return primary();
    if (++depth_ > kMaxDepth)
      return fail();
    unsigned long result = unary() == 0;
    depth_--;
    return result;
  }

  unsigned long primary()
  {
    if (accept("(")) {
      unsigned long inner = conditional();
      return accept(")") ? inner : fail();
    }
    if (accept("n"))
      return n_;
    skip_space();
    if (at_ >= text_.size() || text_[at_] < '0' || text_[at_] > '9')
      return fail();
    unsigned long number = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9')
      number = number * 10 + static_cast<unsigned long>(text_[at_++] - '0');
    return number;
  }

  void skip_space()
  {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t'))
      at_++;
  }

  // Takes the token if it comes next; "!" is not the start of "!=".
  bool accept(std::string_view token)
  {
    skip_space();
    if (text_.substr(at_, token.size()) != token)
      return false;
    if (token == "!" && text_.substr(at_, 2) == "!=")
      return false;
    at_ += token.size();
    return true;
  }

  unsigned long fail()
  {
    failed_ = true;
    at_ = text_.size();
    return 0;
  }

  std::string_view text_;
  unsigned long n_;
  std::size_t at_ = 0;
  int depth_ = 0;
  bool failed_ = false;
};

// The value of "name=" in the header's Plural-Forms line, up to its ';'.
std::string_view plural_field(std::string_view header, std::string_view name)
{
  std::size_t line = header.find("Plural-Forms:");
  if (line == std::string_view::npos)
    return {};
  std::string_view forms = header.substr(line);
  forms = forms.substr(0, forms.find('\n'));
  std::size_t at = forms.find(name);
  if (at == std::string_view::npos)
    return {};
  std::string_view value = forms.substr(at + name.size());
  return value.substr(0, value.find(';'));
}

// Which plural form of a catalogue n takes, by gettext's rules: a header
// without a usable rule means English's, and a form beyond the number of
// forms means the first.
unsigned long plural_form(const MoFile &catalogue, unsigned long n)
{
  std::string_view header = catalogue.find("");
  std::string_view expression = plural_field(header, "plural=");
  unsigned long forms = std::strtoul(std::string(plural_field(header, "nplurals=")).c_str(),
                                     nullptr, 10);
  std::optional<unsigned long> form;
  if (!expression.empty() && forms > 0)
    form = PluralExpression(expression, n).value();
  if (!form) {
    forms = 2;
    form = n != 1 ? 1 : 0;
  }
  return *form < forms ? *form : 0;
}

// The domain that lookups of the default domain (NULL) or of an unknown one
// mean: the program's own, even before kp_i18n_init.
const char *known_domain(const char *domain)
{
  if (domain == nullptr)
    domain = textdomain(nullptr);
  if (domain != nullptr)
    for (std::size_t i = 0; i < kp::i18n::kEmbeddedCatalogueCount; i++)
      if (std::strcmp(kp::i18n::kEmbeddedCatalogues[i].domain, domain) == 0)
        return domain;
  return KP_TEXT_DOMAIN;
}

const EmbeddedCatalogue *embedded(const char *domain, std::string_view language)
{
  for (std::size_t i = 0; i < kp::i18n::kEmbeddedCatalogueCount; i++) {
    const EmbeddedCatalogue &c = kp::i18n::kEmbeddedCatalogues[i];
    if (language == c.language && std::strcmp(c.domain, domain) == 0)
      return &c;
  }
  return nullptr;
}

// The catalogue of a domain that a locale name ("de_AT.UTF-8@euro", "de")
// asks for: the language with its territory, else the language alone.
const EmbeddedCatalogue *embedded_for_locale(const char *domain, std::string_view name)
{
  name = name.substr(0, name.find_first_of(".@"));
  if (name.empty())
    return nullptr;
  if (const EmbeddedCatalogue *c = embedded(domain, name))
    return c;
  std::size_t territory = name.find('_');
  return territory == std::string_view::npos ? nullptr : embedded(domain, name.substr(0, territory));
}

// Visits the locale names that the environment asks texts in, in order, as
// gettext reads them for LC_MESSAGES: none in the C and POSIX locales; else
// each of LANGUAGE's colon-separated names or, without it, the locale's name.
// Unlike gettext this does not need the locale to be generated. Returns the
// first result of visit that is not null.
template <typename Visit>
const EmbeddedCatalogue *find_asked(Visit visit)
{
  const char *locale = nullptr;
  for (const char *var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char *value = g_getenv(var);
    if (value != nullptr && value[0] != '\0') {
      locale = value;
      break;
    }
  }
  if (locale == nullptr || std::strcmp(locale, "C") == 0 || std::strcmp(locale, "POSIX") == 0)
    return nullptr;
  const char *languages = g_getenv("LANGUAGE");
  if (languages == nullptr || languages[0] == '\0')
    return visit(std::string_view(locale));
  std::string_view list(languages);
  while (!list.empty()) {
    std::size_t colon = list.find(':');
    if (const EmbeddedCatalogue *c = visit(list.substr(0, colon)))
      return c;
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
  }
  return nullptr;
}

// The embedded translation of msgid in the asked language, else in English:
// its form for n (plural) or its only form; null when no catalogue holds it.
const char *embedded_text(const char *domain, const char *msgid, std::optional<unsigned long> n)
{
  domain = known_domain(domain);
  std::string_view forms;
  const EmbeddedCatalogue *catalogue = find_asked([&](std::string_view name) {
    const EmbeddedCatalogue *c = embedded_for_locale(domain, name);
    if (c != nullptr)
      forms = MoFile(*c).find(msgid);
    return forms.empty() ? nullptr : c;
  });
  if (catalogue == nullptr) {
    catalogue = embedded(domain, kEnglish);
    if (catalogue == nullptr)
      return nullptr;
    forms = MoFile(*catalogue).find(msgid);
    if (forms.empty())
      return nullptr;
  }
  unsigned long form = n ? plural_form(MoFile(*catalogue), *n) : 0;
  std::size_t start = 0;
  for (unsigned long i = 0; i < form; i++) {
    std::size_t end = forms.find('\0', start);
    if (end == std::string_view::npos || end + 1 >= forms.size())
      return forms.data();
    start = end + 1;
  }
  return forms.data() + start;
}

}  // namespace

const char *kp_i18n_dgettext(const char *domain, const char *msgid)
{
  g_return_val_if_fail(msgid != NULL, NULL);
  const char *text = dcgettext(domain, msgid, LC_MESSAGES);
  if (text != msgid && std::strcmp(text, msgid) != 0)
    return text;
  const char *fallback = embedded_text(domain, msgid, std::nullopt);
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
  const char *fallback = embedded_text(domain, msgid, n);
  return fallback != nullptr ? fallback : text;
}

const char *kp_i18n_get_language(void)
{
  const EmbeddedCatalogue *c = find_asked(
      [](std::string_view name) { return embedded_for_locale(KP_TEXT_DOMAIN, name); });
  return c != nullptr ? c->language : kEnglish;
}

void kp_i18n_set_locale(void)
{
  if (setlocale(LC_ALL, "") != nullptr)
    return;
  for (int category : {LC_CTYPE, LC_NUMERIC, LC_TIME, LC_COLLATE, LC_MONETARY, LC_MESSAGES,
                       LC_PAPER, LC_NAME, LC_ADDRESS, LC_TELEPHONE, LC_MEASUREMENT,
                       LC_IDENTIFICATION})
    if (setlocale(category, "") == nullptr && setlocale(category, "C.UTF-8") == nullptr)
      setlocale(category, "C");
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

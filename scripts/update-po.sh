#!/usr/bin/env bash
# After a change to an English catalogue (po/<domain>/en.po, the source of the
# texts and of their translators' comments): writes the template
# po/<domain>/<domain>.pot from it, and merges every other language's catalogue
# with the template, so that a new text shows there untranslated (and a
# removed one goes). Translate what it added; tests/shell/kp-i18n-test.cpp
# fails while a language lacks a text or the template is out of step.
#   scripts/update-po.sh
set -euo pipefail
cd "$(dirname "$0")/../po"
for domain in */; do
  domain="${domain%/}"
  [ -f "$domain/en.po" ] || continue
  template="$domain/$domain.pot"
  {
    printf '# Template of the %s message identifiers, written from en.po by\n' "$domain"
    printf '# scripts/update-po.sh (edit en.po, not this file). The English texts are in en.po.\n'
    printf 'msgid ""\nmsgstr ""\n'
    printf '"Project-Id-Version: vesk-backup\\n"\n'
    printf '"MIME-Version: 1.0\\n"\n'
    printf '"Content-Type: text/plain; charset=UTF-8\\n"\n'
    printf '"Content-Transfer-Encoding: 8bit\\n"\n'
    printf '"Plural-Forms: nplurals=INTEGER; plural=EXPRESSION;\\n"\n'
    # Every message but the header, its text emptied.
    msgfilter --no-wrap -i "$domain/en.po" -o - sed -e d | awk 'seen || /^$/ { seen = 1; print }'
  } >"$template.tmp"
  mv "$template.tmp" "$template"
  for po in "$domain"/*.po; do
    [ "$po" = "$domain/en.po" ] && continue
    msgmerge --quiet --update --no-fuzzy-matching --no-wrap --backup=none "$po" "$template"
  done
done

#!/usr/bin/env bash
# marrowgate(8) renders without a groff warning and documents every
# configuration key the loader reads and every route the API serves; the
# example configuration carries every key as well.
#   manpage_test.sh <source dir>
source "$(dirname "$0")/lib.sh"
src=$1
page=$src/packaging/marrowgate.8
command -v groff >/dev/null || skip "groff is not installed"
make_tmp

groff -man -Tutf8 -ww -z "$page" 2>"$tmp/warnings" || fail "groff exited with status $?"
[[ ! -s $tmp/warnings ]] || fail "groff warnings:$(sed 's/^/ /' "$tmp/warnings")"

# The page as a reader sees it, without font changes and hyphenation.
groff -man -Tascii -P-cbou -rHY=0 -rLL=200n "$page" 2>/dev/null >"$tmp/page.txt"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS CONFIGURATION FILES SIGNALS \
  "EXIT STATUS" "API ENDPOINTS" "SEE ALSO"; do
  grep -qx "$section" "$tmp/page.txt" || fail "section $section is missing"
done

# Keys as the loader reads them: Read{Int,Bool,Text,List}(root, "key").
mapfile -t keys < <(grep -oE 'Read(Int|Bool|Text|List)\(root, "[a-z0-9_]+"\)' \
  "$src/src/config/config.cc" | sed -E 's/.*"(.*)".*/\1/' | sort -u)
((${#keys[@]} > 0)) || fail "no configuration keys found in src/config/config.cc"
for key in "${keys[@]}"; do
  grep -qE "^ +$key\$" "$tmp/page.txt" || fail "configuration key $key is not documented"
  grep -qE "^#? ?$key:" "$src/packaging/config.example.yaml" ||
    fail "configuration key $key is missing from config.example.yaml"
done

# Routes as the server registers them: r.Handle("METHOD", "/path", ...).
mapfile -t routes < <(grep -oE 'Handle\("[A-Z]+", "[^"]+"' "$src/src/api/server.cc" |
  sed -E 's/Handle\("([A-Z]+)", "([^"]+)"/\1 \2/')
((${#routes[@]} > 0)) || fail "no API routes found in src/api/server.cc"
for route in "${routes[@]}"; do
  # A {placeholder} stands for a word of the reader's (name, prefix, ...).
  re=$(sed -E 's/[.]/\\./g; s/\{[a-z]+\}/[a-z]+/g' <<<"$route")
  grep -qE "^ +${re}(\[|\$)" "$tmp/page.txt" || fail "API route \"$route\" is not documented"
done
echo "manual page ok: ${#keys[@]} keys, ${#routes[@]} routes"

#!/usr/bin/env bash
# The README's example alert rules pass promtool, and every marrowgate metric
# they use is one the daemon exports (by the README's metric table).
#   alert_rules_test.sh <source dir>
source "$(dirname "$0")/lib.sh"
src=$1
command -v promtool >/dev/null || skip "promtool is not installed (Debian package prometheus)"
make_tmp

sed -n '/^<!-- alert-rules -->$/,/^<!-- \/alert-rules -->$/p' "$src/README.md" |
  sed '1,2d;$d' | sed '$d' >"$tmp/rules.yml"
[[ -s $tmp/rules.yml ]] || fail "no alert rules block in README.md"
promtool check rules "$tmp/rules.yml" >"$tmp/out" 2>&1 || fail "promtool check rules: $(cat "$tmp/out")"

mapfile -t used < <(grep -oE 'marrowgate_[a-z0-9_]+' "$tmp/rules.yml" | sort -u)
((${#used[@]} > 0)) || fail "the rules use no marrowgate metric"
for name in "${used[@]}"; do
  grep -qE "^\| \`$name\` \|" "$src/README.md" || fail "the rules use $name, which the README does not list"
done
echo "ok: ${#used[@]} metrics in rules that promtool accepts"

#!/usr/bin/env bash
# The built man page renders at 80 columns without a warning from man or groff.
set -euo pipefail
page=$1
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  echo "$warnings" >&2
  exit 1
fi
rendered=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
for section in NAME SYNOPSIS COMMANDS FILES ENVIRONMENT "EXIT STATUS" SECURITY EXAMPLES; do
  grep -q "^$section\$" <<<"$rendered" || { echo "man page: no $section section" >&2; exit 1; }
done
echo "man page: renders without warnings"

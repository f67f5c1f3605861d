#!/usr/bin/env bash
# The layering rule: only main, the dispatcher and the command modules speak
# to the user directly, so only they include cli.h or prompt.h. Prints each
# offending file and fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
for file in src/*.cc src/*.h; do
  case "$(basename "$file")" in
    main.cc | cli.cc | cli.h | prompt.cc | prompt.h | *_test.cc) continue ;;
    *_command.cc | *_commands.cc) continue ;;
  esac
  if grep -qE '^#include "(cli|prompt)\.h"' "$file"; then
    echo "layering: $file includes cli.h or prompt.h" >&2
    status=1
  fi
done
exit "$status"

#!/usr/bin/env bash
# The layering rule: every module of src/ has a level, and includes modules of
# its own level or below only. From the top: the commands (and the dispatcher
# and prompt, which speak to the user directly), then the session and the
# service, then crypto, keys and wire formats, then the foundation. A module
# with no level, or an include that reaches up, is printed and fails the check.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A level
for m in result secure_buffer text output file_util signals rfc3339 base64 json_read json_write \
  json_fast column_writer captured_run foreground_child openssl_util shared_library curl_library \
  dir_watch private_dir; do
  level[$m]=0
done
for m in account_keys record_crypto payload payload_print config list_page host_entry ssh_config \
  host_key known_hosts ssh_wire ssh_key ssh_key_parse agent_protocol agent_keyring agent_binding \
  agent_request agent_socket agent_client totp env_reference; do level[$m]=1; done
for m in api_client service session listing_copy record_match record_field git_credential agent_paths agent_reload; do level[$m]=2; done
for m in main cli prompt commands; do level[$m]=3; done

names=(foundation "crypto, keys and wire formats" "session and service" commands)
status=0
for file in src/*.cc src/*.h; do
  module=$(basename "$file")
  module=${module%.*}
  [[ $module == *_test ]] && continue
  if [[ $module == *_command || $module == *_commands ]]; then level[$module]=3; fi
  if [[ -z ${level[$module]:-} ]]; then
    echo "layering: $file: module $module has no level in $0" >&2
    status=1
    continue
  fi
  while read -r included; do
    [[ $included == "$module" ]] && continue
    if [[ $included == *_command || $included == *_commands ]]; then level[$included]=3; fi
    if [[ -z ${level[$included]:-} ]]; then
      echo "layering: $file includes $included.h, which has no level in $0" >&2
      status=1
    elif ((level[$included] > level[$module])); then
      echo "layering: $file (${names[level[$module]]}) includes $included.h" \
        "(${names[level[$included]]})" >&2
      status=1
    fi
  done < <(sed -nE 's/^#include "([a-z0-9_]+)\.h".*/\1/p' "$file")
done
exit "$status"

#!/usr/bin/env bash
# The browser walk: headless Chromium through lighttpd, the installed program and the stand-in.
source "$(dirname "$0")/../../scripts/lib/stage.sh"
v6_pid=""
trap '[ -n "$v6_pid" ] && kill "$v6_pid" 2>/dev/null; vz_env_cleanup' EXIT
vz_env_setup
port=$(vz_free_port)
vz_web_start lighttpd "$VZ_TMP/run-lighttpd" "$port"

cgi="$VZ_PREFIX/lib/cgi-bin/derezadud/vozarudu"
restore="VOZARUDU_CONFIG_DIR='$VZ_CONFIG_DIR' '$cgi' '-proxyId=$VZ_PROXY_ID' '-proxyPassword=$VZ_PROXY_PASSWORD' >/dev/null"

# A second stand-in on [::1] for the walk's last part, which is skipped where this host has no ::1.
"$VZ_PREFIX/bin/vozarudu-devserver" --listen '[::1]:0' --idle-timeout 10 \
  --account "$VZ_PROXY_ID:$VZ_PROXY_PASSWORD" 2>"$VZ_TMP/devserver-v6.log" &
v6_pid=$!
v6_port=$(vz_devserver_port "$VZ_TMP/devserver-v6.log" "$v6_pid") || v6_port=""
v6_skip=""
[ -n "$v6_port" ] || v6_skip="::1 is not available here: $(tr '\n' ' ' < "$VZ_TMP/devserver-v6.log")"

cd "$VZ_SRC/tests/browser"
VZ_V6_PORT="$v6_port" VZ_V6_SKIP="$v6_skip" \
VZ_BASE="http://127.0.0.1:$port/cgi-bin/derezadud" \
VZ_HTTP_USER="$VZ_USER_NAME" VZ_HTTP_PASSWORD="$VZ_USER_PASSWORD" \
VZ_SERVER="127.0.0.1:$VZ_DEVSERVER_PORT" \
VZ_PROXY_ID="$VZ_PROXY_ID" VZ_PROXY_PASSWORD="$VZ_PROXY_PASSWORD" \
VZ_RESTORE_CMD="$restore" \
  node walk.mjs || { echo "--- lighttpd error log"; tail -20 "$VZ_TMP/run-lighttpd/error.log"; exit 1; }

# One audit line per request the browser made, each naming the web user who made it.
lines=$(wc -l < "$VZ_AUDIT_LOG")
[ "$lines" -ge 20 ] || { echo "the audit log has $lines lines"; cat "$VZ_AUDIT_LOG"; exit 1; }
if grep -v '^{"time":"[0-9T:.-]*Z","user":"'"$VZ_USER_NAME"'",' "$VZ_AUDIT_LOG"; then
  echo "audit lines above do not name the web user"; exit 1
fi
if grep -F -e "$VZ_PROXY_PASSWORD" -e "not-the-password" "$VZ_AUDIT_LOG"; then
  echo "a password reached the audit log"; exit 1
fi
echo "audit log: $lines lines, each naming the web user $VZ_USER_NAME"

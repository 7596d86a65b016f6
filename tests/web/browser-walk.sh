#!/usr/bin/env bash
# The browser walk: headless Chromium through lighttpd, the installed program and the stand-in;
# then, through a second lighttpd whose program runs with VOZARUDU_USER_CREDENTIALS=prefer, two
# web users (alice, one of VOZARUDU_ADMIN_USERS, and bob) as administrators of their own.
source "$(dirname "$0")/../../scripts/lib/stage.sh"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
      vz_web_stop lighttpd "$VZ_TMP/run-lighttpd-users"; vz_env_cleanup' EXIT
vz_env_setup
port=$(vz_free_port)
vz_web_start lighttpd "$VZ_TMP/run-lighttpd" "$port"

users_password="users-$$-$RANDOM"
for user in alice bob; do
  printf '%s:%s\n' "$user" "$(openssl passwd -apr1 "$users_password")" >> "$VZ_HTPASSWD"
done
# The web users' directory as root makes it for the setup form: the web server's group writes it.
mkdir -m 0770 "$VZ_CONFIG_DIR/vozarudu.users"
if [ "$(id -u)" -eq 0 ]; then chgrp "$(vz_web_user)" "$VZ_CONFIG_DIR/vozarudu.users"; fi
users_port=$(vz_free_port)
VZ_USER_CREDENTIALS=prefer VZ_ADMIN_USERS=alice \
  vz_web_start lighttpd "$VZ_TMP/run-lighttpd-users" "$users_port"

cgi="$VZ_PREFIX/lib/cgi-bin/derezadud/vozarudu"
restore="VOZARUDU_CONFIG_DIR='$VZ_CONFIG_DIR' '$cgi' '-proxyId=$VZ_PROXY_ID' '-proxyPassword=$VZ_PROXY_PASSWORD' >/dev/null"

# A second stand-in on [::1] for the walk's IPv6 part, which is skipped where this host has no ::1.
"$VZ_PREFIX/bin/vozarudu-devserver" --listen '[::1]:0' --idle-timeout 10 \
  --account "$VZ_PROXY_ID:$VZ_PROXY_PASSWORD" 2>"$VZ_TMP/devserver-v6.log" &
pids+=($!)
v6_port=$(vz_devserver_port "$VZ_TMP/devserver-v6.log" "$!") || v6_port=""
v6_skip=""
[ -n "$v6_port" ] || v6_skip="::1 is not available here: $(tr '\n' ' ' < "$VZ_TMP/devserver-v6.log")"

# A third for the web users, who log on as administrators of their own: BOB may only look.
"$VZ_PREFIX/bin/vozarudu-devserver" --listen '127.0.0.1:0' --idle-timeout 10 \
  --account "$VZ_PROXY_ID:$VZ_PROXY_PASSWORD" --account ALICE:alice-pw \
  --account BOB:bob-pw:readonly 2>"$VZ_TMP/devserver-users.log" &
pids+=($!)
users_server_port=$(vz_devserver_port "$VZ_TMP/devserver-users.log" "$!") ||
  { echo "the web users' stand-in did not start:"; cat "$VZ_TMP/devserver-users.log"; exit 1; }

cd "$VZ_SRC/tests/browser"
VZ_V6_PORT="$v6_port" VZ_V6_SKIP="$v6_skip" VZ_USERS_SERVER_PORT="$users_server_port" \
VZ_BASE="http://127.0.0.1:$port/cgi-bin/derezadud" \
VZ_HTTP_USER="$VZ_USER_NAME" VZ_HTTP_PASSWORD="$VZ_USER_PASSWORD" \
VZ_SERVER="127.0.0.1:$VZ_DEVSERVER_PORT" \
VZ_PROXY_ID="$VZ_PROXY_ID" VZ_PROXY_PASSWORD="$VZ_PROXY_PASSWORD" \
VZ_RESTORE_CMD="$restore" \
VZ_USERS_BASE="http://127.0.0.1:$users_port/cgi-bin/derezadud" VZ_USERS_HTTP_PASSWORD="$users_password" \
  node walk.mjs || {
    for run in run-lighttpd run-lighttpd-users; do
      echo "--- $run error log"; tail -20 "$VZ_TMP/$run/error.log"
    done
    exit 1
  }

# One audit line per request the browser made, each naming the web user who made it; the web
# users' relays name the ID they logged on with, their own.
lines=$(wc -l < "$VZ_AUDIT_LOG")
[ "$lines" -ge 20 ] || { echo "the audit log has $lines lines"; cat "$VZ_AUDIT_LOG"; exit 1; }
if grep -v -E '^\{"time":"[0-9T:.-]*Z","user":"('"$VZ_USER_NAME"'|alice|bob)",' "$VZ_AUDIT_LOG"; then
  echo "audit lines above do not name the web user"; exit 1
fi
for pair in alice:ALICE bob:BOB; do
  grep -q '"user":"'"${pair%%:*}"'",.*"admin_id":"'"${pair##*:}"'","credentials":"own"' "$VZ_AUDIT_LOG" ||
    { echo "no audit line of ${pair%%:*} logged on as ${pair##*:}"; cat "$VZ_AUDIT_LOG"; exit 1; }
done
if grep -F -e "$VZ_PROXY_PASSWORD" -e "not-the-password" -e "alice-pw" -e "bob-pw" "$VZ_AUDIT_LOG"; then
  echo "a password reached the audit log"; exit 1
fi
echo "audit log: $lines lines, each naming its web user"

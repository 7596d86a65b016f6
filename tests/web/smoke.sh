#!/usr/bin/env bash
# One relayed page through a shipped web server configuration: tests/web/smoke.sh KIND
# (lighttpd, apache2 or nginx). Checks Basic authentication, the proxy's header and the page.
source "$(dirname "$0")/../../scripts/lib/stage.sh"
kind=$1
trap vz_env_cleanup EXIT
vz_env_setup
port=$(vz_free_port)
vz_web_start "$kind" "$VZ_TMP/run-$kind" "$port"
base="http://127.0.0.1:$port/cgi-bin/derezadud"
query="SERVER=127.0.0.1:$VZ_DEVSERVER_PORT&URL=/"

fail() { echo "FAIL ($kind): $*"; cat "$VZ_TMP/run-$kind/error.log" 2>/dev/null | tail -20; exit 1; }

code=$(curl -s -o /dev/null -w '%{http_code}' "$base?$query")
[ "$code" = 401 ] || fail "without a password the server answered $code, not 401"

curl -s -D "$VZ_TMP/headers" -o "$VZ_TMP/page" -u "$VZ_USER_NAME:$VZ_USER_PASSWORD" "$base?$query" \
  || fail "request failed"
grep -qi '^Proxy: VOZARUDU/' "$VZ_TMP/headers" || fail "no Proxy header: $(cat "$VZ_TMP/headers")"
grep -q 'QARN_HTTP' "$VZ_TMP/page" && fail "the server's own header line was not blanked"
grep -qi '<html' "$VZ_TMP/page" || fail "no page: $(head -c 500 "$VZ_TMP/page")"

# The error page's button goes to the CGI URL followed by /vozarudu: that reaches the program too.
curl -s -o "$VZ_TMP/page2" -u "$VZ_USER_NAME:$VZ_USER_PASSWORD" "$base/vozarudu?$query"
grep -qi '<html' "$VZ_TMP/page2" || fail "the /vozarudu path did not reach the program"
# The error page's status reaches the browser: a server address without a port is a bad request.
code=$(curl -s -o "$VZ_TMP/page3" -w '%{http_code}' -u "$VZ_USER_NAME:$VZ_USER_PASSWORD" \
  "$base?SERVER=127.0.0.1&URL=/")
[ "$code" = 400 ] || fail "a SERVER without a port answered $code, not 400"
grep -q '?JUMP=1' "$VZ_TMP/page3" || fail "the error page has no link to the jump page"
# The details go to standard error, which reaches the server's error log: under lighttpd through
# the server.breakagelog the shipped configuration sets. (Under nginx fcgiwrap's -f option
# decides, which Debian's service sets and this fcgiwrap does not; stock.sh checks Debian's.)
if [ "$kind" != nginx ]; then
  for i in $(seq 1 50); do
    grep -qF "vozarudu: server address without a port: '127.0.0.1'" "$VZ_TMP/run-$kind/error.log" && break
    [ "$i" = 50 ] && fail "the program's error line did not reach the error log"
    sleep 0.1
  done
fi
echo "ok ($kind): one page relayed through $base"

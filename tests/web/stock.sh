#!/usr/bin/env bash
# The package under a web server as Debian configures it out of the box, set up only the way
# README says: tests/web/stock.sh KIND [MODE] (KIND lighttpd, apache2 or nginx; MODE cgi, the
# default, or fastcgi for the resident program: started by lighttpd and Apache (mod_fcgid)
# themselves, or as its systemd units say for nginx). Runs in a sandbox (see sandbox.sh) where
# the server listens on its usual port 80. Checks Basic authentication, the jump page, a relayed
# page and one of its links, the error page's return button, a relayed POST, that the program's
# error lines reach the server's error log (the journal's stand-in for a program of systemd's),
# and that the environment variables shown commented out in the configuration reach the program
# once enabled. The resident program must have kept its session between relayed pages.
source "$(dirname "$0")/sandbox.sh"
vz_sandbox "$@"
kind=$1
mode=${2:-cgi}
base=http://127.0.0.1/cgi-bin/derezadud
page=$VZ_TMP/page

vz_install_package "$VZ_DEB"
vz_start_devserver
vz_configure_proxy

# Where the program's standard error goes.
errors=/var/log/$kind/error.log
case "$kind/$mode" in
  lighttpd/cgi)
    conf=/etc/lighttpd/conf-available/50-vozarudu.conf
    # The stock CGI and authentication modules too: 10-cgi maps all of /cgi-bin/ elsewhere.
    lighty-enable-mod cgi auth vozarudu > "$VZ_TMP/enable.log" || vz_fail "lighty-enable-mod"
    reload() { service lighttpd force-reload >/dev/null; } ;;
  lighttpd/fastcgi)
    conf=/etc/lighttpd/conf-available/50-vozarudu-fastcgi.conf
    # 10-cgi too, which maps all of /cgi-bin/ elsewhere; the configuration brings lighttpd's
    # auth and fastcgi modules itself, and keeps the CGI configuration out.
    lighty-enable-mod cgi vozarudu-fastcgi > "$VZ_TMP/enable.log" || vz_fail "lighty-enable-mod"
    [ -L /etc/lighttpd/conf-enabled/05-auth.conf ] && [ -L /etc/lighttpd/conf-enabled/10-fastcgi.conf ] \
      || vz_fail "enabling vozarudu-fastcgi did not enable auth and fastcgi: $(cat "$VZ_TMP/enable.log")"
    lighty-enable-mod vozarudu > "$VZ_TMP/enable.log" 2>&1 \
      && vz_fail "the CGI configuration was enabled beside the resident one"
    reload() { service lighttpd force-reload >/dev/null; } ;;
  apache2/*)
    # Debian's serve-cgi-bin.conf maps all of /cgi-bin/ to /usr/lib/cgi-bin/ first.
    a2query -q -c serve-cgi-bin || vz_fail "the stock Apache configuration lacks serve-cgi-bin"
    a2query -q -s 000-default || vz_fail "the stock Apache configuration lacks its default site"
    conf=/etc/apache2/conf-available/vozarudu.conf
    if [ "$mode" = cgi ]; then
      { a2enmod -q cgid && a2enconf -q vozarudu; } >/dev/null || vz_fail "a2enmod/a2enconf"
    else
      # The configuration's switch to the resident program; mod_cgid stays enabled, as after
      # a switch from CGI, and serve-cgi-bin.conf then maps /cgi-bin/ too.
      sed -i 's/^#Define VOZARUDU_FASTCGI$/Define VOZARUDU_FASTCGI/' "$conf"
      grep -qx 'Define VOZARUDU_FASTCGI' "$conf" || vz_fail "no switch to the resident program in $conf"
      { a2enmod -q cgid fcgid && a2enconf -q vozarudu; } >/dev/null || vz_fail "a2enmod/a2enconf"
    fi
    reload() { service apache2 reload >/dev/null; } ;;
  nginx/*)
    snippet=vozarudu
    [ "$mode" = fastcgi ] && snippet=fastcgi-vozarudu
    conf=/etc/nginx/snippets/$snippet.conf
    site=/etc/nginx/sites-available/default
    grep -q 'listen 80 default_server' "$site" || vz_fail "not the stock nginx site"
    sed -i "s|^\\([[:space:]]*\\)server_name _;|&\\n\\1include /etc/nginx/snippets/$snippet*.conf;|" "$site"
    grep -qF "snippets/$snippet*.conf" "$site" || vz_fail "could not add the include to $site"
    [ "$mode" = cgi ] && vz_start_fcgiwrap
    reload() { service nginx reload >/dev/null; } ;;
  *) echo "unknown web server or mode: $kind $mode"; exit 2 ;;
esac
if [ "$kind/$mode" = nginx/fastcgi ]; then
  vz_start_resident
  errors=$VZ_TMP/resident.log
fi
vz_start "$kind"
# A reload must not fail later because the server is still starting.
sleep 0.5

code=$(curl -s --max-time 30 -o /dev/null -w '%{http_code}' "$base")
[ "$code" = 401 ] || vz_fail "without a password $base answered $code, not 401"
code=$(curl -s --max-time 30 -o /dev/null -w '%{http_code}' -u "$VZ_USER_NAME:wrong" "$base")
[ "$code" = 401 ] || vz_fail "with a wrong password $base answered $code, not 401"

code=$(vz_get "$page" "$base?JUMP=1")
[ "$code" = 200 ] && grep -q 'Choose a server' "$page" \
  || vz_fail "jump page: status $code: $(head -c 300 "$page")"

server=127.0.0.1:$VZ_DEVSERVER_PORT
code=$(vz_get "$page" "$base?SERVER=$server&URL=/" -D "$VZ_TMP/headers")
[ "$code" = 200 ] && grep -qi '^Proxy: VOZARUDU/' "$VZ_TMP/headers" && grep -q 'development server' "$page" \
  || vz_fail "relayed page: status $code: $(cat "$VZ_TMP/headers"; head -c 300 "$page")"
# A link in the relayed page leads back through the proxy and works.
link=$(grep -o 'href="/cgi-bin/derezadud[^"]*"' "$page" | sed -n '2{s/^href="//;s/"$//;s/&amp;/\&/g;p}')
[ -n "$link" ] || vz_fail "no link back through the proxy in the relayed page"
code=$(vz_get "$VZ_TMP/linked" "http://127.0.0.1$link" -D "$VZ_TMP/headers")
[ "$code" = 200 ] && grep -qi '^Proxy: VOZARUDU/' "$VZ_TMP/headers" \
  || vz_fail "the relayed link $link: status $code"

# A server that refuses the connection: the error page's button leads to CGI URL + /vozarudu with
# the default server, and that reaches the program, which relays the default server's page.
vz_get "$page" "$base?SERVER=127.0.0.1:1&URL=/" >/dev/null
action=$(sed -n 's/.*<form action="\([^"]*\)" method=get>.*/\1/p' "$page" | head -1)
[ "$action" = /cgi-bin/derezadud/vozarudu ] || vz_fail "error page's button goes to '$action': $(head -c 600 "$page")"
code=$(vz_get "$page" "http://127.0.0.1$action?SERVER=$server&URL=/")
[ "$code" = 200 ] && grep -q 'development server' "$page" \
  || vz_fail "the button's URL $action: status $code: $(head -c 300 "$page")"

# A relayed POST: the stand-in server's command form registers a node.
code=$(vz_get "$page" "$base" --data-urlencode "SERVER=$server" --data-urlencode "URL=/group/commands/run" \
  --data-urlencode "command=register node" --data-urlencode "node=STOCK $mode" \
  --data-urlencode "platform=Linux x86-64" --data-urlencode "domain=STANDARD" --data-urlencode "contact=x")
[ "$code" = 200 ] && grep -q "Client node STOCK ${mode^^} registered" "$page" \
  || vz_fail "relayed POST: status $code: $(head -c 600 "$page")"

# A larger form (300 KB, above mod_fcgid's default limit of 128 KiB) reaches the program whole,
# and the program answers it: the stand-in server may take the node or refuse a command that
# long, but the web server must not refuse the body itself.
head -c 300000 /dev/zero | tr '\0' a > "$VZ_TMP/pad"
code=$(vz_get "$page" "$base" --data-urlencode "SERVER=$server" --data-urlencode "URL=/group/commands/run" \
  --data-urlencode "command=register node" --data-urlencode "node=LARGE" --data-urlencode "pad@$VZ_TMP/pad")
grep -qE 'Client node LARGE registered|<h2>Error!</h2>' "$page" \
  || vz_fail "a 300 KB form: status $code, not the program's answer: $(head -c 600 "$page")"

# The resident program kept its session: ended, it signs its sessions off, and the stand-in
# server's lines ("conn N from ...: id ID, K commands, ...") show a connection that served more
# than one command (lighttpd and Apache run up to two processes: the relayed pages are more than
# two).
if [ "$mode" = fastcgi ]; then
  if [ "$kind" = nginx ]; then
    kill -TERM "$VZ_RESIDENT_PID"
    wait "$VZ_RESIDENT_PID" || vz_fail "the resident program ended with status $? on SIGTERM"
  else
    vz_stop "$kind"
  fi
  for i in $(seq 1 50); do
    grep -q 'closed by BYE' "$VZ_TMP/devserver.log" && break
    sleep 0.1
  done
  read -r connections commands < <(sed -E -n 's/^[^"]*conn [0-9]+ from [^"]* ([0-9]+) commands?[,;].*/\1/p' \
    "$VZ_TMP/devserver.log" | awk '{ n++; c += $1 } END { print n + 0, c + 0 }')
  [ "$connections" -gt 0 ] && [ "$commands" -gt "$connections" ] \
    || vz_fail "no session kept: $commands commands on $connections connections: $(cat "$VZ_TMP/devserver.log")"
  if [ "$kind" = nginx ]; then vz_start_resident; else vz_start "$kind"; fi
fi

# The program's error lines ("vozarudu: ..." on standard error) reach the server's error log; a
# server address without a port makes one. Under lighttpd, which sends a CGI program's standard
# error nowhere by default, the shipped configuration sets server.breakagelog; where the
# administrator sets it, before the package's file or after it, lighttpd still starts and the
# lines go where the administrator said.
expect_logged() { # LOG WHAT: the line of a bad request appears in LOG
  local log=$1 marker=nowhere-$RANDOM$RANDOM i
  code=$(vz_get "$page" "$base?SERVER=$marker&URL=/")
  [ "$code" = 400 ] || vz_fail "$2: a SERVER without a port answered $code, not 400"
  for i in $(seq 1 50); do
    grep -qF "vozarudu: server address without a port: '$marker'" "$log" 2>/dev/null && return 0
    sleep 0.1
  done
  vz_fail "$2: the program's error line is not in $log"
}
expect_logged "$errors" "stock"
if [ "$kind/$mode" = lighttpd/cgi ]; then
  own='server.breakagelog = "/var/log/lighttpd/cgi.log"'
  for where in /etc/lighttpd/conf-enabled/99-local.conf /etc/lighttpd/lighttpd.conf; do
    cp /etc/lighttpd/lighttpd.conf "$VZ_TMP/lighttpd.conf.orig"
    if [ "$where" = /etc/lighttpd/lighttpd.conf ]; then
      sed -i "/^server.errorlog/a $own" "$where"
    else
      echo "$own" > "$where"
    fi
    lighttpd -tt -f /etc/lighttpd/lighttpd.conf > "$VZ_TMP/check" 2>&1 \
      || { cat "$VZ_TMP/check"; vz_fail "breakagelog set in $where: lighttpd's configuration no longer loads"; }
    service lighttpd force-reload > /dev/null || vz_fail "breakagelog set in $where: lighttpd does not restart"
    vz_web_wait_port 80 || vz_fail "breakagelog set in $where: lighttpd does not listen"
    expect_logged /var/log/lighttpd/cgi.log "breakagelog set in $where"
    rm -f /etc/lighttpd/conf-enabled/99-local.conf
    cp "$VZ_TMP/lighttpd.conf.orig" /etc/lighttpd/lighttpd.conf
  done
  service lighttpd force-reload > /dev/null || vz_fail "lighttpd does not restart"
  vz_web_wait_port 80 || vz_fail "lighttpd does not listen after a restart"
fi

# The environment variables shown in the configuration reach the program once uncommented
# (lighttpd's resident configuration also lists the two settings of its processes).
sed -i -E 's/^([[:space:]]*)#[[:space:]]*((SetEnv |fastcgi_param |")VOZARUDU_)/\1\2/' "$conf"
settings=$(grep -cE '^[[:space:]]*(SetEnv |fastcgi_param |")VOZARUDU_' "$conf" || true)
expected=9
[ "$kind/$mode" = lighttpd/fastcgi ] && expected=11
[ "$settings" = "$expected" ] || vz_fail "$settings settings of VOZARUDU_ variables in $conf, not $expected"
if [ "$mode" = fastcgi ]; then
  # The resident program itself answers: its allowed servers leave out the stand-in server, and
  # the refusal goes to its audit log, with the web user.
  install -d -o www-data -g www-data /var/log/vozarudu
  reload || vz_fail "$kind does not reload with the variables enabled: $(grep VOZARUDU_ "$conf")"
  sleep 0.5
  code=$(vz_get "$page" "$base?SERVER=$server&URL=/")
  [ "$code" = 403 ] || vz_fail "a server left out of VOZARUDU_ALLOWED_SERVERS: status $code: $(head -c 300 "$page")"
  grep -F "$VZ_DEVSERVER_PORT" /var/log/vozarudu/audit.log 2>/dev/null | grep -qF "\"$VZ_USER_NAME\"" \
    || vz_fail "no audit line of the refusal: $(cat /var/log/vozarudu/audit.log 2>&1)"
  vz_stop "$kind"
  echo "ok ($kind, resident): stock configuration, jump page, relayed pages, link and POST, return button, kept session, settings"
  exit 0
fi
# A stand-in program that prints its environment takes the proxy's place.
mv "$VZ_CGI_DIR/vozarudu" "$VZ_TMP/vozarudu.real"
cat > "$VZ_CGI_DIR/vozarudu" <<'PROBE'
#!/bin/sh
case "$QUERY_STRING" in slow=*) sleep "${QUERY_STRING#slow=}" ;; esac
printf 'Content-Type: text/plain\n\n'
env
PROBE
chmod 755 "$VZ_CGI_DIR/vozarudu"
reload || vz_fail "$kind does not reload with the variables enabled: $(grep VOZARUDU_ "$conf")"
sleep 0.5
vz_get "$page" "$base/vozarudu?probe=1" >/dev/null
for expected in VOZARUDU_CONFIG_DIR=/etc VOZARUDU_CONNECT_TIMEOUT=60 \
    VOZARUDU_IO_TIMEOUT=60 VOZARUDU_REQUEST_TIMEOUT=240 \
    'VOZARUDU_ALLOWED_SERVERS=admin1.example.com:1580, [2001:db8::5]' \
    VOZARUDU_AUDIT_LOG=/var/log/vozarudu/audit.log VOZARUDU_AUDIT_SYSLOG=authpriv \
    VOZARUDU_USER_CREDENTIALS=prefer VOZARUDU_ADMIN_USERS=alice,carol \
    SCRIPT_NAME=/cgi-bin/derezadud PATH_INFO=/vozarudu QUERY_STRING=probe=1; do
  grep -qxF "$expected" "$page" || vz_fail "the program's environment lacks $expected: $(grep -E 'VOZARUDU|SCRIPT|PATH_INFO' "$page")"
done
# A request may take the program's whole deadline (240 seconds), and the program writes nothing
# before it has the page: nginx's own default gives up after 60 seconds of silence. (Apache's
# stock Timeout is 300 seconds; lighttpd sets no limit of its own.)
if [ "$kind" = nginx ]; then
  code=$(vz_get "$page" "$base?slow=65" --max-time 120)
  [ "$code" = 200 ] && grep -q '^VOZARUDU_CONFIG_DIR=' "$page" \
    || vz_fail "a program silent for 65 seconds: status $code"
fi
vz_stop "$kind"
echo "ok ($kind): stock configuration, jump page, relayed page, link and POST, return button, environment"

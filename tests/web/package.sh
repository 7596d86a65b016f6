#!/usr/bin/env bash
# The package's life beside all three web servers, in a sandbox (see sandbox.sh): install it,
# enable it in lighttpd, Apache and nginx as README says, remove it, install it again, purge it.
# Each server must keep running and start afresh afterwards; removal takes the configurations
# out of service in the running servers, a new installation puts back what was enabled, and the
# maintainer scripts can run twice; where a new installation enables a module, Apache is
# restarted. Removal keeps the files the program wrote; purging deletes them, and nothing the
# administrator made.
source "$(dirname "$0")/sandbox.sh"
vz_sandbox "$@"

# Three servers at once: Apache and nginx move off port 80.
declare -A port=([lighttpd]=80 [apache2]=8080 [nginx]=8081)
sed -i 's/^Listen 80$/Listen 8080/' /etc/apache2/ports.conf
sed -i 's/<VirtualHost \*:80>/<VirtualHost *:8080>/' /etc/apache2/sites-available/000-default.conf
site=/etc/nginx/sites-available/default
sed -i -e 's/listen 80 default_server;/listen 8081 default_server;/' \
       -e 's/listen \[::\]:80 default_server;/listen [::]:8081 default_server;/' \
       -e 's|^\([[:space:]]*\)server_name _;|&\n\1include /etc/nginx/snippets/vozarudu*.conf;|' "$site"
grep -q 'snippets/vozarudu\*\.conf' "$site" || vz_fail "could not add the include to $site"

status() { # KIND [curl options]: the status of the proxy's URL on that server
  local kind=$1
  shift
  curl -s --max-time 30 -o "$VZ_TMP/page" -w '%{http_code}' "$@" "http://127.0.0.1:${port[$kind]}/cgi-bin/derezadud?JUMP=1"
}
expect_served() { # the proxy behind Basic authentication on every server
  local kind
  for kind in lighttpd apache2 nginx; do
    [ "$(status "$kind")" = 401 ] || vz_fail "$1: $kind does not ask for a password"
    [ "$(status "$kind" -u "$VZ_USER_NAME:$VZ_USER_PASSWORD")" = 200 ] && grep -q 'Choose a server' "$VZ_TMP/page" \
      || vz_fail "$1: $kind does not serve the jump page"
  done
}
expect_links() { # present|absent: the enabled configurations
  local link
  for link in /etc/lighttpd/conf-enabled/50-vozarudu.conf /etc/apache2/conf-enabled/vozarudu.conf; do
    if [ "$1" = present ]; then
      [ -e "$link" ] || vz_fail "$2: $link is missing"
    else
      [ -L "$link" ] && vz_fail "$2: $link is left behind"
    fi
  done
  return 0
}
restart_all() { # each server stops and starts again, and its configuration checks out
  lighttpd -tt -f /etc/lighttpd/lighttpd.conf > "$VZ_TMP/check" 2>&1 || { cat "$VZ_TMP/check"; vz_fail "$1: lighttpd configuration"; }
  apache2ctl configtest > "$VZ_TMP/check" 2>&1 || { cat "$VZ_TMP/check"; vz_fail "$1: Apache configuration"; }
  nginx -t > "$VZ_TMP/check" 2>&1 || { cat "$VZ_TMP/check"; vz_fail "$1: nginx configuration"; }
  local kind
  for kind in lighttpd apache2 nginx; do
    vz_stop "$kind"
    sleep 0.3
    vz_start "$kind" "${port[$kind]}"
  done
}

vz_install_package "$VZ_DEB"
vz_start_devserver
vz_configure_proxy
# README's second layout beside the first.
install -d -o root -g www-data -m 0750 /etc/vozarudu
(cd "$VZ_CGI_DIR" && VOZARUDU_CONFIG_DIR=/etc/vozarudu ./vozarudu "-proxyId=$VZ_PROXY_ID" \
   "-proxyPassword=$VZ_PROXY_PASSWORD" -cgiUrl=/cgi-bin/derezadud) > "$VZ_TMP/configure2.log" \
  || { cat "$VZ_TMP/configure2.log"; vz_fail "configuring /etc/vozarudu"; }
written=(/etc/.zvtpswd /etc/vozarudu.cfg /etc/.vozarudu.lock /etc/vozarudu/.zvtpswd
         /etc/vozarudu/vozarudu.cfg /etc/vozarudu/.vozarudu.lock)
expect_written() { # present|absent: the files the program wrote
  local path
  for path in "${written[@]}"; do
    if [ "$1" = present ]; then
      [ -f "$path" ] || vz_fail "$2: $path is gone"
    else
      [ -e "$path" ] && vz_fail "$2: $path is left"
    fi
  done
  return 0
}
lighty-enable-mod cgi auth vozarudu > "$VZ_TMP/enable.log" || vz_fail "lighty-enable-mod"
{ a2enmod -q cgid && a2enconf -q vozarudu; } >/dev/null || vz_fail "a2enmod/a2enconf"
vz_start_fcgiwrap
for kind in lighttpd apache2 nginx; do vz_start "$kind" "${port[$kind]}"; done
sleep 0.5
expect_served "installed"

# Removal: the running lighttpd and Apache are reloaded without the configuration, so the URL
# is no longer routed (not even to a password prompt).
apt-get remove -y -qq vozarudu > "$VZ_TMP/remove.log" 2>&1 || { cat "$VZ_TMP/remove.log"; vz_fail "apt-get remove"; }
expect_links absent "removed"
expect_written present "removed"
sleep 0.5
for kind in lighttpd apache2; do
  pidof "$kind" >/dev/null || vz_fail "removed: $kind is no longer running"
  code=$(status "$kind")
  [ "$code" = 404 ] || vz_fail "removed: $kind still routes the proxy's URL (status $code)"
done
restart_all "removed"
# Meanwhile the CGI module went too, as another package's removal may take it.
a2dismod -m -q cgid > /dev/null || vz_fail "a2dismod cgid"
apache_pid() { cat /run/apache2/apache2.pid; }
pid=$(apache_pid)

# Installing again enables what was enabled before, in the running servers. Apache enables
# mod_cgid again and is restarted: its CGI daemon starts only then, and after a mere reload
# Apache would answer 503.
vz_install_package "$VZ_DEB"
expect_links present "installed again"
a2query -q -m cgid || vz_fail "installed again: mod_cgid is not enabled"
[ "$(apache_pid)" != "$pid" ] || vz_fail "installed again: Apache was not restarted after mod_cgid was enabled"
sleep 0.5
expect_served "installed again"

# The scripts run twice in a row leave the same state and succeed. With the module in place,
# Apache is only reloaded (its main process stays).
pid=$(apache_pid)
for run in 1 2; do
  sh /var/lib/dpkg/info/vozarudu.prerm remove || vz_fail "prerm remove, run $run"
done
expect_links absent "prerm run twice"
for run in 1 2; do
  sh /var/lib/dpkg/info/vozarudu.postinst configure 1.0.0 || vz_fail "postinst configure, run $run"
done
expect_links present "postinst run twice"
[ "$(apache_pid)" = "$pid" ] || vz_fail "postinst: Apache was restarted where a reload does"
sleep 0.5

# Switched to the resident program, Apache gets mod_fcgid back the same way (restarted), and the
# program's process stays after answering.
sed -i 's/^#Define VOZARUDU_FASTCGI$/Define VOZARUDU_FASTCGI/' /etc/apache2/conf-available/vozarudu.conf
sh /var/lib/dpkg/info/vozarudu.prerm remove || vz_fail "prerm remove, resident"
a2dismod -m -q fcgid > /dev/null || vz_fail "a2dismod fcgid"
pid=$(apache_pid)
sh /var/lib/dpkg/info/vozarudu.postinst configure 1.0.0 || vz_fail "postinst configure, resident"
a2query -q -m fcgid || vz_fail "resident: mod_fcgid is not enabled"
[ "$(apache_pid)" != "$pid" ] || vz_fail "resident: Apache was not restarted after mod_fcgid was enabled"
sleep 0.5
expect_served "resident"
pidof vozarudu >/dev/null || vz_fail "resident: no program process stays under Apache"

# Purge: nothing of the package is left that a server would trip over, nor what the program
# wrote, such as a trace that a request with FORCETRACE=1 left in the program's directory.
echo "a relayed page" > "$VZ_CGI_DIR/proxytrace.txt"
written+=("$VZ_CGI_DIR/proxytrace.txt")
apt-get purge -y -qq vozarudu > "$VZ_TMP/purge.log" 2>&1 || { cat "$VZ_TMP/purge.log"; vz_fail "apt-get purge"; }
expect_links absent "purged"
expect_written absent "purged"
for path in /etc/lighttpd/conf-available/50-vozarudu.conf /etc/apache2/conf-available/vozarudu.conf \
            /etc/nginx/snippets/vozarudu.conf /var/lib/vozarudu /etc/vozarudu "$VZ_CGI_DIR"; do
  [ -e "$path" ] && vz_fail "purged: $path is left"
done
[ -f /etc/vozarudu.htpasswd ] || vz_fail "purged: the administrator's /etc/vozarudu.htpasswd is gone"
for kind in lighttpd apache2 nginx; do
  pidof "$kind" >/dev/null || vz_fail "purged: $kind is no longer running"
done
restart_all "purged"
for kind in lighttpd apache2 nginx; do
  code=$(status "$kind")
  [ "$code" = 404 ] || vz_fail "purged: $kind answers the proxy's URL with $code, not 404"
done
for kind in lighttpd apache2 nginx; do vz_stop "$kind"; done
echo "ok: installed, enabled, removed, installed again and purged beside lighttpd, Apache and nginx"

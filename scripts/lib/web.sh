# Starting and stopping a web server that serves vozarudu on 127.0.0.1, with the configuration
# snippets shipped in web/. Sourced by scripts/demo, the browser test and the web smoke tests.
#
# Inputs (environment):
#   VZ_PREFIX      an installed tree: lib/cgi-bin/derezadud holds the program and its data
#                  files (the snippets are rendered here from web/*/vozarudu.conf.in, with this
#                  instance's paths where the build puts the installation's)
#   VZ_CONFIG_DIR  the proxy's configuration directory (VOZARUDU_CONFIG_DIR for the program)
#   VZ_HTPASSWD    the Basic-authentication user file
#   VZ_WEB_EXTRA_CONF  (lighttpd only, optional) one more file to include
#   VZ_LIGHTTPD_MODE   (lighttpd only, optional) fastcgi: the resident program's snippet
#                  (lighttpd starts the program itself, its socket in RUNDIR) instead of CGI's
#
#   vz_web_start KIND RUNDIR PORT   KIND: lighttpd, apache2 or nginx; starts it in the background
#   vz_web_stop KIND RUNDIR

vz_web_src() {
  local here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  echo "$here/web"
}

# The account the web server runs CGI programs as, when started by root.
vz_web_user() {
  if [ "$(id -u)" -eq 0 ]; then echo www-data; else id -un; fi
}

# vz_web_render TEMPLATE OUT RUNDIR: the shipped snippet with this instance's paths.
# With VZ_AUDIT_LOG set, the snippet's commented audit-log line is turned on with that path;
# with VZ_USER_CREDENTIALS and VZ_ADMIN_USERS, its lines of those settings with those values.
vz_web_render() {
  local settings=()
  [ -n "${VZ_AUDIT_LOG:-}" ] &&
    settings=(-e "s|#\(.*VOZARUDU_AUDIT_LOG[^/]*\)/var/log/vozarudu/audit.log|\1$VZ_AUDIT_LOG|")
  [ -n "${VZ_USER_CREDENTIALS:-}" ] &&
    settings+=(-e "s|#\(.*VOZARUDU_USER_CREDENTIALS[^a-z]*\)prefer|\1$VZ_USER_CREDENTIALS|")
  [ -n "${VZ_ADMIN_USERS:-}" ] &&
    settings+=(-e "s|#\(.*VOZARUDU_ADMIN_USERS[^a-z]*\)alice,carol|\1$VZ_ADMIN_USERS|")
  sed -e "s|@VOZARUDU_CGI_DIR@|$VZ_PREFIX/lib/cgi-bin/derezadud|g" \
      -e "s|@VOZARUDU_CONFIG_DIR@|$VZ_CONFIG_DIR|g" \
      -e "s|@VOZARUDU_HTPASSWD@|$VZ_HTPASSWD|g" \
      -e "s|@VOZARUDU_FCGIWRAP_SOCKET@|$3/fcgiwrap.sock|g" \
      -e "s|/run/lighttpd/vozarudu.socket|$3/vozarudu.socket|g" "${settings[@]}" "$1" > "$2"
}

vz_web_wait_port() {
  local port=$1 i
  for i in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

vz_web_start() {
  local kind=$1 run=$2 port=$3 src user
  src=$(vz_web_src)
  user=$(vz_web_user)
  mkdir -p "$run"
  chmod 755 "$run"
  # The server writes its logs and sockets here after it has dropped to the web account.
  [ "$(id -u)" -eq 0 ] && chown "$user:$user" "$run"
  case "$kind" in
    lighttpd)
      local snippet=vozarudu.conf.in
      [ "${VZ_LIGHTTPD_MODE:-cgi}" = fastcgi ] && snippet=vozarudu-fastcgi.conf.in
      vz_web_render "$src/lighttpd/$snippet" "$run/vozarudu.conf" "$run"
      mkdir -p "$run/www"
      {
        echo "server.document-root = \"$run/www\""
        echo "server.bind = \"127.0.0.1\""
        echo "server.port = $port"
        echo "server.pid-file = \"$run/lighttpd.pid\""
        echo "server.errorlog = \"$run/error.log\""
        [ "$(id -u)" -eq 0 ] && echo "server.username = \"$user\"" && echo "server.groupname = \"$user\""
        echo "include \"$run/vozarudu.conf\""
        # A benchmark adds its yardstick program beside the proxy.
        [ -n "${VZ_WEB_EXTRA_CONF:-}" ] && echo "include \"$VZ_WEB_EXTRA_CONF\""
      } > "$run/lighttpd.conf"
      lighttpd -f "$run/lighttpd.conf" ;;
    apache2)
      vz_web_render "$src/apache2/vozarudu.conf.in" "$run/vozarudu.conf" "$run"
      local mods=/usr/lib/apache2/modules
      {
        echo "ServerRoot \"$run\""
        echo "ServerName 127.0.0.1"
        echo "Listen 127.0.0.1:$port"
        echo "PidFile $run/httpd.pid"
        echo "ErrorLog $run/error.log"
        echo "ScriptSock $run/cgid.sock"
        for m in mpm_event authz_core authz_host authz_user authn_core authn_file auth_basic alias cgid env; do
          echo "LoadModule ${m}_module $mods/mod_${m}.so"
        done
        [ "$(id -u)" -eq 0 ] && echo "User $user" && echo "Group $user"
        echo "DocumentRoot $run"
        echo "Include $run/vozarudu.conf"
      } > "$run/apache2.conf"
      apache2 -f "$run/apache2.conf" -k start ;;
    nginx)
      vz_web_render "$src/nginx/vozarudu.conf.in" "$run/vozarudu.conf" "$run"
      mkdir -p "$run/tmp"
      {
        [ "$(id -u)" -eq 0 ] && echo "user $user;"
        echo "worker_processes 1;"
        echo "pid $run/nginx.pid;"
        echo "error_log $run/error.log;"
        echo "events { worker_connections 64; }"
        echo "http {"
        echo "  access_log off;"
        for t in client_body fastcgi proxy uwsgi scgi; do echo "  ${t}_temp_path $run/tmp/$t;"; done
        echo "  server {"
        echo "    listen 127.0.0.1:$port;"
        echo "    include $run/vozarudu.conf;"
        echo "  }"
        echo "}"
      } > "$run/nginx.conf"
      # fcgiwrap runs the program as the web server's account, like the packaged service does.
      if [ "$(id -u)" -eq 0 ]; then
        setpriv --reuid="$user" --regid="$user" --init-groups \
          fcgiwrap -s "unix:$run/fcgiwrap.sock" >"$run/fcgiwrap.log" 2>&1 &
      else
        fcgiwrap -s "unix:$run/fcgiwrap.sock" >"$run/fcgiwrap.log" 2>&1 &
      fi
      echo $! > "$run/fcgiwrap.pid"
      local i
      for i in $(seq 1 100); do [ -S "$run/fcgiwrap.sock" ] && break; sleep 0.05; done
      nginx -p "$run" -c "$run/nginx.conf" ;;
    *) echo "unknown web server: $kind" >&2; return 2 ;;
  esac
  vz_web_wait_port "$port"
}

vz_web_stop() {
  local kind=$1 run=$2
  case "$kind" in
    lighttpd) [ -f "$run/lighttpd.pid" ] && kill "$(cat "$run/lighttpd.pid")" 2>/dev/null ;;
    apache2) apache2 -f "$run/apache2.conf" -k stop 2>/dev/null ;;
    nginx)
      nginx -p "$run" -c "$run/nginx.conf" -s stop 2>/dev/null
      [ -f "$run/fcgiwrap.pid" ] && kill "$(cat "$run/fcgiwrap.pid")" 2>/dev/null ;;
  esac
  return 0
}

# A free TCP port on 127.0.0.1 (one that nothing listens on right now), below the kernel's
# ephemeral range (32768 and up by default) so that no outgoing connection holds it either.
vz_free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 12000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return 0; }
  done
}

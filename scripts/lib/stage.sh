# A complete vozarudu on this machine, in one temporary directory: a staged installation, a
# private configuration directory laid out for the setup form as README says (root's, which the
# web server's group may enter but not write, holding files that group may rewrite), a
# Basic-authentication user, a running stand-in server with an account whose credentials the
# proxy stores, and an audit log ($VZ_AUDIT_LOG) that the web servers started from here write.
# Sourced by scripts/demo, the web tests and the web benchmark; everything binds 127.0.0.1 and
# is stopped by vz_env_cleanup.
#
# Needs: VZ_BUILD_DIR (a configured and built tree). Optional: VZ_DEVSERVER_LISTEN (default
# 127.0.0.1:0, a free port), VZ_USER_PASSWORD, VZ_PROXY_PASSWORD.

set -euo pipefail
VZ_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$VZ_SRC/scripts/lib/web.sh"
source "$VZ_SRC/scripts/lib/devserver.sh"

VZ_USER_NAME=admin
VZ_USER_PASSWORD=${VZ_USER_PASSWORD:-walk-$$-$RANDOM}
VZ_PROXY_ID=proxyadmin
VZ_PROXY_PASSWORD=${VZ_PROXY_PASSWORD:-s3cret-$RANDOM}

vz_env_setup() {
  VZ_TMP=$(mktemp -d /tmp/vozarudu-web.XXXXXX)
  chmod 755 "$VZ_TMP"
  # Installed under DESTDIR with the build's own prefix, so that what goes to an absolute place
  # (/etc, for the prefix /usr of the preset release) lands in the stage too, never in this
  # machine's /etc.
  local prefix
  prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:[A-Z]*=//p' "$VZ_BUILD_DIR/CMakeCache.txt")
  DESTDIR="$VZ_TMP/root" cmake --install "$VZ_BUILD_DIR" >/dev/null
  chmod -R a+rX "$VZ_TMP/root"
  export VZ_PREFIX="$VZ_TMP/root${prefix:-/usr/local}" VZ_CONFIG_DIR="$VZ_TMP/etc" \
    VZ_HTPASSWD="$VZ_TMP/htpasswd"
  mkdir -p "$VZ_CONFIG_DIR"
  printf '%s:%s\n' "$VZ_USER_NAME" "$(openssl passwd -apr1 "$VZ_USER_PASSWORD")" > "$VZ_HTPASSWD"
  chmod 644 "$VZ_HTPASSWD"

  # The stand-in administration server on a free port (it says which on its first line).
  : > "$VZ_TMP/devserver.log"
  "$VZ_PREFIX/bin/vozarudu-devserver" --listen "${VZ_DEVSERVER_LISTEN:-127.0.0.1:0}" \
    --account "$VZ_PROXY_ID:$VZ_PROXY_PASSWORD" 2>"$VZ_TMP/devserver.log" &
  VZ_DEVSERVER_PID=$!
  VZ_DEVSERVER_PORT=$(vz_devserver_port "$VZ_TMP/devserver.log" "$VZ_DEVSERVER_PID") \
    || { echo "stand-in server did not start"; cat "$VZ_TMP/devserver.log"; return 1; }

  # The proxy's credentials, stored the way an administrator does it: from the shell, as root
  # in a directory the web server's group may enter but not write. The command writes both files
  # (-trace=null stores an options file without settings) and the writers' lock, which it shares
  # with the directory's group; the web server's account reads the files and, for the setup form,
  # rewrites them in place.
  if [ "$(id -u)" -eq 0 ]; then
    chown "root:$(vz_web_user)" "$VZ_CONFIG_DIR"
    chmod 0750 "$VZ_CONFIG_DIR"
  fi
  VOZARUDU_CONFIG_DIR="$VZ_CONFIG_DIR" "$VZ_PREFIX/lib/cgi-bin/derezadud/vozarudu" \
    "-proxyId=$VZ_PROXY_ID" "-proxyPassword=$VZ_PROXY_PASSWORD" -trace=null >/dev/null
  if [ "$(id -u)" -eq 0 ]; then
    chgrp "$(vz_web_user)" "$VZ_CONFIG_DIR/.zvtpswd" "$VZ_CONFIG_DIR/vozarudu.cfg"
    chmod 0660 "$VZ_CONFIG_DIR/.zvtpswd" "$VZ_CONFIG_DIR/vozarudu.cfg"
  fi

  # The audit log, which the web servers started from here turn on: one line per request.
  export VZ_AUDIT_LOG="$VZ_TMP/log/audit.log"
  mkdir -p "$VZ_TMP/log"
  if [ "$(id -u)" -eq 0 ]; then chown "$(vz_web_user)" "$VZ_TMP/log"; fi
}

vz_env_cleanup() {
  local kind
  for kind in lighttpd apache2 nginx; do
    [ -d "$VZ_TMP/run-$kind" ] && vz_web_stop "$kind" "$VZ_TMP/run-$kind"
  done
  [ -n "${VZ_DEVSERVER_PID:-}" ] && kill "$VZ_DEVSERVER_PID" 2>/dev/null && wait "$VZ_DEVSERVER_PID" 2>/dev/null
  [ -n "${VZ_TMP:-}" ] && rm -rf "$VZ_TMP"
  return 0
}

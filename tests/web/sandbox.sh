# shellcheck shell=bash
# A throw-away copy of this machine for tests that install the package and run the web servers
# as Debian starts them, on port 80: the test re-runs itself as root in new mount, network and
# PID namespaces, with overlays over /etc, /usr and /var and an empty /run. Whatever it installs,
# enables or starts vanishes with its last process; the host's port 80, files and services are
# never touched. Sourced by stock.sh and package.sh.
#
#   vz_sandbox "$@"    call first: outside, runs the calling script again inside and exits with
#                      its status (77, a skip, where root, unshare or overlays are missing);
#                      inside, returns with the sandbox ready
#   vz_install_package DEB, vz_start_devserver, vz_configure_proxy, vz_start KIND, vz_stop KIND,
#   vz_start_fcgiwrap, vz_start_resident
#   vz_get OUT URL [curl options]   GET with the Basic-authentication user; prints the status
#
# Needs VZ_DEB, the package to install, or VZ_DEB_DIR, the directory that holds it.

set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/web.sh"  # vz_web_wait_port
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/devserver.sh"  # vz_devserver_port
VZ_SKIP=77

vz_sandbox() {
  if [ -n "${VZ_SANDBOX:-}" ]; then
    vz_sandbox_inside
    return 0
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root (to run the web servers in namespaces of their own)"; exit $VZ_SKIP
  fi
  if ! command -v unshare >/dev/null || ! unshare --mount --net --pid --fork true 2>/dev/null; then
    echo "SKIP: unshare cannot create mount, network and PID namespaces here"; exit $VZ_SKIP
  fi
  export VZ_DEB=${VZ_DEB:-$(ls "${VZ_DEB_DIR:-/nonexistent}"/vozarudu_*.deb 2>/dev/null | head -1)}
  [ -f "$VZ_DEB" ] || { echo "FAIL: no package to install (VZ_DEB=${VZ_DEB:-})"; exit 1; }
  local tmp status=0
  tmp=$(mktemp -d /tmp/vozarudu-sandbox.XXXXXX)
  chmod 755 "$tmp"
  # The child is killed with unshare, and every process inside with the child (it is PID 1).
  VZ_SANDBOX="$tmp" timeout --kill-after=10 "${VZ_SANDBOX_TIMEOUT:-280}" \
    unshare --mount --net --pid --fork --kill-child --mount-proc --propagation private \
    bash "$0" "$@" || status=$?
  rm -rf "$tmp"
  exit $status
}

vz_sandbox_inside() {
  VZ_TMP=$VZ_SANDBOX
  ip link set lo up
  local dir
  for dir in etc usr var; do
    mkdir -p "$VZ_TMP/overlay/$dir/upper" "$VZ_TMP/overlay/$dir/work"
    if ! mount -t overlay overlay \
         -o "lowerdir=/$dir,upperdir=$VZ_TMP/overlay/$dir/upper,workdir=$VZ_TMP/overlay/$dir/work" "/$dir"; then
      echo "SKIP: cannot mount an overlay over /$dir"; exit $VZ_SKIP
    fi
  done
  mount -t tmpfs -o mode=755 tmpfs /run
  mkdir -p /run/lock
  # A machine without the container's "start no service" rule, and in a runlevel as a booted
  # server is (without one, invoke-rc.d reloads services but refuses to restart them), so that
  # the package's scripts meet invoke-rc.d as they would on a server.
  rm -f /usr/sbin/policy-rc.d /usr/sbin/runlevel
  printf '#!/bin/sh\necho "N 2"\n' > /usr/sbin/runlevel
  chmod 755 /usr/sbin/runlevel
  export DEBIAN_FRONTEND=noninteractive
  VZ_USER_NAME=admin
  VZ_USER_PASSWORD=stock-$RANDOM$RANDOM
  VZ_PROXY_ID=proxyadmin
  VZ_PROXY_PASSWORD=s3cret-$RANDOM
  VZ_CGI_DIR=/usr/lib/cgi-bin/derezadud
}

vz_fail() {
  echo "FAIL: $*"
  local log
  for log in /var/log/lighttpd/error.log /var/log/apache2/error.log /var/log/nginx/error.log \
             "$VZ_TMP/fcgiwrap.log" "$VZ_TMP/resident.log"; do
    [ -s "$log" ] && { echo "--- $log"; tail -15 "$log"; }
  done
  exit 1
}

vz_install_package() {
  dpkg -i "$1" > "$VZ_TMP/dpkg.log" 2>&1 || { cat "$VZ_TMP/dpkg.log"; vz_fail "dpkg -i"; }
}

# The stand-in administration server, on a free port of this namespace's loopback.
vz_start_devserver() {
  : > "$VZ_TMP/devserver.log"  # read below before the server may have opened it
  /usr/bin/vozarudu-devserver --listen 127.0.0.1:0 --account "$VZ_PROXY_ID:$VZ_PROXY_PASSWORD" \
    2>"$VZ_TMP/devserver.log" &
  VZ_DEVSERVER_PORT=$(vz_devserver_port "$VZ_TMP/devserver.log" $!) && return 0
  cat "$VZ_TMP/devserver.log"; vz_fail "the stand-in server did not start"
}

# The proxy configured the way README tells an administrator to: credentials, CGI URL and default
# server from the shell in the program's directory, files readable by the web server's account,
# and a Basic-authentication user.
vz_configure_proxy() {
  (cd "$VZ_CGI_DIR" &&
     ./vozarudu "-proxyId=$VZ_PROXY_ID" "-proxyPassword=$VZ_PROXY_PASSWORD" -cgiUrl=/cgi-bin/derezadud &&
     ./vozarudu -tcps=127.0.0.1 "-tcpp=$VZ_DEVSERVER_PORT") > "$VZ_TMP/configure.log" \
    || { cat "$VZ_TMP/configure.log"; vz_fail "configuring the proxy from the shell"; }
  chgrp www-data /etc/.zvtpswd /etc/vozarudu.cfg
  chmod 0640 /etc/.zvtpswd
  chmod 0644 /etc/vozarudu.cfg
  if command -v htpasswd >/dev/null; then
    htpasswd -cb /etc/vozarudu.htpasswd "$VZ_USER_NAME" "$VZ_USER_PASSWORD" 2>/dev/null
  else
    printf '%s:%s\n' "$VZ_USER_NAME" "$(openssl passwd -apr1 "$VZ_USER_PASSWORD")" > /etc/vozarudu.htpasswd
  fi
}

# fcgiwrap as its systemd units run it (as www-data, on /run/fcgiwrap.socket). With no systemd
# here to open the socket, fcgiwrap opens it itself, in /run opened to it for that moment.
vz_start_fcgiwrap() {
  chmod 1777 /run
  setpriv --reuid=www-data --regid=www-data --init-groups \
    fcgiwrap -f -s unix:/run/fcgiwrap.socket >"$VZ_TMP/fcgiwrap.log" 2>&1 &
  local i
  for i in $(seq 1 100); do [ -S /run/fcgiwrap.socket ] && break; sleep 0.05; done
  chmod 755 /run
  [ -S /run/fcgiwrap.socket ] || vz_fail "fcgiwrap did not open its socket"
}

# The resident program as its systemd units run it, with no systemd here: its socket made where
# vozarudu.socket says, with the owner and mode it names, given as standard input to the program
# of vozarudu.service, started as the service's user in its working directory with its
# environment. Standard error (the journal's part) goes to $VZ_TMP/resident.log.
vz_start_resident() {
  local socket service path dir program env=()
  socket=$(dpkg -L vozarudu | grep '/vozarudu\.socket$') || vz_fail "the package has no vozarudu.socket"
  service=$(dpkg -L vozarudu | grep '/vozarudu\.service$') || vz_fail "the package has no vozarudu.service"
  unit() { sed -n "s/^$2=//p" "$1"; }
  grep -qx 'StandardInput=socket' "$service" || vz_fail "vozarudu.service does not take the socket as its standard input"
  path=$(unit "$socket" ListenStream)
  dir=$(unit "$service" WorkingDirectory)
  program=$(unit "$service" ExecStart)
  mapfile -t env < <(unit "$service" Environment)
  mkdir -p "$(dirname "$path")"
  rm -f "$path"  # systemd keeps the socket across restarts; here it is made again
  (cd "$dir" && exec perl -MSocket -MPOSIX=dup2 -e '
     my ($path, $mode, $user, $group, @program) = @ARGV;
     my $s;
     socket($s, AF_UNIX, SOCK_STREAM, 0) && bind($s, pack_sockaddr_un($path)) && listen($s, 128)
       && chown(scalar(getpwnam($user)), scalar(getgrnam($group)), $path) && chmod(oct($mode), $path)
       && defined(dup2(fileno($s), 0)) or die "$path: $!\n";
     exec @program or die "$program[0]: $!\n";' \
     "$path" "$(unit "$socket" SocketMode)" "$(unit "$socket" SocketUser)" "$(unit "$socket" SocketGroup)" \
     setpriv --reuid="$(unit "$service" User)" --regid="$(unit "$service" Group)" --init-groups \
     env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "${env[@]}" $program) 2>"$VZ_TMP/resident.log" &
  VZ_RESIDENT_PID=$!
  local i
  for i in $(seq 1 100); do [ -S "$path" ] && break; sleep 0.05; done
  [ -S "$path" ] || { cat "$VZ_TMP/resident.log"; vz_fail "no socket at $path"; }
}

# Starts a web server through its init script, as the system would; fails the test if it does
# not start or does not listen on PORT (default 80).
vz_start() {
  local kind=$1 port=${2:-80}
  service "$kind" start > "$VZ_TMP/start-$kind.log" 2>&1 \
    || { cat "$VZ_TMP/start-$kind.log"; vz_fail "$kind does not start"; }
  vz_web_wait_port "$port" || vz_fail "$kind does not listen on port $port"
}

vz_stop() {
  service "$1" stop >/dev/null 2>&1 || true
}

vz_get() {
  local out=$1 url=$2
  shift 2
  curl -s --max-time 30 -o "$out" -w '%{http_code}' -u "$VZ_USER_NAME:$VZ_USER_PASSWORD" "$@" "$url"
}

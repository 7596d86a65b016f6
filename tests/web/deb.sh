#!/usr/bin/env bash
# The Debian package (built by build-deb.sh into VZ_DEB_DIR): laid out as the web server
# configurations expect (configuration files under /etc, not /usr/etc), clean for lintian, and
# runnable where it unpacks. Unpacked into a temporary root, so the machine's /etc is never
# touched; package.sh installs and removes it.
set -euo pipefail
tmp=$(mktemp -d /tmp/vozarudu-deb.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
deb=$(ls "$VZ_DEB_DIR"/vozarudu_*.deb)

dpkg-deb -c "$deb" | awk '{print $6}' > "$tmp/contents"
for path in ./usr/lib/cgi-bin/derezadud/vozarudu ./usr/lib/cgi-bin/derezadud/pxyjump.html \
            ./usr/lib/cgi-bin/derezadud/pxycfgform.html ./usr/lib/cgi-bin/derezadud/prodname.txt \
            ./usr/bin/vozarudu-devserver ./usr/share/man/man8/vozarudu.8.gz \
            ./usr/share/man/man1/vozarudu-devserver.1.gz \
            ./etc/lighttpd/conf-available/50-vozarudu.conf ./etc/apache2/conf-available/vozarudu.conf \
            ./etc/nginx/snippets/vozarudu.conf ./etc/lighttpd/conf-available/50-vozarudu-fastcgi.conf \
            ./etc/nginx/snippets/fastcgi-vozarudu.conf \
            ./lib/systemd/system/vozarudu.socket ./lib/systemd/system/vozarudu.service; do
  grep -qx "$path" "$tmp/contents" || fail "$path is not in the package"
done
grep -q '^\./usr/etc' "$tmp/contents" && fail "configuration files under /usr/etc"
dpkg-deb -I "$deb" conffiles > "$tmp/conffiles"
for path in /etc/nginx/snippets/vozarudu.conf /etc/nginx/snippets/fastcgi-vozarudu.conf; do
  grep -qx "$path" "$tmp/conffiles" || fail "$path is not a conffile"
done
grep -q 'ScriptAlias "/usr/lib/cgi-bin/derezadud/vozarudu' \
  <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./etc/apache2/conf-available/vozarudu.conf) \
  || fail "the Apache configuration does not point at the installed program"

for script in prerm postrm postinst; do
  dpkg-deb -I "$deb" "$script" >/dev/null 2>&1 || fail "no $script script"
done
# Errors and warnings fail, and so do informational tags that the package's lintian overrides
# (packaging/debian/lintian-overrides) do not explain.
if ! command -v lintian >/dev/null; then
  source "$(dirname "$0")/../../scripts/lib/apt.sh"
  vz_apt_install lintian || fail "lintian is not installed and could not be installed"
fi
lintian -I --fail-on error,warning,info "$deb" > "$tmp/lintian" 2>&1 || { cat "$tmp/lintian"; fail "lintian"; }

dpkg-deb -x "$deb" "$tmp/root"
# Both programs hardened as dpkg-buildflags asks: position-independent, relocations read-only
# and bound at start-up, a stack protector and fortified libc calls.
for program in usr/lib/cgi-bin/derezadud/vozarudu usr/bin/vozarudu-devserver; do
  elf="$tmp/root/$program"
  readelf -hldW "$elf" > "$tmp/elf"
  nm -D "$elf" > "$tmp/symbols"
  grep -q 'Type: *DYN' "$tmp/elf" || fail "$program is not position-independent"
  grep -q GNU_RELRO "$tmp/elf" || fail "$program has no read-only relocations"
  grep -q 'FLAGS.*BIND_NOW' "$tmp/elf" || fail "$program is not linked with -z now"
  grep -q ' U __stack_chk_fail' "$tmp/symbols" || fail "$program has no stack protector"
  grep -q ' U __[a-z_]*_chk@' "$tmp/symbols" || fail "$program calls no fortified function"
done

# Unpacked, the program configures itself from the shell and serves its jump page.
cgi="$tmp/root/usr/lib/cgi-bin/derezadud"
mkdir "$tmp/etc"
out=$(cd "$cgi" && VOZARUDU_CONFIG_DIR="$tmp/etc" ./vozarudu -proxyId=admin -proxyPassword=pw)
[ "$out" = "Password file has been updated
Written: $tmp/etc/.zvtpswd" ] || fail "command line: $out"
[ "$(stat -c %a "$tmp/etc/.zvtpswd")" = 640 ] || fail "password file mode $(stat -c %a "$tmp/etc/.zvtpswd")"
page=$(cd "$cgi" && REQUEST_METHOD=GET QUERY_STRING= VOZARUDU_CONFIG_DIR="$tmp/etc" ./vozarudu)
grep -q 'Choose a server' <<<"$page" || fail "no jump page: $page"
"$tmp/root/usr/bin/vozarudu-devserver" --help >/dev/null || fail "the stand-in server does not run"
echo "ok: $(basename "$deb") ($(wc -l < "$tmp/contents") entries)"

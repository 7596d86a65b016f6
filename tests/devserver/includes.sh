#!/usr/bin/env bash
# Checks how the stand-in server's parts include each other: the site (devserver/site/) includes
# nothing of the protocol side or of the top (main.cpp, options); the protocol side
# (devserver/protocol/) includes of the site only its interface, site/site.h, and nothing of the
# top; printable.h, which both use, includes neither; and no part includes itself round about (a
# part is a header with its source file).
set -u
cd "$(dirname "$0")/../../devserver"
bad=0
# FILE:TARGET for every devserver header the files include, both named from devserver/.
includes() {
  grep -Ho '#include "devserver/[^"]*"' "$@" 2>/dev/null | sed 's/#include "devserver\/\(.*\)"/\1/'
}

# Headers are named from the repository root, so that every include is seen below.
while IFS= read -r line; do
  echo "$line: name the header from the repository root (\"devserver/...\")"; bad=1
done < <(grep -rHn '#include "[^/"]*"' .)

while IFS=: read -r file target; do
  case "$target" in
    site/*|printable.h) ;;
    *) echo "devserver/$file includes devserver/$target: the site includes nothing of the" \
            "protocol side or of the top"; bad=1 ;;
  esac
done < <(includes site/*)
while IFS=: read -r file target; do
  case "$target" in
    protocol/*|site/site.h|printable.h) ;;
    *) echo "devserver/$file includes devserver/$target: the protocol side includes of the" \
            "site only site/site.h, and nothing of the top"; bad=1 ;;
  esac
done < <(includes protocol/*)
while IFS=: read -r file target; do
  [ "$target" = printable.h ] && continue
  echo "devserver/$file includes devserver/$target: printable.h is below both sides"; bad=1
done < <(includes printable.*)

edges=$(mktemp)
trap 'rm -f "$edges"' EXIT
while IFS=: read -r file target; do
  from=${file%.*}; to=${target%.*}
  [ "$from" != "$to" ] && echo "$from $to"
done < <(includes $(find . -name '*.h' -o -name '*.cpp' | sed 's|^\./||')) > "$edges"
if ! tsort "$edges" >/dev/null 2>&1; then
  echo "include circle among these parts:"
  tsort "$edges" 2>&1 >/dev/null | sed -n 's/^tsort: \([^:]*\)$/  \1/p' | sort -u
  bad=1
fi
[ $bad = 0 ] && echo "devserver includes: the two sides meet at site/site.h, and no circle"
exit $bad

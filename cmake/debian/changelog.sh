#!/bin/sh
# Writes the Debian changelog of the package from CHANGELOG.md:
#   changelog.sh CHANGELOG.md PACKAGE "MAINTAINER <ADDRESS>" OUTPUT
# Each "## X.Y.Z - YYYY-MM-DD" section becomes one entry, its "- " items (continued on lines
# indented by spaces) become "  * " items wrapped within 80 columns, and its date the entry's
# trailer date. "## Unreleased" is left out: it belongs to no version yet. Anything else under a
# version heading is an error, so that nothing written there silently goes missing.
set -eu
[ $# -eq 4 ] || { echo "usage: $0 CHANGELOG.md PACKAGE MAINTAINER OUTPUT" >&2; exit 2; }
markdown=$1 package=$2 maintainer=$3 output=$4
trap 'rm -f "$output.tmp"' EXIT

LC_ALL=C awk -v package="$package" -v maintainer="$maintainer" -v source="$markdown" '
function fail(message) {
  printf "%s:%d: %s\n", source, NR, message > "/dev/stderr"
  failed = 1
  exit 1
}
# "  * " and the item, wrapped at spaces within 80 columns; continuation lines indented by 4.
function flush_item(    n, words, i, line) {
  if (item == "") return
  gsub(/`/, "", item)
  n = split(item, words, " ")
  line = "  *"
  for (i = 1; i <= n; i++) {
    if (length(line) + 1 + length(words[i]) > 80 && line != "  *" && line != "   ") {
      print line
      line = "   "
    }
    line = line " " words[i]
  }
  print line
  item = ""
  items++
}
function end_version() {
  flush_item()
  if (version == "") return
  if (items == 0) fail("version " version " has no items")
  print ""
  print " -- " maintainer "  " date
  print ""
  version = ""
}
/^## / {
  end_version()
  heading = substr($0, 4)
  if (tolower(heading) == "unreleased") { skipping = 1; next }
  skipping = 0
  if (heading !~ /^[0-9]+\.[0-9]+\.[0-9]+ - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$/)
    fail("a version heading reads \"## X.Y.Z - YYYY-MM-DD\" or \"## Unreleased\"")
  split(heading, parts, " - ")
  version = parts[1]
  # The heading matched digits and dashes only, so the date goes to date(1) as it is.
  command = "date -u -R -d " parts[2]
  if ((command | getline date) <= 0) fail("not a date: " parts[2])
  close(command)
  items = 0
  print package " (" version ") unstable; urgency=medium"
  print ""
  next
}
skipping || version == "" { next }
/^- / { flush_item(); item = substr($0, 3); next }
/^[ \t]+[^ \t]/ {
  if (item == "") fail("an indented line that continues no item")
  item = item " " $0
  next
}
/^[ \t]*$/ { flush_item(); next }
{ fail("under a version heading, only \"- \" items and their indented continuations") }
END {
  if (failed) exit 1
  end_version()
}
' "$markdown" > "$output.tmp"

if ! grep -q . "$output.tmp"; then
  echo "$markdown: no released version (\"## X.Y.Z - YYYY-MM-DD\")" >&2
  exit 1
fi
mv "$output.tmp" "$output"

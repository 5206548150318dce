# Sourced by scripts that fetch from Debian's archive (freethreaded-python, sid-python).
#
# archive_uri prints the URI of each archive in this machine's own apt sources whose suite is
# $codename (the system's own release, not -security or -updates) with component main.
# Reading it from the system's sources keeps mirror names out of the project.

archive_uri() {
  local f
  # deb822 files: one stanza per paragraph.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    awk -v want="$codename" '
      function flush() {
        if (uri != "" && enabled && has_suite && has_main) { print uri; found = 1; exit }
        uri = ""; enabled = 1; has_suite = 0; has_main = 0
      }
      BEGIN { enabled = 1 }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      {
        key = tolower($1); sub(/:$/, "", key)
        if (key == "uris") uri = $2
        else if (key == "enabled" && tolower($2) == "no") enabled = 0
        else if (key == "suites") { for (i = 2; i <= NF; i++) if ($i == want) has_suite = 1 }
        else if (key == "components") { for (i = 2; i <= NF; i++) if ($i == "main") has_main = 1 }
      }
      END { if (!found) flush() }
    ' "$f"
  done
  # One-line files: "deb [options] URI suite component...".
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$f" ] || continue
    sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" | awk -v want="$codename" '
      ($1 == "deb" || $1 == "deb-src") && $3 == want {
        for (i = 4; i <= NF; i++) if ($i == "main") { print $2; exit }
      }'
  done
}

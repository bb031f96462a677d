#!/usr/bin/env bash
# Source-package entries that follow the machine's own Debian archive, whatever mirror it
# uses: each binary entry ("deb") in APT_DIR/sources.list and APT_DIR/sources.list.d/*.list
# (one-line form) and APT_DIR/sources.list.d/*.sources (deb822 form) comes back as a deb822
# stanza with the same URIs, Suites, Components and Signed-By and "Types: deb-src".
# With CODENAME only that release's suites (CODENAME, CODENAME-updates, CODENAME-security,
# CODENAME/updates) are kept: other vendors' archives seldom carry sources, and a missing
# source index would fail apt-get update. Prints nothing when no entry fits.
#
#   source scripts/deb_src_entries.sh; deb_src_entries APT_DIR [CODENAME]
#   bash scripts/deb_src_entries.sh APT_DIR [CODENAME]

deb_src_entries() {
  local apt_dir=${1:?usage: deb_src_entries APT_DIR [CODENAME]} codename=${2:-}
  local files=() f
  [ -f "$apt_dir/sources.list" ] && files+=("$apt_dir/sources.list")
  # apt reads the folder in name order; the glob sorts the same way.
  for f in "$apt_dir"/sources.list.d/*.list "$apt_dir"/sources.list.d/*.sources; do
    [ -f "$f" ] && files+=("$f")
  done
  [ "${#files[@]}" -gt 0 ] || return 0
  awk -v codename="$codename" '
    function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
    function words(s) { gsub(/[ \t\n]+/, " ", s); return trim(s) }
    function release_suites(list,   n, i, s, out, parts) {
      if (codename == "") return list
      n = split(list, parts, " ")
      out = ""
      for (i = 1; i <= n; i++) {
        s = parts[i]
        if (s == codename || index(s, codename "-") == 1 || index(s, codename "/") == 1) {
          out = out (out == "" ? "" : " ") s
        }
      }
      return out
    }
    function emit(uris, suites, components, signed,   text) {
      suites = release_suites(suites)
      if (uris == "" || suites == "" || uris ~ /^cdrom:/) return
      text = "Types: deb-src\nURIs: " uris "\nSuites: " suites "\n"
      if (components != "") text = text "Components: " components "\n"
      # A key given inline keeps its continuation lines as they were.
      if (signed != "") text = text "Signed-By:" (signed ~ /^\n/ ? "" : " ") signed "\n"
      if (text in printed) return
      printed[text] = 1
      printf "%s%s", (count++ ? "\n" : ""), text
    }
    function has_word(list, word,   n, i, parts) {
      n = split(words(list), parts, " ")
      for (i = 1; i <= n; i++) if (parts[i] == word) return 1
      return 0
    }
    function flush_stanza() {
      if (has_word(field["types"], "deb") && tolower(trim(field["enabled"])) != "no") {
        emit(words(field["uris"]), words(field["suites"]), words(field["components"]),
             field["signed-by"])
      }
      split("", field)
      current = ""
    }
    function one_line(line,   rest, options, end, n, i, w, components, signed, opt) {
      sub(/#.*/, "", line)
      if (line !~ /^[ \t]*deb[ \t]/) return
      rest = line
      sub(/^[ \t]*deb[ \t]+/, "", rest)
      options = ""
      if (substr(rest, 1, 1) == "[") {
        end = index(rest, "]")
        if (end == 0) return
        options = substr(rest, 2, end - 2)
        rest = substr(rest, end + 1)
      }
      n = split(words(rest), w, " ")
      if (n < 2) return
      components = ""
      for (i = 3; i <= n; i++) components = components (i > 3 ? " " : "") w[i]
      signed = ""
      n = split(words(options), opt, " ")
      for (i = 1; i <= n; i++) {
        if (tolower(substr(opt[i], 1, 10)) == "signed-by=") signed = substr(opt[i], 11)
      }
      emit(w[1], w[2], components, signed)
    }
    FNR == 1 { if (deb822) flush_stanza(); deb822 = FILENAME ~ /\.sources$/ }
    !deb822 { one_line($0); next }
    /^#/ { next }
    /^[ \t]*$/ { flush_stanza(); next }
    /^[ \t]/ { if (current != "") field[current] = field[current] "\n" $0; next }
    {
      colon = index($0, ":")
      if (colon == 0) next
      current = tolower(trim(substr($0, 1, colon - 1)))
      field[current] = trim(substr($0, colon + 1))
    }
    END { if (deb822) flush_stanza() }
  ' "${files[@]}"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  deb_src_entries "$@"
fi

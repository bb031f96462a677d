#!/usr/bin/env bash
# scripts/deb_src_entries.sh on made-up apt folders (never the machine's own /etc/apt): the
# deb-src stanzas it derives from deb822 and one-line entries, case by case.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=../../scripts/deb_src_entries.sh
source "$root/scripts/deb_src_entries.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0

# check NAME CODENAME: runs on $work/NAME and compares with the expected text on stdin.
check() {
  local name=$1 codename=$2 expected actual
  expected=$(cat)
  actual=$(deb_src_entries "$work/$name" "$codename")
  if [ "$actual" = "$expected" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $name (codename '$codename')"
    diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") || true
  fi
}

# deb822: two binary stanzas (comments inside, two suites in one), one disabled, one that
# already is deb-src, another vendor's suite; a file of another suffix is not read.
mkdir -p "$work/deb822/sources.list.d"
cat >"$work/deb822/sources.list.d/mirror.sources" <<'EOF'
Types: deb
# a note in the middle of a stanza
URIs: http://mirror.example/debian
Suites: trixie trixie-updates
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

types: deb deb-src
uris: http://mirror.example/debian-security
suites: trixie-security
components: main
signed-by: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
Enabled: no
URIs: http://disabled.example/debian
Suites: trixie
Components: main

Types: deb-src
URIs: http://sources-only.example/debian
Suites: trixie
Components: main
EOF
cat >"$work/deb822/sources.list.d/vendor.sources" <<'EOF'
Types: deb
URIs: https://vendor.example/apt
Suites: nodistro
Components: main
Architectures: amd64
Signed-By: /usr/share/keyrings/vendor.gpg
EOF
cat >"$work/deb822/sources.list.d/old.sources.disabled" <<'EOF'
Types: deb
URIs: http://old.example/debian
Suites: trixie
Components: main
EOF
check deb822 trixie <<'EOF'
Types: deb-src
URIs: http://mirror.example/debian
Suites: trixie trixie-updates
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://mirror.example/debian-security
Suites: trixie-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
# Without a release name every binary entry counts, another vendor's too.
check deb822 "" <<'EOF'
Types: deb-src
URIs: http://mirror.example/debian
Suites: trixie trixie-updates
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://mirror.example/debian-security
Suites: trixie-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: https://vendor.example/apt
Suites: nodistro
Components: main
Signed-By: /usr/share/keyrings/vendor.gpg
EOF

# One-line entries, in sources.list and in a .list file: options before and amid spaces,
# none at all, comments, deb-src and disc lines left out, the same entry twice written once.
mkdir -p "$work/one-line/sources.list.d"
cat >"$work/one-line/sources.list" <<'EOF'
# the archive
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://mirror.example/debian bookworm main non-free-firmware
deb [ arch=amd64 signed-by=/etc/apt/keyrings/mirror.gpg ] http://mirror.example/debian bookworm-updates main # updates
deb http://security.mirror.example/debian-security bookworm-security main
deb-src http://mirror.example/debian bookworm main
#deb http://commented.example/debian bookworm main
deb cdrom:[Debian GNU/Linux 12 _Bookworm_ - Official amd64 DVD Binary-1]/ bookworm contrib main
deb https://vendor.example/apt cloud-sdk-bookworm main
EOF
cat >"$work/one-line/sources.list.d/again.list" <<'EOF'
	deb   http://security.mirror.example/debian-security   bookworm-security   main
deb http://mirror.example/debian bookworm/updates main
EOF
check one-line bookworm <<'EOF'
Types: deb-src
URIs: http://mirror.example/debian
Suites: bookworm
Components: main non-free-firmware
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://mirror.example/debian
Suites: bookworm-updates
Components: main
Signed-By: /etc/apt/keyrings/mirror.gpg

Types: deb-src
URIs: http://security.mirror.example/debian-security
Suites: bookworm-security
Components: main

Types: deb-src
URIs: http://mirror.example/debian
Suites: bookworm/updates
Components: main
EOF

# Both forms in one folder, a key given inline in deb822 (kept line for line), and a
# stanza at the very end of a file with no blank line after it, another file following.
mkdir -p "$work/mixed/sources.list.d"
echo 'deb http://one-line.example/debian bookworm main' >"$work/mixed/sources.list"
printf '%s\n' 'Types: deb' 'URIs: http://inline-key.example/debian' 'Suites: bookworm' \
  'Components: main' 'Signed-By:' ' -----BEGIN PGP PUBLIC KEY BLOCK-----' ' .' ' mQINBGQ' \
  ' -----END PGP PUBLIC KEY BLOCK-----' >"$work/mixed/sources.list.d/inline.sources"
printf '%s\n' 'Types: deb' 'URIs: http://next.example/debian' 'Suites: bookworm-backports' \
  'Components: main' >"$work/mixed/sources.list.d/next.sources"
check mixed bookworm <<'EOF'
Types: deb-src
URIs: http://one-line.example/debian
Suites: bookworm
Components: main

Types: deb-src
URIs: http://inline-key.example/debian
Suites: bookworm
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGQ
 -----END PGP PUBLIC KEY BLOCK-----

Types: deb-src
URIs: http://next.example/debian
Suites: bookworm-backports
Components: main
EOF

# Nothing to derive: an empty folder, and a folder that does not exist.
mkdir -p "$work/empty"
check empty bookworm </dev/null
check missing bookworm </dev/null

echo "deb_src_entries: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

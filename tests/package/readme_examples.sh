#!/usr/bin/env bash
# Runs the README's examples of reading the listing from a script (the awk one and the Python one,
# as the README prints them) on trees of the names that trouble a line-based reader: line feeds in
# file and directory names, a carriage return, double quotes, a size past 2 GiB; and once more on
# a listing made to look like the Windows build's (backslashes, CR LF).
# Each directory holds one file and at most one subdirectory, so the listing's order is known.
# With MANPAGE, its awk example must be the README's, word for word.
# Usage: readme_examples.sh TREELIST README [MANPAGE]
# Exits 77 (skipped) where python3 is missing, after the awk example has passed.
set -euo pipefail
treelist=$(realpath "$1")
readme=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/readme-examples.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
nl=$'\n'
cr=$'\r'
fail() {
  echo "readme_examples: $*" >&2
  exit 1
}

# The README's code blocks: the shell one that runs awk, and the Python one.
awk -v out="$scratch/example.awk.sh" '/^```sh$/ { keep = 1; text = ""; next }
  /^```$/ && keep { if (text ~ /treelist \/data \| awk/) printf "%s", text > out; keep = 0; next }
  keep { text = text $0 "\n" }' "$readme"
awk -v out="$scratch/readme_example.py" '/^```python$/ { keep = 1; next } /^```$/ { keep = 0 }
  keep { print > out }' "$readme"
[ -s "$scratch/example.awk.sh" ] || fail "no awk example in $readme"
[ -s "$scratch/readme_example.py" ] || fail "no Python example in $readme"
if [ $# -ge 3 ]; then
  # The roff escapes the man page's example needs: \e for a backslash, \- for a minus.
  sed -n "/^treelist \/data | awk '\$/,/^    END /p" "$3" | sed -e 's/\\-/-/g' -e 's/\\e/\\/g' >"$scratch/man.awk.sh"
  cmp -s "$scratch/man.awk.sh" "$scratch/example.awk.sh" ||
    fail "the man page's awk example is not the README's:$nl$(diff "$scratch/example.awk.sh" "$scratch/man.awk.sh" || true)"
fi

root=$scratch/data
d1="d${nl}e"
d2="dq\"${nl}z"
mkdir -p "$root/$d1/$d2/s/t/u/v"
printf 1 >"$root/a${nl}b"
: >"$root/$d1/two${nl}${nl}lines"
printf 333 >"$root/$d1/$d2/q\"uote"
: >"$root/$d1/$d2/s/cr${cr}"
printf 22 >"$root/$d1/$d2/s/t/crlf${cr}${nl}x"
: >"$root/$d1/$d2/s/t/u/mid${nl}f \"fake"
truncate -s 3000000000 "$root/$d1/$d2/s/t/u/v/big"
find "$root" -exec touch -h -d @1111111111 {} +

mkdir -p "$scratch/bin"
ln -s "$treelist" "$scratch/bin/treelist"
export PATH="$scratch/bin:$PATH"

# awk: each file's unsigned size and path, in the listing's order.
expected="1 $root/a${nl}b
0 $root/$d1/two${nl}${nl}lines
3 $root/$d1/$d2/q\"uote
0 $root/$d1/$d2/s/cr${cr}
2 $root/$d1/$d2/s/t/crlf${cr}${nl}x
0 $root/$d1/$d2/s/t/u/mid${nl}f \"fake
3000000000 $root/$d1/$d2/s/t/u/v/big"
got=$(cd "$scratch" && sed "s#treelist /data#treelist \"$root\"#" example.awk.sh | bash)
[ "$got" = "$expected" ] || fail "the awk example wrote$nl$got${nl}instead of$nl$expected"

# The Windows build's form: backslashes and CR LF line ends, on a tree without line feeds.
windows_root=$scratch/plain
mkdir -p "$windows_root/x"
printf 4444 >"$windows_root/p"
: >"$windows_root/x/q"
find "$windows_root" -exec touch -d @1111111111 {} +
# Each slash of the path (the tree holds no double quote) becomes a backslash; the date keeps its.
cat >"$scratch/bin/windows-like" <<EOF
#!/bin/sh
"$treelist" "\$1" | sed -e ':a' -e 's#^\([fd] "[^"]*\)/#\1\\\\#' -e 'ta' -e 's/\$/\r/'
EOF
chmod +x "$scratch/bin/windows-like"
windows_path=${windows_root//\//\\}
expected="4 $windows_path\\p
0 $windows_path\\x\\q"
got=$(cd "$scratch" && sed "s#treelist /data#windows-like \"$windows_root\"#" example.awk.sh | bash)
[ "$got" = "$expected" ] || fail "the awk example wrote$nl$got${nl}instead of$nl$expected on a CR LF listing"

if ! command -v python3 >/dev/null; then
  echo "python3 not found: the Python example is not run"
  exit 77
fi
cd "$scratch"
ROOT=$root WINDOWS_ROOT=$windows_root python3 - <<'EOF'
import os
import sys
from datetime import datetime, timezone

import readme_example

root = os.environ["ROOT"].encode()
d1, d2 = b"d\ne", b'dq"\nz'
stamp = datetime.fromtimestamp(1111111111, timezone.utc)
expected = [
    ("f", root + b"/a\nb", 1, stamp),
    ("d", root + b"/" + d1 + b"/", None, None),
    ("f", root + b"/" + d1 + b"/two\n\nlines", 0, stamp),
    ("d", root + b"/" + d1 + b"/" + d2 + b"/", None, None),
    ("f", root + b"/" + d1 + b"/" + d2 + b'/q"uote', 3, stamp),
    ("d", root + b"/" + d1 + b"/" + d2 + b"/s/", None, None),
    ("f", root + b"/" + d1 + b"/" + d2 + b"/s/cr\r", 0, stamp),
    ("d", root + b"/" + d1 + b"/" + d2 + b"/s/t/", None, None),
    ("f", root + b"/" + d1 + b"/" + d2 + b"/s/t/crlf\r\nx", 2, stamp),
    ("d", root + b"/" + d1 + b"/" + d2 + b"/s/t/u/", None, None),
    ("f", root + b"/" + d1 + b"/" + d2 + b'/s/t/u/mid\nf "fake', 0, stamp),
    ("d", root + b"/" + d1 + b"/" + d2 + b"/s/t/u/v/", None, None),
    ("f", root + b"/" + d1 + b"/" + d2 + b"/s/t/u/v/big", 3000000000, stamp),
]
got = list(readme_example.treelist(os.environ["ROOT"]))
if got != expected:
    sys.exit("readme_examples: the Python example gave\n%r\ninstead of\n%r" % (got, expected))

# The Windows build's form, through the same stand-in as for awk.
windows = os.environ["WINDOWS_ROOT"].replace("/", "\\").encode()
real_popen = readme_example.subprocess.Popen
readme_example.subprocess.Popen = lambda args, **kw: real_popen(["windows-like", os.environ["WINDOWS_ROOT"]], **kw)
got = list(readme_example.treelist(os.environ["WINDOWS_ROOT"]))
expected = [
    ("f", windows + b"\\p", 4, stamp),
    ("d", windows + b"\\x\\", None, None),
    ("f", windows + b"\\x\\q", 0, stamp),
]
if got != expected:
    sys.exit("readme_examples: the Python example gave\n%r\ninstead of\n%r on a CR LF listing" % (got, expected))
EOF

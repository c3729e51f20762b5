#!/usr/bin/env bash
# The naming check (.clang-tidy: readability-identifier-naming) and the lock
# rules (clang's -Wthread-safety, helper/thread_annotations.h) over every
# translation unit of the tree: src, the programs at the root, the tests,
# bench and fuzz. Exits non-zero on any finding or on a file clang-tidy
# cannot parse.
#
#   scripts/tidy.sh        check
#   scripts/tidy.sh --fix  rename every finding in place (sources, headers
#                          and the comments that mention them), then build,
#                          test and check again
#
# It configures a build directory of its own for the compilation database
# only (nothing is compiled): $YV_TIDY_BUILD_DIR, default build-tidy beside
# $YV_BUILD_DIR (or build). Configured with clang++, whose flags clang-tidy
# reads as they are, and with the fuzz targets, so that their sources are
# listed too. Parallel: $YV_TIDY_JOBS clang-tidy processes (default nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
fix=0
case ${1:-} in
  "") ;;
  --fix) fix=1 ;;
  *) echo "usage: $0 [--fix]" >&2; exit 2 ;;
esac
build=${YV_BUILD_DIR:-$root/build}
db=${YV_TIDY_BUILD_DIR:-$(dirname "$build")/build-tidy}
jobs=${YV_TIDY_JOBS:-$(nproc)}

cmake -S "$root" -B "$db" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DYV_FUZZ=ON -DYV_BUILD_TESTS=ON >/dev/null

# Only the tree's own files (the database lists nothing else, but a build
# directory inside the tree must not be walked into).
files="^$root/(src|tests|fuzz|bench)/|^$root/[^/]+\\.cpp\$"

# clang-tidy colours its messages even into a pipe.
uncolor() { sed -E 's/\x1b\[[0-9;]*m//g'; }

if ((fix)); then
  # Every file's findings are collected first and applied once at the end.
  # Only a file clang-tidy could not parse fails the run here.
  # clang-tidy 14 renames a variable that a lambda captures implicitly by
  # writing the new name over the capture default: [&] becomes [new_name],
  # a copy. Those replacements are dropped (the uses inside the lambda are
  # renamed by replacements of their own). Two such variables of one lambda
  # make clang-tidy hold back the second rename (their fixes overlap), so the
  # files that still had findings run again, until nothing is left to fix.
  out=$(mktemp)
  fixes=$(mktemp -d)
  trap 'rm -rf "$out" "$fixes"' EXIT
  tus=$files
  for pass in 1 2 3 4 5; do
    rm -f "$fixes"/*
    # Renames only: a broken lock rule is an error of its own, not a parse failure.
    run-clang-tidy -p "$db" -j "$jobs" -quiet -checks='-*,readability-identifier-naming' -export-fixes "$fixes/fixes.yaml" "$tus" 2>&1 |
      uncolor >"$out" || true
    if grep -E ': error: ' "$out"; then
      # clang-tidy 14 does not rename a field's designated initializers
      # ({.old_name = ...}); after the field's rename they read as errors.
      echo "tidy.sh: clang-tidy could not parse some files (a designated initializer of a renamed" \
        "field is renamed by hand); renames so far are in place" >&2
      exit 1
    fi
    [[ -s $fixes/fixes.yaml ]] || break
    kept=$(python3 - "$fixes/fixes.yaml" <<'PY'
import sys, yaml
path = sys.argv[1]
with open(path) as f:
    doc = yaml.safe_load(f) or {}
texts, kept = {}, 0
def replaced(r):
    name = r["FilePath"]
    if name not in texts:
        with open(name, "rb") as f:
            texts[name] = f.read()
    return texts[name][r["Offset"]:r["Offset"] + r["Length"]]
for d in doc.get("Diagnostics") or []:
    msg = d.get("DiagnosticMessage", {})
    msg["Replacements"] = [r for r in msg.get("Replacements") or [] if replaced(r) not in (b"&", b"=")]
    kept += len(msg["Replacements"])
with open(path, "w") as f:
    yaml.safe_dump(doc, f, explicit_start=True, sort_keys=False)
print(kept)
PY
    )
    ((kept > 0)) || break
    # Applied once, together: the same rename of a header seen from many
    # files is made once.
    clang-apply-replacements "$fixes"
    echo "tidy.sh: pass $pass: $kept replacements"
    # The translation units whose run reported a finding, for the next pass.
    tus=$(awk '/^[^ ]*clang-tidy[^ ]* .*-p=/ { tu = $NF; next }
               /: warning: / && tu != "" { seen[tu] = 1 }
               END { for (t in seen) { printf "%s^%s$", sep, t; sep = "|" } }' "$out")
    [[ -n $tus ]] || break
  done
  # What the renaming cannot get right by itself: a name that already
  # carries the g prefix in another case (gFoo becomes g_foo, not
  # g_g_foo), and a thread-local one, which keeps its t_ prefix.
  { git ls-files -z -- '*.cpp' '*.h' | xargs -0 grep -lZE '\bg_[gt]_' || true; } |
    xargs -0 -r sed -i -E 's/\bg_g_([a-z0-9])/g_\1/g; s/\bg_t_([a-z0-9])/t_\1/g'
  # The comments that mention a renamed name (scripts/rename_comments.py).
  python3 scripts/rename_comments.py
  # Longer or shorter names move line breaks: the changed files formatted
  # again (the tree is formatted with the root .clang-format throughout).
  git diff --name-only -z -- '*.cpp' '*.h' | xargs -0 -r clang-format -i
  echo "tidy.sh: renames applied; build, test and run scripts/tidy.sh to check"
  exit 0
fi

out=$(mktemp)
status=0
run-clang-tidy -p "$db" -j "$jobs" -quiet "$files" 2>&1 | uncolor >"$out" || status=$?
# Findings, each once (a header's comes from every file that includes it).
findings=$(grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error): ' "$out" | sort -u || true)
if [[ -n $findings ]] || ((status != 0)); then
  [[ -n $findings ]] && echo "$findings"
  ((status != 0)) && [[ -z $findings ]] && cat "$out"
  rm -f "$out"
  echo "tidy.sh: FAILED: $(grep -c . <<<"$findings") findings (naming: scripts/tidy.sh --fix renames them;" \
    "[clang-diagnostic-thread-safety...]: a lock rule broken)" >&2
  exit 1
fi
rm -f "$out"
echo "tidy.sh: no naming or lock-rule findings"

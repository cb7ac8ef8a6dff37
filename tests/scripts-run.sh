#!/usr/bin/env bash
# A newcomer's first minutes: scripts/run on a build folder of its own, as after a fresh clone,
# without a window (--install). The sample release must install from 1.0 to 1.1.1, the file store
# fetching less than a tenth of the Patch package's bytes. The times of the first and of a second
# run are printed, as measured here, and not judged: they depend on the machine.
#
#   tests/scripts-run.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "scripts-run: $*" >&2; exit 1; }

export VARN_BUILD_DIR=$work/build
started=$SECONDS
"$root/scripts/run" --rate 0 --install --json >"$work/first.out" 2>"$work/first.err" \
  || fail "the first run failed: $(tail -n 20 "$work/first.err" "$work/first.out")"
first=$((SECONDS - started))
started=$SECONDS
# --check ends with 10: an update is offered.
status=0
"$root/scripts/run" --check >"$work/second.out" 2>&1 || status=$?
[[ $status -eq 10 ]] || fail "the second run ended with $status: $(tail -n 20 "$work/second.out")"
second=$((SECONDS - started))

/usr/bin/python3 - "$work/first.out" "$VARN_BUILD_DIR/sample/www/updatevarn.cfg" <<'PY'
import json, sys
events = [json.loads(line) for line in open(sys.argv[1]) if line.startswith("{")]
result = next(e for e in events if e["event"] == "result")
manifest = dict(line.strip().split("=", 1) for line in open(sys.argv[2], encoding="utf-8") if "=" in line)
patch = int(manifest["SizePatch"])
fetched = sum(host["bytes"] for entry in result["installed"] for host in entry["servedBy"])
print(f"scripts-run: installed {result['installedVersion']}; the store fetched {fetched:,} bytes, "
      f"{fetched / patch:.1%} of the Patch package's {patch:,}")
if result["exitCode"] != 0 or result["installedVersion"] != "1.1.1":
    sys.exit(f"scripts-run: expected 1.1.1 installed, exit code 0: {result}")
if fetched * 10 >= patch:
    sys.exit("scripts-run: the store fetched a tenth of the Patch package or more")
PY
grep -q '^Installed version: 1.0' "$work/second.out" || fail "the second run does not start from 1.0: $(cat "$work/second.out")"
echo "scripts-run: the first run took $first s (build, sample release, install), the second $second s"
sed -n 's/^/scripts-run:   /p' "$work/second.out" | grep -E 'done|ready' || true

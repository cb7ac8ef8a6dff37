#!/usr/bin/env bash
# The Windows updater over https under Wine, where TLS goes through the system's schannel and a
# certificate is trusted when the system's certificate store trusts its authority. nginx serves
# the sample release over TLS, offering HTTP/2 (under Wine 8 the updater's TLS offers no ALPN, so
# it is answered over HTTP/1.1). While the prefix does not trust the server's authority,
# --install fails, saying the certificate is not trusted, and changes nothing; once the authority
# is in the user's root store (as certmgr or a group policy puts it there), --check and --install
# work, through the packages and then through the file store.
#
#   tests/windows/https.sh HOST-BUILD-DIR WINDOWS-BUILD-DIR
source "$(dirname "$0")/fixture.sh" "$1" "$2" https

status=0
run() { # arguments...: VarnUpdater.exe's standard output in out, its errors in err, its exit code in status
  status=0
  wine "$dist/VarnUpdater.exe" "$@" </dev/null >"$work/out" 2>"$work/err" || status=$?
}
expect() { # exit-code description
  [[ $status -eq $1 ]] ||
    fail "$2: exit code $status, not $1; output: $(cat "$work/out") errors: $(cat "$work/err")"
}
game=$(windows_path "$sourcemods")
game_files() { (cd "$sourcemods" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }

before=$(game_files)
run --install --game-folder "$game" --update-url "$update_url"
expect 1 "--install from a server whose authority the system does not trust"
grep -qF "The server's certificate is not trusted: " "$work/err" ||
  fail "the refusal does not say the certificate is not trusted: $(cat "$work/err")"
[[ $(game_files) == "$before" ]] || fail "the game folder changed though the server was not trusted"
[[ $(ls -A "$sourcemods") == varngame ]] || fail "left in sourcemods: $(ls -A "$sourcemods")"
[[ ! -s $work/server.log ]] || fail "a request was answered though the server was not trusted: $(cat "$work/server.log")"

trusted=$(wine "$tools/trust_root_certificate.exe" "$(windows_path "$work/tls/authority.pem")" </dev/null 2>&1) ||
  fail "the authority was not added to the root store: $trusted"

run --check --game-folder "$game" --update-url "$update_url"
expect 10 "--check over https"
grep -qF "Installed version: 1.0" "$work/out" || fail "--check over https: $(cat "$work/out")"

run --install --game-folder "$game" --update-url "$update_url"
expect 0 "--install over https"
installed_is 1.1.1 || fail "--install over https ended at $(cat "$sourcemods/varngame/version.txt")"
grep -q '"GET /patch-.*" 200' "$work/server.log" || fail "the Patch was not fetched: $(cat "$work/server.log")"

# The same release published with its file store, under /tree/ on the same server; the game goes
# back to 1.0 and is brought to 1.1.1 through the store.
"$root/scripts/sample-release" "$host_build" "$work/tree" "${base_url}tree/" tree
ln -s "$work/tree/www" "$work/www/tree"
rm -rf "$sourcemods/varngame"
cp -R "$work/tree/release/base/varngame" "$sourcemods/"
rm -f "$sourcemods/varngame/bin/client.so"
: >"$sourcemods/varngame/bin/client.dll"
: >"$work/server.log"
run --install --game-folder "$game" --update-url "${base_url}tree/updatevarn.cfg"
expect 0 "--install through the store over https"
installed_is 1.1.1 || fail "--install through the store ended at $(cat "$sourcemods/varngame/version.txt")"
grep -q '"GET /tree/store/.*" 20[06]' "$work/server.log" ||
  fail "nothing came from the store: $(cat "$work/server.log")"
! grep -q '"GET /tree/[a-z]*-[0-9.]*\.7z' "$work/server.log" ||
  fail "a package was fetched though the store serves: $(grep '\.7z' "$work/server.log")"
echo "https (Windows): refused while the authority was not trusted, nothing changed; then --check, and --install through packages and the store, over $(grep -o 'HTTP/[0-9.]*"' "$work/server.log" | sort -u | tr -d '"' | paste -sd,)"

#!/usr/bin/env bash
# The Windows release signed as the team signs it, with a throw-away certificate: an authority
# made for the test issues a code-signing certificate (in a PKCS#12 file with a password) and
# a time-stamping one, which a local time-stamp server answers with. scripts/package-windows
# makes the release from this build; every program a player gets must then carry a signature
# that osslsigncode verifies against that authority, time-stamped: VarnUpdater.exe and
# varn-release.exe in the folder, the zip and the installed folder, the installer, and the
# uninstaller the installer writes. A copy with one byte changed is refused; a wrong password
# fails the signing instead of shipping unsigned files.
#
#   tests/windows/authenticode.sh HOST-BUILD-DIR WINDOWS-BUILD-DIR
source "$(dirname "$0")/prefix.sh" "$2"
source "$root/tests/support/certificates.sh"
command -v osslsigncode >/dev/null || fail "osslsigncode is missing (scripts/bootstrap installs it)"

tls=$work/tls
make_authority "$tls"
issue_certificate "$tls" code_signing code_signing || fail "no code-signing certificate"
issue_certificate "$tls" time_stamping time_stamping || fail "no time-stamping certificate"
openssl pkcs12 -export -inkey "$tls/code_signing.key" -in "$tls/code_signing.pem" \
  -certfile "$tls/authority.pem" -passout pass:'team secret' -out "$tls/team.p12"

/usr/bin/python3 "$root/tests/windows/time-stamp-server.py" "$tls" 600 \
  >"$work/time-stamp.port" 2>"$work/time-stamp.log" &
pids+=($!)
wait_for "the time-stamp server" test -s "$work/time-stamp.port"

VARN_SIGN_TIMESTAMP=http://127.0.0.1:$(cat "$work/time-stamp.port")/
export VARN_SIGN_PKCS12=$tls/team.p12 VARN_SIGN_PASSWORD='team secret' VARN_SIGN_TIMESTAMP
"$root/scripts/package-windows" "$windows_build" "$work/dist" >"$work/package.log" 2>&1 ||
  fail "package-windows failed: $(cat "$work/package.log")"
grep -q "are signed" "$work/package.log" || fail "package-windows did not say it signed: $(cat "$work/package.log")"

signed_by_the_team() { # file
  osslsigncode verify -CAfile "$tls/authority.pem" -TSA-CAfile "$tls/authority.pem" -in "$1" \
    >"$work/verify.log" 2>&1 &&
    grep -q "Subject: /CN=Varn tests code_signing" "$work/verify.log" &&
    grep -q "Timestamp Server Signature verification: ok" "$work/verify.log"
}
# Each signed file is accepted, and refused once one byte in its middle is changed.
check_signed() { # file description
  signed_by_the_team "$1" || fail "$2 is not signed and time-stamped: $(cat "$work/verify.log")"
  local tampered=$work/tampered.exe offset
  cp "$1" "$tampered"
  offset=$(($(stat -c %s "$tampered") / 2))
  printf '%02x' $((0x$(xxd -s "$offset" -l 1 -p "$tampered") ^ 0x01)) | xxd -r -p |
    dd of="$tampered" bs=1 seek="$offset" conv=notrunc status=none
  ! osslsigncode verify -CAfile "$tls/authority.pem" -TSA-CAfile "$tls/authority.pem" -in "$tampered" \
    >"$work/verify.log" 2>&1 || fail "$2 with one byte changed passed the check: $(cat "$work/verify.log")"
}
folder=$work/dist/VarnUpdater
installer=$(echo "$work"/dist/VarnUpdater-*-setup.exe)
check_signed "$folder/VarnUpdater.exe" "VarnUpdater.exe"
check_signed "$folder/varn-release.exe" "varn-release.exe"
check_signed "$installer" "the installer"

# The zip carries the signed programs, byte for byte: what SHA256Updater covers is what players run.
mkdir "$work/unzipped"
(cd "$work/unzipped" && cmake -E tar xf "$(echo "$work"/dist/VarnUpdater-*-windows.zip)")
for program in VarnUpdater.exe varn-release.exe; do
  cmp -s "$folder/$program" "$work/unzipped/VarnUpdater/$program" || fail "the zip's $program is not the signed one"
done

# The installer, run as a player runs it, writes the signed programs and a signed uninstaller.
installed=$work/installed
wine "$installer" /S "/D=$(windows_path "$installed")" </dev/null >/dev/null 2>&1 || fail "the silent install failed"
check_signed "$installed/Uninstall.exe" "the uninstaller the installer wrote"
for program in VarnUpdater.exe varn-release.exe; do
  cmp -s "$folder/$program" "$installed/$program" || fail "the installed $program is not the signed one"
done
version=$(wine "$installed/VarnUpdater.exe" --version </dev/null 2>/dev/null) || true
[[ $version == *"VarnUpdater 2.0.0.56"* ]] || fail "the signed updater does not run: $version"

# A wrong password stops the build with osslsigncode's reason, and leaves the file as it was.
cp "$work/unzipped/VarnUpdater/VarnUpdater.exe" "$work/wrong-password.exe"
refusal=$(VARN_SIGN_PASSWORD=wrong "$root/scripts/sign-windows" "$work/wrong-password.exe" 2>&1) &&
  fail "signing with a wrong password succeeded"
[[ $refusal == *"could not sign"* ]] || fail "a wrong password was not reported: $refusal"
cmp -s "$work/wrong-password.exe" "$folder/VarnUpdater.exe" || fail "a failed signing changed the file"
echo "Authenticode (Windows): the programs, the zip, the installer and the uninstaller it writes are signed and time-stamped; tampered copies and a wrong password are refused"

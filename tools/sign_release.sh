#!/usr/bin/env bash
# Signs a launcher build for publication with Debian's minisign (apt-get install minisign).
#
#   tools/sign_release.sh -s SECRET_KEY -v VERSION [-p PLATFORM] [-u URL] [-n NOTES] BUILD
#
# It writes BUILD.minisig beside the build. The signature's trusted comment, which the key
# signs too, names what the build is:
#
#   kavo-launcher-build version=VERSION platform=PLATFORM
#
# The launcher installs a downloaded build only when that comment names the platform it runs
# on (PLATFORM, default linux-x86_64), a version newer than its own, and, from the update
# manifest, exactly the version the manifest lists. So a signed build cannot be offered again
# under another version, and nobody can roll players back to an older signed build.
#
# With -u URL (the https address the build will be published at) it also prints the update
# manifest for it (latest.json, served at https://<web host>/gameserver/latest.json), with the
# signature file's text in it and NOTES as the release notes.
#
# The secret key is the one whose public key the launcher was built with (updater_public_key in
# the service profile). minisign asks for its password unless the key has none.
set -euo pipefail

usage() {
  echo "usage: $0 -s SECRET_KEY -v VERSION [-p PLATFORM] [-u URL] [-n NOTES] BUILD" >&2
  exit 2
}

key="" version="" platform="linux-x86_64" url="" notes=""
while getopts "s:v:p:u:n:" option; do
  case $option in
    s) key=$OPTARG ;;
    v) version=$OPTARG ;;
    p) platform=$OPTARG ;;
    u) url=$OPTARG ;;
    n) notes=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[[ $# -eq 1 && -n $key && -n $version ]] || usage
build=$1

# The launcher reads versions as at most 8 dotted decimal numbers and platform keys as lower-case
# letters, digits, "-" and "_"; a label it cannot read would make the build uninstallable.
[[ $version =~ ^[0-9]+(\.[0-9]+){0,7}$ ]] ||
  { echo "sign_release: the version must be dotted numbers such as 1.0.1, got: $version" >&2; exit 2; }
[[ $platform =~ ^[a-z0-9_-]+$ ]] ||
  { echo "sign_release: the platform must be a key such as linux-x86_64, got: $platform" >&2; exit 2; }
[[ -f $build ]] || { echo "sign_release: no such build: $build" >&2; exit 2; }
[[ -z $url || $url == https://* ]] || { echo "sign_release: the address must be https" >&2; exit 2; }
command -v minisign >/dev/null || { echo "sign_release: minisign is missing (apt-get install minisign)" >&2; exit 1; }

signature="$build.minisig"
minisign -S -q -s "$key" -m "$build" -x "$signature" \
  -c "signature of a Kavo launcher build" \
  -t "kavo-launcher-build version=$version platform=$platform"

if [[ -n $url ]]; then
  python3 - "$version" "$platform" "$url" "$notes" "$signature" <<'PY'
import datetime
import json
import sys

version, platform, url, notes, signature_file = sys.argv[1:]
with open(signature_file, encoding="utf-8") as f:
    signature = f.read()
manifest = {
    "version": version,
    "notes": notes,
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {platform: {"url": url, "signature": signature}},
}
print(json.dumps(manifest, indent=2))
PY
fi

#!/usr/bin/env bash
# The app's side of one update cycle, as the Lumenweaver app runs it at launch:
#   1. read last-install-result.json, if an earlier apply-install left one;
#   2. check-and-stage; after "staged", remove the older staged update directories;
#   3. prepare-install on the new staged directory;
#   4. "Install and Relaunch" (accepted at once here): start apply-install in its own
#      session with this process's id as --parent-pid, then quit.
# The app reads its identifier, version and build from its own Info.plist, as the real
# app does from its bundle. Prints what the app would show, one line per step.
#
# Usage: app-cycle.sh UPDATER FEED_URL PUBLIC_KEY INSTALLED_APP STAGING_DIRECTORY
set -euo pipefail
updater=${1:?usage: $0 UPDATER FEED_URL PUBLIC_KEY INSTALLED_APP STAGING_DIRECTORY}
feed_url=${2:?} public_key=${3:?} installed_app=${4:?} staging=${5:?}

# The app's own identity (CFBundleIdentifier, CFBundleShortVersionString, CFBundleVersion).
info() {
  python3 -c 'import plistlib,sys; print(plistlib.load(open(sys.argv[1]+"/Contents/Info.plist","rb"))[sys.argv[2]])' \
    "$installed_app" "$1"
}
identifier=$(info CFBundleIdentifier)
version=$(info CFBundleShortVersionString)
build=$(info CFBundleVersion)
identity=(--public-key "$public_key" --app-identifier "$identifier"
  --current-version "$version" --current-build "$build")

# Runs the updater and keeps its one JSON line and exit status. Standard input is
# /dev/null: the program never reads it.
run() {
  answer=$("$updater" "$@" </dev/null) && status=0 || status=$?
}
# member NAME: one member of the answer (empty when absent), read with a JSON parser.
member() {
  python3 -c 'import json,sys; print(json.loads(sys.argv[1]).get(sys.argv[2], ""))' "$answer" "$1"
}

# What the app does with a failure sentence: retry-later, tell-user, report-bug, or
# discard (the staged update, or the release the feed serves, cannot be taken).
action_for() {
  case "$1" in
    "The update check failed safely." | \
    "The update service returned an invalid response." | \
    "The update could not be downloaded." | \
    "Lumenweaver did not close in time, so the update was not installed.")
      echo retry-later ;;
    "Lumenweaver cannot safely replace the installed application at its current location." | \
    "The update could not replace the application; the previous version was restored.")
      echo tell-user ;;
    "The updater was invoked with an invalid configuration." | \
    "The update feed does not use a secure HTTPS URL." | \
    "This build has an invalid update verification key." | \
    "The updater install command is invalid.")
      echo report-bug ;;
    *) echo discard ;;
  esac
}
failed() {  # failed STEP [STAGED_DIRECTORY]
  local message action
  message=$(member message)
  action=$(action_for "$message")
  echo "$1 failed ($action): $message"
  if [ "$action" = discard ] && [ -n "${2:-}" ]; then
    rm -rf -- "$2"
    echo "discarded $(basename "$2"); the next check stages the release again"
  fi
  exit 0  # the app goes on running; a failed update never stops it
}

echo "app: $identifier $version ($build)"

# 1. The outcome of the last apply-install: shown once, then removed.
result=$staging/last-install-result.json
if [ -f "$result" ] && [ ! -L "$result" ] && [ "$(stat -c %s "$result")" -le 65536 ]; then
  python3 - "$result" <<'PY'
import datetime, json, sys
record = json.load(open(sys.argv[1]))
# completedAt counts seconds from 2001-01-01 00:00:00 UTC.
when = datetime.datetime(2001, 1, 1, tzinfo=datetime.timezone.utc) + \
    datetime.timedelta(seconds=record["completedAt"])
state = "succeeded" if record["succeeded"] is True else "failed"
print(f"last install {state} at {when:%Y-%m-%d %H:%M:%S} UTC: {record['message']}")
PY
  rm -f -- "$result"
fi

# 2. Check, and stage a newer release.
run check-and-stage --feed-url "$feed_url" "${identity[@]}" --staging-directory "$staging"
[ "$status" = 0 ] || failed check-and-stage
case $(member outcome) in
  upToDate) echo "up to date (the feed offers $(member version))"; exit 0 ;;
  incompatible) echo "$(member version) is available but needs a newer system: $(member message)"; exit 0 ;;
  staged) ;;
  *) echo "unexpected answer: $answer" >&2; exit 1 ;;
esac
staged_directory=$(dirname "$(member stagedArtifactPath)")
echo "staged $(member version) ($(member build)) in $(basename "$staged_directory")"
# Every check adds a whole copy: keep only the new one. Staged update directories are
# named <version>-<build>-<UUID>; hidden items and the result file are not ours to touch.
for old in "$staging"/*-*-*; do
  if [ -d "$old" ] && [ ! -L "$old" ] && [ "$old" != "$staged_directory" ]; then
    rm -rf -- "$old"
    echo "removed the older $(basename "$old")"
  fi
done

# 3. Prepare while the app is still open.
run prepare-install "${identity[@]}" --staged-directory "$staged_directory" \
  --installed-app "$installed_app"
[ "$status" = 0 ] || failed prepare-install "$staged_directory"
preparation=$(member preparationDirectoryPath)
echo "ready: $(member message)"

# 4. The user chose Install and Relaunch. apply-install must outlive the app: its own
# session (setsid; on macOS posix_spawn with POSIX_SPAWN_SETSID), no streams to anybody,
# not waited for, and this process's id to wait for.
echo "installing: Lumenweaver will restart in a moment"
setsid "$updater" apply-install "${identity[@]}" --staged-directory "$staged_directory" \
  --preparation-directory "$preparation" --installed-app "$installed_app" \
  --parent-pid $$ --result-file "$result" </dev/null >/dev/null 2>&1 &
exit 0  # the app quits; apply-install goes on once this process has ended

#!/bin/sh
# Runs a command against a real Secret Service that belongs to this run alone:
# a private D-Bus session, a throwaway home and an unlocked gnome-keyring in it.
# The user's own keyring and home folder are never touched. Exits 77 (skipped)
# when the programs it needs are not installed.
set -eu

for program in dbus-run-session gnome-keyring-daemon; do
    command -v "$program" >/dev/null 2>&1 || { echo "skipped: $program is not installed"; exit 77; }
done

if [ "${QV_PRIVATE_KEYRING_SESSION:-}" != 1 ]; then
    root=$(mktemp -d "${TMPDIR:-/tmp}/quorval-keyring-XXXXXX")
    trap 'rm -rf "$root"' EXIT
    mkdir -p "$root/home" "$root/data" "$root/config" "$root/cache" "$root/run"
    chmod 700 "$root/run"
    status=0
    HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" \
        XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/run" QV_PRIVATE_KEYRING_SESSION=1 \
        dbus-run-session -- "$0" "$@" || status=$?
    exit "$status"
fi

# A new login keyring is created with this password and left unlocked, so no
# prompt ever appears. The daemon ends with the session bus.
printf 'quorval-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
QV_SECRET_SERVICE_TEST=1 "$@"

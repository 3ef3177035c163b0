#!/usr/bin/env python3
"""profile_grants.py PROFILE ENTITLEMENTS: whether a provisioning profile grants every
entitlement that a bundle is to be signed with, checked when the build is configured, since
macOS refuses at launch ("No matching profile found") a bundle whose profile does not.

A profile is a CMS-signed property list: `security cms -D` opens it on a Mac, openssl
elsewhere. Exit status 1 with a sentence saying what is wrong, 2 when the profile is unreadable.
"""
import datetime
import fnmatch
import plistlib
import shutil
import subprocess
import sys


def contents(path):
    if sys.platform == "darwin" and shutil.which("security"):
        command = ["security", "cms", "-D", "-i", path]
    else:
        command = ["openssl", "cms", "-verify", "-noverify", "-inform", "DER", "-in", path]
    try:
        opened = subprocess.run(command, capture_output=True, check=False)
        if opened.returncode == 0:
            return plistlib.loads(opened.stdout)
    except (OSError, plistlib.InvalidFileException, ValueError):
        pass
    return None


def missing(granted, wanted):
    """What of wanted the granted value leaves out; a granted text may be a pattern (TEAM.*)."""
    def covers(pattern, value):
        if isinstance(pattern, str) and isinstance(value, str):
            return fnmatch.fnmatchcase(value, pattern)
        return pattern == value

    if isinstance(wanted, list):
        granted = granted if isinstance(granted, list) else [granted]
        return [w for w in wanted if not any(covers(g, w) for g in granted)]
    return [] if covers(granted, wanted) else [wanted]


def main(argv):
    if len(argv) != 3:
        print("usage: profile_grants.py PROFILE ENTITLEMENTS", file=sys.stderr)
        return 2
    profile_path, entitlements_path = argv[1], argv[2]
    profile = contents(profile_path)
    if not isinstance(profile, dict):
        print(f"{profile_path} is not a provisioning profile (a CMS-signed property list)",
              file=sys.stderr)
        return 2
    with open(entitlements_path, "rb") as file:
        wanted = plistlib.load(file)
    name = f"{profile_path} (\"{profile.get('Name', 'unnamed')}\")"
    if "OSX" not in profile.get("Platform", ["OSX"]):
        print(f"{name} is not a macOS profile", file=sys.stderr)
        return 1
    expires = profile.get("ExpirationDate")
    if isinstance(expires, datetime.datetime):
        now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
        if expires.replace(tzinfo=None) < now:
            print(f"{name} expired on {expires:%Y-%m-%d}: download a new one", file=sys.stderr)
            return 1
    grants = profile.get("Entitlements", {})
    identifier = wanted.get("com.apple.application-identifier", "?")
    team = wanted.get("com.apple.developer.team-identifier")
    for key, value in wanted.items():
        if key not in grants:
            left = value if isinstance(value, list) else [value]
        else:
            left = missing(grants[key], value)
        if key == "com.apple.security.application-groups" and team:
            # macOS takes a group named after the signing team without a grant in the profile.
            left = [group for group in left if not str(group).startswith(team + ".")]
        if left:
            shown = ", ".join(str(item) for item in left)
            if key == "com.apple.application-identifier":
                remedy = f"pass the profile made for the App ID {identifier}"
            else:
                remedy = f"pass a profile for {identifier} whose App ID has that capability"
            print(f"{name} does not grant {key} {shown}, which the bundle {identifier} is signed "
                  f"with: {remedy}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

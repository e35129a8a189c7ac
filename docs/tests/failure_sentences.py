#!/usr/bin/env python3
"""Every sentence the program can print or record appears, word for word, in the guide
that tells its reader what to do with it: the app's sentences in docs/integrating.md,
sign-manifest's own in the README. A sentence changed in the code without its guide
fails here. Usage: failure_sentences.py SOURCE_DIR"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])
literal = r'"(?:[^"\\]|\\.)*"'
# Adjacent literals are one string in C++.
joined = re.compile(rf"{literal}(?:\s*{literal})*")


def sentences(path):
    code = "\n".join(line for line in path.read_text().splitlines()
                     if not line.lstrip().startswith("//"))
    found = set()
    for match in joined.finditer(code):
        text = "".join(part[1:-1] for part in re.findall(literal, match.group(0)))
        if " " in text and text.endswith(".") and (text[0].isupper() or text.startswith("macOS")):
            found.add(text)
    return found


app_sources = [*sorted((root / "app").glob("*.cc")), *sorted((root / "app").glob("*.h")),
               root / "security/update_security_error.cc",
               root / "retrieval/updater_service_error.cc",
               root / "install/update_install_error.cc"]
signing_sources = [root / "signing/offline_manifest_signing_error.cc"]
guides = {"docs/integrating.md": app_sources, "README.md": signing_sources}

missing = []
for guide, sources in guides.items():
    text = " ".join((root / guide).read_text().split())  # line breaks count as spaces
    wanted = set().union(*(sentences(source) for source in sources))
    if len(wanted) < 3:
        sys.exit(f"found only {len(wanted)} sentences for {guide}: is the pattern stale?")
    missing += [f"{guide}: {sentence}" for sentence in sorted(wanted)
                if f'"{sentence}"' not in text]
    print(f"{guide}: {len(wanted)} sentences")
if missing:
    sys.exit("sentences missing from their guide:\n  " + "\n  ".join(missing))

#!/usr/bin/env python3
"""The Debian package, built by cpack from the build folder's install rules and held to what
Debian asks of a package. Three steps, each a ctest test (tests/CMakeLists.txt):

  package_test.py build    CPACK CPACK_CONFIG SCRATCH
      builds the package into SCRATCH (its own folder: any .deb in the build folder is left
      alone) and unpacks it into SCRATCH/root;
  package_test.py lintian  LINTIAN SCRATCH
      runs lintian on it and fails on any error or warning, on an override that silences
      nothing, and on an override with no comment above it giving its reason;
  package_test.py contents SCRATCH LICENSE
      reads the copyright file with a parser of Debian's machine-readable format and checks
      that it carries LICENSE's holder and text, and that the changelog's latest entry is the
      package's version.

Debian's python3 is needed for the `debian` module (python3-debian, from scripts/setup).
"""
import gzip
import pathlib
import re
import shutil
import subprocess
import sys

PACKAGE = "audio-tap"


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def run(command, **kwargs):
    """Runs a command and returns it finished, its standard error merged into its output."""
    return subprocess.run([str(c) for c in command], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, **kwargs)


def the_deb(scratch):
    debs = sorted(scratch.glob("*.deb"))
    if len(debs) != 1:
        fail(f"expected one .deb in {scratch} (the build step makes it), found {len(debs)}")
    return debs[0]


def build(cpack, config, scratch):
    scratch = pathlib.Path(scratch)
    shutil.rmtree(scratch, ignore_errors=True)
    scratch.mkdir(parents=True)
    made = run([cpack, "-G", "DEB", "--config", config, "-B", scratch])
    print(made.stdout)
    if made.returncode != 0:
        fail(f"cpack exited with {made.returncode}")
    deb = the_deb(scratch)
    unpacked = run(["dpkg-deb", "-x", deb, scratch / "root"])
    if unpacked.returncode != 0:
        fail(f"dpkg-deb -x {deb.name}: {unpacked.stdout}")
    print(f"built {deb.name}")


def overrides_without_reason(text):
    """Override lines (not comments, not blank) with no comment line right above them."""
    missing = []
    previous = ""
    for number, line in enumerate(text.splitlines(), 1):
        stripped = line.strip()
        if stripped and not stripped.startswith("#") and not previous.startswith("#"):
            missing.append(f"line {number}: {stripped}")
        previous = stripped
    return missing


def lintian(lintian_path, scratch):
    scratch = pathlib.Path(scratch)
    deb = the_deb(scratch)
    # Info tags and overridden ones are printed too, for the full picture. The verdict is read
    # from the tag lines, since --show-overrides makes lintian exit 2 for an overridden error:
    # errors (E:) and warnings (W:) fail, and so do overrides that silence nothing (an info
    # tag); with --fail-on none, any other exit status means lintian itself failed.
    checked = run([lintian_path, "--display-info", "--show-overrides", "--fail-on", "none", deb])
    print(checked.stdout)
    problems = []
    if checked.returncode != 0:
        problems.append(f"lintian exited with {checked.returncode}")
    for line in checked.stdout.splitlines():
        if line.startswith(("E: ", "W: ")):
            problems.append(line)
        elif re.match(r"\w: \S+: (unused|mismatched)-override\b", line):
            problems.append(f"stale override: {line}")
    overrides = scratch / "root" / "usr/share/lintian/overrides" / PACKAGE
    if overrides.exists():
        problems += [f"override with no reason above it, {where}"
                     for where in overrides_without_reason(overrides.read_text())]
    if problems:
        fail("\n  ".join(problems))
    print("lintian: no error or warning, every override with its reason")


def words(text):
    return " ".join(text.split())


def contents(scratch, license_path):
    from debian import copyright as dep5
    from debian import changelog as debian_changelog

    scratch = pathlib.Path(scratch)
    root = scratch / "root"
    doc = root / "usr/share/doc" / PACKAGE
    problems = []

    # LICENSE: an optional title, "Copyright (c) <years> <holder>", then the license text.
    license_file = pathlib.Path(license_path).read_text()
    match = re.search(r"^Copyright \(c\) ([^\n]+)\n(.*)", license_file, re.MULTILINE | re.DOTALL)
    if not match:
        fail(f"{license_path}: no \"Copyright (c) <years> <holder>\" line")
    holder, license_text = match.group(1).strip(), match.group(2)

    try:
        with open(doc / "copyright", encoding="utf-8") as f:
            parsed = dep5.Copyright(f, strict=True)
    except (OSError, dep5.Error, ValueError) as error:
        fail(f"usr/share/doc/{PACKAGE}/copyright is not in the machine-readable format: {error}")
    files = parsed.find_files_paragraph("usr/bin/audio-tap")
    if files is None or "*" not in files.files:
        problems.append("copyright: no Files paragraph for every file (\"Files: *\")")
    else:
        if holder not in files.copyright:
            problems.append(f"copyright: holder is {files.copyright!r}, LICENSE says {holder!r}")
        name = files.license.synopsis
        text = files.license.text
        if not text:
            stand_alone = [p for p in parsed.all_license_paragraphs() if p.license.synopsis == name]
            text = stand_alone[0].license.text if stand_alone else ""
        if not text:
            problems.append(f"copyright: no text for the license {name!r}")
        elif words(text) != words(license_text):
            problems.append(f"copyright: the text of {name!r} is not LICENSE's")

    try:
        with gzip.open(doc / "changelog.gz", "rt", encoding="utf-8") as f:
            latest = debian_changelog.Changelog(f.read(), strict=True)
    except (OSError, debian_changelog.ChangelogParseError) as error:
        fail(f"usr/share/doc/{PACKAGE}/changelog.gz: {error}")
    version = run(["dpkg-deb", "-f", the_deb(scratch), "Version"]).stdout.strip()
    if str(latest.version) != version:
        problems.append(f"changelog: the latest entry is {latest.version}, the package {version}"
                        " (add a section for the new version to CHANGELOG.md)")

    if problems:
        fail("\n  ".join(problems))
    print(f"copyright: machine-readable, {holder}, LICENSE's text; changelog: {version} first")


if __name__ == "__main__":
    steps = {"build": (build, 3), "lintian": (lintian, 2), "contents": (contents, 2)}
    if len(sys.argv) < 2 or sys.argv[1] not in steps or len(sys.argv) - 2 != steps[sys.argv[1]][1]:
        sys.exit(__doc__)
    step, _ = steps[sys.argv[1]]
    step(*sys.argv[2:])

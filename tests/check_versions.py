# SPDX-License-Identifier: MIT
"""Every version of kivrane that the documentation names is the one of
include/kivrane.h: a release changes one line and this test finds each text
left behind. A version is kivrane's where "kivrane" or "version" stands
shortly before it (or it is quoted, as a binding's version string is);
yyjson's own (0.12.0) and the peers' in benchmark tables are told apart so.

Usage: check_versions.py SOURCE_DIR
"""
import glob
import os
import re
import sys

root = sys.argv[1]
with open(os.path.join(root, "include", "kivrane.h")) as f:
    version = re.search(r'^#define KIVRANE_VERSION "([0-9.]+)"', f.read(), re.M).group(1)
major_minor = ".".join(version.split(".")[:2])

pages = ["README.md"] + sorted(glob.glob(os.path.join(root, "docs", "*.md"))) + sorted(
    glob.glob(os.path.join(root, "bindings", "*", "README.md")))
bad = []
for page in pages:
    path = page if os.path.isabs(page) else os.path.join(root, page)
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            for m in re.finditer(r"(?<![\d.])(\d+\.\d+\.\d+)(?![\d.])", line):
                before = line[max(0, m.start() - 40):m.start()].lower()
                quoted = m.start() > 0 and line[m.start() - 1] in "'\"" 
                if "yyjson" in before or not (quoted or "kivrane" in before or "version" in before):
                    continue
                if m.group(1) != version:
                    bad.append("%s:%d: %s (kivrane.h says %s)" % (os.path.relpath(path, root), n, m.group(1), version))
            for m in re.finditer(r"find_package\(kivrane (\d+\.\d+)", line):
                if m.group(1) != major_minor:
                    bad.append("%s:%d: find_package(kivrane %s) (kivrane.h says %s)" % (
                        os.path.relpath(path, root), n, m.group(1), version))
for b in bad:
    print("check_versions: " + b)
print("check_versions: %d pages, version %s%s" % (len(pages), version, ", all agree" if not bad else ""))
sys.exit(1 if bad else 0)

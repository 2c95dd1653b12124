#!/usr/bin/python3
# SPDX-FileCopyrightText: 2026 The libkeystore developers
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Runs gi-docgen generate, then finishes the manual it wrote for reading as
files, without a network or scripts:

- links to symbols of other namespaces lead to the docs_url of that
  dependency in the configuration, instead of a script-resolved
  javascript:void(0);
- the lists of the index page start open;
- the classes hierarchy page goes, with the links to it, when it lists no
  class (the library has none).

Usage: build-manual.py CONFIG OUTPUT-DIR GI-DOCGEN [ARGUMENT...]"""

import html
import os
import re
import subprocess
import sys
import tomllib

config_path, output_dir, *generate = sys.argv[1:]
subprocess.run(generate, check=True)

with open(config_path, "rb") as f:
    config = tomllib.load(f)
docs_urls = {
    dependency["name"]: dependency["docs_url"]
    for dependency in config.get("dependencies", {}).values()
    if "docs_url" in dependency
}

ANCHOR = re.compile(r"<a\s[^>]*>")
ATTRIBUTE = re.compile(r'([\w-]+)="([^"]*)"')


def resolve(match):
    tag = match.group(0)
    attributes = dict(ATTRIBUTE.findall(tag))
    base = docs_urls.get(attributes.get("data-namespace", ""))
    if attributes.get("href") != "javascript:void(0)" or base is None:
        return tag
    target = html.escape(base + attributes.get("data-link", ""), quote=True)
    return tag.replace('href="javascript:void(0)"', f'href="{target}"', 1)


def rewrite(name, change):
    path = os.path.join(output_dir, name)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    with open(path, "w", encoding="utf-8") as f:
        f.write(change(text))


for name in sorted(os.listdir(output_dir)):
    if name.endswith(".html"):
        rewrite(name, lambda text: ANCHOR.sub(resolve, text))

rewrite("index.html", lambda text: text.replace("toggle-wrapper default-hide", "toggle-wrapper"))

hierarchy = os.path.join(output_dir, "classes_hierarchy.html")
if os.path.exists(hierarchy):
    with open(hierarchy, encoding="utf-8") as f:
        empty = '<li class="type">' not in f.read()
    if empty:
        os.remove(hierarchy)
        rewrite(
            "index.html",
            lambda text: re.sub(r'\s*<li><a href="classes_hierarchy.html">[^<]*</a></li>', "", text),
        )
        for name in os.listdir(output_dir):
            if name.endswith(".devhelp2"):
                rewrite(
                    name,
                    lambda text: re.sub(r'<sub name="[^"]*" link="classes_hierarchy.html" />', "", text),
                )

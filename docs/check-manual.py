#!/usr/bin/python3
# SPDX-FileCopyrightText: 2026 The libkeystore developers
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Checks the links of a built manual: none left to a script
(javascript:void(0)) or to nowhere (href="#"), and every link within the
manual to a file that is there, with the anchor it names.

Usage: check-manual.py MANUAL-DIR"""

import os
import re
import sys
import unittest
import urllib.parse

MANUAL = sys.argv.pop(1) if len(sys.argv) > 1 else ""
HREF = re.compile(r'\bhref="([^"]*)"')
ID = re.compile(r'\bid="([^"]*)"')


def pages():
    for name in sorted(os.listdir(MANUAL)):
        if name.endswith(".html"):
            with open(os.path.join(MANUAL, name), encoding="utf-8") as f:
                yield name, f.read()


class ManualLinksTest(unittest.TestCase):
    def test_no_dead_links(self):
        for name, text in pages():
            for href in HREF.findall(text):
                with self.subTest(page=name, href=href):
                    self.assertNotEqual(href, "#")
                    self.assertFalse(href.startswith("javascript:"))

    def test_links_within_the_manual_arrive(self):
        ids = {name: set(ID.findall(text)) for name, text in pages()}
        for name, text in pages():
            for href in HREF.findall(text):
                link = urllib.parse.urlsplit(href)
                if link.scheme or link.netloc:
                    continue
                with self.subTest(page=name, href=href):
                    target = os.path.normpath(os.path.join(os.path.dirname(name), link.path or name))
                    self.assertTrue(os.path.exists(os.path.join(MANUAL, target)))
                    if link.fragment and target in ids:
                        self.assertIn(link.fragment, ids[target])


if __name__ == "__main__":
    unittest.main(verbosity=2)

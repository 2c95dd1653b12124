#!/usr/bin/python3
# SPDX-FileCopyrightText: 2026 The libkeystore developers
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Writes answers.ini, how keystore-mock and its python-dbusmock template
make their default answers, from the service's interface description.

Usage: make-answers.py INTERFACE-XML OUTPUT
"""

import sys
import xml.etree.ElementTree as ElementTree

INTERFACE = "com.zelk.Keystore1"
OBJECTS = "com.zelk.Keystore1.Objects"
ERRORS = "com.zelk.Keystore1.Errors"
SEPARATOR = "|"


def annotation(element, name):
    """The value of the element's annotation `name`, or None."""
    for a in element.findall("annotation"):
        if a.get("name") == name:
            return a.get("value")
    return None


def signature(method, direction):
    """The types of the method's arguments of one direction, joined."""
    return "".join(a.get("type") for a in method.findall("arg")
                   if a.get("direction", "in") == direction)


def main(source, output):
    root = ElementTree.parse(source).getroot()
    interface = next((i for i in root.iter("interface") if i.get("name") == INTERFACE), None)
    if interface is None:
        sys.exit(f"make-answers: {source} describes no interface {INTERFACE}")
    errors = annotation(interface, ERRORS)
    if errors is None:
        sys.exit(f"make-answers: {INTERFACE} in {source} has no {ERRORS} annotation")
    lines = [
        f"# Made by make-answers.py from {INTERFACE}.xml; do not edit.",
        "[answers]",
        "# how a default answer is made: the method's name, ':', then each argument's",
        "# bytes (a text's UTF-8, a byte array's bytes) joined by the separator,",
        "# typed as the method's reply",
        f"separator={SEPARATOR}",
        "# the service's own error names",
        "errors=" + " ".join(errors.split()),
    ]
    for method in interface.findall("method"):
        name = method.get("name")
        objects = annotation(method, OBJECTS)
        if objects not in ("root", "root keystore"):
            sys.exit(f"make-answers: {name} has no {OBJECTS} annotation of 'root' or "
                     f"'root keystore'")
        lines += [
            f"[method {name}]",
            "arguments=" + signature(method, "in"),
            "reply=" + signature(method, "out"),
            "objects=" + objects,
        ]
    with open(output, "w", encoding="utf-8") as file:
        file.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip())
    main(sys.argv[1], sys.argv[2])

#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Makes keystore.hpp from its template and the library's list of error codes,
so that the C++ layer names each code as the library and the tool do.

Usage: make-hpp.py TEMPLATE ERROR-CODES-HEADER OUTPUT"""

import re
import sys

template, codes_header, output = sys.argv[1:]
entries = re.findall(r'^\s*X\((KEYSTORE_ERROR_\w+), "([^"]+)", "([a-z-]+)"\)',
                     open(codes_header, encoding="utf-8").read(), re.MULTILINE)
if not entries:
    sys.exit(f"{codes_header}: no error codes found")

codes = "\n".join(f"  {short.replace('-', '_')} = {code}," for code, _, short in entries)
names = "\n".join(f"    case ErrorCode::{short.replace('-', '_')}:\n      return \"{short}\";"
                  for _, _, short in entries)
text = open(template, encoding="utf-8").read()
for marker, value in (("@ERROR_CODES@", codes), ("@ERROR_NAMES@", names)):
    if marker not in text:
        sys.exit(f"{template}: no {marker}")
    text = text.replace(marker, value)
with open(output, "w", encoding="utf-8") as out:
    out.write(text)

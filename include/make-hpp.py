#!/usr/bin/python3
# SPDX-FileCopyrightText: 2026 The libkeystore developers
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Makes keystore.hpp, and keystore-error-name.h, from their templates, the
library's list of error codes and its table of operations, so that the C++
layer and the tool name each code as the library does, and the C++ layer has
one function for each of keystore.h's. A template's markers are replaced,
and it must have at least one.

Usage: make-hpp.py TEMPLATE ERROR-CODES-HEADER OPERATION-TABLE OUTPUT"""

import re
import sys

template, codes_header, table_header, output = sys.argv[1:]
COLUMNS = 100


def fail(message):
    sys.exit(f"make-hpp.py: {message}")


def wrap(head, items, tail, indent=""):
    """`head`, then `items` separated by commas, then `tail`, as clang-format
    lays them out: as many items to a line as fit, each further line lined up
    after the opening parenthesis at the end of `head`."""
    lines = []
    line = indent + head
    align = " " * len(line)
    for i, item in enumerate(items):
        piece = item + ("," if i + 1 < len(items) else tail)
        first = line.endswith("(")
        if not first and len(line) + 1 + len(piece) > COLUMNS:
            lines.append(line)
            line = align + piece
        else:
            line += piece if first else " " + piece
    if not items:
        line += tail
    lines.append(line)
    return "\n".join(lines)


def error_codes():
    entries = re.findall(r'^\s*X\((KEYSTORE_ERROR_\w+), "([^"]+)", "([a-z-]+)"\)',
                         open(codes_header, encoding="utf-8").read(), re.MULTILINE)
    if not entries:
        fail(f"{codes_header}: no error codes found")
    codes = "\n".join(f"  {short.replace('-', '_')} = {code}," for code, _, short in entries)
    names = "\n".join(f"    case ErrorCode::{short.replace('-', '_')}:\n      return \"{short}\";"
                      for _, _, short in entries)
    cases = "\n".join(f"      case {code}:\n        return \"{short}\";"
                      for code, _, short in entries)
    return codes, names, cases


def signature_parameters(text):
    """For each KEYSTORE_PARAMETERS_<signature> of the table, its parameters
    as (kind, name): a text for "const gchar *name", bytes for "const guint8
    *name" with the "gsize name_len" that follows it."""
    text = text.replace("\\\n", " ")
    found = {}
    for signature, declaration in re.findall(r"^#define KEYSTORE_PARAMETERS_(\w+) (.*)$", text,
                                             re.MULTILINE):
        parameters = []
        for parameter in (p.strip() for p in declaration.split(",")):
            if m := re.fullmatch(r"const gchar \*(\w+)", parameter):
                parameters.append(("text", m[1]))
            elif m := re.fullmatch(r"const guint8 \*(\w+)", parameter):
                parameters.append(("bytes", m[1]))
            elif not (parameters and parameters[-1][0] == "bytes"
                      and parameter == f"gsize {parameters[-1][1]}_len"):
                fail(f"{table_header}: KEYSTORE_PARAMETERS_{signature}: cannot read '{parameter}'")
        kinds = "".join("s" if kind == "text" else "ay" for kind, _ in parameters)
        if kinds != signature:
            fail(f"{table_header}: KEYSTORE_PARAMETERS_{signature} has parameters for '{kinds}'")
        found[signature] = parameters
    return found


# What each reply kind of the table is in C++: the result's type, the detail
# helper that runs the C call, and the C outputs it hands that call.
REPLIES = {
    "text": ("std::string", "text_result", ["gchar **output", "GError **error"]),
    "bytes": ("std::vector<std::uint8_t>", "bytes_result",
              ["guint8 **output", "gsize *output_len", "GError **error"]),
    "nothing": ("void", "nothing_result", ["GError **error"]),
}
CXX_TYPES = {"text": "const Text &", "bytes": "std::span<const std::uint8_t> "}


def operation(name, arguments, object_, reply, parameters):
    """The C++ function for one entry of the table, and for one that takes
    a keystore, the overload that refuses a literal null keystore."""
    result, helper, outputs = REPLIES[reply]
    params = [CXX_TYPES[kind] + param for kind, param in parameters]
    # Texts become C strings first, in order, then the keystore name.
    body = [f'  const detail::CText c_{param}({param}, "{param}");'
            for kind, param in parameters if kind == "text"]
    c_arguments = []
    for kind, param in parameters:
        if kind == "text":
            c_arguments.append(f"c_{param}.get()")
        else:
            c_arguments += [f"{param}.data()", f"{param}.size()"]
    if object_ == "keystore":
        params.append("const KeystoreName &keystore = {}")
        body.append("  const detail::CText c_keystore(keystore);")
        c_arguments.append("c_keystore.get()")
    c_arguments += [output.split("*")[-1] for output in outputs]

    attribute = "" if result == "void" else "[[nodiscard]] "
    returns = "" if result == "void" else "return "
    lines = [wrap(f"{attribute}inline {result} {name}(", params, ") {")]
    lines += body
    call = wrap(f"return keystore_{name}(", c_arguments, ");", indent="    ")
    lambda_head = f"  {returns}detail::{helper}([&]({', '.join(outputs)}) {{"
    one_line = f"{lambda_head} {call.strip()} }});"
    if "\n" not in call and len(one_line) <= COLUMNS:
        lines.append(one_line)
    else:
        lines += [lambda_head, call, "  });"]
    lines.append("}")

    if object_ == "keystore":
        types = [CXX_TYPES[kind].strip() for kind, _ in parameters]
        lines += ["template <detail::NullName Null>",
                  f"{result} {name}({', '.join(types)}, Null) {{",
                  "  detail::refuse_null_name<Null>();"]
        lines += [] if result == "void" else ["  return {};"]
        lines.append("}")
    return "\n".join(lines)


def operations():
    text = open(table_header, encoding="utf-8").read()
    entries = re.findall(r'^\s*X\((\w+), "[a-z-]+", "\w+", (\w+), (keystore|root), '
                         r'(text|bytes|nothing)\)', text, re.MULTILINE)
    if not entries or len(entries) != len(re.findall(r"^\s*X\(", text, re.MULTILINE)):
        fail(f"{table_header}: {len(entries)} operations read, but not every entry")
    parameters = signature_parameters(text)
    functions = []
    for name, arguments, object_, reply in entries:
        if arguments not in parameters:
            fail(f"{table_header}: no KEYSTORE_PARAMETERS_{arguments}")
        functions.append(operation(name, arguments, object_, reply, parameters[arguments]))
    return "\n\n".join(functions)


codes, names, cases = error_codes()
text = open(template, encoding="utf-8").read()
markers = {"@ERROR_CODES@": lambda: codes, "@ERROR_NAMES@": lambda: names,
           "@ERROR_CASES@": lambda: cases, "@OPERATIONS@": operations}
found = set(re.findall(r"@[A-Z_]+@", text))
if not found:
    fail(f"{template}: no marker")
if unknown := found - markers.keys():
    fail(f"{template}: unknown {', '.join(sorted(unknown))}")
for marker in found:
    text = text.replace(marker, markers[marker]())
with open(output, "w", encoding="utf-8") as out:
    out.write(text)

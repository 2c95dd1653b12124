# SPDX-License-Identifier: LGPL-2.1-or-later
"""python-dbusmock template of the keystore service com.zelk.Keystore1.

It answers as keystore-mock does, from the installed interface description,
which gives each method's arguments and reply:

    python3 -m dbusmock --system --template /usr/share/keystore-mock/keystore_mock.py
    DBusTestCase.spawn_server_template(PATH, parameters)

Parameters (all optional), with the values of keystore-mock's options:

    keystores: list of keystore names, as --keystore NAME
    replies: {METHOD: VALUE}, as --reply METHOD=VALUE (GVariant text of
             the reply tuple, read with python3-gi)
    failures: {METHOD: "ERROR[:MESSAGE]"}, as --fail METHOD=ERROR[:MESSAGE]
    interface_xml: the interface description to read, instead of the
                   installed one

A method without a reply or failure succeeds with "METHOD:ARG1|ARG2|...",
as text or bytes as its reply has it. Calls on keystore objects that do
not exist fail with org.freedesktop.DBus.Error.UnknownMethod.
"""

import os
import xml.etree.ElementTree as ElementTree

import dbus

BUS_NAME = "com.zelk.Keystore1"
MAIN_OBJ = "/com/zelk/Keystore1"
MAIN_IFACE = "com.zelk.Keystore1"
SYSTEM_BUS = True

ERRORS_ANNOTATION = "com.zelk.Keystore1.Errors"
# Installed beside it: share/keystore-mock/ and share/dbus-1/interfaces/.
INSTALLED_XML = os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "dbus-1", "interfaces",
    "com.zelk.Keystore1.xml")


class Method:
    """One method of the interface description."""

    def __init__(self, element):
        self.name = element.get("name")
        self.in_sig = "".join(a.get("type") for a in element.findall("arg")
                              if a.get("direction", "in") == "in")
        self.out_types = [a.get("type") for a in element.findall("arg")
                          if a.get("direction") == "out"]


def read_interface(path):
    """The interface's methods and its error names."""
    root = ElementTree.parse(path).getroot()
    interface = next(i for i in root.iter("interface") if i.get("name") == MAIN_IFACE)
    errors = next(a.get("value") for a in interface.findall("annotation")
                  if a.get("name") == ERRORS_ANNOTATION).split()
    return [Method(m) for m in interface.findall("method")], errors


def argument_bytes(value):
    """A text's UTF-8, a byte string's bytes."""
    if isinstance(value, str):
        return value.encode("utf-8")
    return bytes(int(b) for b in value)


def typed(method, data):
    """The default answer `data` as the method's reply has it."""
    # A D-Bus text holds neither zero bytes nor invalid UTF-8.
    text = data.decode("utf-8", "replace").replace("\0", "\ufffd")
    values = [dbus.ByteArray(data) if t == "ay" else text for t in method.out_types]
    if not values:
        return None
    return values[0] if len(values) == 1 else tuple(values)


def parse_reply(method, text):
    """The reply in GVariant text, as dbus-python values."""
    # Imported here: only scripted replies need GLib.
    from gi.repository import GLib  # pylint: disable=import-outside-toplevel

    reply_type = "(" + "".join(method.out_types) + ")"
    try:
        value = GLib.Variant.parse(GLib.VariantType(reply_type), text, None, None)
    except GLib.Error as error:
        raise ValueError(f"replies: {text!r} is not GVariant text of a {method.name} reply "
                         f"{reply_type}: {error.message}") from error
    values = [dbus.ByteArray(bytes(v)) if t == "ay" else v
              for t, v in zip(method.out_types, value.unpack())]
    if not values:
        return None
    return values[0] if len(values) == 1 else tuple(values)


def error_name(errors, text):
    """A short name such as MissingKey, or a full D-Bus error name."""
    for name in errors:
        if text in (name, name.rsplit(".", 1)[-1]):
            return name
    if "." in text:
        return text
    short = ", ".join(n.rsplit(".", 1)[-1] for n in errors)
    raise ValueError(f"failures: {text!r} is neither one of {short} nor a full D-Bus error name")


def answer_of(method, reply, failure):
    """The method's implementation, as the mock calls it."""

    def answer(_self, *args):
        if failure is not None:
            raise dbus.exceptions.DBusException(failure[1], name=failure[0])
        if reply is not None:
            return reply[0]
        text = (method.name + ":").encode("utf-8") + b"|".join(argument_bytes(a) for a in args)
        return typed(method, text)

    return answer


def load(mock, parameters):
    """Adds the interface's methods to the root object and the keystores."""
    methods, errors = read_interface(parameters.get("interface_xml", INSTALLED_XML))
    by_name = {m.name: m for m in methods}
    for name in list(parameters.get("replies", {})) + list(parameters.get("failures", {})):
        if name not in by_name:
            raise ValueError(f"no method {name!r} in {MAIN_IFACE} ({', '.join(by_name)})")
    replies = {name: (parse_reply(by_name[name], text),)
               for name, text in parameters.get("replies", {}).items()}
    failures = {}
    for name, text in parameters.get("failures", {}).items():
        error, _, message = text.partition(":")
        full = error_name(errors, error)
        failures[name] = (full, message or full)

    # Every method on every object, as keystore-mock answers them.
    table = [(m.name, m.in_sig, "".join(m.out_types),
              answer_of(m, replies.get(m.name), failures.get(m.name)))
             for m in methods]
    mock.AddMethods(MAIN_IFACE, table)
    for keystore in parameters.get("keystores", []):
        mock.AddObject(f"{MAIN_OBJ}/{keystore}", MAIN_IFACE, {}, table)

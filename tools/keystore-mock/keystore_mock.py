# SPDX-FileCopyrightText: 2026 The libkeystore developers
# SPDX-License-Identifier: LGPL-2.1-or-later
"""python-dbusmock template of the keystore service com.zelk.Keystore1.

It answers as keystore-mock does, from the description of the default
answers installed beside it (answers.ini, made from the interface
description when keystore-mock is built):

    python3 -m dbusmock --system --template "$(keystore-mock template)"
    DBusTestCase.spawn_server_template(PATH, parameters)

Parameters (all optional), with the values of keystore-mock's options:

    keystores: list of keystore names, as --keystore NAME; without it,
               every well-formed keystore name exists
    replies: {METHOD: VALUE}, as --reply METHOD=VALUE (GVariant text of
             the reply tuple)
    failures: {METHOD: "ERROR[:MESSAGE]"}, as --fail METHOD=ERROR[:MESSAGE]
    delays: {METHOD: MS}, as --delay METHOD=MS
    answers: the answers.ini to read, instead of the one beside the
             template (for a build tree that is not installed)

A wrong parameter is refused, and the template is not loaded.

A method without a reply or failure succeeds with "METHOD:ARG1|ARG2|...",
as text or bytes as its reply has it. Calls on keystore objects that do
not exist fail with org.freedesktop.DBus.Error.UnknownMethod.

While it runs, the mock object (/com/zelk/Keystore1) takes these calls on
python-dbusmock's interface org.freedesktop.DBus.Mock, as keystore-mock's
control interface does: AddKeystore(s), SetKeystores(as), SetReply(ss),
SetError(sss), SetDelay(su), FailWith(ss), IgnoreCalls(), EchoCalls(),
HoldAnswers() and ReleaseAnswers(). python-dbusmock's own Reset() goes
back to the parameters, ClearCalls() forgets the calls, and GetCalls() and
GetMethodCalls(s) give them, those on the keystore objects too.
"""

import configparser
import functools
import os
import time

import dbus
import dbus.service
import dbusmock.mockobject
from gi.repository import GLib

BUS_NAME = "com.zelk.Keystore1"
MAIN_OBJ = "/com/zelk/Keystore1"
MAIN_IFACE = "com.zelk.Keystore1"
SYSTEM_BUS = True

MOCK_IFACE = "org.freedesktop.DBus.Mock"
INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs"
UNKNOWN_METHOD = "org.freedesktop.DBus.Error.UnknownMethod"
PARAMETERS = ("keystores", "replies", "failures", "delays", "answers")
MAX_DELAY_MS = 3600000
# A refused value is quoted up to this many bytes, as keystore-mock does.
MAX_QUOTED = 60
# Installed beside it, in <datadir>/keystore-mock/.
INSTALLED_ANSWERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "answers.ini")
# Keystore objects other than the root are served by one object a level up,
# which the bus hands every path below that nobody else serves.
KEYSTORES_PARENT = MAIN_OBJ.rsplit("/", 1)[0]


class ParameterError(dbus.exceptions.DBusException):
    """A refused parameter, with a message of its own and no traceback."""

    _dbus_error_name = INVALID_ARGS


def quoted(text):
    """`text` in quotes, cut if long, for a problem's message."""
    text = str(bool(text) if isinstance(text, dbus.Boolean) else text)
    data = text.encode("utf-8", "replace")
    if len(data) > MAX_QUOTED:
        head = data[:MAX_QUOTED].decode("utf-8", "ignore")
        return f"'{head}'... ({len(data)} bytes)"
    return f"'{text}'"


class Method:
    """One method, as answers.ini describes it."""

    def __init__(self, name, section):
        self.name = name
        self.in_sig = section.get("arguments", "")
        self.out_sig = section.get("reply", "")
        self.out_types = list(dbus.Signature(self.out_sig))
        self.on_keystores = "keystore" in section.get("objects", "root").split()


class Answers:
    """answers.ini: the methods, the service's errors and how default answers are made."""

    def __init__(self, path):
        parser = configparser.ConfigParser(interpolation=None, delimiters=("=",),
                                           comment_prefixes=("#",))
        parser.optionxform = str
        try:
            with open(path, encoding="utf-8") as file:
                parser.read_file(file)
            self.separator = parser["answers"]["separator"].encode("utf-8")
            self.errors = parser["answers"]["errors"].split()
        except (OSError, configparser.Error, KeyError) as error:
            raise ValueError(f"cannot read the default answers {path}: {error}") from error
        self.methods = {section[len("method "):]: Method(section[len("method "):], parser[section])
                        for section in parser.sections() if section.startswith("method ")}


def argument_bytes(value):
    """A text's UTF-8, a byte string's bytes."""
    if isinstance(value, str):
        return value.encode("utf-8")
    return bytes(int(b) for b in value)


def as_reply(method, values):
    """`values`, one per reply argument, as dbus-python's reply callback takes them."""
    return [dbus.ByteArray(bytes(v)) if t == "ay" else v for t, v in zip(method.out_types, values)]


def default_reply(answers, method, args):
    """The answer made from the call alone: "METHOD:ARG1|ARG2|..."."""
    data = (method.name + ":").encode("utf-8") + answers.separator.join(
        argument_bytes(a) for a in args)
    # A D-Bus text holds neither zero bytes nor invalid UTF-8.
    text = data.decode("utf-8", "replace").replace("\0", "\ufffd")
    return as_reply(method, [data if t == "ay" else text for t in method.out_types])


def parse_reply(method, text):
    """The reply in GVariant text, as dbus-python values."""
    reply_type = "(" + method.out_sig + ")"
    try:
        value = GLib.Variant.parse(GLib.VariantType(reply_type), text, None, None)
    except GLib.Error as error:
        raise ValueError(f"{quoted(text)} is not GVariant text of a {method.name} reply "
                         f"{reply_type}: {error.message}") from error
    return as_reply(method, value.unpack())


def error_name(answers, text):
    """A short name such as MissingKey, or a full D-Bus error name."""
    for name in answers.errors:
        if text in (name, name.rsplit(".", 1)[-1]):
            return name
    if "." in text and dbus_name_valid(text):
        return text
    short = ", ".join(n.rsplit(".", 1)[-1] for n in answers.errors)
    raise ValueError(f"{quoted(text)} is neither one of {short} nor a full D-Bus error name")


def dbus_name_valid(text):
    """Whether `text` follows the rules of interface (and error) names."""
    try:
        dbus.validate_interface_name(text)
    except ValueError:
        return False
    return True


def check_keystore_name(name):
    if not isinstance(name, str):
        raise ValueError(f"{quoted(name)} is not a keystore name (a string)")
    if not (1 <= len(name) <= 64 and all(c.isascii() and (c.isalnum() or c == "_")
                                         for c in name)):
        raise ValueError(f"{quoted(name)} is not a keystore name "
                         "(1 to 64 ASCII letters, digits or _)")
    return str(name)


def check_delay(value):
    # A boolean is an int to Python, but no number of milliseconds.
    if isinstance(value, (bool, dbus.Boolean)) or not isinstance(value, int) or \
            not 0 <= value <= MAX_DELAY_MS:
        raise ValueError(f"{quoted(value)} is not a number of milliseconds from 0 to "
                         f"{MAX_DELAY_MS}")
    return int(value)


class MethodScript:
    """How one method answers: a reply, an error or neither, and a delay."""

    def __init__(self):
        self.reply = None
        self.error = None
        self.delay_ms = 0


class Script:
    """What the parameters and the control methods set up."""

    def __init__(self, answers, parameters):
        self.answers = answers
        self.methods = {name: MethodScript() for name in answers.methods}
        # None: every well-formed keystore name exists.
        self.keystores = None
        # How methods without an answer of their own answer: "default",
        # "fail", "ignore" or "echo".
        self.answer = "default"
        self.error = None
        self.holding = False
        self.held = []
        # The script that a Reset put in this one's place.
        self.successor = None
        self.apply(parameters)

    def method(self, name):
        if name not in self.answers.methods:
            raise ValueError(f"no method {quoted(name)} in {MAIN_IFACE} "
                             f"({', '.join(self.answers.methods)})")
        return self.answers.methods[name]

    def apply(self, parameters):
        """Takes the template's parameters, refusing what the command line refuses."""
        unknown = [name for name in parameters if name not in PARAMETERS]
        if unknown:
            raise ValueError(f"unknown parameter {quoted(unknown[0])} "
                             f"(the parameters are {', '.join(PARAMETERS)})")
        if "keystores" in parameters:
            keystores = parameters["keystores"]
            if not isinstance(keystores, (list, tuple)):
                raise ValueError(f"keystores: {quoted(keystores)} is not a list of keystore names")
            try:
                self.keystores = {check_keystore_name(n) for n in keystores}
            except ValueError as error:
                raise ValueError(f"keystores: {error}") from error
        for what in ("replies", "failures", "delays"):
            table = parameters.get(what, {})
            if not isinstance(table, dict):
                raise ValueError(f"{what}: {quoted(table)} is not a dictionary of METHOD: VALUE")
            for name, value in table.items():
                try:
                    if what != "delays" and not isinstance(value, str):
                        raise ValueError(f"{quoted(value)} is not a string")
                    {"replies": self.set_reply, "failures": self.set_failure,
                     "delays": self.set_delay}[what](name, value)
                except ValueError as error:
                    raise ValueError(f"{what}: {name}: {error}") from error
        both = set(parameters.get("replies", {})) & set(parameters.get("failures", {}))
        if both:
            raise ValueError(f"failures: {sorted(both)[0]}: replies scripts it too")

    def set_reply(self, name, text):
        script = self.methods[self.method(name).name]
        script.reply = parse_reply(self.answers.methods[name], text)
        script.error = None

    def set_failure(self, name, text, message=None):
        script = self.methods[self.method(name).name]
        error, colon, rest = text.partition(":")
        if message is None:
            message = rest if colon else ""
        else:
            error = text
        full = error_name(self.answers, error)
        script.error = (full, message or full)
        script.reply = None

    def set_delay(self, name, value):
        self.methods[self.method(name).name].delay_ms = check_delay(value)

    def exists(self, path):
        """Whether `path` is the root or a keystore object that exists."""
        if path == MAIN_OBJ:
            return True
        prefix = MAIN_OBJ + "/"
        if not path.startswith(prefix):
            return False
        name = path[len(prefix):]
        try:
            check_keystore_name(name)
        except ValueError:
            return False
        return self.keystores is None or name in self.keystores

    def receive(self, call):
        """A call to the service: answered now, after its delay, or on release."""
        if self.holding:
            self.held.append(call)
        else:
            self.schedule(call)

    def schedule(self, call):
        delay = self.methods[call.method.name].delay_ms
        if delay == 0:
            self.answer_now(call)
            return

        def later():
            # Answered as the mock is scripted now, after a Reset too.
            current = self
            while current.successor is not None:
                current = current.successor
            current.answer_now(call)
            return GLib.SOURCE_REMOVE

        GLib.timeout_add(delay, later)

    def replaced_by(self, successor):
        """After a Reset: nobody is left waiting on what this script held."""
        self.successor = successor
        held, self.held = self.held, []
        for call in held:
            call.fail("org.freedesktop.DBus.Error.Failed", "The mock was reset")

    def answer_now(self, call):
        if not self.exists(call.path):
            # GDBus's own answer for an object it does not export.
            call.fail(UNKNOWN_METHOD,
                      f"No such interface “{MAIN_IFACE}” on object at path {call.path}")
            return
        script = self.methods[call.method.name]
        if script.reply is not None:
            call.reply(script.reply)
        elif script.error is not None:
            call.fail(*script.error)
        elif self.answer == "fail":
            call.fail(*self.error)
        elif self.answer == "ignore":
            pass
        elif self.answer == "echo":
            self.echo(call)
        else:
            call.reply(default_reply(self.answers, call.method, call.args))

    def echo(self, call):
        """The default answer, but a first argument "error:NAME rest" fails with NAME."""
        if call.args:
            first = argument_bytes(call.args[0]).decode("utf-8", "replace")
            if first.startswith("error:"):
                name = first[len("error:"):].split(" ", 1)[0]
                if dbus_name_valid(name):
                    call.fail(name, first)
                    return
        call.reply(default_reply(self.answers, call.method, call.args))


class Call:
    """A call to the service, with the callbacks that answer it."""

    def __init__(self, method, path, args, reply_cb, error_cb):
        self.method = method
        self.path = path
        self.args = args
        self._reply = reply_cb
        self._error = error_cb

    def reply(self, values):
        self._reply(*values)

    def fail(self, name, message):
        self._error(dbus.exceptions.DBusException(message, name=name))


def service_method(mock, method):
    """The dbus-python method that takes `method`'s calls on every object.

    Answered through callbacks, so that a delayed or held answer holds up no
    other call; recorded on the mock object, as python-dbusmock records calls.
    """

    def handle(_self, *args, **keywords):
        message = keywords["message"]
        signature = message.get_signature()
        if signature != method.in_sig:
            # GDBus's own answer for arguments of the wrong types.
            raise dbus.exceptions.DBusException(
                f"Type of message, “({signature})”, does not match expected type "
                f"“({method.in_sig})”", name=INVALID_ARGS)
        path = keywords["path"]
        printed = tuple(str(a) if isinstance(a, str) else bytes(a) for a in args)
        mock.log(f"{method.name} {path} {printed!r}")
        mock.call_log.append((int(time.time()), method.name, list(args)))
        mock.MethodCalled(method.name, list(args))
        mock.keystore_script.receive(
            Call(method, path, list(args), keywords["reply_cb"], keywords["error_cb"]))

    handle.__name__ = method.name
    # Set by hand: dbus-python's decorator counts named arguments, and
    # `handle` takes them all as *args.
    function = dbus.service.method(MAIN_IFACE, out_signature=method.out_sig)(handle)
    # pylint: disable=protected-access
    function._dbus_in_signature = method.in_sig
    function._dbus_args = [f"arg{i}" for i in range(1, len(list(dbus.Signature(method.in_sig))) + 1)]
    function._dbus_async_callbacks = ("reply_cb", "error_cb")
    function._dbus_path_keyword = "path"
    function._dbus_message_keyword = "message"
    function._dbus_get_args_options = {"byte_arrays": True}
    return function


class KeystoreObjects(dbus.service.FallbackObject):
    """Every object below the root: the keystore objects, whether or not they exist."""

    interface = MAIN_IFACE

    def __init__(self, connection, methods):
        # Looked up here by python-dbusmock's method lookup.
        self.methods = {MAIN_IFACE: methods}
        super().__init__(connection, KEYSTORES_PARENT)


def load(mock, parameters):
    """Adds the interface's methods to the root object and the keystore objects."""
    parameters = dict(parameters or {})
    try:
        path = parameters.get("answers", INSTALLED_ANSWERS)
        if not isinstance(path, str):
            raise ValueError(f"answers: {quoted(path)} is not the path of an answers.ini")
        answers = Answers(str(path))
        script = Script(answers, parameters)
    except ValueError as error:
        raise ParameterError(f"{os.path.basename(__file__)}: {error}") from None
    previous = getattr(mock, "keystore_script", None)
    mock.keystore_script = script
    if previous is not None:
        previous.replaced_by(script)
    root = {}
    keystores = {}
    for method in answers.methods.values():
        function = service_method(mock, method)
        entry = (method.in_sig, method.out_sig, "", function)
        root[method.name] = entry
        if method.on_keystores:
            keystores[method.name] = entry
    mock.methods.setdefault(MAIN_IFACE, {}).update(root)
    # Reset() takes it off the bus with the objects python-dbusmock knows of.
    dbusmock.mockobject.objects[KEYSTORES_PARENT] = KeystoreObjects(mock.connection, keystores)


# The control methods, as keystore-mock's control interface has them. A
# refused value fails with InvalidArgs.

def _control(function):
    # dbus-python reads the arguments' names through functools.wraps.
    @functools.wraps(function)
    def checked(self, *args):
        try:
            return function(self.keystore_script, *args)
        except ValueError as error:
            raise dbus.exceptions.DBusException(str(error), name=INVALID_ARGS) from error

    return checked


@dbus.service.method(MOCK_IFACE, in_signature="s", out_signature="")
@_control
def AddKeystore(script, name):
    name = check_keystore_name(str(name))
    if script.keystores is not None:
        script.keystores.add(name)


@dbus.service.method(MOCK_IFACE, in_signature="as", out_signature="")
@_control
def SetKeystores(script, names):
    script.keystores = {check_keystore_name(str(n)) for n in names}


@dbus.service.method(MOCK_IFACE, in_signature="ss", out_signature="")
@_control
def SetReply(script, method, reply):
    script.set_reply(str(method), str(reply))


@dbus.service.method(MOCK_IFACE, in_signature="sss", out_signature="")
@_control
def SetError(script, method, name, message):
    script.set_failure(str(method), str(name), str(message))


@dbus.service.method(MOCK_IFACE, in_signature="su", out_signature="")
@_control
def SetDelay(script, method, milliseconds):
    script.set_delay(str(method), int(milliseconds))


@dbus.service.method(MOCK_IFACE, in_signature="ss", out_signature="")
@_control
def FailWith(script, name, message):
    if not dbus_name_valid(str(name)):
        raise ValueError(f"Not a D-Bus error name: {quoted(name)}")
    script.answer = "fail"
    script.error = (str(name), str(message))


@dbus.service.method(MOCK_IFACE, in_signature="", out_signature="")
@_control
def IgnoreCalls(script):
    script.answer = "ignore"


@dbus.service.method(MOCK_IFACE, in_signature="", out_signature="")
@_control
def EchoCalls(script):
    script.answer = "echo"


@dbus.service.method(MOCK_IFACE, in_signature="", out_signature="")
@_control
def HoldAnswers(script):
    script.holding = True


@dbus.service.method(MOCK_IFACE, in_signature="", out_signature="")
@_control
def ReleaseAnswers(script):
    script.holding = False
    held, script.held = script.held, []
    for call in held:
        script.schedule(call)

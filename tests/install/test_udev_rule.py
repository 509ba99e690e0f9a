"""The udev rule that opens the adapters' usbfs nodes to users, parsed strictly: udev's
keys, attributes and operators, and the comma-separated layout its manual gives (udev
itself reads past a missing comma or brace without a word, leaving a rule that never
matches), so that a malformed or mistargeted rule fails here."""

import pathlib
import re
import shutil
import subprocess

import pytest

RULE_FILE = pathlib.Path(__file__).resolve().parents[2] / "udev" / "70-norvo-can.rules"

MATCH = ("==", "!=")
# Each key: whether it takes an {attribute} ("required", "optional" or None) and the
# operators udev admits for it. A match key written with "=" would silently become an
# assignment or be refused, so the sets are exact.
KEYS = {
    "ACTION": (None, MATCH),
    "DEVPATH": (None, MATCH),
    "KERNEL": (None, MATCH),
    "KERNELS": (None, MATCH),
    "SUBSYSTEM": (None, MATCH),
    "SUBSYSTEMS": (None, MATCH),
    "DRIVER": (None, MATCH),
    "DRIVERS": (None, MATCH),
    "ATTRS": ("required", MATCH),
    "TAGS": (None, MATCH),
    "CONST": ("required", MATCH),
    "TEST": ("optional", MATCH),
    "PROGRAM": (None, MATCH),
    "RESULT": (None, MATCH),
    "ATTR": ("required", MATCH + ("=", ":=")),
    "SYSCTL": ("required", MATCH + ("=", ":=")),
    "ENV": ("required", MATCH + ("=", "+=", ":=")),
    "NAME": (None, MATCH + ("=", ":=")),
    "SYMLINK": (None, MATCH + ("=", "+=", ":=")),
    "TAG": (None, MATCH + ("=", "+=", "-=", ":=")),
    "IMPORT": ("required", MATCH + ("=",)),
    "OWNER": (None, ("=", ":=")),
    "GROUP": (None, ("=", ":=")),
    "MODE": (None, ("=", ":=")),
    "SECLABEL": ("required", ("=", "+=", ":=")),
    "RUN": ("optional", ("=", "+=", ":=")),
    "OPTIONS": (None, ("=", "+=", ":=")),
    "LABEL": (None, ("=",)),
    "GOTO": (None, ("=",)),
}

PAIR = re.compile(
    r'(?P<key>[A-Z]+)(?:\{(?P<attr>[^{}"\s]*)\})?\s*(?P<op>==|!=|\+=|-=|:=|=)\s*'
    r'"(?P<value>(?:[^"\\]|\\.)*)"'
)


class RuleError(ValueError):
    pass


def logical_lines(text):
    """Yields (first line number, text) with backslash-continued lines joined."""
    pending, start = None, 0
    for number, line in enumerate(text.split("\n"), 1):
        if pending is None:
            pending, start = "", number
        pending += line
        if pending.endswith("\\"):
            pending = pending[:-1]
            continue
        yield start, pending
        pending = None
    if pending is not None:
        raise RuleError("the file ends inside a continued line")


def parse_rules(text):
    """Every rule as a list of (key, attribute, operator, value); RuleError when malformed."""
    rules = []
    for number, line in logical_lines(text):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        pairs, pos = [], 0
        while True:
            m = PAIR.match(line, pos)
            if m is None:
                raise RuleError(f"line {number}: malformed pair at {line[pos:]!r}")
            key, attr, op, value = m.group("key", "attr", "op", "value")
            if key not in KEYS:
                raise RuleError(f"line {number}: unknown key {key}")
            takes_attr, ops = KEYS[key]
            if attr == "" or (attr is None and takes_attr == "required"):
                raise RuleError(f"line {number}: {key} needs an {{attribute}}")
            if attr is not None and takes_attr is None:
                raise RuleError(f"line {number}: {key} takes no {{attribute}}")
            if op not in ops:
                raise RuleError(f"line {number}: {key} does not take {op}")
            pairs.append((key, attr, op, value))
            pos = m.end()
            while pos < len(line) and line[pos].isspace():
                pos += 1
            if pos == len(line):
                break
            if line[pos] != ",":
                raise RuleError(f"line {number}: expected ',' at {line[pos:]!r}")
            pos += 1
            while pos < len(line) and line[pos].isspace():
                pos += 1
            if pos == len(line):
                break  # udev accepts a comma after the last pair
        rules.append(pairs)
    return rules


def check_access_rule(text):
    """The file holds one rule: the NORVO adapter's usb_device node, open to the seat's
    user and to group plugdev. RuleError otherwise."""
    rules = parse_rules(text)
    if len(rules) != 1:
        raise RuleError(f"expected one rule, found {len(rules)}")
    pairs = rules[0]

    def has(keys, attr, op, value):
        return any(k in keys and a == attr and o == op and v == value for k, a, o, v in pairs)

    wanted = [
        (("SUBSYSTEM",), None, "==", "usb"),
        (("ENV",), "DEVTYPE", "==", "usb_device"),
        (("ATTR", "ATTRS"), "idVendor", "==", "16c0"),        # sysfs spells the IDs in lowercase
        (("ATTR", "ATTRS"), "idProduct", "==", "27d8"),
        (("TAG",), None, "+=", "uaccess"),
        (("GROUP",), None, "=", "plugdev"),
        (("MODE",), None, "=", "0660"),
    ]
    for keys, attr, op, value in wanted:
        if not has(keys, attr, op, value):
            name = keys[0] + (f"{{{attr}}}" if attr else "")
            raise RuleError(f"the rule lacks {name}{op}\"{value}\"")
    for key, _, op, value in pairs:
        if key == "MODE" and not re.fullmatch(r"0?[0-7]{3}", value):
            raise RuleError(f"MODE {value!r} is not an octal mode")


def rule_text():
    return RULE_FILE.read_text()


def test_the_rule_file_is_well_formed_and_targets_the_adapter():
    check_access_rule(rule_text())


def test_the_rule_runs_before_the_seat_rules_apply_uaccess():
    # 73-seat-late.rules turns the uaccess tag into an ACL; a later file would be too late.
    assert int(RULE_FILE.name.split("-", 1)[0]) < 73 and RULE_FILE.suffix == ".rules"


@pytest.mark.parametrize(
    "old, new",
    [
        ('MODE="0660"', 'MODE="0660'),                        # unterminated value
        ('GROUP="plugdev"', "GROUP=plugdev"),                 # unquoted value
        ('SUBSYSTEM==', "SUBSYTEM=="),                        # unknown key
        ('TAG+=', "TAG=+"),                                   # no such operator
        ('SUBSYSTEM=="usb"', 'SUBSYSTEM="usb"'),              # a match key assigned
        ('GROUP="plugdev"', 'GROUP=="plugdev"'),              # an assignment matched
        ('"usb", ENV', '"usb" ENV'),                          # missing comma (udev reads on)
        ('ENV{DEVTYPE}', "ENV"),                              # missing attribute
        ('ATTR{idVendor}', "ATTR{idVendor"),                  # unbalanced brace (likewise)
        ('SUBSYSTEM==', "SUBSYSTEM{usb}=="),                  # attribute on a plain key
        ('"16c0"', '"16C0"'),                                 # sysfs never shows uppercase
        ('"27d8"', '"27d9"'),                                 # another product
        ('TAG+="uaccess", ', ""),                             # no access for the seat's user
        ('MODE="0660"', 'MODE="066x"'),                       # not an octal mode
        ('MODE="0660"', 'MODE="0660"\nKERNEL=="x"'),          # a second rule
    ],
)
def test_a_malformed_copy_is_refused(old, new):
    text = rule_text()
    assert old in text
    with pytest.raises(RuleError):
        check_access_rule(text.replace(old, new, 1))


def test_udev_layout_freedoms_are_accepted():
    rule = rule_text()
    spaced = rule.replace('=="', ' == "').replace(", ", " ,  ")
    continued = rule.replace(", TAG", ", \\\n    TAG")
    trailing = rule.replace('MODE="0660"', 'MODE="0660",')
    for text in (spaced, continued, trailing, "\n  # comment\n\n" + rule):
        check_access_rule(text)


def test_udevadm_verify_accepts_the_rule():
    udevadm = shutil.which("udevadm")
    supported = udevadm and subprocess.run(
        [udevadm, "verify", "--help"], capture_output=True).returncode == 0
    if not supported:
        pytest.skip("no udevadm with 'verify' here (systemd 253 or later has it)")
    subprocess.run([udevadm, "verify", "--resolve-names=never", str(RULE_FILE)], check=True)

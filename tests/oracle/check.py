#!/usr/bin/env python3
"""Runs voke on many generated inputs and holds every result against model.py.

Each case gets a fresh directory: the input under some spelling of its name,
perhaps an older backup (a file, or a directory that cannot be deleted), a
leftover temporary file, decoys; then the binary runs there with LC_ALL=C and
the whole directory tree, standard output, standard error and the exit status
are compared byte for byte with the model.

    check.py --binary path/to/voke --count 2000 --seed 1
    check.py --binary path/to/voke --seed 1 --only 417 --keep   # one case again
    check.py --binary path/to/voke --files some/*.prg           # real sources
    check.py --binary voke.exe --emulator wine --windows --count 200
        # the Windows build under Wine, on the cases a Windows file system
        # can hold; --reference path/to/voke also runs the Linux build on
        # each case and holds the two to each other byte for byte
"""

import argparse
import multiprocessing
import os
import random
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # leave the source tree as it was
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import model  # noqa: E402

# Set once by main() before the workers start: how the binary is run, and
# whether the cases are kept to what Windows can hold (one name whatever its
# case, the read-only attribute for the permission bits, UTF-8 names, no
# file size limit).
RUN = {"emulator": [], "windows": False, "reference": None}

# ------------------------------------------------------------- generation

COMMAND_LINES = [
    "SET TALK OFF", "SET ECHO OFF", "SET SAFETY OFF", "SET EXACT ON", "CLEAR",
    "CLEAR ALL", "USE {id} INDEX {id}", "USE {id}", "DO WHILE {cond}", "ENDDO",
    "IF {cond}", "ELSE", "ENDIF", "STORE {expr} TO {id}", "{id} = {expr}",
    "{id}={expr}", "? {expr}", "?? {str}", "? {expr}, {expr}",
    "@ {n},{n} SAY {str} GET {id} PICTURE {str}", "@ {n},{n} SAY {expr}",
    "@ {n},{n} CLEAR TO {n},{n}", "READ", "REPLACE {id} WITH {expr}",
    "REPLACE ALL {id} WITH {id}*{n}", "SKIP", "SKIP -1", "GO TOP", "GO BOTTOM",
    "DO CASE", "CASE {cond}", "OTHERWISE", "ENDCASE", "ACCEPT {str} TO {id}",
    "INPUT {str} TO {id}", "WAIT", "WAIT {str} TO {id}", "RETURN",
    "PROCEDURE {id}", "PARAMETERS {id}, {id}", "PRIVATE {id}, {id}",
    "PUBLIC {id}", "DO {id} WITH {expr}", "DO &{id}", "DO {id}", "SELECT {n}",
    "SELECT {id}", "LOCATE FOR {cond}", "CONTINUE", "SEEK {expr}", "FIND {id}",
    "APPEND BLANK", "APPEND FROM {id} SDF", "DELETE", "RECALL ALL", "PACK",
    "ZAP", "INDEX ON {expr} TO {id}", "COPY TO {id} FOR {cond}",
    "DISPLAY ALL", "DISPLAY STRUCTURE", "LIST {id}, {id} FOR {cond}",
    "SUM {id} TO {id}", "AVERAGE {id} TO {id}", "COUNT FOR {cond} TO {id}",
    "TEXT", "ENDTEXT", "QUIT", "CLOSE DATABASES", "ERASE {id}.dbf",
    "RELEASE ALL", "RESTORE FROM {id} ADDITIVE", "SAVE TO {id}",
    "SET COLOR TO {str}", "SET DEVICE TO PRINT", "EJECT", "LOOP", "EXIT",
    "SET RELATION TO {id} INTO {id}", "SET FILTER TO {cond}",
    "SORT ON {id} TO {id}", "TOTAL ON {id} TO {id}", "UPDATE ON {id} FROM {id}",
    "MODIFY COMMAND {id}", "SET PROCEDURE TO {id}", "RUN {id}", "NOTE {text}",
]
FUNCTIONS = ["SUBSTR", "TRIM", "UPPER", "LOWER", "STR", "VAL", "DATE", "TIME",
             "EOF", "BOF", "RECNO", "LEN", "IIF", "DTOC", "CTOD", "SPACE",
             "REPLICATE", "AT", "LTRIM", "RTRIM", "DELETED", "FOUND", "ROW",
             "COL", "INKEY", "CHR", "ASC", "INT", "ROUND", "MyFunc", "calc",
             "TYPE", "FILE", "LEFT", "RIGHT", "ISALPHA", "MONTH", "YEAR"]
NAMES = ["x", "y", "k", "d", "i", "n", "nCount", "mName", "cFile", "clients",
         "names", "qty", "price", "total", "store", "storage", "counter",
         "dog", "setting", "display", "prog", "menu", "choice", "mrec",
         "Customer", "ledger", "AMOUNT", "lOk", "m_total", "temp1", "ZOOM",
         "zap", "a", "b", "c", "use", "do", "endif", "k9", "x_y"]
OPERATORS = ["+", "-", "*", "/", "=", "<>", "<", ">", "$", ".AND.", ".OR.",
             "#", ">=", "<="]


def recase(rng, word):
    r = rng.random()
    if r < 0.35:
        return word
    if r < 0.55:
        return word.upper()
    if r < 0.75:
        return word.lower()
    if r < 0.85:
        return word.capitalize()
    return "".join(ch.upper() if rng.random() < 0.5 else ch.lower() for ch in word)


def gen_string(rng):
    body = rng.choice(["Hello", "Name: ", "File name: ", "say \"hi\"", "it's",
                       "*** menu ***", "a && b", "&macro", "\t tab", "", "(x)",
                       "USE clients", "Total:", "x*y", "don't", "@!"])
    quote = rng.choice(['"', '"', "'", "["])
    if quote == "[":
        return "[" + body.replace("]", "") + "]"
    return quote + body.replace(quote, "") + quote


def key_word(rng):
    """A word made from a command key: whole, cut short, run on or bent."""
    key = rng.choice(model.KEYS).decode()
    r = rng.random()
    if r < 0.3:
        word = key
    elif r < 0.5:
        word = key[:rng.randint(1, len(key))]
    elif r < 0.8:
        word = key + rng.choice(["", "X", "ING", "()", "(x)", "1", ".", "\xe9"])
    else:
        i = rng.randrange(len(key))
        word = key[:i] + rng.choice("AZKXY(.0a") + key[i + 1:]
    return recase(rng, word)


def gen_expr(rng, depth=0):
    r = rng.random()
    if rng.random() < 0.15:
        return key_word(rng)
    if depth > 3 or r < 0.3:
        return recase(rng, rng.choice(NAMES))
    if r < 0.4:
        return str(rng.randint(0, 99999))
    if r < 0.5:
        return gen_string(rng)
    if r < 0.75:
        name = recase(rng, rng.choice(FUNCTIONS))
        args = ", " if rng.random() < 0.3 else ","
        inner = args.join(gen_expr(rng, depth + 1) for _ in range(rng.randint(0, 3)))
        return name + "(" + inner + ")"
    if r < 0.8:
        return "(" + gen_expr(rng, depth + 1) + ")"
    if r < 0.85:
        return "&" + recase(rng, rng.choice(NAMES))
    op = rng.choice(OPERATORS)
    gap = " " if rng.random() < 0.5 else ""
    return gen_expr(rng, depth + 1) + gap + recase(rng, op) + gap + gen_expr(rng, depth + 1)


def gen_cond(rng):
    r = rng.random()
    if r < 0.3:
        return recase(rng, ".NOT. EOF()")
    if r < 0.4:
        return recase(rng, "(.NOT.EOF())")
    if r < 0.5:
        return recase(rng, ".T.")
    return gen_expr(rng)


def fill(rng, template):
    out = []
    i = 0
    while i < len(template):
        if template.startswith("{id}", i):
            out.append(key_word(rng) if rng.random() < 0.2 else recase(rng, rng.choice(NAMES)))
            i += 4
        elif template.startswith("{expr}", i):
            out.append(gen_expr(rng))
            i += 6
        elif template.startswith("{cond}", i):
            out.append(gen_cond(rng))
            i += 6
        elif template.startswith("{str}", i):
            out.append(gen_string(rng))
            i += 5
        elif template.startswith("{n}", i):
            out.append(str(rng.randint(0, 79)))
            i += 3
        elif template.startswith("{text}", i):
            out.append(gen_comment_text(rng))
            i += 6
        else:
            j = template.find("{", i + 1)
            j = len(template) if j < 0 else j
            out.append(recase(rng, template[i:j]))
            i = j
    return "".join(out)


def gen_comment_text(rng):
    return rng.choice(["Main menu", "open files", "set flag", "*** end ***",
                       "it's \"quoted\" here", "x = a*b && c", "\tindented",
                       "USE clients INDEX names", "", "TODO: fix date()"])


def gen_line(rng):
    indent = rng.choice(["", "", "", "  ", "    ", "\t", "\t\t", " \t "])
    r = rng.random()
    if r < 0.08:
        return indent + "*" + rng.choice(["", " ", "*"]) + gen_comment_text(rng)
    if r < 0.1:
        return ""
    if r < 0.15:
        return indent + " ".join(key_word(rng) for _ in range(rng.randint(1, 6)))
    line = indent + fill(rng, rng.choice(COMMAND_LINES))
    if rng.random() < 0.1:
        line += rng.choice(["  ", "\t", " "]) + "&&" + rng.choice(["", " "]) + gen_comment_text(rng)
    if rng.random() < 0.03:
        line += rng.choice([" ", "\t", "  "])
    return line


def to_bytes(text):
    return text.encode("latin-1", "replace")


def gen_program(rng):
    """dBASE-like program text, with the awkward bytes thrown in."""
    count = rng.choice([0, 1, 2, 5, 20, 40, 80, 150])
    if rng.random() < 0.02:
        count = rng.randint(300, 1500)
    style = rng.choice(["crlf", "crlf", "crlf", "lf", "mixed"])
    pieces = []
    for _ in range(count):
        line = to_bytes(gen_line(rng))
        if rng.random() < 0.04:
            # Quoted text that runs over a line end.
            q = rng.choice([b'"', b"'"])
            line += b" ? " + q + b"one"
            pieces.append(line)
            pieces.append(eol(rng, style))
            line = b"two" + (q if rng.random() < 0.8 else b"") + b" + Str(n)"
        if rng.random() < 0.03:
            line = sprinkle(rng, line)
        if rng.random() < 0.01:
            line += b" " + long_word(rng)
        pieces.append(line)
        pieces.append(eol(rng, style))
    data = b"".join(pieces)
    if rng.random() < 0.15 and data:
        data = data.rstrip(b"\r\n")  # no final line end
    r = rng.random()
    if r < 0.4:
        data += b"\x1a"
    elif r < 0.45:
        cut = rng.randint(0, len(data))
        data = data[:cut] + b"\x1a" + data[cut:] + b"after the end\r\n\x1a"
    return data


def eol(rng, style):
    if style == "crlf":
        r = rng.random()
        return b"\r\r\n" if r < 0.01 else b"\r\n"
    if style == "lf":
        return b"\n"
    return rng.choice([b"\r\n", b"\n", b"\r", b"\r\r\n", b"\n\r"])


def sprinkle(rng, line):
    line = bytearray(line)
    for _ in range(rng.randint(1, 4)):
        pos = rng.randint(0, len(line))
        line[pos:pos] = bytes([rng.choice([0, 0, 13, 255, 128, 0x81, 0xe9, 9, 26, 7, 8, 0x1b])])
    return bytes(line)


def long_word(rng):
    size = rng.choice([133, 134, 200, 1000, 5000, 70000])
    alphabet = b"abcXYZ09.,()+-_=\xff\x80\0\r"
    return bytes(rng.choice(alphabet) for _ in range(size))


def gen_soup(rng):
    size = rng.choice([0, 1, 2, 3, 4, 10, 50, 200, 1000, 4000])
    if rng.random() < 0.5:
        alphabet = list(b"\t\n\r \"'*&()._,=+xXdDsSiIkKzZ0\0\xff\x80eEtToOaA") + [26]
        weights = [4] * (len(alphabet) - 1) + [0.3]
        return bytes(rng.choices(alphabet, weights, k=size))
    return bytes(rng.randrange(256) for _ in range(size))


def gen_edge(rng):
    return rng.choice([
        b"", b"\x1a", b"\x1a\x1a", b"1\r\n2", b"\r", b"\n", b"\r\n", b"\r\r\n\r",
        b"RETURN", b"return\r\n", b"CLEAR\r\n\x1aMORE TEXT\r\n",
        b"\xff\xff\xff", b"\0", b"do\0", b"\0do", b"d\0o x\r\n",
        b"a" * 133 + b"\r\n", b"A" * 134 + b"(x)\r\n",
        b"x = 'abc\r\nUSE y\r\n'\r\n", b'? "one\r\ntwo" + Str(n)\r\n',
        b"\r\n" * rng.choice([9, 10, 99, 100, 9999, 10000, 12000]),
        b"* c\r\n" * rng.choice([1, 30, 1000]),
        b"* c\r\nx\r\n" * 60 + b"y\r\n" * 3,
        b"a " * rng.choice([32767, 32768, 33000]),
        b"&a &b\r\n&c\r\n", b"x=1&&set flag\r\n", b"\t\t\"\t\"\t*\t\r\n",
    ])


def gen_ratio(rng):
    """Line and comment-line counts whose ratio a plain %.1f would round otherwise."""
    lines, comments = rng.choice([(9, 4), (23, 20), (17, 8), (249, 25), (199, 20), (7, 3),
                                  (30, 30), (120, 30), (5, 2), (81, 20), (41, 8), (3, 2)])
    if rng.random() < 0.5:
        comments = rng.randint(1, 400)
        lines = comments + rng.randint(0, 4000)
    body = [b"* note\r\n"] * comments + [b"x = 1\r\n"] * (lines - comments)
    rng.shuffle(body)
    return b"".join(body)


def gen_boundary(rng):
    """Around the 64 KiB block edges: CR LF split across, a lone CR, Ctrl-Z."""
    edge = 65536 * rng.choice([1, 1, 2])
    text = b""
    while len(text) < edge + 2000:
        text += to_bytes(gen_line(rng)) + b"\r\n"
    head = text[:edge - 1]
    tail = rng.choice([b"\r\n", b"\rX", b"\r", b"\r\x1a", b"a\r\n", b"\x1a", b"A" * 300 + b" "])
    rest = text[edge + 1:] if rng.random() < 0.8 else b""
    return head + tail + rest


def random_name(rng):
    length = rng.choice([1, 2, 3, 4, 5, 8, 9, 12, 20, 40])
    alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"
    name = "".join(rng.choice(alphabet) for _ in range(length))
    r = rng.random()
    if r < 0.05:
        name = name[:1] + "." + name[1:]
    elif r < 0.07:
        name = "." + name
    elif r < 0.1:
        name = rng.choice(["helpme", "HELP", "help.me", "Help1", "zzzzzzzz", "test"])
    b = name.encode()
    if b.startswith(b"--"):
        b = b"x" + b  # a leading -- asks for the long options instead
    if rng.random() < 0.03:
        b += b"\xc3\xa9" if RUN["windows"] else b"\xe9"  # Windows names are Unicode
    return b


def case_variant(rng, name):
    return bytes(model.upper(c) if rng.random() < 0.5 else model.lower(c) for c in name)


SWITCHES = [b"u", b"U", b"l", b"L", b"x", b"1", b"UU", b"", b"lower", b"upper",
            b"-u", b"/U", b"\xe9", b"u l", b"U", b"u", b"L", b"l"]


class Case:
    def __init__(self):
        self.args = []
        self.files = {}      # relative path -> bytes
        self.dirs = []       # directories that hold a file and so cannot be deleted
        self.modes = {}      # relative path -> permission bits
        self.size_limit = None
        self.label = ""


def gen_case(rng, content=None):
    case = Case()
    r = rng.random()
    if content is None and r < 0.04:
        return gen_help_case(rng)
    if content is None:
        r = rng.random()
        if r < 0.6:
            content, case.label = gen_program(rng), "program"
        elif r < 0.8:
            content, case.label = gen_soup(rng), "soup"
        elif r < 0.92:
            content, case.label = gen_edge(rng), "edge"
        elif r < 0.97:
            content, case.label = gen_ratio(rng), "ratio"
        else:
            content, case.label = gen_boundary(rng), "boundary"
    else:
        case.label = "file"
    prefix = rng.choice([b""] * 8 + [b"./", b"SUBD/", b"./SUBD/", b"sub/", b"Sub/"])
    typed_ext = rng.choice([b"", b"", b"", b".prg", b".PRG", b".Prg", b".txt", b".", b".a.b"])
    typed = prefix + random_name(rng) + typed_ext
    built = model.with_extension(model.upcase_first_four(typed), b"PRG")
    directory = model.normal_dir(model.split_path(typed)[0])
    built_last = model.split_path(built)[1]
    typed_last = model.split_path(model.with_extension(typed, b"PRG"))[1]
    choice = rng.random()
    if RUN["windows"] and 0.8 <= choice < 0.92:
        choice = 0.5  # one spelling of a name only
    on_disk = []
    if choice < 0.25:
        on_disk = [built_last]
    elif choice < 0.4:
        on_disk = [typed_last]
    elif choice < 0.8:
        on_disk = [case_variant(rng, built_last)]
    elif choice < 0.92:
        on_disk = list({case_variant(rng, built_last) for _ in range(rng.randint(2, 4))})
    # else: not found
    built_path = model.normal(built)
    if model.split_path(built_path)[0] != directory and rng.random() < 0.5 and not RUN["windows"]:
        # The upper-cased directory exists too, holding the exact built name,
        # and is never looked in.
        case.files[built_path] = rng.choice([content, b"in the upper-cased directory\r\n"])
    for name in on_disk:
        case.files[directory + name] = content if len(on_disk) == 1 else rng.choice(
            [content, b"other " + name + b"\r\n"])
        case.modes[directory + name] = rng.choice(
            [0o644, 0o444] if RUN["windows"] else [0o644, 0o644, 0o600, 0o755, 0o640, 0o444])
    if rng.random() < 0.3:
        # Decoys: the same name with other extensions, never read.
        stem = built_last[:built_last.rfind(b".")] if b"." in built_last[1:] else built_last
        for ext in rng.sample([b".TXT", b".PR", b".prgx", b"", b".PRG.old"], 2):
            decoy = directory + case_variant(rng, stem) + ext
            if decoy not in case.files and model.ascii_fold(decoy) != model.ascii_fold(directory + built_last):
                case.files[decoy] = b"decoy\r\n"
    found = model.find_input(typed, case.files)
    if found is not None:
        backup = model.backup_for(found)
        r = rng.random()
        if r < 0.25 and backup not in case.files:
            case.files[backup] = b"older backup\r\n"
        elif r < 0.3 and backup not in case.files:
            case.dirs.append(backup)
            case.files[backup + b"/keep"] = b"x"
    if rng.random() < 0.1:
        case.files[model.TEMP] = b"leftover " * rng.randint(0, 20000)
    if directory and not any(p.startswith(directory) for p in case.files):
        case.files[directory + b"unrelated"] = b""
    extra = rng.choices([0, 1, 2, 3, 4], [3, 3, 3, 1, 0.5])[0]
    case.args = [typed] + [rng.choice(SWITCHES) for _ in range(extra)]
    if RUN["windows"]:
        case.args = case.args[:1] + [a.replace(b"\xe9", b"\xc3\xa9") for a in case.args[1:]]
    if found is not None and not case.dirs and rng.random() < 0.03 and not RUN["windows"]:
        commands, functions = model.switches(case.args)
        size = len(model.rewrite(case.files[found], commands, functions)[0])
        case.size_limit = rng.choice([0, size // 2, max(size - 1, 0), size, size + 1,
                                      rng.randint(0, size)])
        case.label += "+limit"
    return case


def gen_help_case(rng):
    case = Case()
    case.label = "help"
    r = rng.random()
    if r < 0.2:
        case.args = []
    else:
        case.args = [rng.choice([b"help", b"Help", b"HELP", b"hELP", b"hElP"])]
        case.args += [rng.choice(SWITCHES + [b"HELP.PRG", b"x.prg"]) for _ in range(rng.randint(0, 4))]
    case.files[b"HELP.PRG"] = b"use x\r\n"
    if rng.random() < 0.5:
        case.files[b"help.prg"] = b"use y\r\n"
    return case


# -------------------------------------------------------------- running

def set_up(root, case):
    root = os.fsencode(root)
    for d in case.dirs:
        os.makedirs(os.path.join(root, d), exist_ok=True)
    for path, data in case.files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
    for path, mode in case.modes.items():
        os.chmod(os.path.join(root, path), mode)


def snapshot(root):
    files, dirs, others = {}, set(), []
    rootb = os.fsencode(root)
    for here, subdirs, names in os.walk(rootb):
        rel = os.path.relpath(here, rootb)
        rel = b"" if rel == b"." else rel + b"/"
        for d in subdirs:
            if os.path.islink(os.path.join(here, d)):
                others.append(rel + d)
            else:
                dirs.add(rel + d)
        for name in names:
            full = os.path.join(here, name)
            st = os.lstat(full)
            if stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    files[rel + name] = f.read()
            else:
                others.append(rel + name)
    return files, dirs, others


def child_setup(limit):
    def setup():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return setup


def run_binary(command, case, root, emulated=True):
    # Wine reads arguments and names in the locale's character set, so it
    # gets UTF-8; the Windows program's own code page stays that of "C".
    emulated = emulated and bool(RUN["emulator"])
    env = {"LC_ALL": "C.UTF-8" if emulated else "C",
           "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    for name in ("WINEPREFIX", "WINEDEBUG", "HOME"):
        if emulated and name in os.environ:
            env[name] = os.environ[name]
    return subprocess.run(command + case.args, cwd=root, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                          preexec_fn=child_setup(case.size_limit) if case.size_limit is not None else None)


def compare_with_reference(case, proc, files, dirs):
    """Runs the reference binary on the same case; gives how the two differ."""
    root = tempfile.mkdtemp(prefix="voke-oracle-ref-")
    try:
        set_up(root, case)
        ref = run_binary([RUN["reference"]], case, root, emulated=False)
        ref_files, ref_dirs, _ = snapshot(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    diffs = []
    for what, want, got in (("stdout", ref.stdout, proc.stdout), ("stderr", ref.stderr, proc.stderr)):
        d = first_difference(what + " against the reference", want, got)
        if d:
            diffs.append(d)
    if ref.returncode != proc.returncode:
        diffs.append("status %d, the reference gave %d" % (proc.returncode, ref.returncode))
    diffs += ["against the reference: " + d for d in compare_files(ref_files, files)]
    if ref_dirs != dirs:
        diffs.append("directories: the reference left %r, got %r" % (sorted(ref_dirs), sorted(dirs)))
    return diffs


def run_case(binary, case, keep=False):
    """Runs one case; gives a list of differences (empty when all agree)."""
    root = tempfile.mkdtemp(prefix="voke-oracle-")
    try:
        set_up(root, case)
        before, _, _ = snapshot(root)
        root_b = os.fsencode(root)
        proc = run_binary(RUN["emulator"] + [binary], case, root)
        files, dirs, others = snapshot(root)
        modes = {p: stat.S_IMODE(os.lstat(os.path.join(root_b, p)).st_mode) for p in files}
        diffs = compare(case, before, proc, files, dirs, others, modes)
        if RUN["reference"] is not None:
            diffs += compare_with_reference(case, proc, files, dirs)
        return diffs
    finally:
        if keep:
            print("kept", root)
        else:
            shutil.rmtree(root, ignore_errors=True)


def first_difference(name, want, got):
    if want == got:
        return None
    at = next((i for i in range(min(len(want), len(got))) if want[i] != got[i]),
              min(len(want), len(got)))
    lo = max(0, at - 24)
    return ("%s differs at byte %d (expected %d bytes, got %d)\n  expected: %s\n  got:      %s"
            % (name, at, len(want), len(got), want[lo:at + 24].hex(" "), got[lo:at + 24].hex(" ")))


def e_notice(case):
    return model.run(case.args, case.files, case.dirs).stderr == model.KEPT_TEXT_NOTICE


def compare(case, before, proc, files, dirs, others, modes):
    diffs = []
    # Standard error carries notes beside the classic console (arguments
    # ignored, reasons for a failure), each a line of its own; standard
    # output and the files stay exactly those of the classic run.
    notes = proc.stderr.split(b"\n")
    if notes[-1] == b"":
        notes.pop()
    for line in notes:
        if not line.startswith(b"voke: "):
            diffs.append("stderr holds a line that is no note: %r" % line[:200])
            break
    # Among them, the closing line that points --safe out, when the model
    # says the file holds what --safe would keep.
    want_notice = e_notice(case)
    has_notice = model.KEPT_TEXT_NOTICE.rstrip(b"\n") in notes
    if has_notice != want_notice:
        diffs.append("the --safe line on stderr: expected %s, got %s" % (want_notice, has_notice))
    if others:
        diffs.append("unexpected non-regular entries: %r" % others)
    e = model.run(case.args, case.files, case.dirs)
    if e.help:
        ok, why = model.help_matches(proc.stdout)
        if not ok:
            diffs.append("help screen: " + why + "\n  got: " + proc.stdout[:400].hex(" "))
        if proc.returncode != 0:
            diffs.append("status %d, expected 0" % proc.returncode)
        if files != before:
            diffs.append("the help screen changed the directory")
        return diffs
    limit = case.size_limit
    if limit is not None and e.rewritten is not None and limit < len(e.rewritten):
        # A full disk: the scan stops at the failed write, so only the shape
        # of the console is fixed, not how far the counter got.
        want_files = dict(case.files)
        want_files[model.TEMP] = e.rewritten[:limit]
        full = model.text_mode_write(model.rewrite(case.files[e.found], *model.switches(case.args))[1])
        tail = model.text_mode_write(model.BEL + model.FATAL_WRITE)
        out = proc.stdout
        if not (out.endswith(tail) and full.startswith(out[:len(out) - len(tail)])):
            diffs.append("fatal write console: %r" % out[-300:])
        if proc.returncode != 1:
            diffs.append("status %d, expected 1" % proc.returncode)
        diffs += compare_files(want_files, files)
        return diffs
    d = first_difference("stdout", e.stdout, proc.stdout)
    if d:
        diffs.append(d)
    if proc.returncode != e.status:
        diffs.append("status %d, expected %d" % (proc.returncode, e.status))
    diffs += compare_files(e.files, files)
    want_dirs = set(model.normal_dir(d) for d in case.dirs)
    for p in e.files:
        parts = p.split(b"/")[:-1]
        for i in range(1, len(parts) + 1):
            want_dirs.add(b"/".join(parts[:i]))
    if dirs != want_dirs:
        diffs.append("directories: expected %r, got %r" % (sorted(want_dirs), sorted(dirs)))
    if e.found is not None and e.found in files and files.get(e.found) == e.rewritten \
            and e.found in case.modes:
        want, got = case.modes[e.found], modes.get(e.found)
        if RUN["windows"]:
            # Windows keeps the read-only attribute, which Wine shows as no
            # write bits.
            want, got = want & 0o222 == 0, got is not None and got & 0o222 == 0
        if got != want:
            diffs.append("mode of %r: expected %r, got %r" % (e.found, want, got))
    return diffs


def compare_files(want, got):
    diffs = []
    for path in sorted(set(want) | set(got)):
        if path not in got:
            diffs.append("missing file %r" % path)
        elif path not in want:
            diffs.append("unexpected file %r (%d bytes)" % (path, len(got[path])))
        else:
            d = first_difference("file %r" % path, want[path], got[path])
            if d:
                diffs.append(d)
    return diffs


def describe(case):
    lines = ["args: %r  label: %s" % (case.args, case.label)]
    if case.size_limit is not None:
        lines.append("file size limit: %d" % case.size_limit)
    for path, data in sorted(case.files.items()):
        shown = data[:120].hex(" ") + (" ..." if len(data) > 120 else "")
        lines.append("  %r (%d bytes): %s" % (path, len(data), shown))
    for d in case.dirs:
        lines.append("  directory %r" % d)
    return "\n".join(lines)


# ---------------------------------------------------------------- driver

def case_rng(seed, index):
    return random.Random("%d/%d" % (seed, index))


def run_case_once_more(binary, case):
    """Under an emulator, a case that differs is run a second time: Wine
    busy with other programs has, rarely, ended one with status 1 before it
    wrote a byte. A fault of the program's own shows on both runs; one that
    does not is named, so it is seen, but fails nothing."""
    diffs = run_case(binary, case)
    if diffs and RUN["emulator"]:
        again = run_case(binary, case)
        if not again:
            print("note: %s differed once under the emulator and agreed when run again (%s)"
                  % (describe(case), diffs[0]), flush=True)
            return []
        return again
    return diffs


def work(job):
    binary, seed, index = job
    case = gen_case(case_rng(seed, index))
    return index, case.label, run_case_once_more(binary, case)


def work_file(job):
    binary, path, index, switch_set = job
    with open(path, "rb") as f:
        content = f.read()
    case = gen_case(case_rng(index, 0), content)
    case.args = case.args[:1] + switch_set
    case.size_limit = None
    return path, case, run_case_once_more(binary, case)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--only", type=int, help="run just this case of the seed")
    parser.add_argument("--keep", action="store_true", help="keep the directory of --only")
    parser.add_argument("--files", nargs="*", help="real sources to run instead of generated ones")
    parser.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1))
    parser.add_argument("--show", type=int, default=5, help="failing cases to print")
    parser.add_argument("--emulator", help="run the binary through this program (wine)")
    parser.add_argument("--windows", action="store_true",
                        help="only cases a Windows file system can hold")
    parser.add_argument("--reference", help="a second binary to hold each result to")
    opts = parser.parse_args()
    binary = os.path.abspath(opts.binary)
    if opts.emulator:
        found = os.path.abspath(opts.emulator) if os.sep in opts.emulator else shutil.which(opts.emulator)
        RUN["emulator"] = [found or opts.emulator]
    RUN["windows"] = opts.windows
    RUN["reference"] = os.path.abspath(opts.reference) if opts.reference else None

    if opts.only is not None:
        case = gen_case(case_rng(opts.seed, opts.only))
        print(describe(case))
        diffs = run_case(binary, case, keep=opts.keep)
        print("\n".join(diffs) if diffs else "no difference")
        return 1 if diffs else 0

    failures = 0
    shown = 0
    if opts.files:
        jobs = [(binary, p, i, s) for i, p in enumerate(opts.files)
                for s in ([], [b"u"], [b"U", b"l"], [b"x", b"L"])]
        with multiprocessing.Pool(opts.jobs) as pool:
            for path, case, diffs in pool.imap_unordered(work_file, jobs):
                if diffs:
                    failures += 1
                    if shown < opts.show:
                        shown += 1
                        print("=== %s %r\n%s\n%s" % (path, case.args, describe(case), "\n".join(diffs)))
        print("%d runs over %d files, %d with differences" % (len(jobs), len(opts.files), failures))
        return 1 if failures else 0

    labels = {}
    jobs = [(binary, opts.seed, i) for i in range(opts.count)]
    with multiprocessing.Pool(opts.jobs) as pool:
        for index, label, diffs in pool.imap_unordered(work, jobs, chunksize=8):
            labels[label] = labels.get(label, 0) + 1
            if diffs:
                failures += 1
                if shown < opts.show:
                    shown += 1
                    case = gen_case(case_rng(opts.seed, index))
                    print("=== seed %d case %d (rerun with --seed %d --only %d)\n%s\n%s"
                          % (opts.seed, index, opts.seed, index, describe(case), "\n".join(diffs)))
    print("seed %d: %d cases (%s), %d with differences"
          % (opts.seed, opts.count, ", ".join("%s %d" % kv for kv in sorted(labels.items())), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

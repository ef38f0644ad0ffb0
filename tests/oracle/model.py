"""A slow, literal model of one classic voke run, kept apart from the program.

Everything here works one character at a time, the way the rules are written,
so that a fault in the fast program cannot hide behind the same shortcut in
its checker. Bytes in, bytes out: the directory is a plain dictionary.
"""

from decimal import ROUND_HALF_UP, Decimal

LF, CR, TAB, SPACE, CTRL_Z = 10, 13, 9, 32, 26
BEL = b"\x07"

# The command keys, group by group, in table order.
KEYS = [
    b"(.NO", b"(.T.",
    b".NOT", b".OR.", b".AND", b".T.",
    b"ACCE", b"ADDI", b"ALIA", b"ALL", b"ALTE", b"APPE", b"ASSI", b"AVER",
    b"BELL", b"BLAN", b"BOTT", b"BROW",
    b"CANC", b"CALL", b"CARR", b"CASE", b"CATA", b"CHAN", b"CLEA", b"CLOS",
    b"COLO", b"COMM", b"CONF", b"CONS", b"CONT", b"COPY", b"COUN", b"CREA",
    b"DATA", b"DATE", b"DEBU", b"DECI", b"DEFA", b"DELE", b"DELI", b"DEVI",
    b"DFOR", b"DIR", b"DISP", b"DO",
    b"ECHO", b"EDIT", b"EJEC", b"ELSE", b"ENDC", b"ENDI", b"ENDD", b"ENDT",
    b"ERAS", b"ESCA", b"EXAC", b"EXIT", b"EXCE", b"EXTE",
    b"FILE", b"FIEL", b"FILT", b"FIND", b"FIXE", b"FOR", b"FORM", b"FREE",
    b"FROM", b"FUNC",
    b"GET", b"GETS", b"GO", b"GOTO",
    b"HEAD", b"HELP", b"HIST",
    b"IF", b"INDE", b"INPU", b"INSE", b"INTE", b"INTO",
    b"JOIN",
    b"LABE", b"LIKE", b"LIST", b"LOCA", b"LOCK", b"LOOP",
    b"MARG", b"MAST", b"MEMO", b"MENU", b"MODI",
    b"NEXT", b"NAPP", b"NOEJ", b"NOFO", b"NOME",
    b"OTHE",
    b"PACK", b"PARA", b"PATH", b"PICT", b"PLAI", b"PRIV", b"PRIN", b"PROC",
    b"PUBL",
    b"QUER", b"QUIT",
    b"RANG", b"READ", b"RECA", b"RECO", b"REIN", b"RELA", b"RELE", b"RENA",
    b"REPL", b"REPO", b"REST", b"RETU", b"RUN",
    b"SAFE", b"SAVE", b"SAY", b"SCOR", b"SCRE", b"SDF", b"SED", b"SEEK",
    b"SELE", b"SET", b"SKIP", b"SORT", b"STAT", b"STEP", b"STOR", b"STRU",
    b"SUM",
    b"TALK", b"TEXT", b"TO", b"TOP", b"TOTA", b"TYPE",
    b"UNIQ", b"UPDA", b"USE",
    b"VIEW",
    b"WAIT", b"WHIL", b"WIDT", b"WITH",
    b"ZAP",
]
# Slots of five characters, NUL-filled after the key.
SLOTS = [k + b"\0" * (5 - len(k)) for k in KEYS]

assert len(KEYS) == 157
assert [len(k) for k in KEYS].count(4) == 139
assert [len(k) for k in KEYS].count(3) == 14
assert [len(k) for k in KEYS].count(2) == 4


def _self_check_groups():
    sizes = {}
    firsts = []
    for k in KEYS:
        if not firsts or firsts[-1] != k[0]:
            assert k[0] not in firsts, "group broken: %r" % k
            firsts.append(k[0])
        sizes[chr(k[0])] = sizes.get(chr(k[0]), 0) + 1
    assert firsts == sorted(firsts)
    expected = dict(zip("(.ABCDEFGHIJLMNOPQRSTUVWZ",
                        [2, 4, 8, 4, 16, 12, 14, 10, 4, 3, 6, 1, 6, 5, 5, 1,
                         9, 2, 13, 17, 6, 3, 1, 4, 1]))
    assert sizes == expected, sizes


_self_check_groups()


def upper(c):
    return c - 32 if 97 <= c <= 122 else c


def lower(c):
    return c + 32 if 65 <= c <= 90 else c


def to_case(c, case):
    return upper(c) if case == "U" else lower(c)


# ---------------------------------------------------------------- text mode

def text_mode_read(raw):
    """The characters the scanner is handed, in order (end of input implied)."""
    chars = []
    i = 0
    n = len(raw)
    while i < n:
        b = raw[i]
        if b == CTRL_Z:
            break
        if b == CR and i + 1 < n and raw[i + 1] == LF:
            chars.append(LF)
            i += 2
            continue
        chars.append(b)
        i += 1
    return chars


def text_mode_write(data):
    out = bytearray()
    for b in data:
        if b == LF:
            out += b"\r\n"
        else:
            out.append(b)
    return bytes(out)


# ------------------------------------------------------------- classifier

def keyword_match(word):
    c = upper(word[0])
    start = None
    for i in range(len(SLOTS)):
        if SLOTS[i][0] == c:
            start = i
            break
    if start is None:
        return False
    n = min(len(word), 4)
    i = start
    while i < len(SLOTS) and SLOTS[i][0] == c:
        entry = SLOTS[i]
        ok = True
        for k in range(1, n):
            if entry[k] == 0 or upper(word[k]) != entry[k]:
                ok = False
                break
        if ok:
            return True
        i += 1
    return False


def mark_function_names(word, functions_case):
    flag = 0
    s = 0
    for i in range(len(word)):
        if word[i] == ord("(") and i > 0:
            for j in range(s, i):
                word[j] = to_case(word[j], functions_case)
            flag = 1
            s = i + 1
    return flag


class Counters:
    def __init__(self):
        self.lines = 0
        self.comment_lines = 0
        self.words = 0
        self.commands = 0


class Scanner:
    def __init__(self, commands_case, functions_case):
        self.commands_case = commands_case
        self.functions_case = functions_case
        self.out = bytearray()      # before the LF -> CR LF translation
        self.console = bytearray()  # logical line breaks, translated later
        self.counters = Counters()
        self.in_comment = 0
        self.in_double = 0
        self.in_single = 0
        self.ampersand_seen = 0
        self.word_pending = 0
        self.word = bytearray()

    def put(self, c):
        self.out.append(c)

    def classify_word(self, ending):
        word = bytearray(self.word)
        matched = keyword_match(word)
        flag = mark_function_names(word, self.functions_case)
        if matched and not flag:
            for j in range(len(word)):
                word[j] = to_case(word[j], self.commands_case)
        for b in word:
            self.put(b)
        self.counters.words += 1
        if matched:
            self.counters.commands += 1
        self.put(ending)
        self.word = bytearray()
        self.word_pending = 0

    def complete_word(self, c):
        if self.word_pending:
            self.classify_word(c)
        else:
            self.put(c)

    def end_of_line(self):
        self.counters.lines += 1
        digits = str(self.counters.lines).encode()
        self.console += digits
        if self.in_comment:
            self.counters.comment_lines += 1
        self.console += b"\x08" * len(digits)
        self.complete_word(LF)
        self.in_comment = 0
        self.ampersand_seen = 0
        self.word_pending = 0

    def scan(self, chars):
        self.word = bytearray()
        self.console += b"\n\nChecking line: "
        for c in chars:
            if c == LF:
                self.end_of_line()
                continue
            if c == TAB:
                c = SPACE
            if self.in_comment:
                self.put(c)
            elif self.in_double and c != 34:
                self.put(c)
            elif self.in_single and c != 39:
                self.put(c)
            elif c == 42:
                self.complete_word(c)
                self.in_comment = 1
            elif c == SPACE:
                self.complete_word(c)
            elif c == 34 and self.word_pending:
                self.complete_word(c)
                self.in_double = 1
            elif c == 38:
                self.complete_word(c)
                if self.ampersand_seen:
                    self.in_comment = 1
                else:
                    self.ampersand_seen = 1
            elif c == 34:
                self.put(c)
                self.in_double = 0 if self.in_double else 1
            elif c == 39:
                self.complete_word(c)
                self.in_single = 0 if self.in_single else 1
            else:
                self.word.append(c)
                self.word_pending = 1
        # End of input.
        self.complete_word(CTRL_Z)


# ----------------------------------------------------------------- report

def format_two_step(x, decimals):
    """%.0f / %.1f by the 16-significant-digit, half-up, two-step rule."""
    if x == 0:
        return "0" + ("." + "0" * decimals if decimals else "")
    d = Decimal(x)  # exact value of the double
    sixteen = d.quantize(Decimal(1).scaleb(d.adjusted() - 15), rounding=ROUND_HALF_UP)
    cut = sixteen.quantize(Decimal(1).scaleb(-decimals), rounding=ROUND_HALF_UP)
    return format(cut, "f")


def report(counters, commands_case, functions_case):
    lines = counters.lines
    comments = counters.comment_lines
    text = "\n\nStats:"
    text += "\nLines of code checked..........: %d" % lines
    text += "\nLines of comments..............: %d" % comments
    if comments == 0:
        text += "\nComments to source code ratio..: 0 to " + format_two_step(float(lines), 1)
    else:
        text += "\nComments to source code ratio..: 1 to " + format_two_step(
            float(lines) / float(comments), 1)
    text += "\nWords analyzed.................: %d" % counters.words
    text += "\ndBASE commands converted.......: %d" % counters.commands
    text += "\nCommands  were converted to....: " + (
        "lower case" if commands_case == "L" else "UPPER CASE")
    text += "\nFunctions were converted to....: " + (
        "lower case\n" if functions_case == "L" else "UPPER CASE\n")
    return text.encode()


# ------------------------------------------------------------ help screen

V, H, UL, TL, TR, BL = "\u2502", "\u2500", "\u2518", "\u250c", "\u2510", "\u2514"


def help_lines():
    """The 23 lines of the screen, None standing for a free credit line."""
    return [
        "VOKE.EXE  HELP:          version 1.5",
        "",
        "This utility will convert dBASE III PLUS commands and ",
        "functions to either upper or lower case letters.      ",
        "The [] brackets indicate optional switches that you   ",
        "may specify for the conversion.                       ",
        "Do not type in the brackets themselves.",
        "",
        "      Syntax: VOKE FILENAME.PRG [U L] <CR>                 ",
        " " * 15 + V + " " * 7 + V + " " * 9 + V + " " + V + " ",
        "voke.exe" + H * 7 + UL + " " * 7 + V + " " * 9 + V + " " + V + " ",
        "dBASE source file name" + H + UL + " " * 9 + V + " " + V + " ",
        "commands  switch U)pper L)ower" + H * 3 + UL + " " + V + " " * 4 + "default: Lower",
        "functions switch U)pper L)ower" + H * 5 + UL + " " * 4 + "default: UPPER",
        "",
        "All text after an * and && (comments) is ignored.",
        "All text within double and/or single quotes is ignored.",
        "Your original file is kept with a .BAK extension.",
        "",
        TL + H * 50 + TR,
        None,
        None,
        BL + H * 50 + UL,
    ]


def help_matches(stdout):
    """Whether stdout is the whole help screen, its box characters in code
    page 437 or in UTF-8. Gives (True, encoding) or (False, what differs)."""
    if not stdout.startswith(b"\r\n"):
        return False, "no line break first"
    parts = stdout[2:].split(b"\r\n")
    if len(parts) != 24 or parts[-1] != b"":
        return False, "%d lines instead of 23" % (len(parts) - 1)
    reasons = []
    for encoding in ("cp437", "utf-8"):
        why = ""
        for number, (want, line) in enumerate(zip(help_lines(), parts), start=1):
            if want is None:
                bar = V.encode(encoding)
                inner = line[len(bar):-len(bar)]
                if not (line.startswith(bar) and line.endswith(bar) and len(inner) == 50
                        and inner.startswith(b" ") and all(32 <= b <= 126 for b in inner)):
                    why = "credit line %d is %r" % (number, line)
                    break
            elif line != want.encode(encoding):
                why = "line %d is %r, not %r" % (number, line, want.encode(encoding))
                break
        if not why:
            return True, encoding
        reasons.append(encoding + ": " + why)
    return False, "; ".join(reasons)


# ------------------------------------------------------------ file names

def upcase_first_four(arg):
    a = bytearray(arg)
    for i in range(min(4, len(a))):
        a[i] = upper(a[i])
    return bytes(a)


def split_path(path):
    cut = path.rfind(b"/")
    return path[:cut + 1], path[cut + 1:]


def with_extension(path, ext):
    directory, last = split_path(path)
    dot = last.rfind(b".")
    if dot > 0:
        last = last[:dot + 1] + ext
    else:
        last = last + b"." + ext
    return directory + last


def ascii_fold(name):
    return bytes(lower(b) for b in name)


def find_input(arg, files):
    """The on-disk path of the input for the typed first argument, or None.

    `files` maps relative paths of regular files (the current directory is
    the root) to their contents. The lookup stays inside the directory as
    typed, even where upper-casing the first four characters changed it.
    """
    directory = normal_dir(split_path(arg)[0])
    built_last = split_path(with_extension(upcase_first_four(arg), b"PRG"))[1]
    typed_last = split_path(arg)[1]
    dot = typed_last.rfind(b".")
    # A name typed with PRG in any case is taken as typed; the name as typed
    # wins over the built one, and both over any other spelling.
    if not (dot > 0 and ascii_fold(typed_last[dot + 1:]) == b"prg"):
        typed_last = split_path(with_extension(arg, b"PRG"))[1]
    for name in (typed_last, built_last):
        if directory + name in files:
            return directory + name
    names = sorted(split_path(p)[1] for p in files if split_path(p)[0] == directory)
    for name in names:
        if ascii_fold(name) == ascii_fold(built_last):
            return directory + name
    return None


def normal_dir(directory):
    while directory.startswith(b"./"):
        directory = directory[2:]
    return directory


def normal(path):
    directory, last = split_path(path)
    return normal_dir(directory) + last


def backup_for(found):
    directory, last = split_path(found)
    dot = last.rfind(b".")
    ext = last[dot + 1:] if dot > 0 else b""
    all_lower = ext != b"" and all(97 <= b <= 122 for b in ext)
    return with_extension(found, b"bak" if all_lower else b"BAK")


# ------------------------------------------------------------------ runs

TEMP = b"ZZZZZZZZ.ZZZ"
NOT_FOUND_TAIL = b"\n\nFor help, type: VOKE HELP <CR>\n"
RENAME_BAK = b"\n\nError re-naming original input file to .BAK\n\n"
RENAME_TEMP = b"\n\nError re-naming temp output file to original .PRG file\n\n"
FATAL_WRITE = (b"\n\nFatal Write Error. Disk Full ?\nAborting VOKE.EXE operation."
               b"\nReturning to DOS...\n")


def switches(args):
    commands, functions = "L", "U"
    if len(args) in (2, 3):
        if len(args[1]) == 1:
            commands = "U" if args[1] in (b"u", b"U") else "L"
        if len(args) == 3 and len(args[2]) == 1:
            functions = "L" if args[2] in (b"l", b"L") else "U"
    return commands, functions


def rewrite(raw, commands_case, functions_case):
    """(rewritten file bytes, logical console text of the scan, counters)."""
    scanner = Scanner(commands_case, functions_case)
    scanner.scan(text_mode_read(raw))
    return text_mode_write(scanner.out), bytes(scanner.console), scanner.counters


class Expected:
    def __init__(self):
        self.help = False     # stdout is to be judged by help_matches
        self.stdout = b""
        self.stderr = b""     # the closing line that points --safe out
        self.status = 0
        self.files = {}       # relative path -> bytes after the run
        self.dirs = set()     # directories after the run (relative paths)
        self.found = None     # the input's on-disk path, when found
        self.backup = None
        self.rewritten = None


KEPT_TEXT_NOTICE = (b"voke: 1 file holds text that --safe keeps as written"
                    b" (TEXT blocks, preprocessor lines, tabs in strings)\n")


def holds_kept_text(raw):
    """Whether the text (up to its first Ctrl-Z) holds a line whose first
    non-blank byte is '#', a line whose first word is TEXT, or a tab that is
    not leading blanks and follows an odd number of one kind of quote on
    its line: what the default run points --safe out for."""
    text = raw.split(b"\x1a", 1)[0]
    for line in text.split(b"\n"):
        start = line.lstrip(b" \t")
        if start.startswith(b"#"):
            return True
        if start[:4].upper() == b"TEXT" and (len(start) == 4 or not (start[4:5].isalnum() or start[4:5] == b"_")):
            return True
        lead = len(line) - len(start)
        for j in range(lead, len(line)):
            if line[j:j + 1] == b"\t" and (line[:j].count(b'"') % 2 or line[:j].count(b"'") % 2):
                return True
    return False


def run(args, files, dirs=()):
    """The expected outcome of `voke args...` in a directory holding `files`
    (relative path -> bytes) and the non-empty directories `dirs`."""
    e = Expected()
    e.files = dict(files)
    e.dirs = set(dirs)
    if not args or upcase_first_four(args[0]) == b"HELP":
        e.help = True
        return e
    arg = args[0]
    found = find_input(arg, files)
    if found is None:
        built = with_extension(upcase_first_four(arg), b"PRG")
        e.stdout = text_mode_write(BEL + b"\nFile \"" + built + b"\" not found..." + NOT_FOUND_TAIL)
        e.status = 1
        return e
    commands_case, functions_case = switches(args)
    rewritten, console, counters = rewrite(files[found], commands_case, functions_case)
    backup = backup_for(found)
    e.found, e.backup, e.rewritten = found, backup, rewritten
    if holds_kept_text(files[found]):
        e.stderr = KEPT_TEXT_NOTICE
    e.files[TEMP] = rewritten
    # Delete the old backup (a directory stays), then the two renames,
    # neither of which replaces an existing name.
    e.files.pop(backup, None)
    console = bytearray(console)
    if backup in e.files or backup in e.dirs:
        console += BEL + RENAME_BAK
        e.status = 1
    else:
        e.files[backup] = e.files.pop(found)
    if found in e.files or found in e.dirs:
        console += BEL + RENAME_TEMP
        e.status = 1
    else:
        e.files[found] = e.files.pop(TEMP)
    console += report(counters, commands_case, functions_case)
    e.stdout = text_mode_write(bytes(console))
    return e

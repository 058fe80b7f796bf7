"""A public header as a C++ compiler including it would see it: comments
and directives out, conditionals decided, the header's own object-like
macros expanded, the rest in tokens. Used by check-elf.py."""
import re


class HeaderError(Exception):
    pass


TOKEN = re.compile(
    r'\s+|(?P<tok>"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\'|[A-Za-z_]\w*|\d[\w.]*|::|\.\.\.|->|'
    r"&&|\|\||[<>=!]=|\[\[|\]\]|[^\s])"
)


def tokenize(text, where):
    toks, pos = [], 0
    while pos < len(text):
        m = TOKEN.match(text, pos)
        if not m:
            raise HeaderError(f"{where}: cannot read {text[pos:pos + 20]!r}")
        if m.group("tok"):
            toks.append(m.group("tok"))
        pos = m.end()
    return toks


def eval_condition(expr, macros, where):
    """#if expressions: defined(), integers, macros, ! && || and comparisons."""
    toks = tokenize(expr, where)
    out, i = [], 0
    while i < len(toks):
        t = toks[i]
        if t == "defined":
            j = i + 1
            paren = j < len(toks) and toks[j] == "("
            name = toks[j + 1] if paren else toks[j]
            out.append("1" if name in macros else "0")
            i = j + (3 if paren else 1)
            continue
        if re.match(r"[A-Za-z_]", t):
            val = " ".join(macros.get(t, ["0"]))
            out.append(val if re.fullmatch(r"\d+[uUlL]*", val) else "0")
        elif re.fullmatch(r"\d+[uUlL]*", t):
            out.append(t.rstrip("uUlL"))
        else:
            out.append({"&&": " and ", "||": " or ", "!": " not "}.get(t, t))
        i += 1
    try:
        return bool(eval("".join(out), {"__builtins__": {}}))
    except Exception as e:
        raise HeaderError(f"{where}: cannot evaluate #if {expr}: {e}")


def preprocess(path):
    """Comments and directives out, conditionals decided (as a C++ compiler
    including the header would), object-like macros of the header expanded."""
    with open(path) as f:
        text = f.read()
    text = text.replace("\\\n", "")
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    macros = {"__cplusplus": ["202002"]}
    stack = []  # (this branch on, some branch taken, enclosing on)
    on = True
    body = []
    for n, line in enumerate(text.splitlines(), 1):
        where = f"{path}:{n}"
        m = re.match(r"\s*#\s*(\w+)\s*(.*)", line)
        if not m:
            if on:
                body.append(line)
            continue
        d, rest = m.group(1), m.group(2).strip()
        if d in ("if", "ifdef", "ifndef"):
            if d == "ifdef":
                cond = rest in macros
            elif d == "ifndef":
                cond = rest not in macros
            else:
                cond = on and eval_condition(rest, macros, where)
            stack.append((on, cond))
            on = on and cond
        elif d == "elif":
            outer, taken = stack[-1]
            cond = outer and not taken and eval_condition(rest, macros, where)
            stack[-1] = (outer, taken or cond)
            on = cond
        elif d == "else":
            outer, taken = stack[-1]
            stack[-1] = (outer, True)
            on = outer and not taken
        elif d == "endif":
            on = stack.pop()[0]
        elif not on:
            continue
        elif d == "define":
            dm = re.match(r"(\w+)(\()?\s*(.*)", rest)
            if dm.group(2):
                macros[dm.group(1)] = None  # function-like: left alone
            else:
                macros[dm.group(1)] = tokenize(dm.group(3), where)
        elif d == "undef":
            macros.pop(rest, None)
        elif d not in ("include", "pragma", "error", "warning", "line"):
            raise HeaderError(f"{where}: unknown directive #{d}")
    toks = tokenize("\n".join(body), path)
    return expand(toks, macros, set())


def expand(toks, macros, active):
    out = []
    for t in toks:
        if t in macros and macros[t] is not None and t not in active:
            out += expand(macros[t], macros, active | {t})
        else:
            out.append(t)
    return out

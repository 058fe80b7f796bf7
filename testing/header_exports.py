"""What a public header declares for a library to export: functions and
objects under extern "C", and under the visibility attribute (or a macro of
the header that stands for it) in C++, named as a demangler prints them.
Anything the reader does not understand is an error, never a silent skip.
Used by check-elf.py."""
import collections
import re

from header_tokens import HeaderError, preprocess


def matching(toks, i):
    """Index of the bracket that closes toks[i]."""
    pairs = {"(": ")", "{": "}", "[": "]", "[[": "]]"}
    stack = [pairs[toks[i]]]
    for j in range(i + 1, len(toks)):
        if toks[j] in pairs:
            stack.append(pairs[toks[j]])
        elif toks[j] == stack[-1]:
            stack.pop()
            if not stack:
                return j
    raise HeaderError(f"unbalanced {toks[i]!r}")


def strip_attributes(toks):
    """The tokens without attributes, and whether one made them visible."""
    out, visible, i = [], False, 0
    while i < len(toks):
        t = toks[i]
        if t in ("__attribute__", "__attribute", "__declspec", "alignas") and toks[i + 1 :][:1] == ["("]:
            end = matching(toks, i + 1)
        elif t == "[[":
            end = matching(toks, i)
        else:
            out.append(t)
            i += 1
            continue
        group = toks[i : end + 1]
        if "visibility" in group and '"default"' in group:
            visible = True
        i = end + 1
    return out, visible


BUILTIN_WORDS = {"void", "bool", "char", "short", "int", "long", "signed", "unsigned", "float",
                 "double", "wchar_t", "char8_t", "char16_t", "char32_t"}
QUALIFIERS = {"const", "volatile", "struct", "class", "union", "enum", "typename"}


def builtin_name(words):
    """A builtin type as the demangler prints it."""
    w = collections.Counter(words)
    if w["float"] or w["double"] or w["bool"] or w["void"] or w["wchar_t"] or any(
        w[c] for c in ("char8_t", "char16_t", "char32_t")
    ):
        base = [x for x in words if x not in ("signed", "unsigned")]
        return " ".join(base)
    sign = "unsigned " if w["unsigned"] else ""
    if w["char"]:
        return ("signed " if w["signed"] else sign) + "char"
    if w["short"]:
        return sign + "short"
    if w["long"] >= 2:
        return sign + "long long"
    if w["long"]:
        return sign + "long"
    return sign + "int"


def param_type(toks, scope, where):
    """One parameter's type as the demangler prints it (names qualified with
    the scope they are written in, const after what it qualifies)."""
    toks = [t for t in toks if t not in ("struct", "class", "union", "enum", "typename")]
    if "=" in toks:
        toks = toks[: toks.index("=")]
    if "(" in toks or "<" in toks:
        raise HeaderError(f"{where}: parameter type {' '.join(toks)!r} is not handled")
    # An array parameter is a pointer.
    arrays = 0
    while toks and toks[-1] == "]" and "[" in toks:
        toks = toks[: len(toks) - 1 - toks[::-1].index("[")]
        arrays += 1
    # Drop the parameter's name.
    last = toks[-1] if toks else ""
    if len(toks) > 1 and re.match(r"[A-Za-z_]\w*$", last) and last not in BUILTIN_WORDS | QUALIFIERS:
        toks = toks[:-1]
    # Base type with its own const, then the declarator's * & && and consts.
    first = next((i for i, t in enumerate(toks) if t in ("*", "&", "&&")), len(toks))
    base, decl = toks[:first], toks[first:]
    const = "const" in base
    words = [t for t in base if t not in ("const", "volatile")]
    if words and all(w in BUILTIN_WORDS for w in words):
        name = builtin_name(words)
    elif words:
        name = "".join(words)
        if not name.startswith("::") and "::" not in name and scope:
            name = "::".join(scope) + "::" + name
        name = name.lstrip(":")
    else:
        raise HeaderError(f"{where}: no type in parameter {' '.join(toks)!r}")
    out = name + (" const" if const else "")
    ptr = []
    for t in decl:
        if t == "const":
            ptr.append(" const")
        elif t != "volatile":
            ptr.append(t)
    # A const on the parameter itself is not part of the signature.
    while ptr and ptr[-1] == " const":
        ptr.pop()
    if not ptr and not arrays:
        return name
    return out + "".join(ptr) + "*" * arrays


def split_params(toks):
    params, depth, cur = [], 0, []
    for t in toks:
        if t in "([{<":
            depth += 1
        elif t in ")]}>":
            depth -= 1
        if t == "," and depth == 0:
            params.append(cur)
            cur = []
        else:
            cur.append(t)
    if cur:
        params.append(cur)
    return params


class Scope:
    """Where a declaration stands: its enclosing names (namespaces and
    classes), the namespaces alone, whether extern "C" holds, whether an
    anonymous namespace hides it, and the exported class it is a member of."""

    def __init__(self, names=(), ns=(), extern_c=False, hidden=False, cls=None):
        self.names, self.ns = list(names), list(ns)
        self.extern_c, self.hidden, self.cls = extern_c, hidden, cls


class Header:
    """What a public header declares for export: a multiset of demangled
    names, each with its symbol type (FUNC or OBJECT)."""

    def __init__(self, path):
        self.path = path
        self.names = collections.Counter()
        self.types = {}
        toks = preprocess(path)
        end = self.scope(toks, 0, Scope())
        if end != len(toks):
            raise HeaderError(f"{path}: unmatched '}}'")

    def add(self, name, typ, count=1):
        self.names[name] += count
        self.types[name] = typ

    def scope(self, toks, i, sc):
        """Reads declarations up to the '}' that closes the scope."""
        while i < len(toks):
            if toks[i] == "}":
                return i
            if sc.cls and toks[i] in ("public", "private", "protected") and toks[i + 1] == ":":
                i += 2
                continue
            j = i
            while j < len(toks) and toks[j] not in (";", "{", "}"):
                if toks[j] in ("(", "[", "[["):
                    j = matching(toks, j)
                j += 1
            if j == len(toks) or toks[j] == "}":
                if toks[i:j]:
                    raise HeaderError(f"{self.path}: declaration without end: {' '.join(toks[i:j])}")
                return j
            head = toks[i:j]
            if toks[j] == ";":
                self.declaration(head, sc)
                i = j + 1
            else:
                i = self.block(toks, head, j, sc)
        return i

    def block(self, toks, head, j, sc):
        """head { ... }: a scope, a type's body or a function's body."""
        close = matching(toks, j)
        plain, visible = strip_attributes(head)
        if plain[:1] == ["inline"]:
            plain = plain[1:]
        if plain[:1] == ["namespace"]:
            if len(plain) > 2 or "=" in plain:
                raise HeaderError(f"{self.path}: namespace {' '.join(plain)} is not handled")
            name = plain[1:2]
            self.scope(toks, j + 1, Scope(sc.names + name, sc.ns + name, sc.extern_c,
                                          sc.hidden or not name))
            return close + 1
        if plain == ["extern", '"C"'] or plain == ["extern", '"C++"']:
            self.scope(toks, j + 1, Scope(sc.names, sc.ns, plain[1] == '"C"', sc.hidden, sc.cls))
            return close + 1
        kinds = [t for t in plain if t in ("class", "struct", "union", "enum")]
        if kinds and "(" not in plain and "=" not in plain:
            # A type's body; what follows it up to ';' declares nothing of ours.
            end = close + 1
            while end < len(toks) and toks[end] != ";":
                end += 1
            tail = toks[close + 1 : end]
            if "typedef" not in plain and tail:
                raise HeaderError(f"{self.path}: object declared with its type: {' '.join(tail)}")
            name = plain[plain.index(kinds[0]) + 1 :][:1]
            if kinds[0] in ("class", "struct") and visible and not sc.extern_c and name:
                cls = {"name": name[0], "polymorphic": False, "scope": sc.names + name}
                self.scope(toks, j + 1, Scope(sc.names + name, sc.ns, False, sc.hidden, cls))
                if cls["polymorphic"]:
                    qual = "::".join(cls["scope"])
                    for what in ("typeinfo for ", "typeinfo name for ", "vtable for "):
                        self.add(what + qual, "OBJECT")
            return end + 1
        if "(" in plain or "=" in plain:
            # An inline function's body or an initialiser: defined here, so
            # every user has its own copy; nothing for the library to export.
            end = close + 1
            if "=" in plain:
                while end < len(toks) and toks[end] != ";":
                    end += 1
                end += 1
            return end
        raise HeaderError(f"{self.path}: block after {' '.join(head)!r} is not handled")

    def declaration(self, head, sc):
        plain, visible = strip_attributes(head)
        if not plain:
            return
        extern_c = sc.extern_c
        if plain[:2] == ["extern", '"C"']:
            plain, extern_c = plain[2:], True
            plain = ["extern"] + plain
        if plain[0] in ("typedef", "using", "template", "static_assert", "_Static_assert",
                        "friend", "namespace"):
            return
        if plain[0] in ("struct", "class", "union", "enum") and "(" not in plain and (
            len(plain) == 2 or plain[2] == ":"
        ):
            return  # forward declaration
        exported = not sc.hidden and (extern_c or visible or sc.cls is not None)
        words = set(plain)
        where = f"{self.path}: {' '.join(head)}"
        if "(" not in plain:
            self.object(plain, sc, exported, extern_c, where)
            return
        p = plain.index("(")
        close = matching(plain, p)
        tail = plain[close + 1 :]
        if tail[-2:] in (["=", "delete"], ["=", "default"], ["=", "0"]):
            return  # nothing to define, or defined where it is declared
        if p >= 2 and plain[p - 2] == "operator":
            name = "operator" + plain[p - 1]
        elif p >= 2 and plain[p - 2] == "~":
            name = "~" + plain[p - 1]
        elif p > 0 and re.match(r"[A-Za-z_]\w*$", plain[p - 1]) and plain[p + 1 : p + 2] != ["*"]:
            name = plain[p - 1]
        else:
            raise HeaderError(f"{where}: declaration not understood")
        # Static member functions are the class's; other static or inline
        # functions are every includer's own.
        if words & {"inline", "constexpr", "consteval"} or ("static" in words and not sc.cls):
            return
        if not exported:
            return
        if extern_c and not sc.cls:
            self.add(name, "FUNC")
            return
        virtual = "virtual" in plain[:p] or "override" in tail or "final" in tail
        params = split_params(plain[p + 1 : close])
        if params in ([], [["void"]]):
            sig = "()"
        else:
            sig = "(" + ", ".join(
                "..." if q == ["..."] else param_type(q, sc.ns, where) for q in params) + ")"
        qual = "::".join(sc.names + [name]) + sig + (" const" if "const" in tail else "")
        if sc.cls:
            sc.cls["polymorphic"] |= virtual
            if name == sc.cls["name"]:
                self.add(qual, "FUNC", 2)  # complete and base object constructors
                return
            if name == "~" + sc.cls["name"]:
                # complete and base object destructors, and the deleting one
                self.add(qual, "FUNC", 3 if virtual else 2)
                return
        self.add(qual, "FUNC")

    def object(self, plain, sc, exported, extern_c, where):
        """A data declaration: exported only where it defines nothing."""
        if "=" in plain:
            raise HeaderError(f"{where}: defines an object in a header")
        while plain and plain[-1] == "]":
            plain = plain[: len(plain) - 1 - plain[::-1].index("[")]
        name, words = plain[-1], set(plain)
        if sc.cls:
            if "static" in words and not words & {"inline", "constexpr"} and exported:
                self.add("::".join(sc.names + [name]), "OBJECT")
            return
        if "extern" not in words:
            raise HeaderError(f"{where}: defines an object in a header")
        if exported:
            self.add(name if extern_c else "::".join(sc.names + [name]), "OBJECT")

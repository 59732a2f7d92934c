#!/usr/bin/env python3
"""Refuses range-for loops whose range is reached through the result of a call.

`for (x : f().items())` binds the loop's range to what `items()` returns;
the object `f()` returned is destroyed before the first iteration (C++20
extends the life of the outermost temporary only), so a range that refers
into it dangles. The same holds for `f().member()`, `f()[i]` and
`f()->member()` when `f()` returns an owner by value. Name the value first:

    const auto fields = f();
    for (const auto& x : fields.items()) ...

A data member of a temporary (`for (x : f().jobs)`) is safe and passes.

Usage: range_for_temporaries.py [ROOT] | --self-test  (checks app/ engines/ desktop/
tools/ tests/ fuzz/ below ROOT; exit 1 and one line per finding when any).
"""
import pathlib
import re
import sys

FOLDERS = ("app", "engines", "desktop", "tools", "tests", "fuzz")
SUFFIXES = {".cpp", ".h", ".hpp", ".cc"}


def strip_comments_and_strings(text):
    """Blanks comments and string/char literals, keeping line structure."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^()\\ ]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else text[i:j])
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def range_init(code, open_paren):
    """Returns (start, end) of the range expression of a for statement whose
    '(' is at open_paren, or None for a classic for or an unbalanced text."""
    depth = 0
    colon = None
    i = open_paren
    while i < len(code):
        c = code[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                return (colon + 1, i) if colon is not None else None
        elif depth == 1:
            if c == ";":
                return None
            if c == ":" and colon is None:
                if code[i + 1:i + 2] == ":" or code[i - 1:i] == ":":
                    pass
                else:
                    colon = i
        i += 1
    return None


# A call's closing parenthesis followed by a member call, a subscript or an
# arrow: `f().g(`, `f()[`, `f()->g(`.
DANGLING = re.compile(r"\)\s*(?:\.\s*(?:template\s+)?[A-Za-z_]\w*\s*(?:<[^;()]*>)?\s*\(|\[|->\s*[A-Za-z_]\w*\s*\()")


def findings(path):
    code = strip_comments_and_strings(path.read_text(encoding="utf-8", errors="replace"))
    for m in re.finditer(r"\bfor\s*\(", code):
        span = range_init(code, m.end() - 1)
        if span is None:
            continue
        expr = code[span[0]:span[1]]
        if DANGLING.search(expr):
            line = code.count("\n", 0, m.start()) + 1
            yield line, " ".join(expr.split())


# Loops the check must refuse (True) or let pass (False).
SELF_TEST_CASES = [
    ("for (const auto& [k, v] : f().items()) {}", True),
    ("for (const auto& [k, v] : ws.provenance->to_json().items()) {}", True),
    ("for (auto x : make_list()[0]) {}", True),
    ("for (auto x : holder()->values()) {}", True),
    ("for (auto x : a.b().template as<int>()) {}", True),
    ("for (const auto& f : field_table().fields())\n  use(f);", True),
    ("for (const auto& [k, v] : fields.items()) {}", False),
    ("for (const auto& job : list().jobs) {}", False),
    ("for (const auto& e : fs::directory_iterator(dir)) {}", False),
    ("for (const auto& [k, v] : doc[\"paths\"].items()) {}", False),
    ("for (int i = 0; i < f().size(); ++i) {}", False),
    ("for (auto x : values) g(f().items());", False),
    ("// for (auto x : f().items())\nfor (auto x : xs) {}", False),
    ("for (auto x : std::views::iota(0, n)) {}", False),
    ("for (auto c : \"f().g()\") {}", False),
]


def self_test():
    failed = 0
    for snippet, refused in SELF_TEST_CASES:
        code = strip_comments_and_strings(snippet)
        got = any(True for m in re.finditer(r"\bfor\s*\(", code)
                  if (span := range_init(code, m.end() - 1)) and DANGLING.search(code[span[0]:span[1]]))
        if got != refused:
            failed += 1
            print(f"self-test: expected {'refusal' if refused else 'pass'}: {snippet!r}")
    print(f"{len(SELF_TEST_CASES) - failed} passed, {failed} failed")
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = pathlib.Path(argv[1] if len(argv) > 1 else pathlib.Path(__file__).resolve().parents[2])
    bad = []
    for folder in FOLDERS:
        base = root / folder
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if path.suffix not in SUFFIXES or "node_modules" in path.parts or "build" in path.parts:
                continue
            for line, expr in findings(path):
                bad.append(f"{path.relative_to(root)}:{line}: range-for over the result of a call on a temporary: {expr}")
    for b in bad:
        print(b)
    if bad:
        print(f"{len(bad)} range-for loop(s) iterate a value reached through a temporary; name the value first.")
        return 1
    print("range-for check: no loop iterates through a temporary")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

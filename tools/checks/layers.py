#!/usr/bin/env python3
"""Checks the direction of the dependencies between the service's libraries.

Every folder app/<name> is one library, declared in its CMakeLists.txt as
`velotrasan_add_subsystem(<name> DEPENDS velotrasan_<other> ...)`. The rules:

- the declared dependencies form no cycle (so they only run downward) and
  app/core depends on no other folder;
- a source file of app/<name> includes from app/ only its own folder and the
  folders its library declares;
- the optimisation engines under engines/ include nothing from app/, except
  their Python modules (`python_module.cpp`), which may use the foundation
  folders app/core and app/io;
- a test program tests/<name> includes from app/ only what the libraries it
  links reach (its `LIBS`, with their dependencies).

Usage: layers.py [ROOT] | --self-test. Exit 1 with one line per finding.
"""
import pathlib
import re
import sys
import tempfile

SUFFIXES = {".cpp", ".h", ".hpp", ".cc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"(app|engines)/([A-Za-z0-9_]+)/', re.M)
SUBSYSTEM = re.compile(r"velotrasan_add_subsystem\(\s*(\w+)((?:\s+DEPENDS)?[^)]*)\)", re.S)
TESTS = re.compile(r"velotrasan_add_tests\(\s*(\w+)\s+LIBS([^)]*)\)", re.S)
FOUNDATION = {"core", "io"}


def libraries(root):
    """{folder: set of declared folders} of app/*, from the CMake files."""
    out = {}
    for cmake in sorted((root / "app").glob("*/CMakeLists.txt")):
        m = SUBSYSTEM.search(cmake.read_text(encoding="utf-8"))
        if not m:
            continue
        deps = {d[len("velotrasan_"):] for d in re.findall(r"velotrasan_\w+", m.group(2))}
        out[m.group(1)] = deps
    return out


def other_libraries(root):
    """{name: set of libraries} of the libraries declared outside app/
    (desktop, tools, engines), for what a test program reaches through them."""
    out = {}
    for folder in ("desktop", "tools", "engines"):
        for cmake in sorted((root / folder).rglob("CMakeLists.txt")) if (root / folder).is_dir() else []:
            for m in re.finditer(r"target_link_libraries\(\s*velotrasan_(\w+)([^)]*)\)", cmake.read_text(encoding="utf-8")):
                out.setdefault(m.group(1), set()).update(d[len("velotrasan_"):] for d in re.findall(r"velotrasan_\w+", m.group(2)))
    return out


def closure(graph, start):
    seen, todo = set(), list(start)
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        todo.extend(graph.get(name, ()))
    return seen


def cycles(graph):
    found = []
    state = {}

    def visit(name, path):
        state[name] = "open"
        for dep in sorted(graph.get(name, ())):
            if state.get(dep) == "open":
                found.append(path[path.index(dep):] + [dep] if dep in path else [name, dep])
            elif dep not in state:
                visit(dep, path + [dep])
        state[name] = "done"

    for name in sorted(graph):
        if name not in state:
            visit(name, [name])
    return found


def includes(folder):
    for path in sorted(folder.rglob("*")):
        if path.suffix not in SUFFIXES or not path.is_file():
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for m in INCLUDE.finditer(text):
            yield path, text.count("\n", 0, m.start()) + 1, m.group(1), m.group(2)


def findings(root):
    graph = libraries(root)
    for cycle in cycles(graph):
        yield "app: the declared dependencies run in a circle: " + " -> ".join(cycle)
    if graph.get("core"):
        yield "app/core: the foundation declares dependencies: " + ", ".join(sorted(graph["core"]))
    for name, deps in sorted(graph.items()):
        for unknown in sorted(deps - set(graph)):
            yield f"app/{name}/CMakeLists.txt: declares velotrasan_{unknown}, which is no folder of app/"
    for name, deps in sorted(graph.items()):
        allowed = deps | {name}
        for path, line, top, folder in includes(root / "app" / name):
            rel = path.relative_to(root)
            if top == "engines":
                yield f"{rel}:{line}: includes engines/{folder}: the service reaches the engines only through their scripts"
            elif folder not in allowed:
                yield f"{rel}:{line}: includes app/{folder}, which app/{name} does not declare (declared: {', '.join(sorted(deps)) or 'none'})"
    engines = root / "engines"
    if engines.is_dir():
        for path, line, top, folder in includes(engines):
            rel = path.relative_to(root)
            if top == "app" and not (path.name == "python_module.cpp" and folder in FOUNDATION):
                yield f"{rel}:{line}: includes app/{folder}: the engines do not depend on the service"
    tests = root / "tests"
    if tests.is_dir():
        for cmake in sorted(tests.glob("*/CMakeLists.txt")):
            m = TESTS.search(cmake.read_text(encoding="utf-8"))
            if not m:
                continue
            linked = {d[len("velotrasan_"):] for d in re.findall(r"velotrasan_\w+", m.group(2))}
            reach = closure({**other_libraries(root), **graph}, linked)
            for path, line, top, folder in includes(cmake.parent):
                if top == "app" and folder not in reach:
                    yield f"{path.relative_to(root)}:{line}: includes app/{folder}, which the test program does not link"


def self_test():
    """A small tree with each fault once, and the same tree without them."""
    cases = []

    def tree(files):
        base = pathlib.Path(tempfile.mkdtemp(prefix="layers-"))
        for rel, text in files.items():
            p = base / rel
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_text(text, encoding="utf-8")
        return base

    sound = {
        "app/core/CMakeLists.txt": "velotrasan_add_subsystem(core)\n",
        "app/core/a.h": '#include "app/core/b.h"\n',
        "app/io/CMakeLists.txt": "velotrasan_add_subsystem(io DEPENDS velotrasan_core)\n",
        "app/io/x.cpp": '#include "app/core/a.h"\n#include "app/io/y.h"\n',
        "app/stage/CMakeLists.txt": "velotrasan_add_subsystem(stage DEPENDS\n  velotrasan_io velotrasan_core)\n",
        "app/stage/s.cpp": '#include "app/io/x.h"\n// #include "app/server/z.h" is a comment, but the check reads lines\n',
        "engines/e/python_module.cpp": '#include "app/core/a.h"\n',
        "engines/e/solver.cpp": '#include "engines/e/solver.h"\n',
        "tests/stage/CMakeLists.txt": "velotrasan_add_tests(stage LIBS velotrasan_stage)\n",
        "tests/stage/t.cpp": '#include "app/core/a.h"\n#include "app/stage/s.h"\n',
    }
    cases.append(("sound tree", sound, 0))
    faults = [
        ("upward include from core", {"app/core/a.h": '#include "app/io/x.h"\n'}),
        ("include of an undeclared sibling", {"app/io/x.cpp": '#include "app/stage/s.h"\n'}),
        ("declared cycle", {"app/core/CMakeLists.txt": "velotrasan_add_subsystem(core DEPENDS velotrasan_stage)\n"}),
        ("service includes an engine", {"app/stage/s.cpp": '#include "engines/e/solver.h"\n'}),
        ("engine includes the service", {"engines/e/solver.cpp": '#include "app/core/a.h"\n'}),
        ("module beyond the foundation", {"engines/e/python_module.cpp": '#include "app/stage/s.h"\n'}),
        ("test includes what it does not link", {"tests/stage/CMakeLists.txt": "velotrasan_add_tests(stage LIBS velotrasan_io)\n"}),
    ]
    for name, change in faults:
        cases.append((name, {**sound, **change}, 1))
    failed = 0
    for name, files, expected_min in cases:
        got = list(findings(tree(files)))
        ok = (len(got) >= 1) if expected_min else (len(got) == 0)
        if not ok:
            failed += 1
            print(f"self-test {name}: {'no finding' if expected_min else got}")
    print(f"{len(cases) - failed} passed, {failed} failed")
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = pathlib.Path(argv[1] if len(argv) > 1 else pathlib.Path(__file__).resolve().parents[2])
    bad = list(findings(root))
    for b in bad:
        print(b)
    if bad:
        print(f"{len(bad)} dependency finding(s).")
        return 1
    print("layer check: every include follows the declared dependencies")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

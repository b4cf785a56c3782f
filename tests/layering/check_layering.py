#!/usr/bin/env python3
"""Checks the README's Layout table against the #include lines under src/.

A module may include its own headers, the modules its row names and, through them, what those
may use. Nothing under src/platform includes a node header. A module without a row fails too, so
that a new module gets one.

Usage: check_layering.py SOURCE_DIR  (prints each offending include and exits 1)
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')
ROW = re.compile(r'^\|\s*`src/([^`]+)`\s*\|.*\|\s*([^|]*?)\s*\|\s*$')


def read_table(readme):
    """Returns [(module, may-use cell)] in the table's order, bottom layer first."""
    lines = readme.read_text().splitlines()
    try:
        start = lines.index("## Layout")
    except ValueError:
        sys.exit("README.md has no '## Layout' section")
    rows = []
    for line in lines[start + 1:]:
        if line.startswith("## "):
            break
        m = ROW.match(line)
        if m:
            module = "platform" if m.group(1) == "platform/*" else m.group(1)
            rows.append((module, m.group(2)))
    if not rows:
        sys.exit("README.md's Layout section has no table of modules")
    return rows


def allowed_modules(rows):
    """Each module's direct uses, read from its cell: module names, 'platform', 'all of the
    above' (every earlier row); 'and everything below them' adds nothing the closure lacks."""
    names = [m for m, _ in rows]
    direct = {}
    for i, (module, cell) in enumerate(rows):
        uses = set()
        text = cell.lower()
        if "all of the above" in text:
            uses.update(names[:i])
        for word in re.findall(r"[a-z_0-9]+", text):
            if word in names and word != module:
                uses.add(word)
        direct[module] = uses
    closure = {}
    for module in names:
        seen, todo = set(), list(direct[module])
        while todo:
            m = todo.pop()
            if m not in seen:
                seen.add(m)
                todo.extend(direct.get(m, ()))
        closure[module] = seen | {module}
    return closure


def main():
    root = pathlib.Path(sys.argv[1])
    src = root / "src"
    closure = allowed_modules(read_table(root / "README.md"))
    modules = {p.name for p in src.iterdir() if p.is_dir()}
    faults = []
    for module in sorted(modules - closure.keys()):
        faults.append(f"src/{module} has no row in README.md's Layout table")
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".hpp", ".cpp", ".inc") or not path.is_file():
            continue
        rel = path.relative_to(src)
        owner = rel.parts[0]
        if owner not in closure:
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1).split("/")[0]
            if target not in modules or "/" not in m.group(1):
                continue  # a system header or a file next to this one
            if target not in closure[owner]:
                faults.append(f"src/{rel}:{number}: {owner} includes {m.group(1)}, "
                              f"but its row lets it use only {sorted(closure[owner] - {owner})}")
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"layering holds for {len(closure)} modules")
    return 0


if __name__ == "__main__":
    sys.exit(main())

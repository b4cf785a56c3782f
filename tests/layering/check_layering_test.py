#!/usr/bin/env python3
"""Runs check_layering.py on small scratch trees: each crossing is reported, each allowed use is not."""
import pathlib
import subprocess
import sys
import tempfile

CHECKER = pathlib.Path(__file__).with_name("check_layering.py")

README = """# Scratch

## Layout

| module | its job | may use |
|---|---|---|
| `src/platform/*` | our own layers | each other, system libraries |
| `src/action` | actions | platform |
| `src/block` | blocks | action |
| `src/network` | peers | block |
| `src/api` | server | network and everything below them |
| `src/main` | executable | all of the above |

## Next
"""

# (file, include line, the fault it must report or None)
CASES = [
    ("platform/json/writer.cpp", '#include "platform/hex/hex.h"', None),
    ("platform/json/writer.cpp", '#include "action/action.h"', "platform includes action/action.h"),
    ("action/action.cpp", '#include "block/block.h"', "action includes block/block.h"),
    ("network/peers.cpp", '#include "action/action.h"', None),  # through block
    ("network/peers.cpp", '#include "platform/json/writer.h"', None),
    ("network/peers.cpp", '#include "api/server.h"', "network includes api/server.h"),
    ("api/server.cpp", '#  include "action/action.h"', None),
    ("api/server.cpp", '#include "main/runtime.h"', "api includes main/runtime.h"),
    ("main/main.cpp", '#include "api/server.h"', None),
    ("block/block.h", '#include <vector>', None),
    ("block/block.h", '#include "block_detail.h"', None),  # a file next to it
    ("ledger/ledger.cpp", '#include "action/action.h"', "src/ledger has no row"),
]


def run(tree):
    return subprocess.run([sys.executable, str(CHECKER), str(tree)], capture_output=True, text=True)


def main():
    failures = []
    for file, include, fault in CASES:
        with tempfile.TemporaryDirectory() as tmp:
            tree = pathlib.Path(tmp)
            (tree / "README.md").write_text(README)
            for module in ("platform/json", "platform/hex", "action", "block", "network", "api",
                           "main"):
                (tree / "src" / module).mkdir(parents=True)
            path = tree / "src" / file
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(f"// scratch\n{include}\nint x;\n")
            result = run(tree)
            if fault is None and result.returncode != 0:
                failures.append(f"{file}: {include!r} was refused:\n{result.stdout}")
            elif fault is not None and (result.returncode == 0 or fault not in result.stdout):
                failures.append(f"{file}: {include!r} should report {fault!r}, got:\n{result.stdout}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

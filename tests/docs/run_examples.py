#!/usr/bin/env python3
"""Runs the examples of the guide (README.md and docs/*.md) as written, and
checks that every relative link between the pages leads somewhere and that
README.md links every page of docs/.

Contents: the marker syntax (below), parse(), run_page(), check_links(),
unlinked_pages(), main().

An example is a fenced code block with an HTML comment on the line before
it (GitHub does not show the comment):

    <!-- doc-test: run -->          run the block: ```sh (bash -e), ```python
                                    (python3), ```r (Rscript), ```console
                                    (each line "$ COMMAND" is run by bash,
                                    and the lines after it up to the next
                                    "$ " are its expected output, standard
                                    error included)
    <!-- doc-test: output -->       the block is the expected standard
                                    output of the last block run above it
    <!-- doc-test: file NAME -->    the block is written to the file NAME
                                    (a C host, a CMakeLists.txt)

Options, after the word: `continue` (run after the earlier blocks of the
same language on the page that were run, so that a model fitted in one
block can be used in the next; only this block's output is compared),
`cwd=DIR` (run in, or write to, DIR, made if absent), `needs=WHAT[,WHAT]`
(python modules such as `python:sklearn`, R packages such as `R:future`, or
commands such as `pkg-config`: the block and the blocks that continue it are
skipped with a message when one is missing), `vary=REGEX` (in an output
block: a line that matches REGEX in the output and in the expected text is
taken as equal, for timings). In expected output, a line `...` matches any
number of lines, and `...` inside a line matches any text.

Each page runs in a scratch folder of its own that looks like the top folder
of the repository (links to `build`, `examples`, `include` and `bindings`),
with HOME set to a folder inside it, so that `./build/cli/orvanet`,
`examples/data/nile.tsv` and `$HOME/.local` are as the text says and nothing
is written into the source tree. Python runs the package from
`bindings/python` with the build's two libraries (ORVANET_LIBRARY,
ORVANET_MODELS_LIBRARY); R uses the library folder given with --r-lib.

Usage: run_examples.py --build BUILD [--python PY] [--r-lib DIR]
       [--links-only] [FILE.md ...]   (default: README.md and docs/*.md)
Exits 1 when an example fails or a link is broken.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

MARKER = re.compile(r"^<!--\s*doc-test:\s*(run|output|file)\b(.*?)-->\s*$")
FENCE = re.compile(r"^ *(`{3,}|~{3,})\s*([^\s`]*)")
SEPARATOR = "<<doc-test: the earlier blocks end here>>"

# Pages written on other branches at the same time as this guide. A link to
# one of them is reported and not failed while it is absent; once a page
# exists its links and anchors are checked as every other page's.
PENDING_PAGES = set()

LANGUAGES = {"sh": "sh", "bash": "sh", "console": "console", "python": "python", "py": "python",
             "r": "r", "R": "r"}


class Block:
    def __init__(self, kind, options, language, text, line):
        self.kind, self.options, self.language, self.text, self.line = kind, options, language, text, line


def parse_options(text):
    words = text.split()
    options = {"args": [], "continue": False, "cwd": None, "needs": [], "vary": None}
    for word in words:
        if word == "continue":
            options["continue"] = True
        elif word.startswith("cwd="):
            options["cwd"] = word[4:]
        elif word.startswith("needs="):
            options["needs"] = [w for w in word[6:].split(",") if w]
        elif word.startswith("vary="):
            options["vary"] = re.compile(word[5:])
        else:
            options["args"].append(word)
    return options


def parse(path):
    """The marked blocks of a page, in order, with their line numbers."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    blocks, i = [], 0
    while i < len(lines):
        m = MARKER.match(lines[i].strip())
        if not m:
            i += 1
            continue
        kind, options, start = m.group(1), parse_options(m.group(2)), i + 1
        fence = FENCE.match(lines[start]) if start < len(lines) else None
        if not fence:
            raise SystemExit(f"{path}:{start}: a doc-test marker must be followed by a fenced block")
        close = fence.group(1)
        indent = len(lines[start]) - len(lines[start].lstrip(" "))   # a block inside a list item
        body, j = [], start + 1
        while j < len(lines) and lines[j].strip() != close:
            body.append(lines[j][indent:] if lines[j][:indent].strip() == "" else lines[j])
            j += 1
        if j == len(lines):
            raise SystemExit(f"{path}:{start + 1}: the fenced block is not closed")
        language = LANGUAGES.get(fence.group(2), fence.group(2))
        if kind == "run" and language not in ("sh", "console", "python", "r"):
            raise SystemExit(f"{path}:{start + 1}: cannot run a block of language '{fence.group(2)}'")
        blocks.append(Block(kind, options, language, "\n".join(body) + "\n", start + 1))
        i = j + 1
    return blocks


def matches(expected, actual, vary):
    """Expected text against actual output, line by line, with `...`."""
    exp = expected.rstrip("\n").split("\n") if expected.strip() else []
    act = actual.rstrip("\n").split("\n") if actual.strip() else []

    def line_ok(e, a):
        if vary is not None and vary.search(e) and vary.search(a):
            return True
        if "..." in e:
            return re.fullmatch(".*".join(re.escape(p) for p in e.split("...")), a) is not None
        return e == a

    def walk(i, j):
        if i == len(exp):
            return j == len(act)
        if exp[i].strip() == "...":
            return any(walk(i + 1, k) for k in range(j, len(act) + 1))
        return j < len(act) and line_ok(exp[i], act[j]) and walk(i + 1, j + 1)

    return walk(0, 0)


class Tools:
    """What this machine has for the examples, found once."""

    def __init__(self, build, python, r_lib):
        self.build, self.python, self.r_lib, self.cache = build, python, r_lib, {}

    def missing(self, need):
        """None when `need` is there, else the reason it is not."""
        if need in self.cache:
            return self.cache[need]
        why = None
        if need.startswith("python:") or need == "python":
            module = need.partition(":")[2] or "numpy"
            if not self.python:
                why = "no python3 that imports numpy"
            elif subprocess.run([self.python, "-c", f"import {module}"], capture_output=True).returncode:
                why = f"the Python module {module} is not importable"
        elif need.startswith("R:") or need == "R":
            package = need.partition(":")[2]
            if not self.r_lib or not shutil.which("Rscript"):
                why = "R, or the orvanet R package built for these tests, is absent"
            elif package and subprocess.run(
                    ["Rscript", "-e", f"quit(status = !requireNamespace('{package}', quietly = TRUE))"],
                    capture_output=True).returncode:
                why = f"the R package {package} is not installed"
        elif not shutil.which(need):
            why = f"the command {need} is not installed"
        self.cache[need] = why
        return why


def environment(root, build, scratch, r_lib):
    env = dict(os.environ)
    home = os.path.join(scratch, "home")
    os.makedirs(home, exist_ok=True)
    models = os.path.join(build, "models", "liborvanet_models.so.1")
    env.update(HOME=home, PYTHONPATH=os.path.join(root, "bindings", "python"),
               ORVANET_LIBRARY=os.path.join(build, "liborvanet.so.1"), ORVANET_MODELS_LIBRARY=models,
               MPLBACKEND="Agg", PYTHONDONTWRITEBYTECODE="1", LC_ALL="C.UTF-8", TZ="UTC")
    env.pop("R_PROFILE_USER", None)
    if r_lib:
        env["R_LIBS"] = r_lib + (":" + env["R_LIBS"] if env.get("R_LIBS") else "")
    return env


def interpreter(language, python):
    return {"sh": ["bash", "-e", "-o", "pipefail"], "python": [python],
            "r": ["Rscript", "--vanilla"]}[language]


def separator(language):
    return {"sh": f"echo '{SEPARATOR}'\n", "python": f"print({SEPARATOR!r}, flush=True)\n",
            "r": f"cat('{SEPARATOR}\\n')\n"}[language]


def run_page(page, root, tools):
    """Runs one page's examples; returns (failures, skips, ran)."""
    blocks = parse(page)
    if not blocks:
        return [], [], 0
    name = os.path.relpath(page, root)
    failures, skips, ran = [], [], 0
    scratch = tempfile.mkdtemp(prefix="orvanet-docs-")
    try:
        for link in ("build", "examples", "include", "bindings"):
            os.symlink(tools.build if link == "build" else os.path.join(root, link),
                       os.path.join(scratch, link))
        env = environment(root, tools.build, scratch, tools.r_lib)
        chains = {}        # language -> the code run so far on this page
        skipped = set()    # languages whose chain was skipped
        last = None        # (block, output) of the last block run
        for block in blocks:
            where = f"{name}:{block.line}"
            cwd = os.path.join(scratch, block.options["cwd"] or "")
            os.makedirs(cwd, exist_ok=True)
            if block.kind == "file":
                if not block.options["args"]:
                    raise SystemExit(f"{where}: doc-test: file needs a file name")
                with open(os.path.join(cwd, block.options["args"][0]), "w", encoding="utf-8") as f:
                    f.write(block.text)
                continue
            if block.kind == "output":
                if last is None:
                    failures.append(f"{where}: an output block with no example run above it")
                elif last[1] is not None and not matches(block.text, last[1], block.options["vary"]):
                    failures.append(f"{where}: the output of the example at line {last[0].line} differs\n"
                                    f"--- expected\n{block.text}--- got\n{last[1]}")
                last = None
                continue
            language = block.language
            needs = list(block.options["needs"])
            if language == "python":
                needs.insert(0, "python")
            if language == "r":
                needs.insert(0, "R")
            why = next((tools.missing(n) for n in needs if tools.missing(n)), None)
            if why is None and block.options["continue"] and language in skipped:
                why = "it continues an example that was skipped"
            if why:
                skips.append(f"{where}: skipped ({why})")
                skipped.add(language)
                last = (block, None)
                continue
            if not block.options["continue"]:
                chains[language] = ""
                skipped.discard(language)
            if language == "console":
                output, problem = run_console(block, cwd, env)
                if problem:
                    failures.append(f"{where}: {problem}")
                last = (block, None)
                ran += 1
                continue
            code = chains.get(language, "") + separator(language) + block.text
            # A file, not standard input: Python's multiprocessing (a Dask
            # LocalCluster) starts its workers by importing the main file.
            script = os.path.join(cwd, {"sh": ".doc-example.sh", "python": ".doc_example.py",
                                        "r": ".doc-example.R"}[language])
            with open(script, "w", encoding="utf-8") as f:
                f.write(code)
            proc = subprocess.run(interpreter(language, tools.python) + [script], cwd=cwd, env=env,
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
            os.remove(script)
            output = proc.stdout.rpartition(SEPARATOR + "\n")[2]
            ran += 1
            if proc.returncode:
                failures.append(f"{where}: the example exited with status {proc.returncode}\n"
                                f"--- output\n{output}--- standard error\n{proc.stderr}")
                last = (block, None)
            else:
                last = (block, output)
            chains[language] = chains.get(language, "") + separator(language) + block.text
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return failures, skips, ran


def run_console(block, cwd, env):
    """Runs each `$ ` line of a console block and compares what follows it."""
    steps = []
    for line in block.text.rstrip("\n").split("\n"):
        if line.startswith("$ "):
            steps.append([line[2:], []])
        elif steps:
            steps[-1][1].append(line)
        elif line.strip():
            return None, "a console block must start with a '$ ' line"
    for command, expected in steps:
        proc = subprocess.run(["bash", "-o", "pipefail", "-c", command], cwd=cwd, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)
        expected_text = "\n".join(expected) + "\n"
        if proc.returncode:
            return None, (f"'$ {command}' exited with status {proc.returncode}\n--- output\n{proc.stdout}")
        if not matches(expected_text, proc.stdout, block.options["vary"]):
            return None, (f"the output of '$ {command}' differs\n--- expected\n{expected_text}"
                          f"--- got\n{proc.stdout}")
    return None, None


def anchors(path, cache={}):
    """The anchors GitHub makes for the headings of a page."""
    if path in cache:
        return cache[path]
    seen, result, fence = {}, set(), None
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = FENCE.match(line)
            if m:
                fence = None if fence and line.strip() == fence else (fence or m.group(1))
                continue
            if fence or not line.startswith("#"):
                continue
            text = line.lstrip("#").strip().replace("`", "")
            slug = re.sub(r"[^\w\- ]", "", text.lower()).replace(" ", "-")
            n = seen.get(slug, 0)
            seen[slug] = n + 1
            result.add(slug if n == 0 else f"{slug}-{n}")
    cache[path] = result
    return result


LINK = re.compile(r"\]\(([^)\s]+)\)")


def check_links(pages, root):
    """Broken relative links and anchors; links to pending pages as notes."""
    broken, notes = [], []
    for page in pages:
        name = os.path.relpath(page, root)
        fence = None
        with open(page, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                m = FENCE.match(line)
                if m:
                    fence = None if fence and line.strip() == fence else (fence or m.group(1))
                    continue
                if fence:
                    continue
                for target in LINK.findall(line):
                    if re.match(r"^[a-z]+:", target):
                        continue
                    file_part, _, anchor = target.partition("#")
                    path = os.path.normpath(os.path.join(os.path.dirname(page), file_part)) if file_part else page
                    relative = os.path.relpath(path, root)
                    if not os.path.exists(path):
                        if relative in PENDING_PAGES:
                            notes.append(f"{name}:{number}: links to {relative}, not written yet")
                        else:
                            broken.append(f"{name}:{number}: {target}: no such file")
                    elif anchor and path.endswith(".md") and anchor not in anchors(path):
                        broken.append(f"{name}:{number}: {target}: no heading makes the anchor #{anchor}")
    return broken, notes


def unlinked_pages(root):
    """The pages of docs/ that README.md (its guide's list) does not link."""
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        targets = {t.partition("#")[0] for t in LINK.findall(f.read())}
    return [f"README.md: links no docs/{p} (the guide's list names every page)"
            for p in sorted(os.listdir(os.path.join(root, "docs")))
            if p.endswith(".md") and f"docs/{p}" not in targets]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--python")
    parser.add_argument("--r-lib")
    parser.add_argument("--links-only", action="store_true")
    parser.add_argument("pages", nargs="*")
    args = parser.parse_args()
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    pages = [os.path.abspath(p) for p in args.pages] or (
        [os.path.join(root, "README.md")] +
        sorted(os.path.join(root, "docs", p) for p in os.listdir(os.path.join(root, "docs")) if p.endswith(".md")))
    broken, notes = check_links(pages, root)
    for note in notes:
        print("note:", note)
    failures = list(broken)
    if os.path.join(root, "README.md") in pages:
        failures += unlinked_pages(root)
    if not args.links_only:
        tools = Tools(os.path.abspath(args.build), args.python, args.r_lib and os.path.abspath(args.r_lib))
        for page in pages:
            page_failures, skips, ran = run_page(page, root, tools)
            for skip in skips:
                print(skip)
            print(f"{os.path.relpath(page, root)}: {ran} examples run, {len(page_failures)} failed")
            failures += page_failures
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

"""Finds and runs the Python examples of the documentation.

Kept free of pytest so that it can also run the examples against an installed
wheel in a bare virtual environment:

    python doc_examples.py README.md docs/*.md

Rules for a Markdown file:

- A fenced block whose info string is ``python`` is an example. A block whose
  lines start with ``>>>`` is checked like a doctest; any other block is run
  as it stands and must not raise (its asserts are the checks).
- The examples of one file run in order and share one namespace, so a later
  example may use what an earlier one defined.
- A ``python`` block directly followed (blank lines aside) by a fenced block
  whose info string is ``output`` must write exactly that text to standard
  output. Output is captured at the file-descriptor level, so text that the
  module's native code writes to the process's standard output counts too.
- A block marked ``python no-run`` is shown but not run; such a block needs a
  reason next to it in the text.
- A block marked ``python needs=MODULE`` (for example ``needs=sklearn``) uses
  an optional dependency: where MODULE cannot be imported, as in a bare
  installation of the wheel, it is left out (and not counted).
"""
import doctest
import importlib.util
import io
import os
import re
import sys
import tempfile
from dataclasses import dataclass, field
from typing import Dict, List, Optional

# Any indentation: fences inside list items are indented too.
FENCE = re.compile(r"^(?P<indent> *)(?P<fence>`{3,}|~{3,})(?P<info>.*)$")


@dataclass
class Block:
    path: str
    line: int  # line number of the opening fence, counted from 1
    info: str
    source: str
    expected_output: Optional[str] = None

    @property
    def runs(self) -> bool:
        return "no-run" not in self.info.split()[1:]

    @property
    def available(self) -> bool:
        needed = [word[len("needs="):] for word in self.info.split()[1:] if word.startswith("needs=")]
        return all(importlib.util.find_spec(module) is not None for module in needed)

    @property
    def is_doctest(self) -> bool:
        return self.source.lstrip().startswith(">>>")

    @property
    def name(self) -> str:
        return f"{os.path.basename(self.path)}:{self.line}"


@dataclass
class _Fenced:
    line: int
    info: str
    text: str
    follows_blank_only: bool = field(default=False)


def _fenced_blocks(text: str) -> List[_Fenced]:
    blocks: List[_Fenced] = []
    lines = text.splitlines(keepends=True)
    i = 0
    gap_is_blank = False
    while i < len(lines):
        match = FENCE.match(lines[i].rstrip("\n"))
        if not match:
            gap_is_blank = gap_is_blank and not lines[i].strip()
            i += 1
            continue
        fence = match["fence"]
        indent = len(match["indent"])
        start = i
        body = []
        i += 1
        while i < len(lines):
            closing = lines[i].rstrip("\n")
            if closing.strip().startswith(fence[0] * len(fence)) and not closing.strip().strip(fence[0]):
                break
            # Content lines lose as much of the fence's indentation as they have.
            body.append(re.sub(r"^ {0,%d}" % indent, "", lines[i]))
            i += 1
        blocks.append(_Fenced(start + 1, match["info"].strip(), "".join(body), gap_is_blank))
        i += 1
        gap_is_blank = True
    return blocks


def extract_blocks(path: str) -> List[Block]:
    """The python blocks of a Markdown file, each with the output it must print."""
    with open(path, encoding="utf-8") as handle:
        fenced = _fenced_blocks(handle.read())
    blocks: List[Block] = []
    for index, item in enumerate(fenced):
        words = item.info.split()
        if not words or words[0] != "python":
            continue
        block = Block(path, item.line, item.info, item.text)
        following = fenced[index + 1] if index + 1 < len(fenced) else None
        if following is not None and following.info.split()[:1] == ["output"] and following.follows_blank_only:
            block.expected_output = following.text
        blocks.append(block)
    return blocks


class _CapturedStdout:
    """Sends file descriptor 1 to a file, and sys.stdout to descriptor 1.

    sys.stdout need not write to descriptor 1 (a test runner may have
    replaced it), so it is pointed there, unbuffered, for the duration: then
    Python's and native writes land in the file in the order they were made.
    """

    def __enter__(self) -> "_CapturedStdout":
        sys.stdout.flush()
        self._file = tempfile.TemporaryFile(mode="w+b")
        self._saved = os.dup(1)
        os.dup2(self._file.fileno(), 1)
        self._saved_stdout = sys.stdout
        sys.stdout = io.TextIOWrapper(io.FileIO(1, "w", closefd=False), encoding="utf-8", write_through=True)
        self.text = ""
        return self

    def __exit__(self, *exc: object) -> None:
        sys.stdout.flush()
        sys.stdout = self._saved_stdout
        os.dup2(self._saved, 1)
        os.close(self._saved)
        self._file.seek(0)
        self.text = self._file.read().decode("utf-8", errors="replace")
        self._file.close()


def plain_source(block: Block) -> str:
    """The block's code as a user saves or pastes it.

    A doctest's statements lose their prompts, and each is followed by a blank
    line that ends it at the interactive prompt. One whose documented result
    is an error runs in a try statement that expects that error, so that a
    script goes on past it and the prompt prints no traceback.
    """
    if not block.is_doctest:
        return block.source
    parts = []
    for example in doctest.DocTestParser().get_examples(block.source):
        if example.exc_msg is None:
            parts.append(example.source + "\n")
            continue
        error = example.want.rstrip("\n").splitlines()[-1].split(":")[0].rsplit(".", 1)[-1]
        body = "".join("    " + line + "\n" for line in example.source.splitlines())
        parts.append(f"try:\n{body}except {error}:\n    pass\n"
                     f"else:\n    raise AssertionError('expected {error}')\n\n")
    return "".join(parts)


def run_block(block: Block, namespace: Dict[str, object]) -> None:
    """Runs one example in `namespace`; raises AssertionError or the example's own error."""
    filename = f"{block.path}:{block.line}"
    with _CapturedStdout() as captured:
        if block.is_doctest:
            test = doctest.DocTestParser().get_doctest(block.source, namespace, block.name, block.path, block.line)
            runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
            report: List[str] = []
            runner.run(test, out=report.append, clear_globs=False)
            namespace.update(test.globs)
        else:
            # Padded so that a traceback names the line in the Markdown file.
            code = compile("\n" * block.line + block.source, filename, "exec")
            exec(code, namespace)
    if block.is_doctest and runner.failures:
        raise AssertionError(f"{filename}: doctest failed\n" + "".join(report))
    if block.expected_output is not None and captured.text != block.expected_output:
        raise AssertionError(
            f"{filename}: printed\n{captured.text!r}\nbut the documentation shows\n{block.expected_output!r}")
    if block.expected_output is None and not block.is_doctest and captured.text:
        # Output that the documentation does not show is not checked, so
        # echo it for whoever reads the log.
        sys.stdout.write(captured.text)


def new_namespace(path: str) -> Dict[str, object]:
    # "__main__", as in a script or at the prompt, so that an example's
    # `if __name__ == "__main__":` block runs here too.
    return {"__name__": "__main__", "__file__": path}


def main(paths: List[str]) -> int:
    failures = 0
    ran = 0
    for path in paths:
        namespace = new_namespace(path)
        for block in extract_blocks(path):
            if not block.runs or not block.available:
                continue
            ran += 1
            try:
                run_block(block, namespace)
            except Exception as error:  # report every block, go on with the next
                failures += 1
                print(f"FAILED {block.name}: {type(error).__name__}: {error}", file=sys.stderr)
    print(f"{ran - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""Every Python example in README.md and docs/*.md runs and shows the truth."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import doc_examples

ROOT = Path(__file__).resolve().parents[2]
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
BLOCKS = [block for path in DOCUMENTS for block in doc_examples.extract_blocks(str(path))]


@pytest.mark.parametrize("block", BLOCKS, ids=[block.name for block in BLOCKS])
def test_documented_example(block):
    if not block.runs:
        pytest.skip(f"{block.name} is marked no-run")
    # The examples of a file build on each other: the ones before this one
    # run first, in the same namespace.
    namespace = doc_examples.new_namespace(block.path)
    for earlier in BLOCKS:
        if earlier is block:
            break
        if earlier.path == block.path and earlier.runs:
            doc_examples.run_block(earlier, namespace)
    doc_examples.run_block(block, namespace)


# ------------------------------------------------ every example as a user runs it

# A user saves the examples of a document, in order, as a script, or pastes
# them into the interactive prompt; an example script is saved or pasted whole.
# The prompt reads line by line: a blank line ends an indented block, and a
# statement after an indented block needs a blank line before it. A script
# that starts Dask worker processes is imported again by each of them, so it
# must keep its work under `if __name__ == "__main__":`.
EXAMPLE_SCRIPTS = sorted((ROOT / "examples").glob("*.py"))


def user_programs():
    programs = []
    for path in DOCUMENTS:
        sources = [doc_examples.plain_source(block) for block in BLOCKS
                   if block.path == str(path) and block.runs and block.available]
        if sources:
            programs.append(pytest.param("\n".join(sources), None, id=str(path.relative_to(ROOT))))
    programs += [pytest.param(path.read_text(), path, id=str(path.relative_to(ROOT))) for path in EXAMPLE_SCRIPTS]
    return programs


USER_PROGRAMS = user_programs()
USER_ENV = {**os.environ, "MPLBACKEND": "Agg"}
# What the prompt writes to stderr when a pasted statement fails: a traceback,
# or a SyntaxError or IndentationError alone, after the prompts of its line.
PROMPT_ERROR = re.compile(r"^(?:(?:>>>|\.\.\.) ?)*(?:Traceback \(most recent call last\):|\w*(?:Error|Exception): )", re.M)


def run_as_script(code, script, folder):
    """Runs `script`, or `code` saved as a script in `folder`."""
    if script is None:
        script = folder / "example.py"
        script.write_text(code)
    return subprocess.run([sys.executable, str(script)], cwd=ROOT, env=USER_ENV, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=900)


def run_pasted(code):
    """Feeds `code` to the interactive prompt, as pasting it does: with -i,
    Python reads even a stdin that is not a terminal line by line, as its
    interactive console. The prompt goes on after an error, so its exit
    status alone says nothing: the errors it printed are returned too."""
    # At a prompt in the project's folder, where the example scripts find their data.
    proc = subprocess.run([sys.executable, "-i", "-q"], input=code + "\n", cwd=ROOT, env=USER_ENV,
                          capture_output=True, text=True, timeout=900)
    return proc, PROMPT_ERROR.findall(proc.stderr)


@pytest.mark.parametrize("code, script", USER_PROGRAMS)
def test_example_runs_as_a_saved_script(code, script, tmp_path):
    proc = run_as_script(code, script, tmp_path)
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-4000:]


@pytest.mark.parametrize("code, script", USER_PROGRAMS)
def test_example_runs_pasted_into_the_interactive_prompt(code, script):
    proc, errors = run_pasted(code)
    assert proc.returncode == 0 and errors == [], proc.stderr[-4000:]


@pytest.mark.parametrize("code, error", [
    ("total = 0\nfor i in range(3):\n    total += i\n\n    total += 1\nassert total == 6\n", "IndentationError"),
    ("for i in range(3):\n    pass\nprint('after')\n", "SyntaxError"),
    ("def f():\n    return 1 / 0\n\nf()\n", "ZeroDivisionError"),
    ("for i in range(3):\n    pass\n    # a comment does not end the block\n\nprint('after')\n", None),
    ("if True:\n    x = 1\n\nassert x == 1\n", None),
])
def test_paste_check_catches_what_the_prompt_refuses(code, error):
    proc, errors = run_pasted(code)
    assert proc.returncode == 0
    if error is None:
        assert errors == [], proc.stderr
    else:
        assert errors and error in proc.stderr


def test_readme_is_short_and_opens_with_the_two_commands_and_their_times():
    text = (ROOT / "README.md").read_text()
    assert len(text.split()) < 1500
    first_screen = "\n".join(text.splitlines()[:30])
    for command in ("demo", "test"):
        assert re.search(rf"^bash scripts/{command}\.sh +# about \d+ minutes: ", first_screen, re.M), command


def test_reference_documents_every_type():
    text = (ROOT / "docs" / "reference.md").read_text()
    for name in ["Node", "DecisionTree", "ImpurityMeasure", "MaxFeaturesMethod", "RandomForestClassifier",
                 "DecisionTreeClassifier"]:
        assert f"## `{name}`" in text, name


THROW = re.compile(r'throw\s+std::\w+\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+)\)')
LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"')


def thrown_messages(source):
    """The message of every `throw std::...("...")` in C++ source text."""
    return {"".join(LITERAL.findall(match)) for match in THROW.findall(source)}


def test_reference_lists_every_message_the_native_code_throws():
    thrown = set()
    for source in [*(ROOT / "src").rglob("*.cpp"), *(ROOT / "src").rglob("*.h")]:
        thrown.update(thrown_messages(source.read_text()))
    assert len(thrown) >= 10
    text = (ROOT / "docs" / "reference.md").read_text()
    missing = sorted(message for message in thrown if message not in text)
    assert missing == []


SAMPLE = '''\
Intro.

```python
x = 1
print("one")
```

```output
one
```

```python
>>> x + 1
2
```

```python no-run
raise SystemExit("never")
```

```text
not python
```

~~~python
print("two")
~~~
Text between.
```output
not this block's output
```

1. In a list:

    ```python
    y = x
    ```
'''


def test_extraction_finds_every_kind_of_block(tmp_path):
    path = tmp_path / "sample.md"
    path.write_text(SAMPLE)
    blocks = doc_examples.extract_blocks(str(path))
    assert [b.line for b in blocks] == [3, 12, 17, 25, 35]
    assert [b.runs for b in blocks] == [True, True, False, True, True]
    assert [b.is_doctest for b in blocks] == [False, True, False, False, False]
    assert blocks[0].source == 'x = 1\nprint("one")\n'
    assert blocks[0].expected_output == "one\n"
    assert blocks[3].expected_output is None  # text stands between the two blocks
    assert blocks[4].source == "y = x\n"


@pytest.mark.parametrize("source, output, error", [
    ("assert 1 + 1 == 3\n", None, AssertionError),
    (">>> 1 + 1\n3\n", None, AssertionError),
    ('print("a")\n', "b\n", AssertionError),
    ("import os\nos.write(1, b'native\\n')\n", "other\n", AssertionError),
    ("raise KeyError('x')\n", None, KeyError),
])
def test_a_wrong_example_fails(tmp_path, source, output, error):
    block = doc_examples.Block(str(tmp_path / "doc.md"), 1, "python", source, output)
    with pytest.raises(error):
        doc_examples.run_block(block, doc_examples.new_namespace(block.path))


def test_output_written_below_python_is_compared(tmp_path):
    block = doc_examples.Block(str(tmp_path / "doc.md"), 1, "python",
                               "import os\nprint('py')\nos.write(1, b'native\\n')\n", "py\nnative\n")
    doc_examples.run_block(block, doc_examples.new_namespace(block.path))


def test_blocks_that_need_a_missing_module_are_left_out_of_a_standalone_run(tmp_path, capsys):
    path = tmp_path / "doc.md"
    path.write_text("```python needs=no_such_module_here\nraise SystemExit('ran')\n```\n\n"
                    "```python needs=json\nimport json\n```\n")
    blocks = doc_examples.extract_blocks(str(path))
    assert [b.available for b in blocks] == [False, True]
    assert doc_examples.main([str(path)]) == 0
    assert capsys.readouterr().out.strip().splitlines()[-1] == "1 passed, 0 failed"

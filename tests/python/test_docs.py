"""Every Python example in README.md and docs/*.md runs and shows the truth."""
import re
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

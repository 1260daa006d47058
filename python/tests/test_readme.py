"""The README's Python examples run as written, with the outputs it shows."""

import doctest
import pathlib
import re

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def test_readme_examples():
    text = README.read_text()
    blocks = list(re.finditer(r"^```python\n(.*?)^```$", text, re.MULTILINE | re.DOTALL))
    assert blocks
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner()
    names = {}  # the blocks run in order, as one session
    for block in blocks:
        # Every line of a block is an example or the output it shows.
        assert block[1].startswith(">>> "), block[1]
        line = text.count("\n", 0, block.start(1))
        test = parser.get_doctest(block[1], names, "README.md", str(README), line)
        runner.run(test, clear_globs=False)
        names = test.globs
    assert runner.failures == 0 and runner.tries > 0

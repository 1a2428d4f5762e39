"""The guide's examples run as written: every number it shows is the library's own."""
import doctest
import pathlib

GUIDE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "guide.md"


def test_guide_examples():
    failures, tried = doctest.testfile(str(GUIDE), module_relative=False, optionflags=doctest.ELLIPSIS)
    assert tried > 20
    assert failures == 0


def readme_snippets():
    text = (GUIDE.parents[1] / "README.md").read_text()
    return [block.split("\n", 1)[1] for block in text.split("```")[1::2] if block.startswith("python")]


def test_readme_snippets_run(tmp_path, monkeypatch, capsys):
    # The rule-strategy snippet reads prices.csv from the working directory.
    rows = "\n".join(f"{1_700_000_000 + 3600 * i},100,101,99,{100 + i % 5},1000,{20 + 7 * i % 60},{101 - i % 3}"
                     for i in range(200))
    (tmp_path / "prices.csv").write_text("timestamp,open,high,low,close,volume,rsi,ma\n" + rows + "\n")
    monkeypatch.chdir(tmp_path)
    snippets = readme_snippets()
    assert len(snippets) >= 2
    for snippet in snippets:
        exec(compile(snippet, "README.md", "exec"), {})
    assert "'valid': True" in capsys.readouterr().out

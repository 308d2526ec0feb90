"""``orvanta sweep``: every weights file of a folder, ranked."""

import pytest
from sweep_cases import expected, strategies, write_store

from orvanta._backtest_files import WeightsFolder
from orvanta.backtest import Market
from orvanta.cli import main


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    return write_store(tmp_path_factory.mktemp("store"))


@pytest.fixture(scope="module")
def weights(store):
    return dict(list(strategies(Market.from_store(store)).items())[:4])


def write_folder(folder, weights):
    """Two CSV files, one Parquet file, an unreadable CSV and a file that is not weights."""
    folder.mkdir()
    names = list(weights)
    for name in names[:2]:
        weights[name].to_csv(folder / f"{name}.csv")
    weights[names[2]].to_parquet(folder / f"{names[2]}.parquet")
    (folder / "broken.csv").write_text("date,000001\n20230201,abc\n")
    (folder / "notes.txt").write_text("not weights")
    return names[:3]


def test_sweep_ranks_every_weights_file(tmp_path, capsys, store, weights):
    names = write_folder(tmp_path / "w", weights)
    chart = tmp_path / "best.png"
    code = main(["sweep", "--weights-dir", str(tmp_path / "w"), "--store", str(store),
                 "--workers", "2", "--plot", str(chart)])  # fmt: skip
    captured = capsys.readouterr()
    assert code == 0, captured.err
    single = expected({n: weights[n] for n in names}, Market.from_store(store))
    ranked = sorted(names, key=lambda n: single[n].stats["long_sharp"], reverse=True)
    lines = captured.out.splitlines()
    rows = [line for line in lines if line.split()[:1] and line.split()[0].isdigit()]
    assert [row.split()[1] for row in rows] == ranked
    assert [row.split()[0] for row in rows] == ["1", "2", "3"]
    assert "failed: broken: " in captured.err and "not a number" in captured.err
    assert "notes" not in captured.out + captured.err
    assert chart.read_bytes()[:4] == b"\x89PNG"


@pytest.mark.parametrize(
    "files, message",
    [
        ({"a.csv": "x", "a.parquet": "y"}, "would both be strategy 'a'"),
        ({"readme.md": "x"}, "no CSV or Parquet weights file"),
    ],
    ids=["same_name", "empty"],
)
def test_folder_refused_in_one_line(tmp_path, capsys, store, files, message):
    folder = tmp_path / "w"
    folder.mkdir()
    for name, text in files.items():
        (folder / name).write_text(text)
    code = main(["sweep", "--weights-dir", str(folder), "--store", str(store)])
    err = capsys.readouterr().err.strip().splitlines()
    assert code == 1 and len(err) == 1 and message in err[0]


def test_folder_reads_each_file_when_drawn(tmp_path, weights):
    names = write_folder(tmp_path / "w", weights)
    folder = WeightsFolder(tmp_path / "w")
    assert len(folder) == 4  # the three readable files and the broken one
    pairs = iter(folder)
    name, first = next(pairs)
    assert name == names[0] and first.shape == weights[names[0]].shape
    assert list(folder.unreadable) == ["broken"]
    # A file is opened only when its turn comes: one removed meanwhile is reported, not read.
    (tmp_path / "w" / f"{names[2]}.parquet").unlink()
    assert [n for n, _ in pairs] == [names[1]]
    assert set(folder.unreadable) == {"broken", names[2]}

"""A sweep's metrics columns and its HTML report, parsed back from the file it writes."""

import base64

import pandas as pd
import pytest
from sweep_cases import strategies, write_store
from test_tearsheet_report import Page

from orvanta.backtest import Market, sweep
from orvanta.backtest._tearsheet import fmt
from orvanta.backtest.metrics import METRIC_NAMES, performance_metrics
from orvanta.cli import main


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    return write_store(tmp_path_factory.mktemp("store"))


@pytest.fixture(scope="module")
def result(store):
    market = Market.from_store(store)
    weights = dict(list(strategies(market).items())[:6])
    first = next(iter(weights.values()))
    weights["<i>repeated</i>"] = pd.concat([first.iloc[:5], first.iloc[3:8]])  # refused
    return sweep(weights, market, workers=2, progress=False)


def test_stats_carry_each_backtests_metrics(result):
    stats = result.stats
    assert list(stats.columns[-len(METRIC_NAMES) :]) == list(METRIC_NAMES)
    for name, run in result.results.items():
        want = performance_metrics(run.returns, run.benchmark_returns)
        pd.testing.assert_series_equal(stats.loc[name, list(METRIC_NAMES)], want, check_names=False)
    by_volatility = result.best(len(stats), by="annual_volatility")["annual_volatility"]
    assert list(by_volatility) == sorted(stats["annual_volatility"])
    assert list(result.best(2, by="sortino").index) == list(
        stats["sortino"].sort_values(ascending=False).index[:2]
    )


def test_report_ranks_every_strategy_with_the_best_net_values(result, tmp_path):
    path = result.to_html(tmp_path / "sweep.html", n=3, by="sortino")
    raw = open(path, encoding="utf-8").read()
    page = Page(raw)
    assert "http://" not in raw and "https://" not in raw and "script" not in page.tags
    assert {"header", "best-net-values", "ranking", "errors"} <= set(page.text)
    (image,) = page.images
    assert base64.b64decode(image["src"].split(",", 1)[1])[:8] == b"\x89PNG\r\n\x1a\n"
    groups, labels, *rows = page.table("ranking")
    assert groups == ["#", "Strategy", "Statistics", "Metrics"]
    assert labels[:3] == ["Annual return", "Sharpe", "Max DD"] and "Sortino" in labels
    ranked = result.best(len(result.results), by="sortino")
    assert [row[1] for row in rows] == list(ranked.index)
    assert [row[0] for row in rows] == [str(i) for i in range(1, len(rows) + 1)]
    sortino = 2 + labels.index("Sortino")
    assert [row[sortino] for row in rows] == [fmt(v, "num") for v in ranked["sortino"]]
    # The failed strategy is listed with its error, its name as text.
    assert page.table("errors")[1][0] == "<i>repeated</i>"
    assert "<i>" not in raw


def test_sweep_command_writes_the_report(tmp_path, capsys, store):
    folder = tmp_path / "w"
    folder.mkdir()
    for name, frame in list(strategies(Market.from_store(store)).items())[:3]:
        frame.to_csv(folder / f"{name}.csv")
    report = tmp_path / "out.html"
    code = main(["sweep", "--weights-dir", str(folder), "--store", str(store),
                 "--workers", "2", "--report", str(report)])  # fmt: skip
    captured = capsys.readouterr()
    assert code == 0, captured.err
    assert captured.out.splitlines()[-1] == f"report written: {report}"
    rows = Page(report.read_text(encoding="utf-8")).table("ranking")[2:]
    assert len(rows) == 3

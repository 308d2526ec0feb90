"""The HTML tear sheet of a backtest, parsed back from the file it writes."""

import base64
import io
from html.parser import HTMLParser
from importlib import resources

import matplotlib.image as mpimg
import numpy as np
import pandas as pd
import pytest

from orvanta.backtest import BacktestResult, Market, backtest
from orvanta.backtest._tearsheet import METRIC_ROWS, fmt
from orvanta.backtest.metrics import monthly_returns, performance_metrics
from orvanta.sandbox import MarketConfig, generate_market
from orvanta.sandbox._package import backtest_datasets, benchmark_returns

HOSTILE_NAME = "<script>alert(1)</script> 动量"
SECTIONS = [
    "header",
    "key-figures",
    "statistics",
    "metrics",
    "benchmark-summary",
    "monthly-returns",
    "yearly-metrics",
    "charts",
    "holdings",
]
ENGINE_ARGS = {
    "can_buy_stock": "can_buy_stock",
    "cant_sell_stock": "cant_sell_stock",
    "split_factor": "rq_get_split",
    "dividend_factor": "rq_get_dividend",
    "close_price": "close_price",
    "prev_close": "prev_close",
    "buy_price": "buy_price",
    "sell_price": "sell_price",
}


class Page(HTMLParser):
    """Tags, text per section, tables per section (rows of cell texts) and images."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.tags = []
        self.section = None
        self.text = {}
        self.tables = {}
        self.images = []
        self._cell = None
        self._style = None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.tags.append(tag)
        if tag == "section" or (tag == "div" and attrs.get("id") in SECTIONS):
            self.section = attrs["id"]
            self.text.setdefault(self.section, "")
            self.tables.setdefault(self.section, [])
        elif tag == "table":
            self.tables[self.section].append([])
        elif tag == "tr":
            self.tables[self.section][-1].append([])
        elif tag in ("td", "th"):
            self._cell = ""
            self._style = attrs.get("style")
        elif tag == "img":
            self.images.append(attrs)

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self._cell is not None:
            self.tables[self.section][-1][-1].append((self._cell.strip(), self._style))
            self._cell = None

    def handle_data(self, data):
        if self.section is not None:
            self.text[self.section] += data
        if self._cell is not None:
            self._cell += data

    def table(self, section, index=0):
        return [[text for text, _style in row] for row in self.tables[section][index]]


def sandbox_market(n_days, seed=5):
    market = generate_market(
        MarketConfig(seed=seed, n_stocks=24, n_days=n_days, start_date="2021-01-04")
    )
    data = dict(backtest_datasets(market))
    matrices = {arg: data[key] for arg, key in ENGINE_ARGS.items()}
    weights = pd.DataFrame(
        np.random.default_rng(3).uniform(0.02, 0.09, (n_days - 10, 10)),
        index=matrices["close_price"].index[5:-5],
        columns=matrices["close_price"].columns[:10],
    )
    return Market.from_matrices(**matrices, benchmark_dict=benchmark_returns(market)), weights


@pytest.fixture(scope="module")
def run():
    market, weights = sandbox_market(300)
    return backtest(weights, market, strategy_name=HOSTILE_NAME, total_money=5e7)


@pytest.fixture(scope="module")
def report(run, tmp_path_factory):
    path = tmp_path_factory.mktemp("report") / "tear sheet.html"
    assert run.to_html(path) == str(path)
    raw = path.read_text(encoding="utf-8")
    return raw, Page(raw)


def test_every_section_is_there_and_nothing_is_fetched(report):
    raw, page = report
    assert [s for s in SECTIONS if s in page.text] == SECTIONS
    assert "http://" not in raw and "https://" not in raw
    assert not {"script", "link", "iframe", "object", "embed"} & set(page.tags)
    assert "@page" in raw and "size: A4" in raw and "@media print" in raw


def test_a_hostile_name_is_text(report):
    raw, page = report
    assert "<script>" not in raw
    assert HOSTILE_NAME in page.text["header"]
    assert "&lt;script&gt;alert(1)&lt;/script&gt;" in raw


def test_header_states_the_run(report, run):
    _, page = report
    text = " ".join(page.text["header"].split())
    for part in (
        f"{run.returns.index[0]:%Y-%m-%d} to {run.returns.index[-1]:%Y-%m-%d}",
        f"({len(run.returns)} trading days)",
        "Benchmark 000852",
        "Initial capital 50,000,000",
        "Commission 0.01% of every trade",
        "Stamp duty 0.05% of every sale",
        "Lot size 200",
    ):
        assert part in text


def test_figures_match_the_result(report, run):
    _, page = report
    metrics = performance_metrics(run.returns, run.benchmark_returns)
    pd.testing.assert_series_equal(run.metrics, metrics)
    assert page.table("metrics")[1:] == [
        [label, fmt(metrics[key], kind)] for key, label, kind in METRIC_ROWS
    ]
    stats = dict(page.table("statistics")[1:])
    assert stats["Annual return"] == f"{run.stats['annual_return']:.2f}%"
    cards = " ".join(page.text["key-figures"].split())
    assert f"{metrics['cagr'] * 100:.2f}% CAGR" in cards
    summary = page.table("benchmark-summary")
    assert [row[0] for row in summary[1:]] == list(run.benchmark_summary["benchmark_name"])
    yearly = page.table("yearly-metrics")
    assert [row[0] for row in yearly[1:]] == ["2021", "2022"]


def test_monthly_heat_table(report, run):
    _, page = report
    (table,) = page.tables["monthly-returns"]
    header, *rows = table
    assert [text for text, _ in header] == ["Year", *monthly_returns(run.returns).columns]
    expected = monthly_returns(run.returns)
    for (year, _), *cells in rows:
        values = expected.loc[int(year)]
        assert [text for text, _ in cells] == [fmt(v, "pct") for v in values]
        for (_, style), value in zip(cells, values, strict=True):
            if np.isnan(value) or value == 0:
                assert not style
            else:
                # Gains red, losses green.
                red, green = int(style[12:14], 16), int(style[14:16], 16)
                assert (red > green) == (value > 0), (style, value)


def test_charts_are_embedded_png(report):
    _, page = report
    assert [img["alt"] for img in page.images] == ["Strategy performance", "Weekly net value"]
    for img in page.images:
        head, data = img["src"].split(",", 1)
        assert head == "data:image/png;base64"
        png = base64.b64decode(data)
        assert png[:8] == b"\x89PNG\r\n\x1a\n"
        height, width = mpimg.imread(io.BytesIO(png)).shape[:2]
        assert width > 1000 and height > 500


def test_written_chart_files_are_embedded_as_they_are(tmp_path):
    market, weights = sandbox_market(60)
    run = backtest(weights, market, plot_save_path=tmp_path / "run.png")
    page = Page(open(run.to_html(tmp_path / "r.html"), encoding="utf-8").read())
    embedded = [base64.b64decode(img["src"].split(",", 1)[1]) for img in page.images]
    files = [open(run.plot_paths[k], "rb").read() for k in ("main", "weekly_net_value")]
    assert embedded == files


def test_without_a_benchmark(tmp_path):
    market, weights = sandbox_market(60)
    run = backtest(weights, market, benchmark=None)
    assert run.metrics[["tracking_error", "beta", "alpha"]].isna().all()
    page = Page(open(run.to_html(tmp_path / "r.html"), encoding="utf-8").read())
    assert "none (returns measured against zero)" in page.text["header"]
    metrics = dict(page.table("metrics")[1:])
    assert metrics["Beta"] == "--" and metrics["CAGR"] != "--"
    assert len(page.images) == 2


def empty_result(**recorded):
    empty = pd.Series(dtype="float64", index=pd.DatetimeIndex([]))
    return BacktestResult(
        strategy_name="idle",
        returns=empty,
        net_value=empty,
        stats={},
        benchmark_summary=pd.DataFrame(),
        plot_paths={},
        benchmark="000852",
        benchmark_returns=empty,
        **recorded,
    )


def test_a_run_without_trading_days_still_reports(tmp_path):
    page = Page(open(empty_result().to_html(tmp_path / "r.html"), encoding="utf-8").read())
    assert [s for s in SECTIONS if s in page.text] == SECTIONS
    assert "no trading day" in page.text["header"]
    assert "No chart" in page.text["charts"] and page.images == []
    assert "--" in page.text["key-figures"]


def test_recorded_positions_trades_and_blocked_trades(tmp_path):
    days = pd.bdate_range("2024-01-02", periods=4)
    positions = pd.DataFrame(
        {"600000": [200, 400, 400, 0], "000001": [0, 0, 600, 600], "300750": 0.0},
        index=days,
        dtype=float,
    )
    trades = pd.DataFrame(
        {
            "date": days[[0, 1, 2, 3]],
            "code": ["600000", "600000", "000001", "600000"],
            "side": pd.Categorical(["buy", "buy", "buy", "sell"]),
            "shares": [200.0, 200.0, 600.0, 400.0],
            "price": [10.0, 10.5, 8.0, 11.0],
            "commission": [0.2, 0.21, 0.48, 0.44],
            "stamp_duty": [0.0, 0.0, 0.0, 2.2],
        }
    )
    blocked = pd.DataFrame(
        {
            "date": list(days) * 6,
            "code": ["300750"] * 24,
            "side": ["buy"] * 24,
            "shares": [200.0] * 24,
        }
    )
    result = empty_result(positions=positions, trades=trades, blocked=blocked)
    page = Page(open(result.to_html(tmp_path / "r.html"), encoding="utf-8").read())
    assert len(page.tables["holdings"]) == 4
    assert page.table("holdings", 0) == [
        ["Average holdings", "--"],
        ["Average daily turnover", "--"],
    ]
    assert page.table("holdings", 1)[1:] == [["600000", "3", "0"], ["000001", "2", "600"]]
    assert page.table("holdings", 2)[1:] == [["buy", "3", "0.89"], ["sell", "1", "2.64"]]
    assert len(page.table("holdings", 3)) == 1 + 20
    assert "Blocked trades (24, first 20 shown)" in page.text["holdings"]
    assert "not recorded" not in page.text["holdings"]


def test_the_templates_ship_with_the_package():
    templates = resources.files("orvanta.backtest") / "templates"
    assert (templates / "backtest_report.html.j2").is_file()
    assert (templates / "_report_base.html.j2").is_file()


def test_a_recorded_run_lists_its_holdings_and_trades(tmp_path):
    market, weights = sandbox_market(60)
    run = backtest(weights, market, record=True)
    page = Page(open(run.to_html(tmp_path / "r.html"), encoding="utf-8").read())
    top = page.table("holdings", 1)[1:]
    held_days = (run.positions.fillna(0) > 0).sum().sort_values(ascending=False, kind="stable")
    assert [row[0] for row in top] == list(held_days.index[:10])
    assert [int(row[1]) for row in top] == list(held_days[:10])
    sides = {row[0]: int(row[1]) for row in page.table("holdings", 2)[1:]}
    assert sides == run.trades["side"].value_counts().to_dict()
    assert "not recorded" not in page.text["holdings"]

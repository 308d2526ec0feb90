"""Chart legibility on real renders: date ticks, table headers, twin grids, a missing
benchmark and Chinese names."""

import subprocess
import sys
import textwrap
import warnings
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import pytest  # noqa: E402
from matplotlib import font_manager  # noqa: E402
from matplotlib.backends.backend_agg import FigureCanvasAgg  # noqa: E402
from test_vantor_charts import STATS, unified_table  # noqa: E402

from orvanta.backtest import _vantor  # noqa: E402

YEARLY_HEADERS = [
    "Year",
    "Strategy Return",
    "Strategy Sharpe",
    "Strategy Max DD",
    "Strategy Calmar",
    "Excess Return",
    "Excess Sharpe",
    "Excess Max DD",
    "Excess Calmar",
]


@pytest.fixture(scope="module")
def drawn():
    """draw(chart, total, **kwargs) -> (figure, renderer): the chart laid out and rendered
    as saving would, kept open for measuring (no file is written). Plain runs of a given
    length are drawn once for the whole module."""
    figures = []
    cache = {}
    real_close = plt.close
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(matplotlib.figure.Figure, "savefig", lambda fig, *a, **k: None)
        mp.setattr(plt, "close", lambda fig=None: (figures.append(fig), real_close(fig)))

        def render(chart, total, **kwargs):
            if chart == "main":
                _vantor.plot_strategy_performance(total, STATS, save_path="unused.png", **kwargs)
            else:
                _vantor.plot_weekly_net_value(total, save_path="unused.png", **kwargs)
            fig = figures.pop()
            canvas = FigureCanvasAgg(fig)
            canvas.draw()
            return fig, canvas.get_renderer()

        def draw(chart, total, **kwargs):
            if isinstance(total, int):
                key = (chart, total, tuple(sorted(kwargs.items())))
                if key not in cache:
                    cache[key] = render(chart, unified_table(total), **kwargs)
                return cache[key]
            return render(chart, total, **kwargs)

        yield draw
    cache.clear()


def overlapping_labels(texts, renderer):
    boxes = [
        (t.get_text(), t.get_window_extent(renderer))
        for t in texts
        if t.get_visible() and t.get_text().strip()
    ]
    return [
        (a, b)
        for i, (a, box_a) in enumerate(boxes)
        for b, box_b in boxes[i + 1 :]
        if box_a.overlaps(box_b)
    ]


@pytest.mark.parametrize(
    "chart, kind, n_days",
    [(c, "large", n) for c in ("main", "weekly") for n in (3, 30, 250, 2500)]
    + [(c, "long", n) for c in ("main", "weekly") for n in (3, 2500)],
)
def test_tick_labels_never_overlap(drawn, chart, kind, n_days):
    fig, renderer = drawn(chart, n_days, image_kind=kind)
    for ax in fig.axes:
        for axis in (ax.xaxis, ax.yaxis):
            labels = list(axis.get_ticklabels()) + [axis.get_offset_text()]
            assert overlapping_labels(labels, renderer) == [], ax.get_title()


@pytest.mark.parametrize(
    "chart, kind, n_days",
    [("weekly", "large", 2500), ("weekly", "large", 250), ("weekly", "long", 2500)]
    + [("main", "large", 2500), ("main", "long", 250)],
)
def test_yearly_table_headers_fit_their_cells(drawn, chart, kind, n_days):
    fig, renderer = drawn(chart, n_days, image_kind=kind)
    (ax,) = [a for a in fig.axes if a.get_title() == "Yearly Strategy & Excess Metrics"]
    (table,) = ax.tables
    cells = table.get_celld()
    headers = [cells[0, c] for c in range(9)]
    # Every label whole: at most wrapped between its words.
    assert [" ".join(h.get_text().get_text().split()) for h in headers] == YEARLY_HEADERS
    for cell in headers:
        box = cell.get_window_extent(renderer)
        text = cell.get_text().get_window_extent(renderer)
        assert box.x0 <= text.x0 and text.x1 <= box.x1, cell.get_text().get_text()
        assert box.y0 <= text.y0 and text.y1 <= box.y1, cell.get_text().get_text()
    # All rows inside the table's panel, below its title.
    panel = ax.get_window_extent(renderer)
    table_box = table.get_window_extent(renderer)
    assert panel.y0 - 1 <= table_box.y0 and table_box.y1 <= panel.y1 + 1
    assert table_box.y1 <= ax.title.get_window_extent(renderer).y0


def test_summary_table_wraps_a_long_annual_excess(drawn):
    fig, renderer = drawn("main", 2500, image_kind="large")
    (table,) = fig.axes[6].tables
    cells = table.get_celld()
    (row,) = [
        r for (r, c) in cells if c == 0 and cells[r, 0].get_text().get_text() == "Annual Excess"
    ]
    value = cells[row, 1]
    assert value.get_text().get_text().count("\n") >= 1
    box, text = value.get_window_extent(renderer), value.get_text().get_window_extent(renderer)
    assert box.x0 <= text.x0 and text.x1 <= box.x1 and box.y0 <= text.y0 and text.y1 <= box.y1


def test_twin_axes_draw_no_grid_of_their_own(drawn):
    fig, _ = drawn("main", 250, image_kind="large")
    cum, excess, rolling = fig.axes[1], fig.axes[2], fig.axes[4]
    twins = [
        ax
        for ax in fig.axes
        if ax not in (cum, excess, rolling)
        and any(ax.get_shared_x_axes().joined(ax, host) for host in (cum, excess, rolling))
    ]
    assert len(twins) == 3
    for twin in twins:
        assert not any(line.get_visible() for line in twin.yaxis.get_gridlines())
    for host in (cum, excess, rolling):
        assert any(line.get_visible() for line in host.yaxis.get_gridlines())


@pytest.mark.parametrize("chart", ["main", "weekly"])
def test_missing_benchmark_is_said_not_drawn(drawn, chart):
    total = unified_table(120)
    total["index_daily_return"] = 0.0
    total["close_net_value"] = 1.0
    fig, _ = drawn(chart, total, benchmark_name="000300", benchmark_missing=True)
    labels = [
        t.get_text() for ax in fig.axes if ax.get_legend() for t in ax.get_legend().get_texts()
    ]
    assert labels and not any("000300" in label for label in labels)
    notes = [t.get_text() for ax in fig.axes for t in ax.texts if "000300" in t.get_text()]
    assert notes == ["No data for benchmark 000300: no benchmark line, excess = strategy"]
    if chart == "main":
        (summary,) = fig.axes[6].tables
        assert summary.get_celld()[4, 1].get_text().get_text() == "000300 (no data)"
        year = fig.axes[3]
        assert len(year.patches) == 2 * len(year.get_xticks())  # strategy and excess bars


def test_benchmark_present_is_drawn(drawn):
    fig, _ = drawn("weekly", 120, benchmark_name="000300")
    labels = [t.get_text() for t in fig.axes[0].get_legend().get_texts()]
    assert "000300 NAV" in labels
    assert not any("No data" in t.get_text() for ax in fig.axes for t in ax.texts)


def cjk_font_installed():
    markers = ("cjk", "sourcehan", "wqy", "simhei", "droidsansfallback", "arialuni")
    names = [Path(p).name.lower() for p in font_manager.findSystemFonts()]
    return any(m in name for name in names for m in markers)


needs_cjk_font = pytest.mark.skipif(
    not cjk_font_installed(), reason="no CJK font installed (Debian: apt install fonts-noto-cjk)"
)


@pytest.mark.parametrize("chart", ["main", "weekly"])
@needs_cjk_font
def test_chinese_name_renders_with_real_glyphs(drawn, chart):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        fig, _ = drawn(
            chart, unified_table(60), strategy_name="动量策略", benchmark_name="中证1000"
        )
    messages = [str(w.message) for w in caught]
    assert not [m for m in messages if "missing from font" in m or "Chinese" in m], messages
    family = plt.rcParams["font.sans-serif"][0]
    font_manager.findfont(font_manager.FontProperties(family=family), fallback_to_default=False)


# Run in a fresh interpreter: the font list and the warn-once state are per process.
HIDDEN_FONTS = textwrap.dedent(
    """
    import sys, warnings
    sys.path.insert(0, {tests!r})
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib import font_manager
    from test_vantor_charts import unified_table
    from orvanta.backtest import _vantor

    CJK = ("CJK", "Han", "WenQuanYi", "SimHei", "Unicode", "Droid")
    fonts = font_manager.fontManager
    fonts.ttflist = [f for f in fonts.ttflist if not any(k in f.name for k in CJK)]
    if {hide_files}:
        font_manager.findSystemFonts = lambda *a, **k: []
    total = unified_table(40)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for i in range({draws}):
            _vantor.plot_weekly_net_value(total, "动量", save_path={out!r} + f"/w{{i}}.png")
    import matplotlib.pyplot as plt
    print(plt.rcParams["font.sans-serif"][0])
    for w in caught:
        print(w.category.__name__, str(w.message).replace(chr(10), " "))
    """
)


def run_hidden(tmp_path, hide_files, draws):
    code = HIDDEN_FONTS.format(
        draws=draws,
        tests=str(Path(__file__).parent),
        out=str(tmp_path),
        hide_files=hide_files,
    )
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=240, check=True
    )
    return done.stdout.splitlines()


def test_without_a_cjk_font_one_warning_says_how_to_install_one(tmp_path):
    first, *warned = run_hidden(tmp_path, hide_files=True, draws=3)
    assert first == "Noto Sans CJK SC"  # the charts' own list, unchanged
    assert len(warned) == 1, warned
    assert warned[0].startswith("UserWarning") and "fonts-noto-cjk" in warned[0]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["w0.png", "w1.png", "w2.png"]


@needs_cjk_font
def test_a_font_installed_after_matplotlibs_cache_is_found(tmp_path):
    first, *warned = run_hidden(tmp_path, hide_files=False, draws=1)
    assert warned == []
    assert font_manager.findfont(font_manager.FontProperties(family=first)) != ""

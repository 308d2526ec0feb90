"""IC, quantile returns and rank autocorrelation against plain scipy/pandas computations."""

import numpy as np
import pandas as pd
import pytest
from factor_matrices import ALL_NAN_ROW, factor_matrix, universe_matrix
from scipy import stats

from orvanta import research


def returns_matrix(seed):
    f = factor_matrix(seed, nan_share=0.15)
    return f * 0.02


def scipy_ic(f, r, method, lag=0):
    corr = stats.spearmanr if method == "spearman" else stats.pearsonr
    out = []
    for i in range(len(f)):
        if i < lag:
            out.append(np.nan)
            continue
        pair = pd.DataFrame({"f": f.iloc[i].to_numpy(), "r": r.iloc[i - lag].to_numpy()}).dropna()
        if len(pair) < 3 or pair["f"].nunique() < 2 or pair["r"].nunique() < 2:
            out.append(np.nan)
            continue
        out.append(corr(pair["f"], pair["r"])[0])
    return pd.Series(out, index=f.index, dtype=float)


@pytest.mark.parametrize("levels", [None, 3], ids=["continuous", "ties"])
@pytest.mark.parametrize("method", ["spearman", "pearson"])
def test_ic_matches_scipy(method, levels):
    f, r = factor_matrix(11, levels), returns_matrix(12)
    got = research.ic(f, r, method=method)
    expected = scipy_ic(f, r, method)
    np.testing.assert_allclose(got.to_numpy(), expected.to_numpy(), rtol=1e-10, atol=1e-12)
    assert got.index.equals(f.index)
    # Fewer than three common stocks, or no values at all, give NaN.
    assert got.iloc[[ALL_NAN_ROW, 5, 6]].isna().all()


def test_ic_aligns_forward_returns_on_labels_and_masks_the_universe():
    f, r = factor_matrix(13), returns_matrix(14)
    inside = universe_matrix(15)
    moved = r.iloc[::-1, ::-1].copy()
    moved.index = pd.to_datetime(moved.index.astype(str))
    moved.columns = [c.replace(".SH", "") for c in moved.columns]
    got = research.ic(f, moved, universe=inside)
    expected = scipy_ic(f.where(inside), r, "spearman")
    np.testing.assert_allclose(got.to_numpy(), expected.to_numpy(), rtol=1e-10, atol=1e-12)


def test_ic_rejects_an_unknown_method():
    f = factor_matrix(1)
    with pytest.raises(ValueError, match="spearman"):
        research.ic(f, f, method="kendall")


def pandas_quantile_returns(f, r, quantiles, demeaned):
    """Stacks both matrices into one long table and bins it date by date with qcut."""
    long = pd.DataFrame({"f": f.stack(), "r": r.stack()}).dropna()

    def bins(values):
        try:
            return pd.qcut(values, quantiles, labels=False) + 1
        except ValueError:
            return pd.qcut(values.rank(method="first"), quantiles, labels=False) + 1

    rows = {}
    for date, group in long.groupby(level=0):
        if len(group) < 2 and quantiles > 1:
            continue
        means = group["r"].groupby(bins(group["f"])).mean()
        rows[date] = means - group["r"].mean() if demeaned else means
    table = pd.DataFrame(rows).T.reindex(index=f.index, columns=range(1, quantiles + 1))
    return table


@pytest.mark.parametrize("demeaned", [False, True], ids=["raw", "demeaned"])
@pytest.mark.parametrize(
    "levels, quantiles",
    [(None, 5), (None, 3), (3, 5), (2, 4), (None, 1), (6, 10)],
    ids=["q5", "q3", "repeated_edges", "two_levels", "one_bin", "q10_ties"],
)
def test_quantile_returns_match_groupby_qcut(levels, quantiles, demeaned):
    f, r = factor_matrix(21, levels), returns_matrix(22)
    got = research.quantile_returns(f, r, quantiles=quantiles, demeaned=demeaned)
    expected = pandas_quantile_returns(f, r, quantiles, demeaned)
    assert list(got.columns) == list(range(1, quantiles + 1))
    np.testing.assert_allclose(got.to_numpy(), expected.to_numpy(), rtol=1e-12, atol=1e-15)
    assert got.iloc[ALL_NAN_ROW].isna().all()


def test_quantile_summary_is_the_mean_and_top_minus_bottom():
    f, r = factor_matrix(23), returns_matrix(24)
    table = research.quantile_returns(f, r)
    mean, spread = research.quantile_summary(table)
    pd.testing.assert_series_equal(mean, table.mean())
    pd.testing.assert_series_equal(spread, (table[5] - table[1]).rename("spread"))


@pytest.mark.parametrize("lag", [1, 3])
@pytest.mark.parametrize("levels", [None, 3], ids=["continuous", "ties"])
def test_rank_autocorrelation_matches_scipy(lag, levels):
    f = factor_matrix(31, levels)
    got = research.rank_autocorrelation(f, lag=lag)
    expected = scipy_ic(f, f, "spearman", lag=lag)
    np.testing.assert_allclose(got.to_numpy(), expected.to_numpy(), rtol=1e-10, atol=1e-12)
    assert got.iloc[:lag].isna().all()


def test_rank_autocorrelation_masks_each_date_by_its_own_universe():
    f = factor_matrix(32)
    inside = universe_matrix(33)
    got = research.rank_autocorrelation(f, universe=inside)
    masked = f.where(inside)
    np.testing.assert_allclose(
        got.to_numpy(), scipy_ic(masked, masked, "spearman", lag=1).to_numpy(), atol=1e-12
    )


def test_ic_summary_statistics():
    series = pd.Series([0.05, -0.02, np.nan, 0.08, 0.01], name="ic")
    got = research.ic_summary(series)
    values = series.dropna()
    mean, std = values.mean(), values.std(ddof=1)
    expected = [mean, std, mean / std, mean / (std / 2.0), 0.75, 4.0]
    np.testing.assert_allclose(got.to_numpy(), expected)
    table = research.ic_summary(pd.DataFrame({1: series, 5: series * 2}))
    assert list(table.index) == [1, 5] and table.loc[5, "mean"] == pytest.approx(2 * mean)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda f: research.quantile_returns(f, f, quantiles=0), ValueError),
        (lambda f: research.quantile_returns(f, f, quantiles=2.5), TypeError),
        (lambda f: research.rank_autocorrelation(f, lag=0), ValueError),
        (lambda f: research.ic_summary([0.1, 0.2]), TypeError),
        (lambda f: research.ic(f, f.to_numpy()), TypeError),
    ],
    ids=["no_bins", "float_bins", "lag_0", "summary_of_list", "fwd_array"],
)
def test_bad_arguments(call, error):
    with pytest.raises(error):
        call(factor_matrix(1))


LAYOUT_CALLS = {
    "rank": lambda f, r: research.rank(f),
    "zscore": lambda f, r: research.zscore(f),
    "winsorize": lambda f, r: research.winsorize(f, 0.05, 0.95),
    "neutralize": lambda f, r: research.neutralize(f, exposures=r),
    "top_n": lambda f, r: research.top_n(f, 4),
    "quantile_weights": lambda f, r: research.quantile_weights(f, 3, 2),
    "ic": lambda f, r: research.ic(f, r),
    "quantile_returns": lambda f, r: research.quantile_returns(f, r),
    "rank_autocorrelation": lambda f, r: research.rank_autocorrelation(f, lag=2),
}


@pytest.mark.parametrize("name", list(LAYOUT_CALLS))
def test_results_do_not_depend_on_memory_layout(name):
    # Row-major, column-major and strided views of the same cells (9 rows: the column-major
    # reader copies rows in blocks of 8, so one block is partial).
    f, r = factor_matrix(51).iloc[:9], returns_matrix(52).iloc[:9]

    def frames(layout):
        def view(frame):
            values = frame.to_numpy()
            if layout == "C":
                values = np.ascontiguousarray(values)
            elif layout == "F":
                values = np.asfortranarray(values)
            else:
                wide = np.zeros((values.shape[0], 2 * values.shape[1]))
                wide[:, ::2] = values
                values = wide[:, ::2]
            return pd.DataFrame(values, index=frame.index, columns=frame.columns, copy=False)

        return view(f), view(r)

    results = [LAYOUT_CALLS[name](*frames(layout)) for layout in ("C", "F", "strided")]
    for other in results[1:]:
        assert np.array_equal(results[0].to_numpy(), other.to_numpy(), equal_nan=True)

"""Cross-section transforms against their pandas definitions."""

import numpy as np
import pandas as pd
import pytest
from factor_matrices import factor_matrix, universe_matrix

from orvanta import research


def pandas_zscore(f):
    return f.sub(f.mean(axis=1), axis=0).div(f.std(axis=1, ddof=1), axis=0)


def pandas_winsorize(f, lower, upper):
    rows = [row.clip(row.quantile(lower), row.quantile(upper)) for _, row in f.iterrows()]
    return pd.DataFrame(rows, index=f.index, columns=f.columns)


TRANSFORMS = {
    "rank_pct": (lambda f, **kw: research.rank(f, **kw), lambda f: f.rank(axis=1, pct=True)),
    "rank_plain": (
        lambda f, **kw: research.rank(f, pct=False, **kw),
        lambda f: f.rank(axis=1, pct=False),
    ),
    "zscore": (lambda f, **kw: research.zscore(f, **kw), pandas_zscore),
    "winsorize": (
        lambda f, **kw: research.winsorize(f, 0.1, 0.8, **kw),
        lambda f: pandas_winsorize(f, 0.1, 0.8),
    ),
    "winsorize_default": (
        lambda f, **kw: research.winsorize(f, **kw),
        lambda f: pandas_winsorize(f, 0.01, 0.99),
    ),
}


@pytest.mark.parametrize("levels", [None, 4], ids=["continuous", "ties"])
@pytest.mark.parametrize("name", list(TRANSFORMS))
def test_transform_matches_pandas(name, levels):
    ours, theirs = TRANSFORMS[name]
    f = factor_matrix(1, levels)
    got = ours(f)
    pd.testing.assert_frame_equal(got, theirs(f), check_exact=False, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("mask_form", ["bool", "one_nan", "other_labels"])
@pytest.mark.parametrize("name", list(TRANSFORMS))
def test_universe_treats_outside_cells_as_nan(name, mask_form):
    ours, theirs = TRANSFORMS[name]
    f = factor_matrix(2, 6)
    inside = universe_matrix(3)
    universe = inside
    if mask_form == "one_nan":
        universe = inside.astype(float).where(inside)
    elif mask_form == "other_labels":
        # ISO dates, bare codes, a shuffled column order and one stock it does not know.
        universe = inside.iloc[:, ::-1].copy()
        universe.index = pd.to_datetime(universe.index.astype(str)).strftime("%Y-%m-%d")
        universe.columns = [c.split(".")[0] for c in universe.columns]
        universe = universe.drop(columns=universe.columns[0])
        inside = inside.copy()
        inside.iloc[:, -1] = False
    got = ours(f, universe=universe)
    expected = theirs(f.where(inside))
    pd.testing.assert_frame_equal(got, expected, check_exact=False, rtol=1e-12, atol=1e-12)


def test_results_keep_the_input_labels():
    f = factor_matrix(4)
    f.index = pd.to_datetime(f.index.astype(str))
    for got in (research.rank(f), research.zscore(f), research.neutralize(f)):
        assert got.index.equals(f.index) and got.columns.equals(f.columns)


def lstsq_residuals(f, industry, exposures):
    """Per date: residual of f on industry dummies plus exposures, over complete stocks."""
    out = pd.DataFrame(np.nan, index=f.index, columns=f.columns)
    for i, date in enumerate(f.index):
        y = f.iloc[i]
        ok = y.notna()
        if industry is not None:
            ok &= industry.iloc[i].notna()
        for e in exposures:
            ok &= e.iloc[i].notna()
        if not ok.any():
            continue
        groups = industry.iloc[i][ok] if industry is not None else pd.Series(0, index=y[ok].index)
        design = pd.get_dummies(groups, dtype=float)
        for k, e in enumerate(exposures):
            design[f"exposure{k}"] = e.iloc[i][ok]
        x = design.to_numpy()
        beta = np.linalg.lstsq(x, y[ok].to_numpy(), rcond=None)[0]
        out.loc[date, ok[ok].index] = y[ok].to_numpy() - x @ beta
    return out


@pytest.fixture
def industry():
    rng = np.random.default_rng(7)
    f = factor_matrix(0)
    labels = rng.choice(["bank", "oil", "tech", "food"], size=f.shape).astype(object)
    labels[rng.uniform(size=f.shape) < 0.1] = None
    return pd.DataFrame(labels, index=f.index, columns=f.columns)


def exposure(seed):
    rng = np.random.default_rng(seed)
    f = factor_matrix(0, nan_share=0.0)
    values = rng.lognormal(size=f.shape)
    values[rng.uniform(size=f.shape) < 0.05] = np.nan
    return pd.DataFrame(values, index=f.index, columns=f.columns)


@pytest.mark.parametrize(
    "with_industry, n_exposures",
    [(True, 0), (True, 1), (True, 2), (False, 0), (False, 1)],
    ids=["industry", "industry+size", "industry+two", "demean", "size"],
)
def test_neutralize_is_the_least_squares_residual(industry, with_industry, n_exposures):
    f = factor_matrix(5)
    exposures = [exposure(10 + k) for k in range(n_exposures)]
    ind = industry if with_industry else None
    got = research.neutralize(f, industry=ind, exposures=exposures or None)
    expected = lstsq_residuals(f, ind, exposures)
    pd.testing.assert_frame_equal(got, expected, check_exact=False, rtol=1e-8, atol=1e-9)


def test_neutralize_drops_an_exposure_the_industries_already_explain(industry):
    f = factor_matrix(6)
    # Constant within each industry: adds nothing beyond the dummies.
    codes = industry.apply(lambda col: col.map({"bank": 1.0, "oil": 2.0, "tech": 3.0}))
    codes = codes.where(industry.notna(), 0.0).fillna(4.0)
    alone = research.neutralize(f, industry=industry)
    both = research.neutralize(f, industry=industry, exposures={"code": codes})
    pd.testing.assert_frame_equal(both, alone, check_exact=False, atol=1e-9)


def test_neutralize_aligns_industry_on_labels(industry):
    f = factor_matrix(8)
    moved = industry.iloc[:, ::-1]
    moved.columns = [c.replace(".SH", ".XSHG") for c in moved.columns]
    pd.testing.assert_frame_equal(
        research.neutralize(f, industry=moved), research.neutralize(f, industry=industry)
    )


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda f: research.rank(f.to_numpy()), TypeError, "pandas DataFrame"),
        (lambda f: research.winsorize(f, 0.9, 0.1), ValueError, "lower <= upper"),
        (lambda f: research.winsorize(f, -0.1, 0.5), ValueError, "0 <= lower"),
        (lambda f: research.zscore(f.astype(object).fillna("n/a")), TypeError, "numbers"),
        (lambda f: research.rank(f.iloc[:, [0, 0]]), ValueError, "repeated stock codes"),
        (lambda f: research.neutralize(f, exposures="size"), TypeError, "exposures"),
        (lambda f: research.rank(f, universe=f.to_numpy()), TypeError, "universe"),
    ],
    ids=["not_frame", "levels_swapped", "level_below_0", "text", "repeated", "exposure", "mask"],
)
def test_bad_arguments_say_what_is_wrong(call, error, text):
    with pytest.raises(error, match=text):
        call(factor_matrix(9))


def test_rank_orders_values_that_differ_only_in_their_last_bits():
    rng = np.random.default_rng(12)
    # Long and short runs of values sharing all but their last mantissa bits, exact ties,
    # signed zeros and infinities.
    close = 1.0 + rng.integers(0, 40, size=60) * 2.0**-45
    near_two = 2.0 - rng.integers(0, 5, size=10) * 2.0**-50
    special = [0.0, -0.0, np.inf, -np.inf, -0.0, 0.0, -1.5, -1.5 - 2.0**-40]
    row = rng.permutation(np.concatenate([close, near_two, special]))
    f = pd.DataFrame([row, row[::-1]])
    pd.testing.assert_frame_equal(research.rank(f, pct=False), f.rank(axis=1, pct=False))

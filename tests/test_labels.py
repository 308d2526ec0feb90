"""Date and stock-code labels of every usual form brought to one form."""

import datetime as dt

import numpy as np
import pandas as pd
import pytest

from orvanta.backtest._labels import LabelForms, normalize_codes, normalize_dates

DAYS = pd.DatetimeIndex(["2024-01-02", "2024-02-29"], name="date")


@pytest.mark.parametrize(
    "labels",
    [
        pd.Index([20240102, 20240229], name="date"),
        pd.Index(["20240102", "20240229"], name="date"),
        pd.Index(["20240102.0", "20240229.0"], name="date"),
        pd.Index([20240102.0, 20240229.0], name="date"),
        pd.Index(["2024-01-02", "2024-02-29 15:00:00"], name="date"),
        pd.Index([dt.date(2024, 1, 2), dt.datetime(2024, 2, 29, 9, 30)], name="date"),
        pd.Index([np.datetime64("2024-01-02"), pd.Timestamp("2024-02-29")], name="date"),
        pd.Index(["20240102", dt.date(2024, 2, 29)], name="date"),
        pd.DatetimeIndex(["2024-01-02 15:00", "2024-02-29"], name="date").as_unit("s"),
        pd.DatetimeIndex(["2024-01-02", "2024-02-29"], name="date").tz_localize("Asia/Shanghai"),
    ],
    ids=[
        "int", "text", "float-text", "float", "iso", "date-objects", "datetime64",
        "mixed", "datetime-seconds-with-time", "tz-aware",
    ],
)  # fmt: skip
def test_dates_of_every_form_become_midnight_datetimes(labels):
    got = normalize_dates(labels)
    pd.testing.assert_index_equal(got, DAYS.as_unit("ns"))


def test_normal_dates_come_back_as_the_same_object():
    days = DAYS.as_unit("ns")
    assert normalize_dates(days) is days
    assert normalize_dates(pd.Index([])).dtype == "datetime64[ns]"


@pytest.mark.parametrize(
    "labels",
    [["2024-13-01"], [20241301], ["yesterday"], [None], [True], [20240102.5]],
    ids=["bad-month-text", "bad-month-int", "word", "none", "bool", "fraction"],
)
def test_labels_that_name_no_date_raise_value_error(labels):
    with pytest.raises(ValueError, match="weights dates"):
        normalize_dates(pd.Index(labels, dtype=object), "weights dates")


@pytest.mark.parametrize(
    "label, code",
    [
        ("000001.XSHE", "000001"),
        ("000001.SZ", "000001"),
        ("600000.XSHG", "600000"),
        ("600000.sh", "600000"),
        ("830799.BJ", "830799"),
        (1, "000001"),
        (np.int64(300750), "300750"),
        (1.0, "000001"),
        ("1", "000001"),
        ("2.0", "000002"),
        (" 000001 ", "000001"),
        ("000001", "000001"),
        ("000001.HK", "000001.HK"),
        ("cash", "cash"),
        (12345678, "12345678"),
    ],
)
def test_codes_become_six_digits(label, code):
    assert list(normalize_codes(pd.Index([label], dtype=object))) == [code]


def test_normal_codes_come_back_as_the_same_object():
    for codes in (pd.Index(["000001", "600000"]), pd.Index(np.array(["000001"], dtype=object))):
        assert normalize_codes(codes) is codes


def test_label_forms_convert_each_distinct_index_once():
    forms = LabelForms()
    first = forms.dates(pd.Index(["20240102"]))
    assert forms.dates(pd.Index(["20240102"])) is first
    assert forms.codes(pd.Index([1])) is forms.codes(pd.Index([1]))

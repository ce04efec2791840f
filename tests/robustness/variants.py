"""Hostile variants of a valid call: each replaces one argument by a value a careless or hostile caller
might pass. The list for a call is deterministic, so a parent and a child process enumerate the same
variants by index.
"""
import ast
import importlib
import re

import numpy as np

nan, inf = float("nan"), float("inf")

HUGE_INTS = [2**31, 2**32 + 1, 10**6, 10**9, 10**12, 2**63 - 1, 2**64 - 1, 2**64, -(2**63)]
INTS = [-1, 0, 1, 2] + HUGE_INTS
FLOATS = [nan, inf, -inf, 1e308, -1e308, -1.0, 0.0, 5e-324, 1e-300, 1e-25, 2.0**31, 2.0**63, 1.0, 0.5]
STRINGS = ["", " ", "unknown", "\x00", "\u00e9"]
LOOP_LIMITS = {"max_iter", "max_cycles", "max_rounds", "newton_iter", "m_steps", "max_line_search"}
TOLERANCES = {"tol", "tolerance"}

# Element values written into a copy of an array, by dtype.
ELEMENTS = {
    "float64": [nan, inf, -inf, 1e308, -1e308, -1.0, 0.0, 5e-324, 2.0**31],
    "int64": [-1, 2**31, 2**63 - 1, -(2**63)],
    "uint64": [2**32 + 1, 2**63, 2**64 - 1],
    "uint32": [2**31, 2**32 - 1],
    "uint8": [2, 255],
    "bool": [],
}
OTHER_DTYPES = {
    "float64": ["float32", "int64"],
    "int64": ["int32", "float64", "uint64"],
    "uint64": ["int64", "uint32"],
    "uint32": ["int64", "uint64"],
    "uint8": ["int64", "bool"],
    "bool": ["uint8", "int64"],
}


def _const(v):
    return lambda: v


def _with(x, index, value):
    def make():
        y = x.copy()
        y.flat[index] = value
        return y
    return make


def _array_variants(x):
    out = []
    dt = str(x.dtype)
    if x.ndim == 1:
        out.append(("empty", lambda: x[:0].copy()))
        if x.size > 1:
            out.append(("one element", lambda: x[:1].copy()))
            out.append(("one short", lambda: x[:-1].copy()))
        if x.size:
            out.append(("one long", lambda: np.concatenate([x, x[-1:]])))
            out.append(("strided", lambda: np.repeat(x, 2)[::2]))
        out.append(("2-d", lambda: x.reshape(1, -1)))
    else:
        out.append(("no rows", lambda: x[:0].copy()))
        out.append(("0x0", lambda: np.zeros((0, 0), x.dtype)))
        if x.shape[0] > 1:
            out.append(("one row", lambda: x[:1].copy()))
            out.append(("one row short", lambda: x[:-1].copy()))
        if x.ndim == 2 and x.shape[1] > 1:
            out.append(("one column short", lambda: x[:, :-1].copy()))
        if x.size:
            out.append(("row added", lambda: np.concatenate([x, x[-1:]])))
            out.append(("strided", lambda: np.repeat(x, 2, axis=0)[::2]))
            out.append(("fortran order", lambda: np.asfortranarray(x)))
        out.append(("flattened", lambda: x.ravel().copy()))
    for other in OTHER_DTYPES.get(dt, []):
        out.append((f"as {other}", lambda o=other: x.astype(o)))
    out.append(("as list", lambda: x.tolist()))
    if x.size:
        for v in ELEMENTS.get(dt, []):
            out.append((f"last = {v!r}", _with(x, -1, v)))
        if dt in ("int64", "uint64", "uint32", "uint8"):
            top = int(x.max())
            out.append((f"first = max+1 ({top + 1})", _with(x, 0, top + 1)))
            if dt == "int64":
                out.append(("first = -1", _with(x, 0, -1)))
        if dt == "float64":
            out.append(("first = nan", _with(x, 0, nan)))
        if dt == "bool":
            out.append(("all false", lambda: np.zeros_like(x)))
        else:
            out.append(("all zero", lambda: np.zeros_like(x)))
            out.append(("all equal", lambda: np.full_like(x, x.flat[-1])))
    return out


def _callable_variants():
    return [
        ("returns nan", lambda: (lambda x: (nan, np.zeros_like(x), 0.0))),
        ("returns inf", lambda: (lambda x: (inf, np.full_like(x, inf), 0.0))),
        ("short gradient", lambda: (lambda x: (1.0, x[:-1], 0.0))),
        ("returns None", lambda: (lambda x: None)),
        ("returns str", lambda: (lambda x: "value")),
        ("nan gradient", lambda: (lambda x: (float(x @ x), np.full_like(x, nan), 0.0))),
        ("not callable", lambda: 3),
    ]


def _seq_variants(v):
    out = [("empty", lambda: type(v)()), ("str", lambda: "ab")]
    if len(v) > 1:
        out.append(("one element", lambda: type(v)(v[:1])))
        out.append(("one short", lambda: type(v)(v[:-1])))
    if len(v):
        out.append(("one long", lambda: type(v)(list(v) + [v[-1]])))
        first = v[0]
        if isinstance(first, (list, tuple, np.ndarray)):
            for label, make in _value_variants(first):
                out.append((f"[0] {label}", lambda m=make: type(v)([m()] + list(v[1:]))))
        else:
            for label, make in _value_variants(first):
                out.append((f"[-1] {label}", lambda m=make: type(v)(list(v[:-1]) + [m()])))
        out.append(("[-1] None", lambda: type(v)(list(v[:-1]) + [None])))
    return out


def _dict_variants(v):
    out = [("empty", lambda: {}), ("unknown key", lambda: {**v, "unknown": 1}), ("not a dict", lambda: [1])]
    for key in list(v)[:1]:
        for value in [-1, 2**31, 2**63 - 1]:
            out.append((f"[{key!r}] = {value}", lambda k=key, val=value: {**v, k: val}))
    return out


def _emptied(x):
    return x[:0].copy() if x.ndim == 1 else np.zeros((0,) + x.shape[1:], x.dtype)


def _value_variants(v):
    if isinstance(v, (bool, np.bool_)):
        return [("flipped", _const(not v)), ("int 1", _const(1)), ("None", _const(None))]
    if isinstance(v, (int, np.integer)):
        vals = INTS + [int(v) + 1, int(v) - 1]
        return [(repr(x), _const(x)) for x in vals] + [("float", _const(float(v))), ("nan", _const(nan))]
    if isinstance(v, (float, np.floating)):
        return [(repr(x), _const(x)) for x in FLOATS] + [("str", _const("1"))]
    if isinstance(v, str):
        return [(repr(s), _const(s)) for s in STRINGS + [v.upper(), v + "x"]]
    if isinstance(v, np.ndarray):
        return _array_variants(v)
    if isinstance(v, (list, tuple)):
        return _seq_variants(v)
    if isinstance(v, dict):
        return _dict_variants(v)
    if callable(v):
        return _callable_variants()
    if v is None:
        return [("0", _const(0)), ("-1", _const(-1)), ("2**64-1", _const(2**64 - 1)), ("nan", _const(nan)),
                ("''", _const("")), ("empty array", lambda: np.zeros(0)), ("array [-1]", lambda: np.array([-1])),
                ("array [1.5]", lambda: np.array([1.5]))]
    return []


def signature_defaults(module, name):
    """{parameter: default value} of the optional parameters, read from the text signature."""
    fn = getattr(importlib.import_module("vozo_ortavel." + module), name)
    tree = ast.parse(f"def f{fn.__text_signature__}: pass")
    args = tree.body[0].args
    names = [p.arg for p in args.args]
    defaults = [ast.literal_eval(d) for d in args.defaults]
    return dict(zip(names[len(names) - len(defaults):], defaults))


def variants(call):
    """[(label, make_kwargs)] for one Call; index 0 is the valid call itself. Every parameter is varied,
    the ones the call leaves at their defaults included."""
    out = [("valid", lambda: dict(call.kwargs))]
    values = dict(call.kwargs)
    for name, default in signature_defaults(call.module, call.name).items():
        values.setdefault(name, default)
    for name, value in values.items():
        for label, make in _value_variants(value):
            out.append((f"{name}: {label}", lambda n=name, m=make: {**call.kwargs, n: m()}))
    # A size whose product with another size wraps to zero, with every array emptied: an unchecked
    # product then accepts the empty data and the loops run past it.
    arrays = [n for n, v in values.items() if isinstance(v, np.ndarray)]
    if arrays:
        for n, v in values.items():
            if isinstance(v, (int, np.integer)) and not isinstance(v, (bool, np.bool_)):
                for big in (2**32, 2**63):
                    out.append((f"{n}: {big} with every array empty",
                                lambda n=n, big=big: {**call.kwargs, **{k: _emptied(values[k]) for k in arrays},
                                                      n: big}))
    # An iteration limit far beyond need with a tolerance that is never met: the limit itself must be capped.
    loops = [n for n in values if n in LOOP_LIMITS]
    tols = [n for n in values if n in TOLERANCES]
    for n in loops:
        for t in tols:
            out.append((f"{n}: 10**9 with {t}: 5e-324", lambda n=n, t=t: {**call.kwargs, n: 10**9, t: 5e-324}))
    return out


"""Plain-Python rating engines written from their definitions, game by game, for comparison."""

import math
from itertools import groupby

import numpy as np

Q = math.log(10) / 400
G3 = 3 * (Q / math.pi) ** 2


def periods_of(periods):
    """Game indices grouped by period label, labels ascending, input order inside a period."""
    order = sorted(range(len(periods)), key=lambda j: periods[j])
    return [list(g) for _, g in groupby(order, key=lambda j: periods[j])]


class Counters:
    def __init__(self, n, games=None, lag=None):
        self.games = list(games) if games is not None else [0] * n
        self.wins, self.draws, self.losses = [0] * n, [0] * n, [0] * n
        self.lag = list(lag) if lag is not None else [0] * n

    def count(self, w, b, s):
        self.games[w] += 1
        self.games[b] += 1
        if s == 1:
            self.wins[w] += 1
            self.losses[b] += 1
        elif s == 0.5:
            self.draws[w] += 1
            self.draws[b] += 1
        elif s == 0:
            self.losses[w] += 1
            self.wins[b] += 1

    def end_period(self, played):
        self.lag = [0 if i in played else (l + 1 if g else l)
                    for i, (g, l) in enumerate(zip(self.games, self.lag))]

    def as_dict(self):
        return dict(games=self.games, wins=self.wins, draws=self.draws, losses=self.losses, lag=self.lag)


def logistic10(x):
    return 1 / (1 + 10 ** (x / 400))


def elo(periods, white, black, score, gamma, n, init, kfac):
    return fide(periods, white, black, score, gamma, n, init, kfac, kfac, kfac)


def fide(periods, white, black, score, gamma, n, init, kv0, kv1, kv2):
    r = [float(init)] * n
    c = Counters(n)
    elite = [0] * n
    opp = [0.0] * n
    for games in periods_of(periods):
        k = [kv0 if elite[i] else (kv1 if c.games[i] >= 30 else kv2) for i in range(n)]
        d = [0.0] * n
        for j in games:
            w, b, s, g = white[j], black[j], score[j], gamma[j]
            d[w] += s - logistic10(r[b] - r[w] - g)
            d[b] += (1 - s) - logistic10(r[w] + g - r[b])
            c.count(w, b, s)
        r = [r[i] + k[i] * d[i] for i in range(n)]
        c.end_period({white[j] for j in games} | {black[j] for j in games})
        elite = [1 if r[i] >= 2400 else elite[i] for i in range(n)]
        met = [[] for _ in range(n)]
        for j in games:
            met[white[j]].append(r[black[j]])
            met[black[j]].append(r[white[j]])
        for i in range(n):
            if met[i]:
                before = c.games[i] - len(met[i])
                opp[i] = (opp[i] * before + sum(met[i])) / c.games[i]
    return dict(ratings=r, **c.as_dict(), elite=elite, opponent=opp)


def glicko(periods, white, black, score, gamma, init_rating, init_dev, cval, rdmax):
    n = len(init_rating)
    r = [float(x) for x in init_rating]
    rd = [float(x) for x in init_dev]
    c = Counters(n)
    for games in periods_of(periods):
        played = {white[j] for j in games} | {black[j] for j in games}
        for i in played:
            rd[i] = min(math.sqrt(rd[i] ** 2 + cval ** 2 * (c.lag[i] + 1)), rdmax)
        g = [1 / math.sqrt(1 + G3 * rd[i] ** 2) for i in range(n)]
        dsum, hsum = [0.0] * n, [0.0] * n
        for j in games:
            w, b, s, gm = white[j], black[j], score[j], gamma[j]
            for me, opp, res, adv in ((w, b, s, gm), (b, w, 1 - s, -gm)):
                e = 1 / (1 + 10 ** (-g[opp] * (r[me] + adv - r[opp]) / 400))
                hsum[me] += Q * Q * g[opp] ** 2 * e * (1 - e)
                dsum[me] += g[opp] * (res - e)
            c.count(w, b, s)
        for i in range(n):
            var = 1 / (1 / rd[i] ** 2 + hsum[i])
            r[i] += Q * var * dsum[i]
            rd[i] = math.sqrt(var)
        c.end_period(played)
    return dict(ratings=r, deviations=rd, **c.as_dict())


def elom(periods, players, scores, base, init_ratings, init_games, init_lag, init_places, kfac, placing):
    """kfac: ('scalar', k) or ('kriichi', gv, kv)."""
    nn, n = len(base), len(init_ratings)
    if nn % 2:
        reduced = list(base[: nn // 2]) + list(base[nn // 2 + 1:])
    else:
        h = nn // 2
        reduced = list(base[: h - 1]) + [(base[h - 1] + base[h]) / 2] + list(base[h + 1:])
    r = [float(x) for x in init_ratings]
    games, lag = list(init_games), list(init_lag)
    places = [list(init_places[i * nn:(i + 1) * nn]) for i in range(n)]
    events = list(range(len(periods)))
    for _, run in groupby(events, key=lambda e: periods[e]):
        bsum, csum, cnt = [0.0] * n, [0.0] * n, [0] * n
        for e in run:
            seats = [(players[e * nn + q], scores[e * nn + q]) for q in range(nn) if players[e * nn + q] >= 0]
            values = base if len(seats) == nn else reduced
            mean = sum(r[p] for p, _ in seats) / len(seats)
            for p, x in seats:
                better = sum(1 for p2, y in seats if p2 != p and ((y < x) if placing else (y > x)))
                bsum[p] += values[better]
                csum[p] += (r[p] - mean) / 40
                cnt[p] += 1
                places[p][better] += 1
        for i in range(n):
            if kfac[0] == "scalar":
                k = kfac[1]
            else:
                gv, kv = kfac[1], kfac[2]
                k = kv if games[i] >= gv else 1 - (1 - kv) * games[i] / gv
            r[i] += k * (bsum[i] - csum[i])
        games = [g + m for g, m in zip(games, cnt)]
        lag = [0 if cnt[i] else (lag[i] + 1 if games[i] else lag[i]) for i in range(n)]
    return dict(ratings=r, games=games, places=[x for row in places for x in row], lag=lag)


def metrics(act, pred, np_, cap_lo, cap_hi, scale):
    act = np.asarray(act, float)
    pred = np.asarray(pred, float).reshape(len(act), np_)
    out = []
    obs = act[~np.isnan(act)]
    for j in range(np_):
        ok = ~np.isnan(act) & ~np.isnan(pred[:, j])
        a, p = act[ok], pred[ok, j]
        c = np.clip(p, cap_lo, cap_hi)
        trio = [-np.mean(a * np.log(c) + (1 - a) * np.log(1 - c)), np.sqrt(np.mean((p - a) ** 2)),
                np.mean(np.abs(p - a))]
        if scale:
            trio = [trio[0] / math.log(2), trio[1] / np.sqrt(np.mean((0.5 - obs) ** 2)),
                    trio[2] / np.mean(np.abs(0.5 - obs))]
        out.extend(100 * t for t in trio)
    return out

"""Plain-Python re-computations of the adaptive-administration simulations (small pools only)."""
import math

MASK = (1 << 64) - 1


class Lcg:
    def __init__(self, seed):
        self.state = (seed * 0x9E3779B1 + 1) & MASK

    def uniform(self):
        self.state = (self.state * 6364136223846793005 + 1442695040888963407) & MASK
        return (self.state >> 11) * 2.0 ** -53

    def normal(self):
        u1 = self.uniform()
        u2 = self.uniform()
        return math.sqrt(-2.0 * math.log(max(u1, 1e-12))) * math.cos(6.283185307179586 * u2)


def prob(a, b, c, theta):
    return c + (1.0 - c) / (1.0 + math.exp(-a * (theta - b)))


def grid(q):
    pts = [k * 8.0 / (q - 1) - 4.0 for k in range(q)]
    return pts, [-t * t / 2.0 for t in pts]


def eap(a, b, c, records, pts, lp):
    work = []
    for k, t in enumerate(pts):
        acc = lp[k]
        for i, y in records:
            p = min(max(prob(a[i], b[i], c[i], t), 1e-12), 0.999999999999)
            acc += math.log(p) if y > 0.5 else math.log(1.0 - p)
        work.append(acc)
    m = max(work)
    num = sum(t * math.exp(w - m) for t, w in zip(pts, work))
    den = sum(math.exp(w - m) for w in work)
    return num / den


def even_split(total, parts):
    return [total // parts + (1 if i < total % parts else 0) for i in range(parts)]


def a_stratified(a, b, c, n_strata, test_length, n_simulees, seed, q_theta):
    n = len(a)
    sizes = even_split(n, n_strata)
    stages = even_split(test_length, n_strata)
    order = sorted(range(n), key=lambda i: (a[i], i))
    strata, pos = [], 0
    for s in sizes:
        strata.append(order[pos:pos + s])
        pos += s
    pts, lp = grid(q_theta)
    rng = Lcg(seed)
    count = [0] * n
    err = sq = 0.0
    for _ in range(n_simulees):
        truth = rng.normal()
        est, used, rec = 0.0, set(), []
        for k in range(n_strata):
            for _ in range(stages[k]):
                best = min((i for i in strata[k] if i not in used), key=lambda i: (abs(b[i] - est), i))
                used.add(best)
                count[best] += 1
                y = 1.0 if rng.uniform() < prob(a[best], b[best], c[best], truth) else 0.0
                rec.append((best, y))
                est = eap(a, b, c, rec, pts, lp)
        err += est - truth
        sq += (est - truth) ** 2
    return [x / n_simulees for x in count], math.sqrt(sq / n_simulees), err / n_simulees


def info(a, b, c, theta):
    p = prob(a, b, c, theta)
    if not 0.0 < p < 1.0:
        return 0.0
    return a * a * ((p - c) / (1 - c)) ** 2 * (1 - p) / p


def sympson_hetter(a, b, c, r_max, test_length, n_simulees, max_iter, tol, seed, q_theta):
    n = len(a)
    pts, lp = grid(q_theta)
    rng = Lcg(seed)
    k = [1.0] * n
    history = []
    while True:
        sel, adm = [0] * n, [0] * n
        for _ in range(n_simulees):
            truth = rng.normal()
            avail = set(range(n))
            est, rec = 0.0, []
            while len(rec) < test_length:
                best = max(sorted(avail), key=lambda i: (info(a[i], b[i], c[i], est), -i))
                sel[best] += 1
                avail.discard(best)
                if k[best] < 1.0 and not rng.uniform() <= k[best]:
                    continue
                adm[best] += 1
                y = 1.0 if rng.uniform() < prob(a[best], b[best], c[best], truth) else 0.0
                rec.append((best, y))
                est = eap(a, b, c, rec, pts, lp)
        selection = [x / n_simulees for x in sel]
        exposure = [x / n_simulees for x in adm]
        history.append(max(exposure))
        if history[-1] <= r_max + tol or len(history) == max_iter:
            return k, exposure, selection, history
        k = [min(r_max / s, 1.0) if s > r_max else 1.0 for s in selection]

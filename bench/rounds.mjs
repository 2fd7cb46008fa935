// Rounds, median and spread for the node benchmarks: the same rules as bench/bench_util.hpp (read the
// comment there). A ratio is taken within each round, both sides measured back to back in alternating
// order, and the figure is the median of the per-round ratios; rounds continue past `minRounds` until
// the median is known to `precision`, `maxRounds` or the time `budgetMs` is spent.

export function median(values) {
  if (values.length === 0) return 0;
  const v = [...values].sort((a, b) => a - b);
  const n = v.length;
  return n % 2 ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

export function spreadOf(values) {
  return { median: median(values), min: Math.min(...values), max: Math.max(...values), rounds: values.length };
}

// "12.3 (11.9-13.0)": the median with the spread of the rounds.
export function show(values, digits = 3) {
  const s = spreadOf(values);
  return `${s.median.toFixed(digits)} (${s.min.toFixed(digits)}-${s.max.toFixed(digits)})`;
}

// The 95 % confidence interval of the median from the order statistics: [v(c), v(n-1-c)] with the
// largest c for which P(Binomial(n, 1/2) <= c) is at most 2.5 %; the whole range for too few rounds.
// The terms are carried as logarithms: 0.5 ** n is zero from 1,075 rounds on.
export function medianInterval(values) {
  const v = [...values].sort((a, b) => a - b);
  const n = v.length;
  let logP = n * Math.log(0.5);
  let cdf = Math.exp(logP);
  let c = 0;
  while (2 * (c + 1) < n) {
    const logNext = logP + Math.log(n - c) - Math.log(c + 1);
    const next = Math.exp(logNext);
    if (cdf + next > 0.025) break;
    logP = logNext;
    cdf += next;
    c++;
  }
  return [v[c], v[n - 1 - c]];
}

export const DEFAULT_PLAN = { minRounds: 7, maxRounds: 41, precision: 0.05, budgetMs: 60000 };

export function preciseEnough(values, precision) {
  const [lo, hi] = medianInterval(values);
  const m = median(values);
  return m !== 0 && (hi - lo) / Math.abs(m) <= precision;
}

// Runs `round(i)` (async, answers the round's figure) for i = 0, 1, ... as `plan` says.
export async function runRounds(plan, round) {
  const p = { ...DEFAULT_PLAN, ...plan };
  const figures = [];
  const start = Date.now();
  for (let i = 0; i < p.maxRounds; i++) {
    figures.push(await round(i));
    if (i + 1 < p.minRounds) continue;
    if (preciseEnough(figures, p.precision)) break;
    if (Date.now() - start >= p.budgetMs) break;
  }
  return figures;
}

// Runs `a` then `b` in even rounds and `b` then `a` in odd ones.
export async function alternate(round, a, b) {
  if (round % 2 === 0) {
    await a();
    await b();
  } else {
    await b();
    await a();
  }
}

// Both sides in every round, alternating which goes first; the round's figure is a / b.
export async function pairedRounds(plan, measureA, measureB) {
  const out = { a: [], b: [], ratio: [] };
  out.ratio = await runRounds(plan, async (i) => {
    let a = 0;
    let b = 0;
    await alternate(i, async () => { a = await measureA(); }, async () => { b = await measureB(); });
    out.a.push(a);
    out.b.push(b);
    return a / b;
  });
  return out;
}

// The ratio's spread, then the line bench/run-all collects.
export function summary(name, ratios, goal, better = 'higher') {
  const s = spreadOf(ratios);
  console.log(`spread ${name}: ${s.min.toFixed(3)}-${s.max.toFixed(3)} over ${s.rounds} rounds`);
  console.log(`bench ${name} ratio=${s.median.toFixed(3)} goal=${goal.toFixed(2)} better=${better}`);
}

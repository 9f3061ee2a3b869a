// bench_goal.h: how every benchmark says whether it met its goal, beside the figure it prints:
//   "... ratio 0.62 (goal >= 0.50: met)", "... 730 us (goal < 500 us: missed)".
// A figure on a loaded machine can miss; the word says what this run measured, nothing more.
#ifndef QKCORE_BENCH_BENCH_GOAL_H_
#define QKCORE_BENCH_BENCH_GOAL_H_

inline const char *qkGoal(bool met) { return met ? "met" : "missed"; }

#endif  // QKCORE_BENCH_BENCH_GOAL_H_

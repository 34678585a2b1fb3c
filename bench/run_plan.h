#pragma once
// Runs a benchmark's plan: every job at once on a thread of its own (the drivers and simulators
// sleep almost all the time, so they cost each other little), or one after another.
#include <cstddef>
#include <thread>
#include <vector>

namespace kestovar::bench {

// The results of run(job) for every job of the plan, in the plan's order.
template <typename Result, typename Job, typename Run>
std::vector<Result> RunPlan(const std::vector<Job>& plan, bool serial, Run run) {
  std::vector<Result> results(plan.size());
  if (serial) {
    for (size_t k = 0; k < plan.size(); ++k) results[k] = run(plan[k]);
    return results;
  }
  std::vector<std::thread> threads;
  for (size_t k = 0; k < plan.size(); ++k) threads.emplace_back([&, k] { results[k] = run(plan[k]); });
  for (std::thread& t : threads) t.join();
  return results;
}

}  // namespace kestovar::bench

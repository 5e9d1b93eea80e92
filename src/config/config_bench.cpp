/*
 * Measures Validate and Hash on a sample configuration with a custom controller URL, labels that
 * need HTML escaping, and disk filters.
 */
#include <benchmark/benchmark.h>

#include "config/config.h"

namespace {

using tavrune::config::Config;

Config Sample() {
  Config c = tavrune::config::Default();
  c.controller_url = "https://ctl.example.com/base";
  c.labels = {{"site", "north"}, {"role", "web <front> & back"}};
  c.disk_ignore = {"tmpfs", "overlay"};
  return c;
}

void BM_Validate(benchmark::State& state) {
  const Config base = Sample();
  for (auto _ : state) {
    // Validate fills fields in place, so each round works on a fresh copy of the base.
    Config c = base;
    benchmark::DoNotOptimize(tavrune::config::Validate(c));
  }
}
BENCHMARK(BM_Validate);

void BM_Hash(benchmark::State& state) {
  const Config c = Sample();
  for (auto _ : state) benchmark::DoNotOptimize(tavrune::config::Hash(c));
}
BENCHMARK(BM_Hash);

}  // namespace

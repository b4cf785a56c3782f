// evm-statetest: runs state-test fixture files (or folders of them) through the engine and
// reports every case whose state root or logs hash differs.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/evm_statetest/statetest.h"

namespace {

namespace fs = std::filesystem;
using evm_statetest::FileResult;

constexpr const char* kUsage =
    "usage: evm-statetest [--fork Cancun|Prague] [--filter TEXT] [--known-failures FILE]\n"
    "                     [--write-failures FILE] [--jobs N] [--verbose] PATH...\n"
    "PATH: a fixture file or a folder searched for *.json files.\n"
    "--fork: runs only that revision's entries; without it every Cancun and Prague entry runs\n"
    "  under its own rules and entries of other revisions are counted as skipped.\n"
    "--known-failures: case ids (one per line, # comments) allowed to fail; the exit status\n"
    "  then counts only failures outside the list.\n";

struct Args {
  evm_statetest::Options options;
  std::vector<fs::path> paths;
  std::string known_failures;
  std::string write_failures;
  unsigned jobs = 0;
  bool verbose = false;
};

bool parse_args(int argc, char** argv, Args& a) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--fork") {
      if (!value(a.options.fork)) return false;
    } else if (arg == "--filter") {
      if (!value(a.options.filter)) return false;
    } else if (arg == "--known-failures") {
      if (!value(a.known_failures)) return false;
    } else if (arg == "--write-failures") {
      if (!value(a.write_failures)) return false;
    } else if (arg == "--jobs") {
      if (!value(v)) return false;
      const char* end = v.data() + v.size();
      const auto [ptr, ec] = std::from_chars(v.data(), end, a.jobs);
      if (v.empty() || ec != std::errc() || ptr != end) {
        std::cerr << "--jobs takes a whole number of threads, not '" << v << "'\n";
        return false;
      }
    } else if (arg == "--verbose") {
      a.verbose = true;
    } else if (arg == "--help" || arg == "-h") {
      return false;
    } else if (arg.starts_with("--")) {
      std::cerr << "unknown option " << arg << "\n";
      return false;
    } else {
      a.paths.emplace_back(arg);
    }
  }
  if (!a.options.fork.empty() && !evm_statetest::revision_of(a.options.fork)) {
    std::cerr << "unsupported fork " << a.options.fork << " (Cancun or Prague)\n";
    return false;
  }
  return !a.paths.empty();
}

std::set<std::string> read_id_list(const std::string& file) {
  std::set<std::string> ids;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front())))
      line.erase(0, 1);
    if (!line.empty()) ids.insert(line);
  }
  return ids;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!parse_args(argc, argv, args)) {
    std::cerr << kUsage;
    return 2;
  }
  std::vector<fs::path> files;
  for (const fs::path& p : args.paths) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      for (const auto& e : fs::recursive_directory_iterator(p))
        if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
    } else if (fs::is_regular_file(p, ec)) {
      files.push_back(p);
    } else {
      std::cerr << "no such file or folder: " << p << "\n";
      return 2;
    }
  }
  std::sort(files.begin(), files.end());
  std::set<std::string> known;
  if (!args.known_failures.empty()) {
    if (!fs::exists(args.known_failures)) {
      std::cerr << "no such known-failures file: " << args.known_failures << "\n";
      return 2;
    }
    known = read_id_list(args.known_failures);
  }

  // Files are independent: each worker takes the next one until none is left.
  std::vector<FileResult> results(files.size());
  std::atomic<size_t> next{0};
  unsigned jobs = args.jobs != 0 ? args.jobs : std::max(1u, std::thread::hardware_concurrency());
  {
    std::vector<std::jthread> workers;
    for (unsigned j = 0; j < jobs; ++j)
      workers.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < files.size();)
          results[i] = evm_statetest::run_file(files[i], args.options);
      });
  }

  size_t passed = 0, failed = 0, failed_known = 0;
  std::map<std::string, size_t> run, skipped;
  std::vector<std::string> failing_ids;
  for (size_t i = 0; i < files.size(); ++i) {
    for (const auto& [fork, n] : results[i].run) run[fork] += n;
    for (const auto& [fork, n] : results[i].skipped) skipped[fork] += n;
    for (const std::string& id : results[i].passed) {
      ++passed;
      if (known.contains(id))
        std::cout << "FIXED " << id << " [" << files[i].string() << "]: passes, listed as known\n";
    }
    for (const auto& f : results[i].failed) {
      ++failed;
      failing_ids.push_back(f.id);
      const bool is_known = known.contains(f.id);
      failed_known += is_known;
      if (!is_known || args.verbose)
        std::cout << (is_known ? "KNOWN " : "FAIL ") << f.id << " [" << files[i].string()
                  << "]: " << f.what << "\n";
    }
  }
  if (!args.write_failures.empty()) {
    std::ofstream out(args.write_failures);
    std::sort(failing_ids.begin(), failing_ids.end());
    for (const std::string& id : failing_ids) out << id << "\n";
  }
  if (failed_known > 0) std::cout << failed_known << " of the failures are listed as known\n";
  // "N passed, M failed" leads the closing line; scripts read it.
  std::cout << passed << " passed, " << failed << " failed";
  const char* sep = " (";
  for (const auto& [fork, n] : run) {
    std::cout << sep << n << " " << fork;
    sep = ", ";
  }
  if (!run.empty()) std::cout << ")";
  for (const auto& [fork, n] : skipped)
    std::cout << ", " << n << " skipped (revision " << fork << ")";
  std::cout << "\n";
  return failed - failed_known == 0 ? 0 : 1;
}
